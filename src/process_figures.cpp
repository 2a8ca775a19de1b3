// The process's figures, read afresh at each call; only the boot time, which
// never changes, is read once. Any thread.
#include "process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

static std::string read_text(const char *path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The boot time, Unix time: "btime N" in /proc/stat, read once (it is
// long, and does not change); -1 when it cannot be read.
static double boot_time_s()
{
    static const double boot_time = [] {
        std::istringstream system(read_text("/proc/stat"));
        for (std::string line; std::getline(system, line);)
            if (line.compare(0, 6, "btime ") == 0)
                return std::strtod(line.c_str() + 6, nullptr);
        return -1.0;
    }();
    return boot_time;
}

// /proc/self/stat: utime and stime (fields 14, 15) and starttime (22), in
// clock ticks; the start since boot. Fields are counted after the command
// name, which may hold blanks and parentheses: it ends at the last ')'.
static void read_stat(process_figures *figures)
{
    const std::string stat = read_text("/proc/self/stat");
    const size_t name_end = stat.rfind(')');
    const long ticks = sysconf(_SC_CLK_TCK);
    if (name_end == std::string::npos || ticks <= 0)
        return;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string field;
    double utime = 0, stime = 0, start = 0;
    for (int number = 3; fields >> field; ++number) {
        if (number == 14)
            utime = std::strtod(field.c_str(), nullptr);
        else if (number == 15)
            stime = std::strtod(field.c_str(), nullptr);
        else if (number == 22) {
            start = std::strtod(field.c_str(), nullptr);
            figures->cpu_seconds = (utime + stime) / static_cast<double>(ticks);
            break;
        }
    }
    if (figures->cpu_seconds >= 0 && boot_time_s() >= 0)
        figures->start_time_seconds = boot_time_s() + start / static_cast<double>(ticks);
}

static double count_open_fds()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    double count = 0;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1;  // not the one opendir holds
}

process_figures read_process_figures()
{
    process_figures figures;
    read_stat(&figures);
    long pages = 0, resident = 0;
    if (std::sscanf(read_text("/proc/self/statm").c_str(), "%ld %ld", &pages, &resident) == 2)
        figures.resident_bytes = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
    figures.open_fds = count_open_fds();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        figures.max_fds = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(limit.rlim_cur);
    return figures;
}
