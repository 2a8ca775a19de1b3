// The metrics at /metrics in Prometheus's text format 0.0.4, made from a
// snapshot of the figures. Pure; any thread.
#ifndef THERMOMETRY_HTTP_METRICS_H
#define THERMOMETRY_HTTP_METRICS_H

#include "camera_link.h"
#include "http_page.h"
#include "process_figures.h"

#include <cstdint>
#include <string>

struct metrics_snapshot {
    page_state state;       // the reading, the camera, the TCP clients, MQTT, the version
    reading_record record;  // the counts of readings and failures
    uint64_t tcp_clients_accepted = 0;
    uint64_t tcp_clients_refused = 0;
    uint64_t cycles_skipped = 0;
    uint64_t log_write_failures = 0;
    process_figures process;
};

// The whole text, each metric with its # HELP and # TYPE. The temperature
// and its time are left out before the first reading, MQTT without an MQTT
// output, a process figure that could not be read.
std::string format_metrics(const metrics_snapshot &snapshot);

#endif  // THERMOMETRY_HTTP_METRICS_H
