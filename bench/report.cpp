/*
 * Turns a Window's figures into Rows and prints them, or prints tables of phases side by side.
 * Each add_* function appends its rows in a fixed order to the caller's vector, so a run calls
 * them in the order it wants and then calls print_rows once. Column widths are measured over every
 * row before anything prints, so one long cell widens its whole column. Verdicts come from fixed
 * targets: an interval median of 1000 ms within 5 ms, spreads under 5 ms for up to 100 clients,
 * and zero malformed, missing or repeated lines.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "util.h"

namespace bench {

void print_rows(const std::vector<Row> &rows)
{
    // The first pass finds each column's widest cell; the second pass prints.
    size_t w0 = 0, w1 = 0, w2 = 0;
    for (const Row &r : rows) {
        w0 = std::max(w0, r.what.size());
        w1 = std::max(w1, r.value.size());
        w2 = std::max(w2, r.target.size());
    }
    for (const Row &r : rows) {
        const char *verdict = r.verdict == 1 ? "PASS" : r.verdict == 0 ? "FAIL" : "";
        // The name and target are left-aligned and the value is right-aligned, so the values end
        // in one column; with w1 = 8, "3.50 ms" gets one leading space.
        std::printf("  %-*s  %*s  %-*s  %s\n", static_cast<int>(w0), r.what.c_str(), static_cast<int>(w1),
                    r.value.c_str(), static_cast<int>(w2), r.target.c_str(), verdict);
    }
}

void print_table(const std::vector<std::vector<std::string>> &table)
{
    std::vector<size_t> width;
    for (const auto &row : table) {
        // Rows may differ in length: width grows to the longest row seen, and a new column starts
        // at zero.
        width.resize(std::max(width.size(), row.size()), 0);
        for (size_t k = 0; k < row.size(); ++k)
            width[k] = std::max(width[k], row[k].size());
    }
    for (const auto &row : table) {
        // An empty row prints nothing, not even a blank line.
        if (row.empty())
            continue;
        // The first column holds the row names, left-aligned; the other cells are right-aligned.
        std::printf("  %-*s", static_cast<int>(width[0]), row[0].c_str());
        for (size_t k = 1; k < row.size(); ++k)
            std::printf("  %*s", static_cast<int>(width[k]), row[k].c_str());
        std::printf("\n");
    }
}

std::string lines_row(const Window &w)
{
    // Percentiles 0, 50 and 100 are the min, median and max, each rounded to a whole number.
    return fmt("%.0f", percentile(w.lines_per_client, 0)) + " / " + fmt("%.0f", percentile(w.lines_per_client, 50)) +
           " / " + fmt("%.0f", percentile(w.lines_per_client, 100));
}

// The rows on the lines' timing. The spread's target is for 100 clients or
// fewer: one send pass is linear in the clients.
void add_timing_rows(std::vector<Row> *rows, const Window &w)
{
    const std::vector<double> &iv = w.arrived.intervals;
    const double median = percentile(iv, 50);
    // This passes when the median lies within 5 ms of 1000 ms: 1004.90 passes and 1005.10 fails.
    rows->push_back({"interval between lines, median", fmt("%.2f ms", median), "1000 +/- 5 ms",
                     std::fabs(median - 1000.0) <= 5.0 ? 1 : 0});
    rows->push_back({"interval between lines, p5 / p95", two("%.2f", percentile(iv, 5), percentile(iv, 95), " ms"), "",
                     -1});
    rows->push_back({"interval between lines, p1 / p99", two("%.2f", percentile(iv, 1), percentile(iv, 99), " ms"), "",
                     -1});
    rows->push_back({"interval between lines, min / max", two("%.2f", percentile(iv, 0), percentile(iv, 100), " ms"),
                     "", -1});
    rows->push_back({"each client's median interval, min / max",
                     two("%.2f", percentile(w.client_medians, 0), percentile(w.client_medians, 100), " ms"), "", -1});
    // The client count is taken from the number of entries in lines_per_client; with more than 100
    // entries the spread rows carry no target and verdict -1.
    const bool targets = w.lines_per_client.size() <= 100;
    const std::vector<double> &sp = w.arrived.spreads;
    const double spread_median = percentile(sp, 50);
    const double spread_p99 = percentile(sp, 99);
    const double spread_max = percentile(sp, 100);
    // The comparison converts to 1 or 0 for the verdict.
    rows->push_back({"spread first..last client, median", fmt("%.3f ms", spread_median), targets ? "< 5 ms" : "",
                     targets ? spread_median < 5.0 : -1});
    rows->push_back({"spread first..last client, p99", fmt("%.3f ms", spread_p99), targets ? "< 5 ms" : "",
                     targets ? spread_p99 < 5.0 : -1});
    rows->push_back({"spread first..last client, max", fmt("%.3f ms", spread_max), targets ? "< 5 ms" : "",
                     targets ? spread_max < 5.0 : -1});
    // These rows use w.read instead of w.arrived and never carry a target.
    rows->push_back({"  as read by the bench: interval median/p99",
                     two("%.2f", percentile(w.read.intervals, 50), percentile(w.read.intervals, 99), " ms"), "", -1});
    rows->push_back({"  as read by the bench: spread median/p99/max",
                     fmt("%.3f", percentile(w.read.spreads, 50)) + " / " + fmt("%.3f", percentile(w.read.spreads, 99)) +
                         " / " + fmt("%.3f ms", percentile(w.read.spreads, 100)),
                     "", -1});
}

void add_line_rows(std::vector<Row> *rows, const Window &w)
{
    rows->push_back({"lines per client (min/median/max)", lines_row(w), "", -1});
    // Each of these three rows passes only at zero.
    rows->push_back({"malformed lines", std::to_string(w.malformed), "0", w.malformed == 0 ? 1 : 0});
    rows->push_back({"missing lines", std::to_string(w.arrived.missing), "0", w.arrived.missing == 0 ? 1 : 0});
    rows->push_back({"repeated lines in one cycle", std::to_string(w.arrived.duplicated), "0",
                     w.arrived.duplicated == 0 ? 1 : 0});
}

void add_cpu_rows(std::vector<Row> *rows, const Window &w)
{
    rows->push_back({"server CPU per second", fmt("%.3f ms/s", cpu_ms_per_s(w)), "", -1});
    rows->push_back({"server CPU per client per cycle", fmt("%.2f us", cpu_us_per_client_cycle(w, w.cpu_s)), "", -1});
    // This is the same per-client figure computed from ticks_s in place of cpu_s, shown for
    // comparison.
    rows->push_back({"  same from utime+stime", fmt("%.2f us", cpu_us_per_client_cycle(w, w.ticks_s)), "", -1});
    // Added only when threads ended within the window.
    if (w.threads_ended > 0)
        rows->push_back({"  threads that ended in the window", std::to_string(w.threads_ended),
                         "their run time is missing above; utime+stime has it", -1});
    // For example, 0.3 s of bench CPU over a 60 s window gives 5.000 ms/s.
    rows->push_back({"the bench's own CPU per second", fmt("%.3f ms/s", w.bench_cpu_s / w.seconds * 1000.0), "", -1});
}

void print_window_header(const Window &w, size_t clients)
{
    // w.precise selects the label that names which source the CPU figures came from.
    std::printf("\n%zu clients, %.1f s window (%ld whole cycles), %s; load average %s at the start, %s at the end\n\n",
                clients, w.seconds, w.arrived.cycles, w.precise ? "CPU from per-thread run time" : "CPU from clock ticks",
                w.load_start.c_str(), w.load_end.c_str());
}

}  // namespace bench
