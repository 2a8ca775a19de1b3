// What /proc says about a process the bench started, and about the
// machine: CPU time, peak memory, descriptors, threads, load.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// utime+stime of the process from /proc/PID/stat, in seconds (clock ticks);
// NAN when it cannot be read.
double utime_stime_s(pid_t pid);

// CPU time of the whole process in seconds: the sum of every thread's run
// time (nanoseconds, /proc/PID/task/*/schedstat) when the kernel keeps it,
// else utime+stime. *precise says which.
double process_cpu_s(pid_t pid, bool *precise);

// A "kB" field of /proc/PID/status (VmHWM, VmRSS), or -1.
long status_kib(pid_t pid, const std::string &key);

// The process's open descriptors, or -1.
int open_descriptors(pid_t pid);

// The ids of the process's threads, sorted.
std::vector<std::string> task_ids(pid_t pid);

// The three load averages from /proc/loadavg, or "?".
std::string load_average();

// The bench's own CPU time in seconds.
double own_cpu_s();

}  // namespace bench
