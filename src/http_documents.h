// What the HTTP endpoints answer, but for the page and the metrics: the
// JSON documents, the health check's line and the text of the events.
// Pure; any thread.
#ifndef THERMOMETRY_HTTP_DOCUMENTS_H
#define THERMOMETRY_HTTP_DOCUMENTS_H

#include "camera_link.h"
#include "http_page.h"
#include "reading_history.h"

#include <cstdint>
#include <string>
#include <vector>

// The reading's part of state: whether there is one, its value, arrival
// and age at now_ms (steady), and the camera's state by camera_is_up.
void describe_reading(const reading_record &record, int64_t now_ms, page_state *state);

// /api/reading: {"tmp":36.5,"time":"2026-12-13T14:00:00.123Z","age_seconds":0.4,"camera":"online"};
// before the first reading {"tmp":null,"time":null,"age_seconds":null,"camera":"offline"}.
std::string reading_json(const page_state &state);

// /api/history: [{"tmp":36.5,"time":"2026-12-13T14:00:00.123Z"},...], oldest first.
std::string history_json(const std::vector<history_entry> &entries);

// /api/status: {"version":"1.2.0","mode":"server","camera":{"address":"192.0.2.10","channel":2},
// "tcp_clients":3,"mqtt":"connected"}; mode console or server, mqtt off, connected or disconnected.
std::string status_json(const page_state &state);

// /healthz: "ok" while the camera is up at now_ms (steady), else why not:
// "no reading yet", "camera offline since 2026-12-13T14:00:05Z" (a link
// failure after the latest reading; now_utc_ms dates it), "last reading 14 s
// ago". *up tells which.
std::string health_text(const reading_record &record, int64_t now_ms, int64_t now_utc_ms, bool *up);

// One event of an event stream: "event: NAME\ndata: DATA\n\n".
std::string stream_event(const std::string &name, const std::string &data);

#endif  // THERMOMETRY_HTTP_DOCUMENTS_H
