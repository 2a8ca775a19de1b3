// How a reading is written for each reader: the console line, the TCP
// clients' JSON line, the log's fixed notation, and the pieces of the MQTT
// and HTTP documents (number, time, string). Pure; any thread.
#ifndef THERMOMETRY_READING_FORMAT_H
#define THERMOMETRY_READING_FORMAT_H

#include <cstdint>
#include <string>

// The value in "%f" notation: 36.500000, -4.250000, nan, -inf.
std::string format_fixed(double value);

// The value widened to double in an output stream's default notation, as
// the console line writes it: 36.6, 0, 1e+06, nan.
std::string format_console_value(float celsius);

// The console line for a reading: "Temperature: " + format_console_value +
// "°C".
std::string format_console_temperature(float celsius);

// The JSON line sent to clients: {"tmp":<%f>}\n, or {"tmp":null}\n when the
// value is not finite.
std::string format_temperature_line(float celsius);

// The number of the TCP line without the zeros after the point that add
// nothing (36.500000 becomes 36.5, 0.000000 becomes 0), or null where the
// TCP line has null: the temperature in JSON documents.
std::string format_json_number(float celsius);

// A calendar time in ms as UTC to the millisecond:
// "2026-12-09T14:00:00.123Z".
std::string format_utc_ms(int64_t utc_ms);

// text as a JSON string, quotes included: '"' and backslash escaped, control
// characters as \u00XX.
std::string format_json_string(const std::string &text);

#endif  // THERMOMETRY_READING_FORMAT_H
