// The web page: the document of http_page.html, compiled in as a string by
// the build, with the state put in for its {{name}} marks. No state; any
// thread.
#include "http_page.h"

#include "http_page_html.h"
#include "reading_format.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

// The page as served is at most 30 KB; the values put in are short.
static_assert(sizeof http_page_template < 28 * 1024, "the page's document has grown past its budget");

namespace {

std::string escape_html(const std::string &text)
{
    std::string out;
    // The output is at least as long as the input, since each character is copied or grows into an
    // entity.
    out.reserve(text.size());
    for (const char c : text) {
        // These five replacements let a value stand in element text or in an attribute quoted with
        // either mark.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// How long ago, in the words of the page's script, which takes over.
std::string age_text(double seconds)
{
    // The cast truncates toward zero, so 1.9 minutes reads as 1.
    const auto whole = [](double value) { return std::to_string(static_cast<long long>(value)); };
    // Written as a negation so that NaN also gives "just now", along with any age under 2 s.
    if (!(seconds >= 2))
        return "just now";
    if (seconds < 90)
        return whole(seconds) + " s ago";
    // Each unit takes over at 1.5 of itself: 95 s gives 95 / 60 = 1 min, 5400 s (90 min) gives 1
    // h, and 172800 s (48 h) gives 2 days.
    if (seconds < 5400)
        return whole(seconds / 60) + " min ago";
    if (seconds < 172800)
        return whole(seconds / 3600) + " h ago";
    return whole(seconds / 86400) + " days ago";
}

// "2026-12-13 14:00:05 UTC": the server does not know the reader's zone.
std::string utc_text(int64_t utc_ms)
{
    const time_t seconds = static_cast<time_t>(utc_ms / 1000);
    tm utc{};
    // The buffer starts empty, so a time gmtime_r cannot convert gives "" instead of stray bytes.
    char text[32] = "";
    if (gmtime_r(&seconds, &utc))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// One {{mark}} of the document, paired with the text that replaces it before escaping.
struct page_value {
    const char *mark;
    std::string text;
};

}  // namespace

std::string render_http_page(const page_state &state)
{
    const std::string camera = state.camera_online ? "online" : "offline";
    const std::string value = state.has_reading ? format_console_value(state.celsius) : "no reading yet";
    // "none" without a reading, "fresh" while the camera is online, "stale" when a reading exists
    // but the camera is not up.
    const char *freshness = !state.has_reading ? "none" : state.camera_online ? "fresh" : "stale";
    // A non-finite age is shown as 0 so that the age text and age_seconds stay numbers.
    const double age = std::isfinite(state.age_seconds) ? state.age_seconds : 0.0;
    char age_seconds[32] = "";
    // Without a reading, age_seconds stays an empty string.
    if (state.has_reading)
        std::snprintf(age_seconds, sizeof age_seconds, "%.1f", age);
    std::string title = "thermometry", age_line = "waiting for the first reading";
    if (state.has_reading) {
        // The title carries the value and unit, plus " (stale)" whenever the camera is not online.
        title = value + " \xC2\xB0" "C" + (state.camera_online ? "" : " (stale)") + " \xC2\xB7 thermometry";
        age_line = "last reading " + age_text(age) + " (" + utc_text(state.reading_utc_ms) + ")";
    }
    const std::string mqtt = state.mqtt < 0 ? "off" : state.mqtt == 0 ? "not connected" : "connected";
    const page_value values[] = {
        {"title", title},
        {"state", freshness},
        {"age_seconds", age_seconds},
        {"reading_ms", state.has_reading ? std::to_string(state.reading_utc_ms) : ""},
        {"online", state.camera_online ? "1" : "0"},
        {"value", value},
        {"camera", camera},
        {"age", age_line},
        {"address", state.camera_address},
        {"channel", std::to_string(state.channel)},
        {"clients", state.server_mode ? std::to_string(state.tcp_clients) : "console mode"},
        {"mqtt", mqtt},
        {"version", state.version},
    };

    // The document length leaves out the terminating NUL of the compiled-in character array.
    const std::string_view document(http_page_template, sizeof http_page_template - 1);
    std::string page;
    // The extra 512 bytes make room for the values that replace the marks.
    page.reserve(document.size() + 512);
    size_t done = 0;
    // Each pass copies the text up to the next "{{", then either replaces the mark or keeps it as
    // it is.
    for (size_t open; (open = document.find("{{", done)) != std::string::npos;) {
        const size_t close = document.find("}}", open + 2);
        // An unclosed "{{" ends the search, and the tail is then copied as it stands below.
        if (close == std::string::npos)
            break;
        page.append(document.substr(done, open - done));
        // The text between the braces is the mark: "{{value}}" gives "value".
        const std::string_view mark = document.substr(open + 2, close - open - 2);
        bool known = false;
        for (const page_value &v : values) {
            if (mark == v.mark) {
                page += escape_html(v.text);
                known = true;
                break;
            }
        }
        // Not ours (the script's own text): left as it is.
        if (!known)
            page.append(document.substr(open, close + 2 - open));
        // The scan resumes after the "}}", so text put in for a mark is never searched again, even
        // if it holds "{{".
        done = close + 2;
    }
    // Whatever follows the last mark is copied unchanged.
    page.append(document.substr(done));
    return page;
}
