// The main loop's fixed one-second deadlines. A cycle_clock belongs to the
// thread that waits on it, the main thread.
#include "cycle_clock.h"

#include "log_writer.h"

#include <poll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

static constexpr int64_t cycle_period_ns = 1000000000;
// Skipped cycles are logged at most this often, so that a machine that is
// busy for hours writes a line a minute, not one a cycle.
static constexpr int64_t skip_report_interval_ns = 60 * cycle_period_ns;

// Written by the main thread, read by any.
static std::atomic<uint64_t> g_cycles_skipped{0};

uint64_t cycles_skipped_total()
{
    return g_cycles_skipped.load(std::memory_order_relaxed);
}

static int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

static timespec to_timespec(int64_t ns)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

cycle_slot place_cycle(int64_t deadline_ns, int64_t now_ns, int64_t period_ns)
{
    if (now_ns < deadline_ns + period_ns)
        return {deadline_ns, 0};
    const int64_t skipped = (now_ns - deadline_ns) / period_ns;
    return {deadline_ns + skipped * period_ns, skipped};
}

cycle_clock::cycle_clock() : deadline_ns_(monotonic_ns()), last_report_ns_(deadline_ns_ - skip_report_interval_ns) {}

void cycle_clock::wait_for_next_cycle()
{
    const int64_t now_ns = monotonic_ns();
    const int64_t due_ns = deadline_ns_ + cycle_period_ns;
    const cycle_slot slot = place_cycle(due_ns, now_ns, cycle_period_ns);
    deadline_ns_ = slot.deadline_ns;
    if (slot.skipped > 0) {
        g_cycles_skipped.fetch_add(static_cast<uint64_t>(slot.skipped), std::memory_order_relaxed);
        unreported_skips_ += slot.skipped;
        latest_late_ns_ = now_ns - due_ns;
    }
    report_skipped(now_ns);
    if (now_ns < deadline_ns_)
        sleep_until(deadline_ns_);
}

// The absolute wait keeps the grid whatever the work costs. Where it fails
// at once (a sandbox or seccomp filter that refuses the clock call, a
// preload that fakes time), retrying it would spin the loop and flood
// every client; nanosleep for the time left keeps the grid too. Should
// that fail as well, poll with no descriptor, another system call, waits a
// plain second: the period then grows by the work, but never shrinks.
void cycle_clock::sleep_until(int64_t deadline_ns)
{
    const timespec until = to_timespec(deadline_ns);
    int error;
    while ((error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr)) == EINTR) {
    }
    if (error == 0)
        return;
    if (!absolute_wait_failed_) {
        absolute_wait_failed_ = true;
        log_message(log_level::warning, "The wait for the next second failed (clock_nanosleep: " +
                                            std::string(std::strerror(error)) +
                                            "); sleeping for the rest of each second instead");
    }
    const int64_t left_ns = deadline_ns - monotonic_ns();
    if (left_ns <= 0)
        return;
    timespec left = to_timespec(left_ns);
    int result;
    while ((result = nanosleep(&left, &left)) != 0 && errno == EINTR) {
    }
    if (result == 0)
        return;
    error = errno;
    if (!relative_sleep_failed_) {
        relative_sleep_failed_ = true;
        log_message(log_level::warning, "The sleep for the rest of the second failed too (nanosleep: " +
                                            std::string(std::strerror(error)) + "); waiting one second instead");
    }
    // Best effort: nothing is left to wait with should this fail too.
    poll(nullptr, 0, 1000);
}

void cycle_clock::report_skipped(int64_t now_ns)
{
    if (unreported_skips_ == 0 || now_ns - last_report_ns_ < skip_report_interval_ns)
        return;
    log_message("Cycles skipped: " + std::to_string(unreported_skips_) + " (the last time the loop woke " +
                std::to_string(latest_late_ns_ / 1000000) +
                " ms past a deadline: the process was paused or the machine was busy)");
    unreported_skips_ = 0;
    last_report_ns_ = now_ns;
}
