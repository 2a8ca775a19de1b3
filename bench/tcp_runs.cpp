// The TCP benchmark's runs without MQTT phases: the idle program, the
// steady state with many clients, and bursts of clients connecting at once.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "clients.h"
#include "proc_stats.h"
#include "report.h"
#include "rig.h"
#include "strace.h"
#include "tcp_bench.h"
#include "util.h"
#include "window.h"

namespace bench {

int run_idle(const Options &options)
{
    // Constructing the rig fail()s unless the program reports its server started, so every figure
    // below comes from a running server.
    Rig rig(options);
    pause_s(2);  // past the start-up
    // process_cpu_s reports through this which kind of counter it read; the row's note names it.
    bool precise = false;
    const double cpu0 = process_cpu_s(rig.pid(), &precise);
    const double t0 = now_s();
    pause_s(options.idle_seconds);
    const double cpu1 = process_cpu_s(rig.pid(), &precise);
    const double t1 = now_s();
    // A program that ended mid-pause would leave a CPU figure too low, so the run fails instead.
    if (!rig.alive())
        fail("the program ended during the measurement");
    // For example, 0.015 s of CPU over 30 s gives 0.05 %, under the 0.1 % target.
    const double share = (cpu1 - cpu0) / (t1 - t0) * 100.0;
    std::printf("Idle server (no client, camera streaming 1 record/s), %.0f s:\n", t1 - t0);
    print_rows({{"CPU time", fmt("%.4f s", cpu1 - cpu0), precise ? "(per-thread run time)" : "(clock ticks)", -1},
                {"CPU use", fmt("%.4f %% of one core", share), "< 0.1 %", share < 0.1 ? 1 : 0}});
    return 0;
}

int run_clients(const Options &options)
{
    Rig rig(options);
    // Taken before any client connects, so the expected count later adds only the clients still
    // open.
    const int baseline_fds = open_descriptors(rig.pid());
    std::printf("Program pid %d serving on port %d, camera simulator on %s:8000, work dir %s\n",
                static_cast<int>(rig.pid()), rig.port(), rig.camera_address().c_str(), rig.dir().c_str());
    std::vector<Client> clients = connect_clients(rig.port(), options.clients, options.connect_batch);
    const Window w = measure_window(rig, clients, options.seconds);
    // VmHWM is the peak resident size over the process's life, so reading it after the window
    // covers all clients connected.
    const long hwm = status_kib(rig.pid(), "VmHWM");

    // System calls, with strace attached for a few cycles.
    std::string strace_why;
    const long strace_cycles = 5;
    std::vector<SyscallCount> counts;
    if (options.strace)
        counts = strace_counts(rig.pid(), clients, strace_cycles, rig.dir(), &strace_why);
    else
        strace_why = "skipped (--no-strace)";
    long total_calls = 0;
    for (const SyscallCount &c : counts)
        total_calls += c.calls;
    // For example, 100 clients over 5 cycles give 500 client cycles; 1800 counted calls make 3.6
    // per client per cycle.
    const double client_cycles = static_cast<double>(strace_cycles) * static_cast<double>(clients.size());

    // Close every other client; after a few cycles their descriptors must
    // be gone from the server.
    size_t closed = 0;
    // Closes indices 0, 2, 4, ...: 50 of 100 clients, or 51 of 101.
    for (size_t i = 0; i < clients.size(); i += 2) {
        close_client(clients[i]);
        ++closed;
    }
    const int expected_fds = baseline_fds + static_cast<int>(clients.size() - closed);
    int fds_now = -1;
    // 3.5 s lets a few cycles notice the closes; the loop then polls for up to 5 s more, and the
    // last count read is what the row reports.
    pump_for(clients, 3.5);
    const double fd_deadline = now_s() + 5;
    while ((fds_now = open_descriptors(rig.pid())) != expected_fds && now_s() < fd_deadline)
        pump_for(clients, 0.5);

    print_window_header(w, clients.size());
    std::vector<Row> rows;
    add_line_rows(&rows, w);
    add_timing_rows(&rows, w);
    add_cpu_rows(&rows, w);
    // An empty list covers both strace skipped and strace failing; strace_why holds which.
    if (counts.empty()) {
        rows.push_back({"system calls per client per cycle", "n/a", "<= 4.1 (" + strace_why + ")", -1});
    } else {
        const double per = static_cast<double>(total_calls) / client_cycles;
        rows.push_back({"system calls per client per cycle", fmt("%.2f", per), "<= 4.1", per <= 4.1 ? 1 : 0});
    }
    // A negative hwm fails the row, as does a peak of 6 MiB or more.
    rows.push_back({"peak RSS (VmHWM)", fmt("%.2f MiB", static_cast<double>(hwm) / 1024.0), "< 6 MiB",
                    hwm >= 0 && hwm < 6 * 1024 ? 1 : 0});
    rows.push_back({"open descriptors after closing half",
                    std::to_string(fds_now) + " (expected " + std::to_string(expected_fds) + ")",
                    "none left behind", fds_now == expected_fds ? 1 : 0});
    print_rows(rows);

    if (!counts.empty()) {
        // Largest counts first; each is printed raw, per client per cycle, and per cycle.
        std::sort(counts.begin(), counts.end(),
                  [](const SyscallCount &a, const SyscallCount &b) { return a.calls > b.calls; });
        std::printf("\nSystem calls over %ld cycles (strace -c -f), per client per cycle and per cycle:\n",
                    strace_cycles);
        for (const SyscallCount &c : counts)
            std::printf("  %-20s %8ld  %6.3f  %8.2f\n", c.name.c_str(), c.calls,
                        static_cast<double>(c.calls) / client_cycles,
                        static_cast<double>(c.calls) / static_cast<double>(strace_cycles));
    }
    // Only clients whose descriptor is still open are closed here.
    for (Client &c : clients)
        if (c.fd >= 0)
            close_client(c);
    return 0;
}

// Clients that all connect at the same moment. Plain: each connects once and
// waits. With a client timeout: an attempt that brings no line within the
// timeout is given up, and so is one that ends; the client connects again a
// second later, as client libraries do. A client is served once it has a
// line; it then stays connected and keeps reading.
int run_burst(const Options &options)
{
    Rig rig(options);
    const bool retrying = options.client_timeout > 0;
    // An explicit --window wins; otherwise 30 s with retries and 10 s without.
    const double window = options.window > 0 ? options.window : retrying ? 30 : 10;
    std::vector<Client> clients(static_cast<size_t>(options.burst));
    // retry_at of 0 means no retry is scheduled for that client.
    std::vector<double> attempt_start(clients.size(), 0), retry_at(clients.size(), 0);
    // NAN marks a client not yet served; the first line's time replaces it once.
    std::vector<double> first_line(clients.size(), NAN);
    long attempts = 0;
    size_t served = 0;

    const double start = now_s();
    // Every connect starts before any pumping, so all attempts share one start time.
    for (size_t i = 0; i < clients.size(); ++i) {
        start_connect(clients[i], rig.port());
        attempt_start[i] = start;
        ++attempts;
    }
    const double end = start + window;
    // Stops as soon as every client is served or the window has passed.
    while (served < clients.size() && now_s() < end) {
        pump(clients, 0.02);
        const double now = now_s();
        for (size_t i = 0; i < clients.size(); ++i) {
            Client &c = clients[i];
            // A client with any arrival is served; its first arrival minus start is its time to
            // first line, counted once because the NAN test fails afterwards.
            if (!c.arrivals.empty()) {
                if (std::isnan(first_line[i])) {
                    first_line[i] = c.arrivals.front() - start;
                    ++served;
                }
                continue;
            }
            // Without retries an unserved client simply keeps waiting.
            if (!retrying)
                continue;
            // With a 5 s timeout: connect at 0, no line by 5, closed at 5, retry scheduled for 6,
            // new attempt at 6.
            if (c.fd >= 0 && now - attempt_start[i] >= options.client_timeout)
                close_client(c);
            if (c.fd < 0 && retry_at[i] == 0)
                retry_at[i] = now + 1;
            if (c.fd < 0 && now >= retry_at[i]) {
                start_connect(c, rig.port());
                attempt_start[i] = now;
                retry_at[i] = 0;
                ++attempts;
            }
        }
    }
    const double elapsed = now_s() - start;
    if (!rig.alive())
        fail("the program ended during the burst");

    // Unserved clients fall into one class each: an open, finished connection is waiting;
    // otherwise ended; otherwise never connected.
    long waiting = 0, ended = 0, never_connected = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        const Client &c = clients[i];
        if (!std::isnan(first_line[i]))
            continue;
        if (c.fd >= 0 && !c.connecting)
            ++waiting;
        else if (c.ended)
            ++ended;
        else
            ++never_connected;
    }
    // Only served clients have times, so the percentiles ignore the unserved.
    std::vector<double> times;
    for (double t : first_line)
        if (!std::isnan(t))
            times.push_back(t);
    const std::string log = rig.log();
    // The targets: 1000 clients at once all served within 3 s; 50 that give
    // up after 5 s and retry, all within 10 s. Larger bursts have none.
    const double target_s = retrying ? 10 : 3;
    // Bursts above 50 retrying clients or 1000 plain ones get no verdict (-1) in the rows below.
    const bool has_target = options.burst <= (retrying ? 50 : 1000);

