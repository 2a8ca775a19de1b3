// The readings of the last hour in memory, one a second at most, in a ring
// of fixed size: memory does not grow with uptime. The HTTP output's
// events thread adds to it; its requests read it.
#ifndef THERMOMETRY_READING_HISTORY_H
#define THERMOMETRY_READING_HISTORY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct history_entry {
    float celsius = 0.0f;
    int64_t utc_ms = 0;     // when it arrived: calendar clock
    int64_t steady_ms = 0;  // and steady clock (steady_now_ms)
};

class reading_history {
public:
    static constexpr size_t capacity = 3600;

    // Keeps entry, the oldest going once the ring is full. One that arrived
    // in the same second (UTC) as the newest replaces it: one per second.
    // Any thread.
    void add(const history_entry &entry);

    // The entries less than max_age_ms old at now_ms (steady), oldest
    // first; all of them when max_age_ms is negative. Any thread.
    std::vector<history_entry> entries(int64_t now_ms, int64_t max_age_ms) const;

private:
    // mutex_ guards the rest and takes no other lock.
    mutable std::mutex mutex_;
    std::array<history_entry, capacity> ring_{};
    size_t next_ = 0;  // where the next entry goes
    size_t size_ = 0;
};

#endif  // THERMOMETRY_READING_HISTORY_H
