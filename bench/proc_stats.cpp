/*
 * Reads /proc files about a process the bench started, and about the machine, and turns them into
 * the plain numbers and strings the report prints. process_cpu_s sums the run time of each thread
 * from schedstat and falls back to utime_stime_s when no thread gave a figure; it sets *precise to
 * say which source was used. Readers that open a directory give -1 or an empty list when it cannot
 * be opened, status_kib gives -1 when the key is absent, and load_average gives "?" when fewer
 * than three words are read.
 */
#include "proc_stats.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "util.h"

namespace bench {

// utime+stime of the process from /proc/PID/stat, in seconds.
double utime_stime_s(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces or ')', so the last ')' is the one
    // that ends it.
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return NAN;
    // Skipping ") " makes fields[k] hold stat field k + 3, so utime (14) is fields[11] and stime
    // (15) is fields[12], and at least 13 words are needed.
    std::vector<std::string> fields = words(stat.substr(close_paren + 2));
    // fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    if (fields.size() < 13)
        return NAN;
    // Ticks become seconds through the clock tick rate; for example, 300 ticks at 100 per second
    // give 3.0 s.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of the whole process in seconds: the sum of every thread's run
// time (nanoseconds, /proc/PID/task/*/schedstat) when the kernel keeps it,
// else utime+stime from /proc/PID/stat (clock ticks).
double process_cpu_s(pid_t pid, bool *precise)
{
    const std::string base = "/proc/" + std::to_string(pid);
    double total = 0;
    bool any = false;
    if (DIR *dir = opendir((base + "/task").c_str())) {
        while (dirent *entry = readdir(dir)) {
            // Skips "." and "..".
            if (entry->d_name[0] == '.')
                continue;
            std::istringstream in(read_file(base + "/task/" + entry->d_name + "/schedstat"));
            double ns = 0;
            // The first number in schedstat is the thread's run time in nanoseconds; a file that
            // yields no number adds nothing.
            if (in >> ns) {
                total += ns * 1e-9;
                any = true;
            }
        }
        closedir(dir);
    }
    *precise = any;
    // any is false when the task directory cannot be opened or no thread gave a number.
    return any ? total : utime_stime_s(pid);
}

long status_kib(pid_t pid, const std::string &key)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    // Matching key plus ':' at the line's start avoids matching a longer key with the same prefix;
    // strtol then skips the blanks and stops at " kB", so "VmHWM:   5120 kB" gives 5120.
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

int open_descriptors(pid_t pid)
{
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// The three load averages from /proc/loadavg.
std::string load_average()
{
    const std::vector<std::string> f = words(read_file("/proc/loadavg"));
    return f.size() < 3 ? "?" : f[0] + " " + f[1] + " " + f[2];
}

std::vector<std::string> task_ids(pid_t pid)
{
    std::vector<std::string> ids;
    if (DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ids.push_back(entry->d_name);
        closedir(dir);
    }
    // The ids are sorted as strings, so "1000" comes before "999".
    std::sort(ids.begin(), ids.end());
    return ids;
}

double own_cpu_s()
{
    timespec ts;
    // This clock counts the CPU time of every thread of the bench.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace bench
