// The command line: every refusal ends with status 255, says why on stderr
// with the usage, prints nothing on stdout and leaves no log behind.
#include "e2e.h"

namespace e2e {
namespace {

const std::string kUrl = "rtsp://admin:secret@127.0.0.1:554/live";

std::string usage_line(const std::string &program)
{
    return "Usage: " + program + " -s <rtsp_url> [-c <channel>] [-t <tcp_port>]\n";
}

std::string full_usage(const std::string &program)
{
    return usage_line(program) +
           "  -s <rtsp_url>   : RTSP URL (required)\n"
           "  -c <channel>    : Channel number (default: 2)\n"
           "  -t <tcp_port>   : TCP port for server mode (optional)\n"
           "  -m <mqtt_url>   : MQTT broker to publish readings to (optional)\n"
           "  -w <http_port>  : HTTP port for the web page, metrics and health check (optional)\n"
           "\n"
           "If -t is provided: runs as TCP server, sending temperature data to clients\n"
           "If -t is omitted: runs in console mode, printing temperature to stdout\n";
}

struct Refusal {
    const char *name;
    std::vector<std::string> args;
    std::function<std::string(const std::string &program)> stderr_text;
};

std::string missing_url(const std::string &program)
{
    return "Missing required argument: -s <rtsp_url>\n" + usage_line(program);
}

const Refusal kRefusals[] = {
    {"NoArguments", {}, missing_url},
    {"EmptyUrl", {"-s", ""}, missing_url},
    {"UrlValueMissing", {"-s"},
     [](const std::string &p) { return p + ": option requires an argument -- 's'\n" + full_usage(p); }},
    {"UnknownOptionAfterUrl", {"-s", kUrl, "-x"},
     [](const std::string &p) { return p + ": invalid option -- 'x'\n" + full_usage(p); }},
    {"ChannelValueMissing", {"-s", kUrl, "-c"},
     [](const std::string &p) { return p + ": option requires an argument -- 'c'\n" + full_usage(p); }},
    {"ChannelNotANumber", {"-s", kUrl, "-c", "abc"},
     [](const std::string &p) { return "Invalid value for -c: abc\n" + usage_line(p); }},
    {"PortBeyondInt32", {"-s", kUrl, "-t", "99999999999"},
     [](const std::string &p) { return "Invalid value for -t: 99999999999\n" + usage_line(p); }},
    {"PortNotANumber", {"-t", "abc", "-s", kUrl},
     [](const std::string &p) { return "Invalid value for -t: abc\n" + usage_line(p); }},
    // -s @FILE: a file that cannot give a URL is refused like a bad option
    // (a directory stands for an unreadable file: the tests may run as root).
    {"UrlFileMissing", {"-s", "@/nonexistent/camera.url"},
     [](const std::string &p) {
         return "Failed to read the camera URL from /nonexistent/camera.url: No such file or directory\n" +
                usage_line(p);
     }},
    {"UrlFileUnreadable", {"-s", "@/"},
     [](const std::string &p) { return "Failed to read the camera URL from /: Is a directory\n" + usage_line(p); }},
    {"UrlFileEmpty", {"-s", "@/dev/null"},
     [](const std::string &p) {
         return "Failed to read the camera URL from /dev/null: the first line is empty\n" + usage_line(p);
     }},
    {"UrlFileTooLong", {"-s", "@/dev/zero"},
     [](const std::string &p) {
         return "Failed to read the camera URL from /dev/zero: the file is larger than 4096 bytes\n" + usage_line(p);
     }},
    // -m: a URL that cannot be used is refused before anything starts, and
    // never shown, for it may hold a password.
    {"MqttUrlValueMissing", {"-s", kUrl, "-m"},
     [](const std::string &p) { return p + ": option requires an argument -- 'm'\n" + full_usage(p); }},
    {"MqttUrlScheme", {"-s", kUrl, "-m", "http://u:pw@broker"},
     [](const std::string &p) { return "Invalid MQTT URL: the scheme is not mqtt:// or mqtts://\n" + usage_line(p); }},
    {"MqttUrlUnknownKey", {"-m", "mqtt://u:pw@broker/site?retain=1", "-s", kUrl},
     [](const std::string &p) {
         return "Invalid MQTT URL: the query has a key other than cafile and discovery\n" + usage_line(p);
     }},
    {"MqttUrlBadPort", {"-s", kUrl, "-m", "mqtt://broker:70000"},
     [](const std::string &p) { return "Invalid MQTT URL: the port is not a number from 1 to 65535\n" + usage_line(p); }},
    {"MqttUrlWildcardTopic", {"-s", kUrl, "-m", "mqtt://broker/site/#"},
     [](const std::string &p) {
         return "Invalid MQTT URL: the base topic holds a wildcard ('+' or '#')\n" + usage_line(p);
     }},
    {"MqttUrlFileMissing", {"-s", kUrl, "-m", "@/nonexistent/thermometry.mqtt"},
     [](const std::string &p) {
         return "Failed to read the MQTT URL from /nonexistent/thermometry.mqtt: No such file or directory\n" +
                usage_line(p);
     }},
    // -w: a port, or an address and a port, refused before anything starts.
    {"HttpValueMissing", {"-s", kUrl, "-w"},
     [](const std::string &p) { return p + ": option requires an argument -- 'w'\n" + full_usage(p); }},
    {"HttpPortNotANumber", {"-w", "80x", "-s", kUrl},
     [](const std::string &p) {
         return "Invalid value for -w: 80x: the port is not a number from 1 to 65535\n" + usage_line(p);
     }},
    {"HttpHostName", {"-s", kUrl, "-w", "localhost:8080"},
     [](const std::string &p) {
         return "Invalid value for -w: localhost:8080: the address is not a numeric IPv4 address or an IPv6 "
                "address in brackets\n" +
                usage_line(p);
     }},
};

class CommandLine : public ::testing::TestWithParam<Refusal> {};

TEST_P(CommandLine, IsRefusedWithUsage)
{
    const Refusal &refusal = GetParam();
    Program program(refusal.args);
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(255));
    EXPECT_EQ(program.err(), refusal.stderr_text(program.path()));
    EXPECT_EQ(program.out(), "");
    EXPECT_FALSE(program.dir().exists(".log")) << "a refused command line must not create the log directory";
}

INSTANTIATE_TEST_SUITE_P(Refusals, CommandLine, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) { return info.param.name; });

}  // namespace
}  // namespace e2e
