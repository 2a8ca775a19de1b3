// Start-up against cameras that refuse, are missing or misbehave, URLs that
// are not camera URLs, and a signal in the middle of the login pauses.
#include "e2e.h"

#include <signal.h>

namespace e2e {
namespace {

const std::string kFailedToInitialize = "Failed to initialize thermometry\n";
// Three login attempts with two-second pauses after each.
constexpr Millis kLoginGiveUpTimeout = 25s;

TEST(Login, SucceedsAfterTwoRefusals)
{
    CameraSim sim({"--refuse-logins", "2"});
    Program program({"-s", sim.url()});
    ASSERT_TRUE(program.wait_for("\nStarting console mode\n", kReadingTimeout)) << program.out();
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));

    const std::vector<std::string> log = program.log();
    const size_t init = find_line(log, "NET_DVR_Init succeeded");
    ASSERT_NE(init, std::string::npos) << program.raw_log();
    ASSERT_GE(log.size(), init + 4);
    EXPECT_EQ(log[init + 1], login_failed_line(1, sim.address(), 2));
    EXPECT_EQ(log[init + 2], login_failed_line(1, sim.address(), 1));
    EXPECT_EQ(log[init + 3].rfind("Login succeeded, UserID: ", 0), 0u) << log[init + 3];
    EXPECT_EQ(count_of(sim.out(), "login refused"), 2u) << sim.out();
    EXPECT_TRUE(shuts_down(log, SIGTERM));
}

struct GiveUpCase {
    const char *name;
    int code;
};

class LoginGivesUp : public ::testing::TestWithParam<GiveUpCase> {
protected:
    // The camera for the case: refusing every login, or not there at all.
    std::string start_camera()
    {
        if (GetParam().code == 1) {
            sim_ = std::make_unique<CameraSim>(std::vector<std::string>{"--refuse-logins", "3"});
            return sim_->address();
        }
        absent_ = std::make_unique<AbsentCamera>();
        return absent_->address();
    }

    std::unique_ptr<CameraSim> sim_;
    std::unique_ptr<AbsentCamera> absent_;
};

TEST_P(LoginGivesUp, AfterThreeAttemptsTwoSecondsApart)
{
    const std::string address = start_camera();
    const int code = GetParam().code;
    Program program({"-s", camera_url(address)});
    EXPECT_EQ(program.finish(kLoginGiveUpTimeout), ExitStatus::exit_code(255));
    EXPECT_EQ(program.err(), kFailedToInitialize);

    const std::vector<std::string> expected{
        parsed_url_line(address),
        parsed_url_line(address) + ", Channel=2",
        "NET_DVR_Init succeeded",
        login_failed_line(code, address, 2),
        login_failed_line(code, address, 1),
        login_failed_line(code, address, 0),
        "Login failed after retries, error code: " + std::to_string(code),
    };
    EXPECT_EQ(program.log(), expected);
    // Nothing but the log: the program never got as far as a mode.
    EXPECT_TRUE(stdout_echoes_log(program.out(), program.raw_log(), no_console_line));

    std::vector<Clock::time_point> attempts;
    for (const Line &line : program.proc().out_lines())
        if (line.text.find("] Login attempt failed") != std::string::npos)
            attempts.push_back(line.when);
    ASSERT_EQ(attempts.size(), 3u);
    for (size_t i = 1; i < attempts.size(); ++i)
        EXPECT_GT(attempts[i] - attempts[i - 1], 1500ms) << "attempts " << i << " and " << i + 1;
    if (sim_) {
        EXPECT_EQ(count_of(sim_->out(), "login refused"), 3u) << sim_->out();
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, LoginGivesUp,
                         ::testing::Values(GiveUpCase{"WrongPassword", 1}, GiveUpCase{"CameraAbsent", 7}),
                         [](const ::testing::TestParamInfo<GiveUpCase> &info) { return info.param.name; });

TEST(Login, SignalDuringThePausesEndsTheProgramAtOnce)
{
    CameraSim sim({"--refuse-logins", "3"});
    Program program({"-s", sim.url()});
    ASSERT_TRUE(program.wait_for("] Login attempt failed", kReadingTimeout)) << program.out();
    ASSERT_TRUE(program.signal(SIGINT));
    // The remaining pauses would take six seconds.
    EXPECT_EQ(program.finish(3s), ExitStatus::exit_code(0));

    const std::vector<std::string> log = program.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Received signal 2, cleaning up...") << program.raw_log();
    EXPECT_EQ(count_prefixed(log, "Login attempt failed"), 1u) << program.raw_log();
    // No link was up: nothing to stop or log out.
    EXPECT_EQ(count_prefixed(log, "NET_DVR_StopRemoteConfig"), 0u);
    EXPECT_EQ(count_prefixed(log, "NET_DVR_Logout"), 0u);
    EXPECT_EQ(program.err(), "");
    EXPECT_TRUE(stdout_echoes_log(program.out(), program.raw_log(), no_console_line));
}

TEST(Stream, RefusedByTheCameraEndsTheProgram)
{
    CameraSim sim({"--refuse-stream", "23"});
    Program program({"-s", sim.url()});
    EXPECT_EQ(program.finish(kReadingTimeout), ExitStatus::exit_code(255));
    EXPECT_EQ(program.err(), kFailedToInitialize);

    const std::vector<std::string> log = program.log();
    ASSERT_GE(log.size(), 2u) << program.raw_log();
    EXPECT_EQ(log[log.size() - 2].rfind("Login succeeded, UserID: ", 0), 0u) << program.raw_log();
    EXPECT_EQ(log.back(), "NET_DVR_GET_REALTIME_THERMOMETRY failed, error code: 23");
    EXPECT_TRUE(stdout_echoes_log(program.out(), program.raw_log(), no_console_line));
    // The session the program had opened is closed again.
    EXPECT_TRUE(sim.wait_for("logout: ok", kLineTimeout)) << sim.out();
}

struct UrlCase {
    const char *name;
    std::string url;
    std::string shown;  // the URL as the log must show it
};

class MalformedUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(MalformedUrl, IsLoggedMaskedAndEndsTheProgram)
{
    Program program({"-s", GetParam().url});
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(255));
    EXPECT_EQ(program.err(), kFailedToInitialize);
    EXPECT_TRUE(program.dir().exists(".log/temp"));
    EXPECT_EQ(program.log(), (std::vector<std::string>{"Invalid RTSP URL format: " + GetParam().shown,
                                                       "Failed to parse RTSP URL: " + GetParam().shown}));
    EXPECT_TRUE(stdout_echoes_log(program.out(), program.raw_log(), no_console_line));
    EXPECT_EQ(program.out().find("secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MalformedUrl,
    ::testing::Values(UrlCase{"NoPort", "rtsp://admin:secret@127.0.0.1/live", "rtsp://admin:******@127.0.0.1/live"},
                      UrlCase{"OtherScheme", "http://admin:secret@127.0.0.1:554/live",
                              "http://admin:******@127.0.0.1:554/live"},
                      UrlCase{"NoCredentials", "rtsp://127.0.0.1:554/live", "rtsp://127.0.0.1:554/live"},
                      UrlCase{"PortNotNumeric", "rtsp://admin:secret@127.0.0.1:rtsp/live",
                              "rtsp://admin:******@127.0.0.1:rtsp/live"}),
    [](const ::testing::TestParamInfo<UrlCase> &info) { return info.param.name; });

}  // namespace
}  // namespace e2e
