// Small helpers that every benchmark uses: the monotonic clock and pauses,
// files and words, percentiles, number formatting, and the bench's failure,
// which ends the run with its reason (an exception caught in main).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// Seconds on the monotonic clock.
double now_s();

// Sleeps for `seconds`, however often a signal interrupts.
void pause_s(double seconds);

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string &path);

// The words of `text`, split at white space.
std::vector<std::string> words(const std::string &text);

// The environment variable, or `fallback` when it is unset or empty.
std::string env_or(const char *name, const std::string &fallback);

// Ends the run: throws std::runtime_error(why).
[[noreturn]] void fail(const std::string &why);

// How often `needle` occurs in `text`, not overlapping.
size_t count_of(const std::string &text, const std::string &needle);

// The p-th percentile (0 to 100) with linear interpolation; NAN for none.
double percentile(std::vector<double> values, double p);

// One number in printf's `format`; two of them as "A / B" + unit.
std::string fmt(const char *format, double value);
std::string two(const char *format, double a, double b, const char *unit);

// The path of an executable found on $PATH, or "" when there is none.
std::string find_in_path(const std::string &name);

// Polls `condition` every 10 ms until it holds (true) or timeout_s has
// passed (false).
template <typename Condition>
bool wait_until(Condition condition, double timeout_s)
{
    const double deadline = now_s() + timeout_s;
    while (!condition()) {
        if (now_s() > deadline)
            return false;
        pause_s(0.01);
    }
    return true;
}

}  // namespace bench