    std::printf("\n%d clients connecting at once%s, %.1f s window%s\n\n", options.burst,
                retrying ? fmt(", %.0f s client timeout and a retry 1 s after each failure", options.client_timeout).c_str()
                         : "",
                elapsed, served == clients.size() ? " (ended when all were served)" : "");
    std::vector<Row> rows;
    rows.push_back({"clients served (got a line)", std::to_string(served) + " of " + std::to_string(clients.size()),
                    "all", has_target ? served == clients.size() : -1});
    rows.push_back({"connected but unserved at the end", std::to_string(waiting), "", -1});
    rows.push_back({"ended by the server without a line", std::to_string(ended), "", -1});
    rows.push_back({"not connected at the end", std::to_string(never_connected), "", -1});
    if (retrying)
        rows.push_back({"connection attempts", std::to_string(attempts), "", -1});
    rows.push_back({"time to first line, p50", fmt("%.3f s", percentile(times, 50)), "", -1});
    // The 100th percentile is the largest time, since rank lands on the last sorted value.
    const double last = percentile(times, 100);
    // Passes only when every client was served and the latest first line is within the target; a
    // fast maximum among a partial set fails.
    rows.push_back({"time to first line, max", fmt("%.3f s", last), has_target ? fmt("all within %.0f s", target_s) : "",
                    has_target ? served == clients.size() && last <= target_s : -1});
    // Counts the program's log lines by their text, leading space included, so only whole phrases
    // match.
    rows.push_back({"log: \"New client connected\" lines", std::to_string(count_of(log, " New client connected: ")),
                    "", -1});
    rows.push_back({"log: \"Refused client\" lines", std::to_string(count_of(log, " Refused client ")), "", -1});
    rows.push_back({"log: \"Accept failed\" lines", std::to_string(count_of(log, " Accept failed: ")), "", -1});
    print_rows(rows);
    for (Client &c : clients)
        if (c.fd >= 0)
            close_client(c);
    return 0;
}

}  // namespace bench
