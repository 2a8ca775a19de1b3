// What a measurement window saw: the lines' timing per cycle (intervals,
// the spread between the first and the last client, missing and repeated
// lines), and what the server and the bench spent meanwhile.
#pragma once

#include <string>
#include <vector>

#include "clients.h"
#include "rig.h"

namespace bench {

// What a set of per-line times says about the cycles.
struct Timing {
    std::vector<double> intervals;  // ms between a client's consecutive lines
    std::vector<double> spreads;    // ms between first and last client of a cycle
    long cycles = 0;                // whole cycles inside the window
    long missing = 0;               // a client without a line in such a cycle
    long duplicated = 0;            // a client with more than one
};

// The timing of the clients' lines from one of their per-line times
// (Client::arrivals or Client::read_at) between window_start and window_end.
Timing timing(const std::vector<Client> &clients, std::vector<double> Client::*times, double window_start,
              double window_end);

// What one measurement window saw, every client connected and nothing else
// going on.
struct Window {
    double seconds = 0;
    Timing arrived;  // from the kernel's receive times
    Timing read;     // from the times the bench read the lines
    std::vector<double> lines_per_client;
    std::vector<double> client_medians;  // each client's median interval, ms
    long malformed = 0;
    double cpu_s = 0;        // the server's CPU time in the window
    double ticks_s = 0;      // the same from utime+stime
    bool precise = false;    // cpu_s is the per-thread run time (else clock ticks)
    long threads_ended = 0;  // their run time is missing from cpu_s
    double bench_cpu_s = 0;  // the bench's own CPU time in the window, which it took from the same cores
    std::string load_start, load_end;
};

// Reads the clients for `seconds` after half a second's settling, their
// counts cleared, and measures; fail()s when the program ended meanwhile.
Window measure_window(Rig &rig, std::vector<Client> &clients, double seconds);

// Server cycles in the window, from the median interval between a client's
// lines.
double cycles_in(const Window &w);

// The server's CPU: per second, and per client per cycle of `cpu_s`
// (w.cpu_s or w.ticks_s).
double cpu_ms_per_s(const Window &w);
double cpu_us_per_client_cycle(const Window &w, double cpu_s);

}  // namespace bench
