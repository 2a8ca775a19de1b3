/*
 * Loads the program's HTTP port and measures it. A one-shot HTTP/1.0 GET reads until the server
 * closes. ab runs as a child whose text report and -e CSV are parsed into an AbRun. A private
 * single-process nginx serves files of chosen sizes. EventStreams holds many /events connections
 * from several loopback source addresses, read by one epoll thread. Scraper GETs /metrics about
 * once a second. Both threads poll an atomic stop flag that their destructors set before joining.
 */
#include "http_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rig.h"
#include "util.h"

namespace bench {

namespace {

// A socket connected to 127.0.0.1:port from `source` (any loopback
// address; "" lets the kernel choose), with a receive timeout; -1 when the
// connect fails.
int connect_from(const std::string &source, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    // A 5 s receive timeout bounds read_answer's loop when the server keeps the connection open.
    const timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if ((!source.empty() && (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
                             bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0)) ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &text)
{
    // One send call; a short send counts as failure, and MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE.
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The answer's body of a GET over HTTP/1.0 on fd, or why there is none.
bool read_answer(int fd, std::string *body)
{
    std::string text;
    char chunk[8192];
    ssize_t count;
    // Reads until the server closes, an error occurs, or the receive timeout expires.
    while ((count = recv(fd, chunk, sizeof chunk, 0)) > 0)
        text.append(chunk, static_cast<size_t>(count));
    const size_t end = text.find("\r\n\r\n");
    // Only a 200 status in HTTP/1.1 or HTTP/1.0 is accepted.
    if (text.compare(0, 12, "HTTP/1.1 200") != 0 && text.compare(0, 12, "HTTP/1.0 200") != 0)
        return false;
    *body = end == std::string::npos ? "" : text.substr(end + 4);
    // A 200 answer with no blank line after its headers leaves the body empty and returns false.
    return end != std::string::npos;
}

// A number after `label` in ab's report, or -1.
double ab_figure(const std::string &report, const std::string &label)
{
    const size_t at = report.find(label);
    // atof skips the spaces after the label and stops at the first non-number, so "Time taken for
    // tests:   5.001 seconds" gives 5.001.
    return at == std::string::npos ? -1 : std::atof(report.c_str() + at + label.size());
}

// The time in ms within which p % of the requests were served, from ab's
// -e file ("P,MS" lines).
double ab_percentile(const std::string &csv, int p)
{
    std::istringstream lines(csv);
    // The comma in the key keeps p = 5 from matching the line "50,1.23"; for p = 50, "50,1.23"
    // gives 1.23.
    const std::string key = std::to_string(p) + ",";
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, key.size(), key) == 0)
            return std::atof(line.c_str() + key.size());
    return -1;
}

}  // namespace

bool http_get(int port, const std::string &path, std::string *body)
{
    const int fd = connect_from("", port);
    // The evaluation short-circuits, so nothing is sent on a failed connect; HTTP/1.0 lets
    // read_answer read until the server closes.
    const bool ok = fd >= 0 && send_all(fd, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n") &&
                    read_answer(fd, body);
    if (fd >= 0)
        close(fd);
    return ok;
}

AbRun run_ab(const std::string &ab, const std::string &url, int concurrency, double seconds,
             const std::string &dir)
{
    const std::string out = dir + "/ab.out", csv = dir + "/ab.csv";
    // -n only bounds the run; -t ends it.
    Child child({ab, "-k", "-r", "-q", "-c", std::to_string(concurrency), "-t", fmt("%.0f", seconds), "-n",
                 "100000000", "-e", csv, url},
                dir, out, dir + "/ab.err");
    // Allows 60 s beyond ab's own time limit before giving up.
    if (!wait_until([&] { return child.ended(); }, seconds + 60))
        fail("ab did not end: " + url);
    const std::string report = read_file(out);
    AbRun run;
    const double taken_s = ab_figure(report, "Time taken for tests:");
    run.complete = static_cast<long>(ab_figure(report, "Complete requests:"));
    if (taken_s <= 0 || run.complete < 0)
        fail("ab gave no figures for " + url + ":\n" + report + read_file(dir + "/ab.err"));
    // Labels missing from the report give -1, which is clamped to 0. "(Connect: " picks the
    // breakdown that follows the failed-request count.
    for (const char *kind : {"(Connect: ", "Receive: ", "Exceptions: ", "Non-2xx responses:"})
        run.failed += std::max(0L, static_cast<long>(ab_figure(report, kind)));
    // For example, 10000 complete, 100 failed and 5 s taken give (10000 - 100) / 5 = 1980 requests
    // a second.
    run.requests_per_s = static_cast<double>(run.complete - run.failed) / taken_s;
    run.p50_ms = ab_percentile(read_file(csv), 50);
    run.p99_ms = ab_percentile(read_file(csv), 99);
    return run;
}

Nginx::Nginx(const std::string &path)
{
    port_ = free_tcp_port();
    const std::string root = dir_.path() + "/root";
    if (mkdir(root.c_str(), 0755) != 0)
        fail("mkdir " + root + ": " + std::strerror(errno));
    // nginx runs as one foreground process with its pid, log and temp paths in the private
    // directory. The high keepalive_requests keeps ab -k's connections open for the whole run.
    std::ofstream(dir_.path() + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir_.path() << "/nginx.pid;\n"
        << "error_log " << dir_.path() << "/error.log;\nevents { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << dir_.path() << ";\n  proxy_temp_path "
        << dir_.path() << ";\n  fastcgi_temp_path " << dir_.path() << ";\n  uwsgi_temp_path " << dir_.path()
        << ";\n  scgi_temp_path " << dir_.path() << ";\n  keepalive_requests 100000000;\n  server {\n    listen 127.0.0.1:"
        << port_ << ";\n    root " << root << ";\n  }\n}\n";
    nginx_ = std::make_unique<Child>(
        std::vector<std::string>{path, "-p", dir_.path(), "-e", dir_.path() + "/error.log", "-c",
                                 dir_.path() + "/nginx.conf"},
        dir_.path(),
        dir_.path() + "/nginx.out", dir_.path() + "/nginx.err");
    // Ready once a connect succeeds, or once nginx has exited, which the second check then reports
    // as a failure.
    auto listening = [&] {
        const int fd = connect_from("", port_);
        if (fd >= 0)
            close(fd);
        return fd >= 0 || nginx_->ended();
    };
    if (!wait_until(listening, 10) || nginx_->ended())
        fail("nginx did not start: " + read_file(dir_.path() + "/nginx.err") + read_file(dir_.path() + "/error.log"));
}

Nginx::~Nginx()
{
    if (nginx_)
        nginx_->stop();
}

void Nginx::add_file(const std::string &name, size_t size)
{
    // The file is `size` bytes of 'x', so nginx serves a body as large as the program's.
    std::ofstream(dir_.path() + "/root/" + name) << std::string(size, 'x');
}

EventStreams::EventStreams(int port, int count, int sources)
{
    for (int i = 0; i < count; ++i) {
        // Source addresses go round robin: with 4 sources, stream 5 comes from 127.0.0.101.
        const int fd = connect_from("127.0.0." + std::to_string(100 + i % sources), port);
        if (fd < 0 || !send_all(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            fail("event stream " + std::to_string(i) + " could not be opened: " + std::strerror(errno));
        fds_.push_back(fd);
    }
    // The reader starts only after fds_ is complete, so it never sees the vector change.
    reader_ = std::thread([this] { read_all(); });
}

EventStreams::~EventStreams()
{
    // The thread is joined before the descriptors are closed, so the reader never uses a closed
    // fd; it notices the flag within its 100 ms epoll timeout.
    stop_.store(true);
    reader_.join();
    for (int fd : fds_)
        close(fd);
}

void EventStreams::read_all()
{
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : fds_) {
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.fd = fd;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest);
    }
    epoll_event ready[64];
    char chunk[16384];
    while (!stop_.load()) {
        const int count = epoll_wait(poller, ready, 64, 100);
        for (int i = 0; i < count; ++i) {
            const ssize_t got = recv(ready[i].data.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) {
                // Counts each "event: " in the chunk read.
                events_ += static_cast<long>(count_of(std::string(chunk, static_cast<size_t>(got)), "event: "));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ++ended_;
                // An ended stream leaves the epoll set, so it is counted in ended_ only once.
                epoll_ctl(poller, EPOLL_CTL_DEL, ready[i].data.fd, nullptr);
            }
        }
    }
    close(poller);
}

Scraper::Scraper(int port)
    : thread_([this, port] {
          while (!stop_.load()) {
              // The next scrape is due one second after this one starts, so a slow GET shortens
              // the pause.
              const double next = now_s() + 1;
              std::string body;
              if (http_get(port, "/metrics", &body))
                  ++scrapes_;
              // Sleeps in 20 ms steps so that a stop is seen soon after the GET returns.
              while (!stop_.load() && now_s() < next)
                  pause_s(0.02);
          }
      })
{
}

Scraper::~Scraper()
{
    // The thread is joined only after the flag is set, so the destructor waits at most one GET
    // plus one 20 ms step.
    stop_.store(true);
    thread_.join();
}

}  // namespace bench
