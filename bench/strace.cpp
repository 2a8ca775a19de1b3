/*
 * Counts the program's system calls by running strace -c as a child for a set number of server
 * cycles, with the last client's line count as the cycle clock. It waits for one cycle's line and
 * lets the clients read 0.4 s more, so the attach falls between cycles. It then waits for the
 * requested cycles and another 0.4 s, and stops strace with SIGINT so it writes its summary table,
 * which is then parsed.
 */
#include "strace.h"

#include <signal.h>

#include <cstdlib>
#include <sstream>

#include "process.h"
#include "util.h"

namespace bench {

std::vector<SyscallCount> strace_counts(pid_t pid, std::vector<Client> &clients, long cycles, const std::string &dir,
                                        std::string *why)
{
    // system() returns the shell's status, so any non-zero value means `command -v` found no
    // strace; the run then reports a reason rather than failing.
    if (system("command -v strace >/dev/null 2>&1") != 0) {
        *why = "strace is not installed";
        return {};
    }
    // The last client's line count is the cycle clock, so clients must not be empty: back() on an
    // empty vector is undefined.
    Client &watch = clients.back();
    // Pumps every client in 50 ms steps until the watched client's line count moves or 3 s pass;
    // true means a new cycle's line came.
    auto wait_for_cycle = [&] {
        const long seen = watch.lines;
        const double deadline = now_s() + 3;
        while (watch.lines == seen && now_s() < deadline)
            pump(clients, 0.05);
        return watch.lines != seen;
    };
    const std::string out = dir + "/strace.txt";
    if (!wait_for_cycle())
        fail("no cycle came before strace");
    pump_for(clients, 0.4);
    Child strace({"strace", "-c", "-f", "-qq", "-o", out, "-p", std::to_string(pid)}, dir, "/dev/null",
                 dir + "/strace.err");
    for (long i = 0; i < cycles; ++i)
        if (!wait_for_cycle()) {
            *why = "no cycle while strace was attached: " + read_file(dir + "/strace.err");
            return {};
        }
    pump_for(clients, 0.4);
    // SIGINT makes strace detach and write its -c summary to `out`.
    kill(strace.pid(), SIGINT);
    if (!wait_until([&] { return strace.ended(); }, 10)) {
        *why = "strace did not detach";
        return {};
    }
    std::vector<SyscallCount> counts;
    std::istringstream in(read_file(out));
    // Header and separator rows fail the numeric first-field test; the errors column may be blank,
    // so the name is taken from the last field and calls from the fourth.
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = words(line);
        // % time, seconds, usecs/call, calls, [errors], syscall
        if (f.size() < 5 || f[0].find_first_not_of("0123456789.") != std::string::npos || f.back() == "total")
            continue;
        SyscallCount count;
        count.name = f.back();
        count.calls = std::strtol(f[3].c_str(), nullptr, 10);
        counts.push_back(count);
    }
    if (counts.empty())
        *why = "strace counted nothing: " + read_file(dir + "/strace.err");
    return counts;
}

}  // namespace bench
