// The HTTP benchmark's load and its yardstick: ab's keep-alive runs, a
// private nginx serving static files, event-stream clients and a scraper
// that read on threads of their own, and one plain GET.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace bench {

// One GET of path on 127.0.0.1:port over a fresh connection; false unless
// a 200 answer came, its body in *body.
bool http_get(int port, const std::string &path, std::string *body);

// What ab reported for one run.
struct AbRun {
    double requests_per_s = 0;  // answered with 200, per second
    double p50_ms = 0;
    double p99_ms = 0;
    long complete = 0;
    // Connections refused, closed or broken, and answers other than 200. Not
    // ab's "Length" failures: /metrics changes its length as it goes.
    long failed = 0;
};

// ab -k (keep-alive) -r (on despite failed connections) with `concurrency`
// connections for `seconds` against url; its files go to dir. fail()s when
// ab gives no figures.
AbRun run_ab(const std::string &ab, const std::string &url, int concurrency, double seconds,
             const std::string &dir);

// Debian's nginx (at `path`) serving the files of its own root on a free
// loopback port: one worker, keep-alive, no access log, in a directory of
// its own; stopped when it goes out of scope.
class Nginx {
public:
    explicit Nginx(const std::string &path);
    ~Nginx();
    // Writes a file of `size` bytes under the root, served as /name.
    void add_file(const std::string &name, size_t size);
    int port() const { return port_; }

private:
    TempDir dir_;
    std::unique_ptr<Child> nginx_;
    int port_ = 0;
};

// `count` /events streams to 127.0.0.1:port, each from a loopback address
// 127.0.0.(100 + i % sources) so that no address holds more than the
// server's per-address limit, read on a thread of their own until the
// object goes. fail()s when a stream cannot be opened.
class EventStreams {
public:
    EventStreams(int port, int count, int sources);
    ~EventStreams();
    long events() const { return events_.load(); }  // "event: " lines so far
    int ended() const { return ended_.load(); }     // streams the server closed

private:
    void read_all();

    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<long> events_{0};
    std::atomic<int> ended_{0};
    std::thread reader_;
};

// GET /metrics once a second on a thread of its own, as a Prometheus
// would, until the object goes.
class Scraper {
public:
    explicit Scraper(int port);
    ~Scraper();
    long scrapes() const { return scrapes_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> scrapes_{0};
    std::thread thread_;
};

}  // namespace bench
