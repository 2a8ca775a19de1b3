// The once-a-minute log of the HTTP server's misuse. It owns the time and
// count of each kind, guarded by g_misuse_mutex, which takes no other lock:
// the line is logged after it is let go.
#include "http_misuse.h"

#include "immortal.h"
#include "log_writer.h"
#include "steady_time.h"

#include <map>
#include <mutex>

namespace {

constexpr int64_t misuse_interval_ms = 60000;

struct misuse_kind {
    int64_t logged_ms = 0;
    unsigned long passed_over = 0;
};

std::mutex &g_misuse_mutex = make_immortal<std::mutex>();
std::map<std::string, misuse_kind> &g_misuse = make_immortal<std::map<std::string, misuse_kind>>();

}  // namespace

void note_http_misuse(const std::string &kind, const std::string &text)
{
    const int64_t now = steady_now_ms();
    unsigned long passed_over = 0;
    {
        std::lock_guard<std::mutex> lock(g_misuse_mutex);
        auto found = g_misuse.find(kind);
        if (found != g_misuse.end() && now - found->second.logged_ms < misuse_interval_ms) {
            ++found->second.passed_over;
            return;
        }
        misuse_kind &entry = g_misuse[kind];
        passed_over = entry.passed_over;
        entry = misuse_kind{now, 0};
    }
    const std::string more =
        passed_over > 0 ? " (and " + std::to_string(passed_over) + " more like it since the last such line)" : "";
    log_message(log_level::warning, text + more);
}
