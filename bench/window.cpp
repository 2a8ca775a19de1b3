/*
 * Turns the clients' recorded line times into the figures of one measured window. measure_window
 * settles for half a second, clears every client's records, samples the program's CPU, threads and
 * load, pumps for the window and samples again. It then hands the arrival and read times to
 * timing, which groups them into server cycles and checks each client's share of each cycle.
 * cycles_in and the CPU helpers derive rates from a finished Window.
 */
#include "window.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "proc_stats.h"
#include "util.h"

namespace bench {

// Cycles are the times grouped where they lie more than half a second
// apart; only cycles well inside the window count.
Timing timing(const std::vector<Client> &clients, std::vector<double> Client::*times, double window_start,
              double window_end)
{
    Timing result;
    std::vector<std::pair<double, size_t>> all;
    for (size_t i = 0; i < clients.size(); ++i) {
        // The member pointer picks arrivals or read_at, so one routine serves both.
        const std::vector<double> &t = clients[i].*times;
        for (size_t k = 0; k < t.size(); ++k) {
            all.emplace_back(t[k], i);
            // Intervals are taken within one client only, in milliseconds.
            if (k > 0)
                result.intervals.push_back((t[k] - t[k - 1]) * 1000.0);
        }
    }
    // Sorted by time, with ties ordered by client index.
    std::sort(all.begin(), all.end());
    std::vector<std::vector<std::pair<double, size_t>>> cycles;
    for (const auto &arrival : all) {
        // A gap over 0.5 s opens a new cycle: times 10.00, 10.02 and 11.01 make two cycles.
        if (cycles.empty() || arrival.first - cycles.back().back().first > 0.5)
            cycles.emplace_back();
        cycles.back().push_back(arrival);
    }
    for (const auto &cycle : cycles) {
        // A 0.1 s margin drops cycles the window's edges may have cut.
        if (cycle.front().first < window_start + 0.1 || cycle.back().first > window_end - 0.1)
            continue;
        ++result.cycles;
        std::vector<int> seen(clients.size(), 0);
        for (const auto &arrival : cycle)
            ++seen[arrival.second];
        // A client with no line in a cycle counts as one missing; one with three lines adds two
        // duplicates.
        for (int count : seen) {
            result.missing += count == 0;
            result.duplicated += count > 1 ? count - 1 : 0;
        }
        result.spreads.push_back((cycle.back().first - cycle.front().first) * 1000.0);
    }
    return result;
}

Window measure_window(Rig &rig, std::vector<Client> &clients, double seconds)
{
    Window w;
    // Draining for half a second before the reset keeps lines from before the window out of its
    // counts.
    pump_for(clients, 0.5);
    for (Client &c : clients) {
        c.arrivals.clear();
        c.read_at.clear();
        c.lines = 0;
        c.malformed = 0;
    }
    w.load_start = load_average();
    const std::vector<std::string> tasks0 = task_ids(rig.pid());
    const double cpu0 = process_cpu_s(rig.pid(), &w.precise);
    const double ticks0 = utime_stime_s(rig.pid());
    const double bench0 = own_cpu_s();
    const double start = now_s();
    pump_for(clients, seconds);
    const double end = now_s();
    w.bench_cpu_s = own_cpu_s() - bench0;
    w.cpu_s = process_cpu_s(rig.pid(), &w.precise) - cpu0;
    w.ticks_s = utime_stime_s(rig.pid()) - ticks0;
    const std::vector<std::string> tasks1 = task_ids(rig.pid());
    w.load_end = load_average();
    if (!rig.alive())
        fail("the program ended during the measurement");
    for (const std::string &id : tasks0)
        w.threads_ended += !std::binary_search(tasks1.begin(), tasks1.end(), id);

    w.seconds = end - start;
    w.arrived = timing(clients, &Client::arrivals, start, end);
    w.read = timing(clients, &Client::read_at, start, end);
    for (const Client &c : clients) {
        w.lines_per_client.push_back(static_cast<double>(c.lines));
        w.malformed += c.malformed;
        std::vector<double> own;
        for (size_t k = 1; k < c.arrivals.size(); ++k)
            own.push_back((c.arrivals[k] - c.arrivals[k - 1]) * 1000.0);
        if (!own.empty())
            w.client_medians.push_back(percentile(own, 50));
    }
    return w;
}

// Server cycles in the window: one per interval between a client's lines,
// which is one second plus the cycle's work while the cycle sleeps after it.
double cycles_in(const Window &w)
{
    const double interval_ms = percentile(w.arrived.intervals, 50);
    // For example, 20 s with a median interval of 1005 ms gives about 19.9 cycles; with no
    // intervals the median is NAN and the window's seconds are used.
    return std::isfinite(interval_ms) && interval_ms > 0 ? w.seconds / (interval_ms / 1000.0) : w.seconds;
}

double cpu_ms_per_s(const Window &w)
{
    return w.cpu_s / w.seconds * 1000.0;
}

double cpu_us_per_client_cycle(const Window &w, double cpu_s)
{
    // For example, 0.2 s of CPU over 20 cycles and 100 clients gives 100 µs per client per cycle.
    return cpu_s / (cycles_in(w) * static_cast<double>(w.lines_per_client.size())) * 1e6;
}

}  // namespace bench
