// The process's own figures for the metrics, from /proc/self: CPU time,
// resident memory, descriptors, start time. Any thread.
#ifndef THERMOMETRY_PROCESS_FIGURES_H
#define THERMOMETRY_PROCESS_FIGURES_H

// Each figure is negative when it could not be read.
struct process_figures {
    double cpu_seconds = -1;         // user and system time
    double resident_bytes = -1;
    double open_fds = -1;
    double max_fds = -1;             // the soft descriptor limit
    double start_time_seconds = -1;  // Unix time
};

process_figures read_process_figures();

#endif  // THERMOMETRY_PROCESS_FIGURES_H
