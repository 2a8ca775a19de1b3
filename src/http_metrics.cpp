// The metrics text. No state; any thread.
#include "http_metrics.h"

#include "reading_format.h"

#include <cmath>
#include <cstdio>

// A value as Prometheus reads it: NaN, +Inf, -Inf, or a decimal number of
// at most 15 digits, which a double holds exactly (so 1797169000.304, not
// 1797169000.3039999).
static std::string sample_value(double value)
{
    // NaN is tested first, since it is neither finite nor infinite and any comparison with it is
    // false.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char text[64];
    // %g drops trailing zeros, so 36.5 stays "36.5", and it switches to an exponent for very large
    // or very small values.
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Counters have their own overload, so every digit of a large count is printed exactly, not
// rounded to 15 digits as a double would be.
static std::string sample_value(uint64_t value)
{
    return std::to_string(value);
}

// A label value with '\', '"' and the line feed escaped.
static std::string label_value(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        // A backslash or quote gets a backslash before it and is then copied by the else below:
        // a"b becomes a\"b.
        if (c == '\\' || c == '"')
            escaped += '\\';
        // A line feed becomes the two characters backslash and n, never a raw line break that
        // would end the sample line.
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// Each metric is three lines: HELP, TYPE and one sample. Labels, given in braces, sit between the
// name and the value and are empty for an unlabeled metric.
static void add_metric(std::string *text, const char *name, const char *type, const char *help,
                       const std::string &value, const std::string &labels = "")
{
    *text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + labels +
             " " + value + "\n";
}

static void add_process_metric(std::string *text, const char *name, const char *type, const char *help,
                               double value)
{
    // A figure below zero leaves the whole metric out, its HELP and TYPE lines too, rather than
    // reporting a negative number.
    if (value >= 0)
        add_metric(text, name, type, help, sample_value(value));
}

std::string format_metrics(const metrics_snapshot &snapshot)
{
    const page_state &state = snapshot.state;
    std::string text;
    // Without a reading, the temperature and its timestamp are both absent rather than zero.
    if (state.has_reading) {
        // The temperature as the MQTT payload has it (36.5 for 36.500000),
        // which keeps the float's noise out of the series.
        const std::string celsius =
            std::isfinite(state.celsius) ? format_json_number(state.celsius) : sample_value(state.celsius);
        add_metric(&text, "thermometry_temperature_celsius", "gauge",
                   "The latest temperature the camera reported, in degrees Celsius.", celsius);
        add_metric(&text, "thermometry_reading_timestamp_seconds", "gauge",
                   "When the latest reading arrived, in seconds since the Unix epoch.",
                   sample_value(static_cast<double>(state.reading_utc_ms) / 1000.0));
    }
    // The counts come from the record, while the gauges come from the page state built from that
    // same record.
    add_metric(&text, "thermometry_readings_total", "counter", "Readings received from the camera.",
               sample_value(snapshot.record.readings));
    add_metric(&text, "thermometry_camera_up", "gauge",
               "1 while the camera sends readings: one came, less than 10 s ago, and no link failure since.",
               state.camera_online ? "1" : "0");
    add_metric(&text, "thermometry_camera_failures_total", "counter", "Failures the camera link reported.",
               sample_value(snapshot.record.failures));
    add_metric(&text, "thermometry_tcp_clients", "gauge", "TCP clients connected now (0 in console mode).",
               sample_value(static_cast<uint64_t>(state.tcp_clients)));
    add_metric(&text, "thermometry_tcp_clients_accepted_total", "counter", "TCP clients accepted.",
               sample_value(snapshot.tcp_clients_accepted));
    add_metric(&text, "thermometry_tcp_clients_refused_total", "counter",
               "TCP clients refused for want of a descriptor.", sample_value(snapshot.tcp_clients_refused));
    // When there is no MQTT output (mqtt below zero), the metric is left out instead of being
    // reported as 0.
    if (state.mqtt >= 0)
        add_metric(&text, "thermometry_mqtt_connected", "gauge", "1 while the MQTT broker has the connection.",
                   state.mqtt > 0 ? "1" : "0");
    add_metric(&text, "thermometry_cycles_skipped_total", "counter",
               "Once-a-second cycles skipped because the process could not run in time.",
               sample_value(snapshot.cycles_skipped));
    add_metric(&text, "thermometry_log_write_failures_total", "counter",
               "Log lines that did not reach the log file (they reached standard output).",
               sample_value(snapshot.log_write_failures));
    // The info metrics always carry 1; what they tell is in their labels, which are escaped
    // because the version and address are free text.
    add_metric(&text, "thermometry_build_info", "gauge", "The program's version, in a label; always 1.", "1",
               "{version=\"" + label_value(state.version) + "\"}");
    add_metric(&text, "thermometry_camera_info", "gauge", "The camera's address and channel, in labels; always 1.",
               "1",
               "{address=\"" + label_value(state.camera_address) + "\",channel=\"" + std::to_string(state.channel) +
                   "\"}");
    const process_figures &process = snapshot.process;
    // The process figures use the usual process_* names and help texts, so tools that expect those
    // names find them.
    add_process_metric(&text, "process_cpu_seconds_total", "counter",
                       "Total user and system CPU time spent in seconds.", process.cpu_seconds);
    add_process_metric(&text, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                       process.resident_bytes);
    add_process_metric(&text, "process_open_fds", "gauge", "Number of open file descriptors.", process.open_fds);
    add_process_metric(&text, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
                       process.max_fds);
    add_process_metric(&text, "process_start_time_seconds", "gauge",
                       "Start time of the process since unix epoch in seconds.", process.start_time_seconds);
    return text;
}
