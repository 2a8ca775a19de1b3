#include "chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testsupport {

static std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

static void append_utf8(std::string &out, unsigned long code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The first string value of "key" in a JSON text, decoded; nullopt if none.
static std::optional<std::string> json_string(const std::string &json, const std::string &key)
{
    const std::string start = "\"" + key + "\":\"";
    size_t at = json.find(start);
    if (at == std::string::npos)
        return std::nullopt;
    std::string value;
    for (at += start.size(); at < json.size() && json[at] != '"'; ++at) {
        if (json[at] != '\\') {
            value += json[at];
            continue;
        }
        if (++at >= json.size())
            return std::nullopt;
        const char c = json[at];
        if (c != 'u') {
            const char *from = "bfnrt", *to = "\b\f\n\r\t";
            const char *known = std::strchr(from, c);
            value += known ? to[known - from] : c;
            continue;
        }
        unsigned long code = std::strtoul(json.substr(at + 1, 4).c_str(), nullptr, 16);
        at += 4;
        if (code >= 0xD800 && code < 0xDC00 && json.compare(at + 1, 2, "\\u") == 0) {
            code = 0x10000 + ((code - 0xD800) << 10) + (std::strtoul(json.substr(at + 3, 4).c_str(), nullptr, 16) - 0xDC00);
            at += 6;
        }
        append_utf8(value, code);
    }
    if (at >= json.size())
        return std::nullopt;
    return value;
}

static int open_fifo(const std::string &path)
{
    if (mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
    // Read and write: opening it never waits for chromium's end.
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    return fd;
}

HeadlessChromium::HeadlessChromium(const std::string &url, int width, int height, Millis timeout)
{
    try {
        start(url, width, height, timeout);
    } catch (...) {
        stop();
        throw;
    }
}

HeadlessChromium::~HeadlessChromium()
{
    stop();
}

void HeadlessChromium::start(const std::string &url, int width, int height, Millis timeout)
{
    // Chromium reads DevTools commands from descriptor 3 and answers on 4,
    // each message ending in a NUL byte.
    commands_fd_ = open_fifo(profile_.file("devtools-in"));
    answers_fd_ = open_fifo(profile_.file("devtools-out"));
    // The flags keep it from reaching out to the internet on its own. A
    // session of its own (setsid, same pid) lets stop() end its helpers
    // with it.
    const std::string flags =
        "--headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking "
        "--disable-component-update --disable-sync --disable-breakpad --disable-crash-reporter "
        "--hide-scrollbars --remote-debugging-pipe --user-data-dir=\"$0\"/profile "
        "--window-size=" + std::to_string(width) + "," + std::to_string(height);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "command -v chromium >/dev/null || { echo 'chromium is not installed "
                                 "(scripts/install-deps.sh test)' >&2; exit 127; }; "
                                 "exec setsid chromium " + flags + " about:blank 3<\"$0\"/devtools-in 4>\"$0\"/devtools-out",
                                 profile_.path()},
        profile_.path(), std::nullopt, std::vector<std::string>{}, Runs::on_host);

    const std::optional<std::string> target =
        call("Target.createTarget", "{\"url\":" + json_quote(url) + "}", timeout, false);
    const std::optional<std::string> target_id = target ? json_string(*target, "targetId") : std::nullopt;
    const std::optional<std::string> attached =
        target_id ? call("Target.attachToTarget", "{\"targetId\":" + json_quote(*target_id) + ",\"flatten\":true}",
                         timeout, false)
                  : std::nullopt;
    const std::optional<std::string> session = attached ? json_string(*attached, "sessionId") : std::nullopt;
    if (!session)
        throw std::runtime_error("chromium did not open " + url +
                                 (process_->running() ? " within " + std::to_string(timeout.count()) + " ms"
                                                      : ": it ended") +
                                 "; its stderr:\n" + process_->err());
    session_ = *session;
}

void HeadlessChromium::stop()
{
    // Its renderers, GPU and zygote processes are in its process group:
    // all go at once. Process reaps the browser; init reaps the orphans,
    // awaited here (a little), so that none outlives the test or writes to
    // the profile while it is removed.
    if (process_) {
        const pid_t group = process_->pid();
        kill(-group, SIGKILL);
        process_.reset();
        for (int i = 0; i < 500 && kill(-group, 0) == 0; ++i)
            std::this_thread::sleep_for(Millis(10));
    }
    for (int *fd : {&commands_fd_, &answers_fd_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

std::optional<std::string> HeadlessChromium::call(const std::string &method, const std::string &params,
                                                  Millis timeout, bool in_tab)
{
    const long id = next_id_++;
    const std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + json_quote(method) +
                                ",\"params\":" + params +
                                (in_tab ? ",\"sessionId\":" + json_quote(session_) : std::string()) + "}";
    const std::string tag = "{\"id\":" + std::to_string(id) + ",";
    std::string pending = message + '\0';
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Answers to earlier calls that timed out, and events, are skipped.
        for (size_t end; (end = received_.find('\0')) != std::string::npos;) {
            std::string answer = received_.substr(0, end);
            received_.erase(0, end + 1);
            if (answer.compare(0, tag.size(), tag) == 0)
                return answer;
        }
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0 || !process_->running())
            return std::nullopt;
        pollfd fds[2] = {{answers_fd_, POLLIN, 0}, {pending.empty() ? -1 : commands_fd_, POLLOUT, 0}};
        // Short waits, to see it end.
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left, 100))) < 0 && errno != EINTR)
            return std::nullopt;
        if (fds[1].revents & POLLOUT) {
            const ssize_t sent = write(commands_fd_, pending.data(), pending.size());
            if (sent > 0)
                pending.erase(0, static_cast<size_t>(sent));
        }
        if (fds[0].revents & POLLIN) {
            char buffer[65536];
            const ssize_t got = read(answers_fd_, buffer, sizeof buffer);
            if (got > 0)
                received_.append(buffer, static_cast<size_t>(got));
        }
    }
}

std::optional<std::string> HeadlessChromium::evaluate(const std::string &expression, Millis timeout)
{
    const std::optional<std::string> answer =
        call("Runtime.evaluate", "{\"expression\":" + json_quote("String(" + expression + ")") + ",\"returnByValue\":true}",
             timeout);
    if (!answer || answer->find("\"exceptionDetails\"") != std::string::npos)
        return std::nullopt;
    return json_string(*answer, "value");
}

}  // namespace testsupport
