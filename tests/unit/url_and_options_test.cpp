// Command-line values and the camera URL: what is accepted, what is kept,
// and that a password never reaches the log or the console.
#include "camera_url.h"
#include "module_test.h"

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

}  // namespace
}  // namespace unit
