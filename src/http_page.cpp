// A plain page until the real one comes: the state as text. Pure.
#include "http_page.h"

#include "reading_format.h"

static std::string escape_html(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string render_http_page(const page_state &state)
{
    const std::string reading =
        state.has_reading ? format_console_temperature(state.celsius).substr(13) : std::string("no reading yet");
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>thermometry</title></head>"
           "<body><h1>" + escape_html(reading) + "</h1><p>Camera " + escape_html(state.camera_address) + " channel " +
           std::to_string(state.channel) + ": " + (state.camera_online ? "online" : "offline") + "</p><p>thermometry " +
           escape_html(state.version) + "</p></body></html>\n";
}
