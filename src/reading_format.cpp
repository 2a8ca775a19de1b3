// How a reading is written for each reader. No state; any thread.
#include "reading_format.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

std::string format_fixed(double value)
{
    char text[64];  // %f of the largest float is 46 characters
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

std::string format_console_value(float celsius)
{
    std::ostringstream text;
    // The stream's default precision of six significant digits hides the float's widening error:
    // 36.6f becomes 36.600000381... as a double yet prints as 36.6.
    text << static_cast<double>(celsius);
    return text.str();
}

std::string format_console_temperature(float celsius)
{
    return "Temperature: " + format_console_value(celsius) + "\xC2\xB0" "C";
}

std::string format_temperature_line(float celsius)
{
    if (!std::isfinite(celsius))
        return "{\"tmp\":null}\n";
    return "{\"tmp\":" + format_fixed(celsius) + "}\n";
}

std::string format_json_number(float celsius)
{
    if (!std::isfinite(celsius))
        return "null";
    std::string text = format_fixed(celsius);
    const size_t point = text.find('.');
    if (point != std::string::npos) {
        // Cuts everything after the last non-zero character: 36.500000 keeps 36.5, and 20.000000
        // keeps 20. whose bare point goes next.
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.')
            text.pop_back();
    }
    // A value that prints as -0.000000, such as -0.0000001, trims to -0; JSON gets 0 instead.
    return text == "-0" ? "0" : text;
}

std::string format_utc_ms(int64_t utc_ms)
{
    const std::time_t seconds = static_cast<std::time_t>(utc_ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    // Whole seconds come from strftime and the milliseconds are appended after them: 1000123 ms
    // gives second 1000 and .123Z.
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(utc_ms % 1000));
    return text;
}

std::string format_json_string(const std::string &text)
{
    std::string quoted = "\"";
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays intact.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}
