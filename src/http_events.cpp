// The event streams and the events thread. The thread owns its deadlines;
// the streams, what they were last told and the ending flag are guarded by
// g_streams_mutex (see below). Readers: libmicrohttpd's thread (a stream's
// bytes, a new stream, a stream's end), the events thread (new events), and
// the shutdown (the end of them all).
#include "http_events.h"

#include "camera_link.h"
#include "http_documents.h"
#include "http_misuse.h"
#include "immortal.h"
#include "log_writer.h"
#include "steady_time.h"

#include <microhttpd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// A comment this often keeps proxies from closing a quiet stream.
constexpr int64_t keep_alive_interval_ms = 15000;
// A stream whose client takes nothing stops getting events at this much
// unsent text and is ended: it never holds up the others, nor memory.
constexpr size_t max_unsent_bytes = 64 * 1024;
// How long a browser waits before it connects again after the end.
constexpr const char *retry_line = "retry: 3000\n";

struct event_stream {
    MHD_Connection *connection = nullptr;
    std::string unsent;
    bool suspended = false;  // by the library's thread, for want of text
    bool ending = false;     // nothing more comes: end once unsent is out
    bool dropped = false;    // fell too far behind: end at once
};

// g_streams_mutex guards g_streams, every stream's fields, g_told,
// g_told_up and g_ending. Under it the library's thread may suspend a
// connection (which takes the library's own lock); nothing else is called
// under it: a connection is resumed after it is let go.
std::mutex &g_streams_mutex = make_immortal<std::mutex>();
std::condition_variable &g_streams_gone = make_immortal<std::condition_variable>();
std::vector<event_stream *> &g_streams = make_immortal<std::vector<event_stream *>>();
reading_record g_told;  // the record the streams' events were made from
bool g_told_up = false;
bool g_ending = false;

// The events thread's, set before it starts.
reading_history *g_history = nullptr;
int g_wake_fd = -1;
std::thread *g_thread = nullptr;
std::atomic<bool> g_stop{false};

// The state told so far, at now_ms, as /api/reading has it.
std::string told_reading_locked(int64_t now_ms)
{
    page_state state;
    describe_reading(g_told, now_ms, &state);
    state.camera_online = g_told_up;
    return reading_json(state);
}

// The camera link's observer. Any thread, never blocks.
void wake_event_thread()
{
    const uint64_t one = 1;
    if (write(g_wake_fd, &one, sizeof one) < 0) {
        // EAGAIN: the counter is full, so a wake-up is pending anyway.
    }
}

ssize_t read_stream(void *cls, uint64_t /*position*/, char *buffer, size_t max)
{
    auto *stream = static_cast<event_stream *>(cls);
    std::lock_guard<std::mutex> lock(g_streams_mutex);
    if (stream->dropped)
        return MHD_CONTENT_READER_END_WITH_ERROR;
    if (!stream->unsent.empty()) {
        const size_t count = std::min(max, stream->unsent.size());
        std::memcpy(buffer, stream->unsent.data(), count);
        stream->unsent.erase(0, count);
        return static_cast<ssize_t>(count);
    }
    if (stream->ending)
        return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send: off the library's loop until the events thread has
    // something (never a busy wait).
    stream->suspended = true;
    MHD_suspend_connection(stream->connection);
    return 0;
}

// The library is done with the stream's response: its connection ended.
void free_stream(void *cls)
{
    auto *stream = static_cast<event_stream *>(cls);
    {
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        g_streams.erase(std::remove(g_streams.begin(), g_streams.end(), stream), g_streams.end());
    }
    g_streams_gone.notify_all();
    delete stream;
}

// Adds text to every stream; the suspended ones go to *resume.
void hand_out_locked(const std::string &text, std::vector<MHD_Connection *> *resume, bool *dropped_any)
{
    for (event_stream *stream : g_streams) {
        if (stream->ending || stream->dropped)
            continue;
        if (stream->unsent.size() + text.size() > max_unsent_bytes) {
            stream->dropped = true;
            stream->unsent.clear();
            *dropped_any = true;
        } else {
            stream->unsent += text;
        }
        if (stream->suspended) {
            stream->suspended = false;
            resume->push_back(stream->connection);
        }
    }
}

