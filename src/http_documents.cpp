// What the HTTP endpoints answer. No state; any thread.
#include "http_documents.h"

#include "reading_format.h"

#include <cstdio>
#include <ctime>

void describe_reading(const reading_record &record, int64_t now_ms, page_state *state)
{
    state->has_reading = record.readings > 0;
    state->celsius = record.celsius;
    state->reading_utc_ms = record.utc_ms;
    // The age is counted only when there is a reading and now_ms is past its arrival, so it never
    // goes negative; with steady_ms 10000 and now_ms 10400 it is (400) / 1000 = 0.4 s.
    state->age_seconds = state->has_reading && now_ms > record.steady_ms ? (now_ms - record.steady_ms) / 1000.0 : 0.0;
    state->camera_online = camera_is_up(record, now_ms);
}

static const char *camera_word(bool online)
{
    return online ? "online" : "offline";
}

std::string reading_json(const page_state &state)
{
    // Before the first reading, every field is null and the camera reads offline whatever
    // state.camera_online says.
    if (!state.has_reading)
        return "{\"tmp\":null,\"time\":null,\"age_seconds\":null,\"camera\":\"offline\"}";
    char age[32];
    // The age has one decimal, as in the 0.4 of the example above.
    std::snprintf(age, sizeof age, "%.1f", state.age_seconds);
    return "{\"tmp\":" + format_json_number(state.celsius) + ",\"time\":\"" + format_utc_ms(state.reading_utc_ms) +
           "\",\"age_seconds\":" + age + ",\"camera\":\"" + camera_word(state.camera_online) + "\"}";
}

std::string history_json(const std::vector<history_entry> &entries)
{
    std::string json = "[";
    for (const history_entry &entry : entries) {
        // Anything past the opening "[" means an entry is already in, so each entry but the first
        // gets a leading comma; no entries give "[]".
        if (json.size() > 1)
            json += ',';
        json += "{\"tmp\":" + format_json_number(entry.celsius) + ",\"time\":\"" + format_utc_ms(entry.utc_ms) + "\"}";
    }
    return json + "]";
}

std::string status_json(const page_state &state)
{
    // The three-way state becomes a word: below zero "off" (no MQTT output), zero "disconnected",
    // above zero "connected".
    const char *mqtt = state.mqtt < 0 ? "off" : state.mqtt > 0 ? "connected" : "disconnected";
    return "{\"version\":" + format_json_string(state.version) + ",\"mode\":\"" +
           (state.server_mode ? "server" : "console") + "\",\"camera\":{\"address\":" +
           format_json_string(state.camera_address) + ",\"channel\":" + std::to_string(state.channel) +
           "},\"tcp_clients\":" + std::to_string(state.tcp_clients) + ",\"mqtt\":\"" + mqtt + "\"}";
}

// A calendar time in ms as UTC to the second: "2026-12-13T14:00:05Z".
static std::string utc_seconds_text(int64_t utc_ms)
{
    // The milliseconds are dropped by integer division, so 5123 ms into a second prints as that
    // second.
    const std::time_t seconds = static_cast<std::time_t>(utc_ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string health_text(const reading_record &record, int64_t now_ms, int64_t now_utc_ms, bool *up)
{
    *up = camera_is_up(record, now_ms);
    // The cases are tried in order, and the first that holds gives the text.
    if (*up)
        return "ok";
    if (record.readings == 0)
        return "no reading yet";
    // A failure counts only if it is at or after the latest reading; a reading after the failure
    // leaves the camera merely stale.
    if (record.failures > 0 && record.failure_steady_ms >= record.steady_ms)
        return "camera offline since " + utc_seconds_text(now_utc_ms - (now_ms - record.failure_steady_ms));
    // Whole seconds, truncated: an age of 14900 ms reads "14 s ago".
    return "last reading " + std::to_string((now_ms - record.steady_ms) / 1000) + " s ago";
}

std::string stream_event(const std::string &name, const std::string &data)
{
    // The blank line that ends the text closes the event for the reader.
    return "event: " + name + "\ndata: " + data + "\n\n";
}
