// Command-line values (-c, -t, -w) and the camera's and the MQTT broker's
// URLs: what is accepted, what is kept, and that a password never reaches
// the log or the console.
#include "camera_url.h"
#include "http_address.h"
#include "module_test.h"
#include "mqtt_url.h"
#include "tcp_listener.h"

#include <gmock/gmock.h>

#include <climits>

namespace unit {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct IntCase {
    const char *text;
    bool accepted;
    int32_t value;
};

class IntOptionTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntOptionTest, ReadsLikeStrtolWithin32Bits)
{
    const IntCase &c = GetParam();
    int32_t value = 12345;
    ASSERT_EQ(parse_int_option(c.text, &value), c.accepted) << '"' << c.text << '"';
    // A refused text must leave the caller's default alone.
    EXPECT_EQ(value, c.accepted ? c.value : 12345) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(Texts, IntOptionTest,
                         ::testing::Values(IntCase{"3x", true, 3}, IntCase{" 4", true, 4}, IntCase{"+7", true, 7},
                                           IntCase{"-1", true, -1}, IntCase{"0", true, 0},
                                           IntCase{"2147483647", true, INT32_MAX},
                                           IntCase{"-2147483648", true, INT32_MIN}, IntCase{"", false, 0},
                                           IntCase{"abc", false, 0}, IntCase{"x3", false, 0},
                                           IntCase{"2147483648", false, 0}, IntCase{"-2147483649", false, 0},
                                           IntCase{"99999999999999999999", false, 0}, IntCase{"+", false, 0},
                                           IntCase{"-", false, 0}));

TEST(IntOptionNullTest, NoTextIsRefused)
{
    int32_t value = 5;
    EXPECT_FALSE(parse_int_option(nullptr, &value));
    EXPECT_EQ(value, 5);
}

// ---- parse_rtsp_url --------------------------------------------------------

constexpr const char *kPassword = "Pw-7731";

struct UrlCase {
    std::string url;
    bool accepted;
    std::string user, password, ip;  // when accepted
    std::string logged;              // the whole log text
};

std::ostream &operator<<(std::ostream &out, const UrlCase &c)
{
    return out << '"' << (c.url.size() > 80 ? c.url.substr(0, 80) + "..." : c.url) << '"';
}

UrlCase accepted(std::string url, std::string user, std::string password, std::string ip)
{
    std::string logged = "Parsed RTSP URL: IP=" + ip + ", Port=8000, User=" + user + ", Password=******";
    return {std::move(url), true, std::move(user), std::move(password), std::move(ip), std::move(logged)};
}

UrlCase rejected(std::string url, const std::string &shown)
{
    return {std::move(url), false, "", "", "", "Invalid RTSP URL format: " + shown};
}

std::vector<UrlCase> url_cases()
{
    const std::string long_tail(100000 - 37, 'a');
    return {
        accepted("rtsp://viewer:Pw-7731@192.0.2.10:554/live", "viewer", kPassword, "192.0.2.10"),
        accepted("rtsp://viewer:Pw-7731@192.0.2.10:554", "viewer", kPassword, "192.0.2.10"),
        accepted("rtsp://viewer:Pw-7731@192.0.2.10:554/", "viewer", kPassword, "192.0.2.10"),
        accepted("rtsp://viewer:Pw-7731@192.0.2.10:65536", "viewer", kPassword, "192.0.2.10"),
        accepted("rtsp://viewer:Pw-7731@192.0.2.10:0", "viewer", kPassword, "192.0.2.10"),
        accepted("rtsp://viewer:Pw:7731@192.0.2.10:554", "viewer", "Pw:7731", "192.0.2.10"),
        // The password runs to the '@' before the address, which holds no '@';
        // an '@' in the path does not move it.
        accepted("rtsp://viewer:Pw-7731@x@192.0.2.10:554", "viewer", "Pw-7731@x", "192.0.2.10"),
        accepted("rtsp://viewer:Pw@7731:x@192.0.2.10:554/", "viewer", "Pw@7731:x", "192.0.2.10"),
        accepted("rtsp://viewer:Pw-7731@@192.0.2.10:554", "viewer", "Pw-7731@", "192.0.2.10"),
        accepted("rtsp://viewer:Pw-7731@192.0.2.10:554/a@b", "viewer", kPassword, "192.0.2.10"),
        accepted("rtsp://viewer:Pw-7731@192.0.2.10:554/a@b:1/c", "viewer", kPassword, "192.0.2.10"),
        rejected("rtsp://viewer:Pw-7731@:554", "rtsp://viewer:******@:554"),
        rejected("rtsp://viewer:Pw-7731@192.0.2.10", "rtsp://viewer:******@192.0.2.10"),
        rejected("rtsp://192.0.2.10:554/live", "rtsp://192.0.2.10:554/live"),
        rejected("rtsp://:Pw-7731@192.0.2.10:554", "rtsp://:******@192.0.2.10:554"),
        rejected("rtsp://viewer:@192.0.2.10:554", "rtsp://viewer:******@192.0.2.10:554"),
        rejected("RTSP://viewer:Pw-7731@192.0.2.10:554", "RTSP://viewer:******@192.0.2.10:554"),
        rejected("rtsp://viewer:Pw-7731@192.0.2.10:554?query", "rtsp://viewer:******@192.0.2.10:554?query"),
        rejected(" rtsp://viewer:Pw-7731@192.0.2.10:554", " rtsp://viewer:******@192.0.2.10:554"),
        rejected("rtsp://viewer:Pw-7731@192.0.2.10:554 ", "rtsp://viewer:******@192.0.2.10:554 "),
        rejected("rtsp://viewer:Pw-7731@192.0.2.10:554/live\n", "rtsp://viewer:******@192.0.2.10:554/live\n"),
        rejected("", ""),
        rejected("rtsp://viewer:Pw-7731@192.0.2.10:554/" + long_tail,
                 "rtsp://viewer:******@192.0.2.10:554/" + long_tail),
    };
}

class RtspUrlTest : public ModuleTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(RtspUrlTest, SplitsOrRefusesAndLogsWithoutThePassword)
{
    const UrlCase &c = GetParam();
    ASSERT_TRUE(create_log_directory());
    RTSPParams params;
    const Output output = capture_output([&] { params = parse_rtsp_url(c.url); });

