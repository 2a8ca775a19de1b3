// The ring of the last hour's readings.
#include "reading_history.h"

static int64_t utc_second(int64_t utc_ms)
{
    // Floors instead of truncating: -1 ms falls in second -1, as (-1 - 999) / 1000 = -1, not in
    // second 0.
    return utc_ms >= 0 ? utc_ms / 1000 : (utc_ms - 999) / 1000;
}

void reading_history::add(const history_entry &entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The slot before next_, wrapping: next_ 0 gives 3599.
    const size_t newest = (next_ + capacity - 1) % capacity;
    if (size_ > 0 && utc_second(ring_[newest].utc_ms) == utc_second(entry.utc_ms)) {
        ring_[newest] = entry;
        return;
    }
    ring_[next_] = entry;
    next_ = (next_ + 1) % capacity;
    if (size_ < capacity)
        ++size_;
}

std::vector<history_entry> reading_history::entries(int64_t now_ms, int64_t max_age_ms) const
{
    std::vector<history_entry> found;
    std::lock_guard<std::mutex> lock(mutex_);
    found.reserve(size_);
    for (size_t i = 0; i < size_; ++i) {
        // Starts size_ slots before next_, at the oldest entry; with the ring full, that is next_
        // itself.
        const history_entry &entry = ring_[(next_ + capacity - size_ + i) % capacity];
        // Ages by the steady clock, not the calendar one.
        if (max_age_ms < 0 || now_ms - entry.steady_ms < max_age_ms)
            found.push_back(entry);
    }
    return found;
}