// Turns what changed since the last call into events, in the order things
// happened: the camera online before the reading that made it so, offline
// after the last reading before it went. A comment when nothing else went
// out for a while.
void publish(int64_t *keep_alive_due_ms)
{
    const int64_t now = steady_now_ms();
    const reading_record record = latest_reading_record();
    const bool up = camera_is_up(record, now);
    std::vector<MHD_Connection *> resume;
    bool dropped_any = false;
    bool new_reading = false;
    {
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        const bool was_up = g_told_up;
        new_reading = record.readings > g_told.readings;
        std::string text;
        if (up && !was_up)
            text += stream_event("camera", "online");
        g_told = record;
        g_told_up = up;
        if (new_reading)
            text += stream_event("reading", told_reading_locked(now));
        if (!up && was_up)
            text += stream_event("camera", "offline");
        if (text.empty() && now >= *keep_alive_due_ms)
            text = ": keep-alive\n\n";
        if (!text.empty()) {
            *keep_alive_due_ms = now + keep_alive_interval_ms;
            hand_out_locked(text, &resume, &dropped_any);
        }
    }
    if (new_reading)
        g_history->add(history_entry{record.celsius, record.utc_ms, record.steady_ms});
    for (MHD_Connection *connection : resume)
        MHD_resume_connection(connection);
    if (dropped_any)
        note_http_misuse("stream dropped", "HTTP event stream ended: its client took nothing for " +
                                               std::to_string(max_unsent_bytes / 1024) + " KiB of events");
}

void run_events()
{
    int64_t keep_alive_due_ms = steady_now_ms() + keep_alive_interval_ms;
    while (!g_stop.load()) {
        publish(&keep_alive_due_ms);
        const int64_t now = steady_now_ms();
        int64_t wait_ms = keep_alive_due_ms - now;
        const reading_record record = latest_reading_record();
        if (camera_is_up(record, now))
            wait_ms = std::min(wait_ms, record.steady_ms + camera_stale_after_ms - now);
        pollfd wake{g_wake_fd, POLLIN, 0};
        if (poll(&wake, 1, static_cast<int>(std::max<int64_t>(wait_ms, 0))) > 0) {
            uint64_t count = 0;
            if (read(g_wake_fd, &count, sizeof count) < 0) {
                // EAGAIN: another read took it; nothing is lost either way.
            }
        }
    }
}

}  // namespace

bool start_event_thread(reading_history *history)
{
    g_history = history;
    g_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g_wake_fd < 0) {
        log_message(log_level::err, "HTTP server not started: eventfd: " + std::string(std::strerror(errno)));
        return false;
    }
    // Told of readings first, so that none falls between the state taken
    // below and the thread's first wait.
    if (!add_reading_observer(wake_event_thread))
        return false;
    {
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        g_told = latest_reading_record();
        g_told_up = camera_is_up(g_told, steady_now_ms());
        if (g_told.readings > 0)
            history->add(history_entry{g_told.celsius, g_told.utc_ms, g_told.steady_ms});
    }
    try {
        g_thread = new std::thread(run_events);
    } catch (const std::system_error &error) {
        log_message(log_level::err, "HTTP server not started: " + std::string(error.what()));
        return false;
    }
    return true;
}

MHD_Response *open_event_stream(MHD_Connection *connection)
{
    auto *stream = new event_stream;
    stream->connection = connection;
    MHD_Response *response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, read_stream, stream, free_stream);
    if (response == nullptr) {
        delete stream;
        return nullptr;
    }
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(g_streams_mutex);
        refused = g_ending;
        if (!refused) {
            const int64_t now = steady_now_ms();
            stream->unsent = retry_line + stream_event("reading", told_reading_locked(now)) +
                             stream_event("camera", g_told_up ? "online" : "offline");
            g_streams.push_back(stream);
        }
    }
    if (refused) {
        MHD_destroy_response(response);  // frees the stream
        return nullptr;
    }
    return response;
}

void end_event_streams(int64_t timeout_ms)
{
    if (g_thread != nullptr) {
        g_stop.store(true);
        wake_event_thread();
        g_thread->join();
    }
    std::vector<MHD_Connection *> resume;
    std::unique_lock<std::mutex> lock(g_streams_mutex);
    g_ending = true;
    for (event_stream *stream : g_streams) {
        stream->ending = true;
        if (stream->suspended) {
            stream->suspended = false;
            resume.push_back(stream->connection);
        }
    }
    lock.unlock();
    for (MHD_Connection *connection : resume)
        MHD_resume_connection(connection);
    lock.lock();
    g_streams_gone.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g_streams.empty(); });
}
