// What the MQTT output publishes. No state; any thread.
#include "mqtt_messages.h"

#include "reading_format.h"

#include <cstdio>

std::string default_base_topic(const std::string &camera_address, int32_t channel)
{
    std::string address = camera_address;
    for (char &c : address) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        if (!plain)
            c = '_';
    }
    return "thermometry/" + address + "/" + std::to_string(channel);
}

// FNV-1a, 64 bits: stable across builds and machines, unlike std::hash.
static std::string topic_hash(const std::string &base_topic)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : base_topic) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    // Keeps the first 12 of the 16 hex digits, 48 bits of the hash.
    return std::string(text, 12);
}

// Derived from the base topic alone, so the same topic gives the same id on every run; two
// instances on one topic get the same id.
std::string mqtt_client_id(const std::string &base_topic)
{
    return "thermometry" + topic_hash(base_topic);
}

std::string mqtt_unique_id(const std::string &base_topic)
{
    return "thermometry_" + topic_hash(base_topic);
}

// A JSON object with the reading under "tmp" and the UTC time as a string under "time".
std::string temperature_payload(float celsius, int64_t utc_ms)
{
    return "{\"tmp\":" + format_json_number(celsius) + ",\"time\":\"" + format_utc_ms(utc_ms) + "\"}";
}

// Gives prefix "/sensor/thermometry_<12 hex digits>/config"; the camera record below adds
// "_camera" and uses "binary_sensor".
std::string discovery_topic(const std::string &prefix, const std::string &base_topic)
{
    return prefix + "/sensor/" + mqtt_unique_id(base_topic) + "/config";
}

std::string camera_discovery_topic(const std::string &prefix, const std::string &base_topic)
{
    return prefix + "/binary_sensor/" + mqtt_unique_id(base_topic) + "_camera/config";
}

// The device both records share, and where they come from.
static std::string device_and_origin(const std::string &id, const std::string &device_name,
                                     const std::string &version)
{
    return "\"device\":{\"identifiers\":[" + id + "],\"name\":" + format_json_string(device_name) +
           ",\"model\":\"thermometry\",\"sw_version\":" + format_json_string(version) +
           "},\"origin\":{\"name\":\"thermometry\",\"sw_version\":" + format_json_string(version) + "}";
}

// The sensor reads the "tmp" field of each message, needs both the status and the camera topics
// available, and expires 30 seconds after the last reading.
std::string discovery_payload(const std::string &base_topic, const std::string &device_name,
                              const std::string &version)
{
    const std::string id = format_json_string(mqtt_unique_id(base_topic));
    return "{\"name\":\"Temperature\",\"unique_id\":" + id +
           ",\"state_topic\":" + format_json_string(base_topic + "/temperature") +
           ",\"value_template\":\"{{ value_json.tmp }}\",\"device_class\":\"temperature\","
           "\"unit_of_measurement\":\"\xC2\xB0" "C\",\"state_class\":\"measurement\","
           "\"suggested_display_precision\":1,"
           "\"availability\":[{\"topic\":" + format_json_string(base_topic + "/status") + "},{\"topic\":" +
           format_json_string(base_topic + "/camera") + "}],\"availability_mode\":\"all\",\"expire_after\":30," +
           device_and_origin(id, device_name, version) + "}";
}

// Available on the status topic alone, so a camera reported as offline still shows as a state
// rather than as unavailable.
std::string camera_discovery_payload(const std::string &base_topic, const std::string &device_name,
                                     const std::string &version)
{
    return "{\"name\":\"Camera\",\"unique_id\":" + format_json_string(mqtt_unique_id(base_topic) + "_camera") +
           ",\"state_topic\":" + format_json_string(base_topic + "/camera") +
           ",\"payload_on\":\"online\",\"payload_off\":\"offline\",\"device_class\":\"connectivity\","
           "\"entity_category\":\"diagnostic\",\"availability\":[{\"topic\":" +
           format_json_string(base_topic + "/status") + "}]," +
           device_and_origin(format_json_string(mqtt_unique_id(base_topic)), device_name, version) + "}";
}
