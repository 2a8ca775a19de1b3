// The event streams of /events, and the events thread that feeds them. The
// thread wakes on each change of the camera link's record (through the
// reading observer) and at deadlines of its own (the camera going stale,
// the keep-alive comment), keeps the reading history, and hands every
// stream its events. A stream's bytes go out on libmicrohttpd's thread,
// which suspends a stream that has nothing to send; the events thread
// resumes it when there is something.
#ifndef THERMOMETRY_HTTP_EVENTS_H
#define THERMOMETRY_HTTP_EVENTS_H

#include "reading_history.h"

#include <cstdint>

struct MHD_Connection;
struct MHD_Response;

// Starts the events thread, which fills history (history must outlive the
// process), and has the camera link wake it. Returns false (logged) when it
// cannot. Main thread, once.
bool start_event_thread(reading_history *history);

// A response that streams events to connection: the state of the moment at
// once, then each change. nullptr once the streams are being ended, or
// when memory runs out. libmicrohttpd's thread, in the request handler.
MHD_Response *open_event_stream(MHD_Connection *connection);

// Stops the events thread and ends every stream: each gets what it still
// has, then its end. Returns once every stream is gone, or after
// timeout_ms; the server may then be stopped. Once, by the shutdown.
void end_event_streams(int64_t timeout_ms);

#endif  // THERMOMETRY_HTTP_EVENTS_H
