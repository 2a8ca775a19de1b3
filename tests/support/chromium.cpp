#include "chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testsupport {

// Read and write: opening it never waits for chromium's end.
static int open_fifo(const std::string &path)
{
    const int fd = mkfifo(path.c_str(), 0600) == 0 ? open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0)
        throw std::runtime_error("fifo " + path + ": " + std::strerror(errno));
    return fd;
}

// The string value of "key" in a JSON text, up to its first '"'.
static std::string string_value(const std::string &json, const std::string &key)
{
    const size_t start = json.find("\"" + key + "\":\"");
    if (start == std::string::npos)
        return "";
    const size_t begin = start + key.size() + 4;
    return json.substr(begin, json.find('"', begin) - begin);
}

HeadlessChromium::HeadlessChromium(const std::string &url, Millis timeout)
{
    // Chromium reads commands from descriptor 3 and answers on 4, each
    // message ending in a NUL byte. The flags keep it from reaching out to
    // the internet on its own; setsid (same pid) makes its process group
    // the one of all its helpers.
    commands_fd_ = open_fifo(profile_.file("in"));
    answers_fd_ = open_fifo(profile_.file("out"));
    process_ = std::make_unique<Process>(
        std::vector<std::string>{
            "/bin/sh", "-c",
            "exec setsid chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
            "--disable-background-networking --disable-component-update --disable-sync --disable-breakpad "
            "--remote-debugging-pipe --user-data-dir=\"$0\"/profile about:blank 3<\"$0\"/in 4>\"$0\"/out",
            profile_.path()},
        profile_.path(), std::nullopt, std::vector<std::string>{}, Runs::on_host);
    const std::string target =
        string_value(call("Target.createTarget", "{\"url\":\"" + url + "\"}", timeout), "targetId");
    session_ = string_value(
        call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}", timeout), "sessionId");
    if (session_.empty()) {
        const std::string log = process_->err();
        stop();
        throw std::runtime_error("chromium did not open " + url + "; its stderr:\n" + log);
    }
}

HeadlessChromium::~HeadlessChromium()
{
    stop();
}

void HeadlessChromium::stop()
{
    // All its processes at once; Process reaps the browser, init the rest,
    // awaited (a little) so that none outlives the test.
    const pid_t group = process_->pid();
    kill(-group, SIGKILL);
    process_.reset();
    for (int i = 0; i < 500 && kill(-group, 0) == 0; ++i)
        std::this_thread::sleep_for(Millis(10));
    close(commands_fd_);
    close(answers_fd_);
}

std::string HeadlessChromium::call(const std::string &method, const std::string &params, Millis timeout)
{
    const std::string id = "{\"id\":" + std::to_string(next_id_++) + ",";
    const std::string message = id + "\"method\":\"" + method + "\",\"params\":" + params +
                                (session_.empty() ? "" : ",\"sessionId\":\"" + session_ + "\"") + "}";
    if (write(commands_fd_, message.c_str(), message.size() + 1) != static_cast<ssize_t>(message.size() + 1))
        return "";
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && process_->running()) {
        // Events, and answers to calls that timed out, are passed over.
        for (size_t end; (end = received_.find('\0')) != std::string::npos;) {
            const std::string answer = received_.substr(0, end);
            received_.erase(0, end + 1);
            if (answer.compare(0, id.size(), id) == 0)
                return answer;
        }
        pollfd fd{answers_fd_, POLLIN, 0};
        char buffer[65536];
        ssize_t got = 0;
        if (poll(&fd, 1, 100) > 0 && (got = read(answers_fd_, buffer, sizeof buffer)) > 0)
            received_.append(buffer, static_cast<size_t>(got));
    }
    return "";
}

std::optional<std::string> HeadlessChromium::evaluate(const std::string &expression, Millis timeout)
{
    const std::string answer = call(
        "Runtime.evaluate", "{\"expression\":\"String(" + expression + ")\",\"returnByValue\":true}", timeout);
    if (answer.empty() || answer.find("\"exceptionDetails\"") != std::string::npos)
        return std::nullopt;
    return string_value(answer, "value");
}

}  // namespace testsupport
