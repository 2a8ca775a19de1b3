/*
 * Implements the bench helpers with POSIX calls and the standard library: time is CLOCK_MONOTONIC
 * read as floating seconds, so wall-clock changes never shift a measurement, and text helpers work
 * through streams.
 */
#include "util.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void pause_s(double seconds)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    // For example, 1.25 s becomes 1 s and 250000000 ns.
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep writes the remaining time back into ts, so each retry after EINTR sleeps only what
    // is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

std::string env_or(const char *name, const std::string &fallback)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

[[noreturn]] void fail(const std::string &why)
{
    throw std::runtime_error(why);
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    // The search resumes after the end of each match, so "aaa" holds "aa" once.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    // With 5 values, p 50 gives rank 2, values[2]; with 4 values rank 1.5 gives the midpoint of
    // values[1] and values[2]; the min keeps high in range at p 100.
    const double rank = p / 100.0 * static_cast<double>(values.size() - 1);
    const size_t low = static_cast<size_t>(std::floor(rank));
    const size_t high = std::min(values.size() - 1, low + 1);
    return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

std::string fmt(const char *format, double value)
{
    char text[64];
    // Output longer than 63 characters is truncated by snprintf.
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string two(const char *format, double a, double b, const char *unit)
{
    return fmt(format, a) + " / " + fmt(format, b) + unit;
}

std::string find_in_path(const std::string &name)
{
    std::istringstream dirs(env_or("PATH", "/usr/bin:/bin"));
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty $PATH entry stands for the current directory.
        const std::string path = (dir.empty() ? "." : dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

}  // namespace bench