    EXPECT_EQ(params.username, c.user);
    EXPECT_EQ(params.password, c.password);
    EXPECT_EQ(params.ip, c.ip);
    EXPECT_EQ(params.port, c.accepted ? 8000 : 0);

    const std::string line = kNoonStamp + c.logged + "\n";
    EXPECT_EQ(read_file(kNoonLog), line);
    EXPECT_EQ(output.out, line);
    EXPECT_THAT(output.out, Not(HasSubstr("7731")));
    EXPECT_EQ(output.err, "");
}

INSTANTIATE_TEST_SUITE_P(Urls, RtspUrlTest, ::testing::ValuesIn(url_cases()));

// ---- mask_url_password -----------------------------------------------------

class MaskUrlTest : public ::testing::TestWithParam<std::pair<const char *, const char *>> {};

TEST_P(MaskUrlTest, HidesFromFirstColonAfterSchemeToLastAt)
{
    EXPECT_EQ(mask_url_password(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MaskUrlTest,
    ::testing::Values(std::make_pair("rtsp://viewer:Pw-7731@192.0.2.10:554/live", "rtsp://viewer:******@192.0.2.10:554/live"),
                      std::make_pair("rtsp://viewer:a:b@c@192.0.2.10:554", "rtsp://viewer:******@192.0.2.10:554"),
                      std::make_pair("rtsp://192.0.2.10:554/live", "rtsp://192.0.2.10:554/live"),
                      std::make_pair("rtsp://viewer@192.0.2.10:554", "rtsp://viewer@192.0.2.10:554"),
                      std::make_pair("viewer:Pw-7731@192.0.2.10:554", "viewer:Pw-7731@192.0.2.10:554"),
                      std::make_pair("viewer:Pw@x://h", "viewer:Pw@x://h"), std::make_pair("", "")));

// ---- parse_mqtt_url --------------------------------------------------------

struct MqttUrlCase {
    const char *name;
    const char *url;
    const char *read;    // the settings as summary() writes them, or the problem
    const char *masked;  // as the log shows the URL
};

std::string summary(const mqtt_settings &s)
{
    return std::string(s.tls ? "mqtts " : "mqtt ") + "user=" + s.user + (s.has_password ? " pw=" + s.password : "") +
           " host=" + s.host + " port=" + std::to_string(s.port) + " base=" + s.base_topic + " cafile=" + s.cafile +
           " discovery=" + (s.discovery ? s.discovery_prefix : "off");
}

class MqttUrlTest : public ::testing::TestWithParam<MqttUrlCase> {};

TEST_P(MqttUrlTest, ReadsTheBrokerOrNamesTheProblemWithoutThePassword)
{
    const MqttUrlCase &c = GetParam();
    mqtt_settings settings;
    const std::string problem = parse_mqtt_url(c.url, &settings);
    EXPECT_EQ(problem.empty() ? summary(settings) : problem, c.read);
    EXPECT_EQ(check_mqtt_url(c.url), problem);
    EXPECT_THAT(problem, Not(HasSubstr("S3cr")));
    EXPECT_EQ(mask_mqtt_url(c.url), c.masked);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MqttUrlTest,
    ::testing::Values(
        MqttUrlCase{"Plain", "mqtt://broker", "mqtt user= host=broker port=1883 base= cafile= discovery=homeassistant",
                    "mqtt://broker"},
        MqttUrlCase{"TlsWithEverything", "mqtts://u:S3cr@t:x@broker.lan:8884/site/hall?cafile=/etc/ca.pem&discovery=ha",
                    "mqtts user=u pw=S3cr@t:x host=broker.lan port=8884 base=site/hall cafile=/etc/ca.pem discovery=ha",
                    "mqtts://u:******@broker.lan:8884/site/hall?cafile=/etc/ca.pem&discovery=ha"},
        MqttUrlCase{"EscapesAndIpv6", "mqtts://u:S3cr%2F%3F%25@[::1]/a%20b?discovery=off",
                    "mqtts user=u pw=S3cr/?% host=::1 port=8883 base=a b cafile= discovery=off",
                    "mqtts://u:******@[::1]/a%20b?discovery=off"},
        MqttUrlCase{"UserWithoutPasswordAndAtInTopic", "mqtt://reader@broker/x@y", "mqtt user=reader host=broker port=1883 base=x@y cafile= discovery=homeassistant",
                    "mqtt://reader@broker/x@y"},
        MqttUrlCase{"OtherScheme", "http://broker", "the scheme is not mqtt:// or mqtts://", "http://broker"},
        MqttUrlCase{"EmptyHost", "mqtt://u:S3cr@:1883", "the host is empty", "mqtt://u:******@:1883"},
        MqttUrlCase{"PortZero", "mqtt://broker:0", "the port is not a number from 1 to 65535", "mqtt://broker:0"},
        MqttUrlCase{"PortTooLarge", "mqtt://broker:65536", "the port is not a number from 1 to 65535", "mqtt://broker:65536"},
        MqttUrlCase{"RawSlashInPassword", "mqtt://u:S3cr/x@broker", "the port is not a number from 1 to 65535", "mqtt://u:S3cr/x@broker"},
        MqttUrlCase{"WildcardLevel", "mqtt://broker/a/+/b", "the base topic holds a wildcard ('+' or '#')", "mqtt://broker/a/+/b"},
        MqttUrlCase{"EscapedWildcard", "mqtt://broker/a%23", "the base topic holds a wildcard ('+' or '#')", "mqtt://broker/a%23"},
        MqttUrlCase{"EmptyLevel", "mqtt://broker/a//b", "the base topic has an empty level", "mqtt://broker/a//b"},
        MqttUrlCase{"EmptyBaseTopic", "mqtt://broker/", "the base topic has an empty level", "mqtt://broker/"},
        MqttUrlCase{"UnknownKey", "mqtt://broker?retain=1", "the query has a key other than cafile and discovery",
                    "mqtt://broker?retain=1"},
        MqttUrlCase{"CafileWithoutTls", "mqtt://broker?cafile=/ca.pem", "cafile is for mqtts:// only", "mqtt://broker?cafile=/ca.pem"},
        MqttUrlCase{"WildcardPrefix", "mqtt://broker?discovery=a/#", "the discovery prefix holds a wildcard ('+' or '#')",
                    "mqtt://broker?discovery=a/#"},
        MqttUrlCase{"BrokenEscape", "mqtt://u:S3cr%zz@broker", "a broken %-escape in the user or password",
                    "mqtt://u:******@broker"},
        MqttUrlCase{"EmptyUser", "mqtt://:S3cr@broker", "the user name is empty", "mqtt://:******@broker"}),
    [](const ::testing::TestParamInfo<MqttUrlCase> &info) { return info.param.name; });

// ---- parse_http_address (-w) -------------------------------------------------

struct HttpAddressCase {
    const char *name;
    const char *text;
    const char *read;  // "every address, port N", the address as the log shows it, or the problem
};

class HttpAddressTest : public ::testing::TestWithParam<HttpAddressCase> {};

TEST_P(HttpAddressTest, ReadsPortAddressAndPortOrNamesTheProblem)
{
    const HttpAddressCase &c = GetParam();
    http_address address;
    const std::string problem = parse_http_address(c.text, &address);
    const std::string read = !problem.empty()        ? problem
                             : address.every_address ? "every address, port " + std::to_string(address.port)
                                                     : address_endpoint_text(address.address);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(check_http_address(c.text), problem);
}

INSTANTIATE_TEST_SUITE_P(
    Values, HttpAddressTest,
    ::testing::Values(
        HttpAddressCase{"Port", "8080", "every address, port 8080"},
        HttpAddressCase{"LowestPort", "1", "every address, port 1"},
        HttpAddressCase{"HighestPort", "65535", "every address, port 65535"},
        HttpAddressCase{"Ipv4AndPort", "127.0.0.1:8080", "127.0.0.1:8080"},
        HttpAddressCase{"Ipv6AndPort", "[::1]:8080", "[::1]:8080"},
        HttpAddressCase{"Ipv6Any", "[::]:80", "[::]:80"},
        HttpAddressCase{"PortZero", "0", "the port is not a number from 1 to 65535"},
        HttpAddressCase{"PortTooLarge", "65536", "the port is not a number from 1 to 65535"},
        HttpAddressCase{"PortWithSign", "+80", "the port is not a number from 1 to 65535"},
        HttpAddressCase{"PortWithText", "80x", "the port is not a number from 1 to 65535"},
        HttpAddressCase{"Empty", "", "the port is not a number from 1 to 65535"},
        HttpAddressCase{"AddressWithoutPort", "127.0.0.1:", "the port is not a number from 1 to 65535"},
        HttpAddressCase{"HostName", "localhost:8080", "the address is not a numeric IPv4 address or an IPv6 address in brackets"},
        HttpAddressCase{"ShortIpv4", "127.1:8080", "the address is not a numeric IPv4 address or an IPv6 address in brackets"},
        HttpAddressCase{"Ipv6WithoutBrackets", "::1:8080", "an IPv6 address goes in brackets: [ADDRESS]:PORT"},
        HttpAddressCase{"BracketsAroundIpv4", "[127.0.0.1]:8080", "the address in brackets is not a numeric IPv6 address"},
        HttpAddressCase{"Ipv6Zone", "[fe80::1%eth0]:8080", "the address in brackets is not a numeric IPv6 address"}),
    [](const ::testing::TestParamInfo<HttpAddressCase> &info) { return info.param.name; });

}  // namespace
}  // namespace unit
