// System calls of the program under test, counted with strace over whole
// server cycles.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "clients.h"

namespace bench {

struct SyscallCount {
    std::string name;
    long calls = 0;
};

// Attaches strace -c -f to pid for `cycles` whole cycles, the clients being
// read meanwhile (the last client's lines mark the cycles). Both ends of the
// window lie mid-way between two cycles, so the counts cover exactly those
// cycles. Returns the per-syscall counts, or an empty list and the reason in
// *why. strace's files go to `dir`.
std::vector<SyscallCount> strace_counts(pid_t pid, std::vector<Client> &clients, long cycles, const std::string &dir,
                                        std::string *why);

}  // namespace bench
