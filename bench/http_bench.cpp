// thermometry-http-bench: what the HTTP output (-w) serves and what it
// costs, against the camera simulator, in one run:
//
//   1. requests per second and latency (p50, p99) of /metrics and
//      /api/reading with ab -k at 1, 10, 16 (one address's limit) and 100
//      connections, side by side with Debian's nginx serving static files of
//      the same sizes;
//   2. the program's CPU per second and memory without -w, with -w and no
//      client, and with event streams open;
//   3. the TCP clients' interval between lines at 100 clients with HTTP off,
//      and on with event streams open and a scrape of /metrics a second.
//
// Not a test: it prints figures and PASS/FAIL against targets, and exits
// non-zero only when the run itself could not be made.
//
//   thermometry-http-bench [--program PATH] [--simulator PATH] [--seconds M]
//                          [--ab-seconds S] [--streams N] [--ab PATH] [--nginx PATH]
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "clients.h"
#include "http_load.h"
#include "proc_stats.h"
#include "report.h"
#include "rig.h"
#include "util.h"
#include "window.h"

namespace bench {
namespace {

struct HttpOptions : RigSetup {
    double seconds = 20;    // each CPU and interval window
    double ab_seconds = 5;  // each ab run
    // Event streams open at once. The server takes 64 connections in all
    // and 16 from one address: 60 streams from 4 addresses leave room for
    // the scraper.
    int streams = 60;
    std::string ab = "/usr/bin/ab";
    std::string nginx = "/usr/sbin/nginx";
};

// The program's own HTTP port: -w on the loopback address, to the rig's
// command line.
int add_http_port(RigSetup *setup)
{
    const int port = free_tcp_port();
    setup->program_args = {"-w", "127.0.0.1:" + std::to_string(port)};
    return port;
}

std::string body_of(int port, const std::string &path)
{
    std::string body;
    if (!wait_until([&] { return http_get(port, path, &body); }, 10))
        fail("GET " + path + " on the program's port " + std::to_string(port) + " got no 200 answer");
    return body;
}

// 1. ab against the program and against nginx, path by path.
void run_throughput(const HttpOptions &options)
{
    RigSetup setup = options;
    const int port = add_http_port(&setup);
    Rig rig(setup);
    Nginx nginx(options.nginx);
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> paths{{"/metrics", "metrics"},
                                                                 {"/api/reading", "reading"}};
    std::vector<std::vector<std::string>> table{{"path", "connections", "thermometry req/s", "p50 ms", "p99 ms",
                                                 "failed", "nginx req/s", "p50 ms", "p99 ms", "failed"}};
    for (const auto &path : paths) {
        const size_t size = body_of(port, path.first).size();
        nginx.add_file(path.second, size);
        for (int connections : {1, 10, 16, 100}) {
            std::vector<std::string> row{path.first + " (" + std::to_string(size) + " B)",
                                         std::to_string(connections)};
            for (const std::string &url : {"http://127.0.0.1:" + std::to_string(port) + path.first,
                                          "http://127.0.0.1:" + std::to_string(nginx.port()) + "/" + path.second}) {
                const AbRun run = run_ab(options.ab, url, connections, options.ab_seconds, dir.path());
                row.insert(row.end(), {fmt("%.0f", run.requests_per_s), fmt("%.2f", run.p50_ms),
                                       fmt("%.2f", run.p99_ms), std::to_string(run.failed)});
            }
            table.push_back(row);
        }
    }
    std::printf("\n1. ab -k, %.0f s a run, against the program (-w, server mode, no TCP client) and nginx "
                "(one worker) serving a file of the same size; load %s\n",
                options.ab_seconds, load_average().c_str());
    print_table(table);
}

// The program's CPU per second over `seconds`, and its resident memory at
// the end (KiB).
void measure_cpu(pid_t pid, double seconds, double *cpu_ms_per_s, long *rss_kib)
{
    bool precise = false;
    const double start = process_cpu_s(pid, &precise);
    const double started = now_s();
    pause_s(seconds);
    *cpu_ms_per_s = (process_cpu_s(pid, &precise) - start) * 1000.0 / (now_s() - started);
    *rss_kib = status_kib(pid, "VmRSS");
}

// 2. CPU and memory: no -w, -w with no client, -w with the streams.
void run_cost(const HttpOptions &options)
{
    std::vector<std::vector<std::string>> table{{"program", "CPU ms/s", "RSS KiB", "peak RSS KiB", "events/s"}};
    double cpu = 0;
    long rss = 0;
    {
        Rig rig(options);
        pause_s(3);
        measure_cpu(rig.pid(), options.seconds, &cpu, &rss);
        table.push_back({"without -w", fmt("%.2f", cpu), std::to_string(rss),
                         std::to_string(status_kib(rig.pid(), "VmHWM")), "-"});
    }
    RigSetup setup = options;
    const int port = add_http_port(&setup);
    Rig rig(setup);
    body_of(port, "/healthz");
    pause_s(3);
    measure_cpu(rig.pid(), options.seconds, &cpu, &rss);
    table.push_back({"with -w, no HTTP client", fmt("%.2f", cpu), std::to_string(rss),
                     std::to_string(status_kib(rig.pid(), "VmHWM")), "-"});
    EventStreams streams(port, options.streams, 4);
    pause_s(3);
    const long events_before = streams.events();
    measure_cpu(rig.pid(), options.seconds, &cpu, &rss);
    const double events_per_s = static_cast<double>(streams.events() - events_before) / options.seconds;
    table.push_back({"with -w, " + std::to_string(options.streams) + " /events streams", fmt("%.2f", cpu),
                     std::to_string(rss), std::to_string(status_kib(rig.pid(), "VmHWM")),
                     fmt("%.1f", events_per_s)});
    if (streams.ended() > 0)
        fail(std::to_string(streams.ended()) + " event streams were ended by the server");
    std::printf("\n2. the program's CPU (threads' run time) over %.0f s and its memory, server mode, no TCP "
                "client; load %s\n",
                options.seconds, load_average().c_str());
    print_table(table);
}

// The TCP clients' interval median (ms) in one window, with 100 clients.
double interval_median(Rig &rig, double seconds, Window *window)
{
    std::vector<Client> clients = connect_clients(rig.port(), 100, 100);
    *window = measure_window(rig, clients, seconds);
    for (Client &client : clients)
        close_client(client);
    return percentile(window->arrived.intervals, 50);
}

// 3. The TCP lines with HTTP off, then on and busy.
void run_interval(const HttpOptions &options)
{
    Window off_window, on_window;
    double off = 0, on = 0;
    long scrapes = 0, events = 0;
    {
        Rig rig(options);
        off = interval_median(rig, options.seconds, &off_window);
    }
    {
        RigSetup setup = options;
        const int port = add_http_port(&setup);
        Rig rig(setup);
        body_of(port, "/healthz");
        EventStreams streams(port, options.streams, 4);
        Scraper scraper(port);
        on = interval_median(rig, options.seconds, &on_window);
        scrapes = scraper.scrapes();
        events = streams.events();
    }
    std::printf("\n3. 100 TCP clients, %.0f s window, the interval between a client's lines (kernel receive "
                "times); load %s\n",
                options.seconds, load_average().c_str());
    std::vector<Row> rows{
        {"HTTP off: interval median", fmt("%.2f ms", off), "", -1},
        {"HTTP off: interval p1 / p99",
         two("%.2f", percentile(off_window.arrived.intervals, 1), percentile(off_window.arrived.intervals, 99),
             " ms"),
         "", -1},
        {"HTTP on, " + std::to_string(options.streams) + " streams and a scrape a second: interval median",
         fmt("%.2f ms", on), "", -1},
        {"HTTP on: interval p1 / p99",
         two("%.2f", percentile(on_window.arrived.intervals, 1), percentile(on_window.arrived.intervals, 99),
             " ms"),
         "", -1},
        {"HTTP on: scrapes, events read", std::to_string(scrapes) + ", " + std::to_string(events), "", -1},
        {"median moved by", fmt("%.2f ms", on - off), "<= 1 ms", std::fabs(on - off) <= 1.0 ? 1 : 0},
        {"server CPU per second, off / on", two("%.2f", cpu_ms_per_s(off_window), cpu_ms_per_s(on_window), " ms"),
         "", -1},
    };
    print_rows(rows);
}

void usage()
{
    std::fprintf(stderr, "usage: thermometry-http-bench [--program PATH] [--simulator PATH] [--seconds M]\n"
                         "                              [--ab-seconds S] [--streams N] [--ab PATH] [--nginx PATH]\n"
                         "PATHs default to $THERMOMETRY_BIN and $CAMERA_SIM_BIN, /usr/bin/ab, /usr/sbin/nginx\n");
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv)
{
    bench::HttpOptions options;
    options.program = bench::env_or("THERMOMETRY_BIN", "");
    options.simulator = bench::env_or("CAMERA_SIM_BIN", "");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            bench::usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--program")
            options.program = value;
        else if (arg == "--simulator")
            options.simulator = value;
        else if (arg == "--seconds")
            options.seconds = std::atof(value.c_str());
        else if (arg == "--ab-seconds")
            options.ab_seconds = std::atof(value.c_str());
        else if (arg == "--streams")
            options.streams = std::atoi(value.c_str());
        else if (arg == "--ab")
            options.ab = value;
        else if (arg == "--nginx")
            options.nginx = value;
        else {
            bench::usage();
            return 2;
        }
    }
    if (options.program.empty() || options.simulator.empty() || options.seconds < 3 || options.ab_seconds < 1 ||
        options.streams < 1) {
        bench::usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    try {
        bench::raise_descriptor_limit(512);
        std::printf("thermometry-http-bench: %s, load %s\n", options.program.c_str(), bench::load_average().c_str());
        bench::run_throughput(options);
        bench::run_cost(options);
        bench::run_interval(options);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "thermometry-http-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
