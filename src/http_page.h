// The web page at "/": one document with its style and script inline that
// fetches nothing from elsewhere, with the state at the moment of the
// request written in by the server, so that it reads without JavaScript.
// Its script then follows /events, /api/history and /api/status.
#ifndef THERMOMETRY_HTTP_PAGE_H
#define THERMOMETRY_HTTP_PAGE_H

#include <cstddef>
#include <cstdint>
#include <string>

// What the page shows when it is served.
struct page_state {
    bool has_reading = false;     // false before the first reading
    float celsius = 0.0f;         // the latest reading
    int64_t reading_utc_ms = 0;   // when it arrived, Unix time in ms
    double age_seconds = 0.0;     // how long ago
    bool camera_online = false;   // the rule of thermometry_camera_up
    std::string camera_address;   // as the camera URL gives it; never a user or password
    int32_t channel = 0;
    bool server_mode = false;     // -t given: TCP clients are served
    size_t tcp_clients = 0;
    int mqtt = -1;                // -1: no -m; 0: not connected; 1: connected
    std::string version;
};

// The whole document for state. Every value is escaped for HTML. Pure;
// any thread.
std::string render_http_page(const page_state &state);

#endif  // THERMOMETRY_HTTP_PAGE_H
