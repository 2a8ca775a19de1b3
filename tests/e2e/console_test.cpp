// Console mode against the simulated camera: readings on the console and in
// the log, the password kept out of sight, and the shutdown on a signal.
#include "e2e.h"

#include <signal.h>

#include <algorithm>
#include <fstream>

namespace e2e {
namespace {

const std::string kDegrees = "\xC2\xB0"
                             "C";

std::vector<std::string> prefixed(const std::vector<std::string> &lines, const std::string &prefix)
{
    std::vector<std::string> result;
    for (const std::string &line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            result.push_back(line);
    return result;
}

TEST(ConsoleMode, ShowsTheCameraReadingOnConsoleAndInLog)
{
    CameraSim sim({"--temp", "21.25"});
    Program program({"-s", sim.url()});
    ASSERT_TRUE(program.wait_for("\nTemperature: 21.25" + kDegrees + "\n", kReadingTimeout)) << program.out();
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));

    const std::string out = program.out();
    EXPECT_EQ(program.err(), "");
    EXPECT_TRUE(stdout_echoes_log(out, program.raw_log(), is_console_mode_line));
    const std::vector<std::string> log = program.log();
    EXPECT_TRUE(starts_up(log, sim.address(), 2));
    const std::vector<std::string> readings = prefixed(log, "Updated temperature: ");
    ASSERT_FALSE(readings.empty());
    for (const std::string &reading : readings)
        EXPECT_EQ(reading, "Updated temperature: 21.250000" + kDegrees);

    // The mode lines come once the link is up, then one reading a second:
    // 0 until the first record arrived, the camera's value from then on.
    const std::vector<std::string> console = console_lines(out);
    ASSERT_GE(console.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(console.begin(), console.begin() + 3),
              (std::vector<std::string>{"Starting console mode", "Press Ctrl+C to stop", "Current temperature:"}));
    EXPECT_LT(out.find("] Thermometry initialized successfully\n"), out.find("\nStarting console mode\n"));
    bool seen_reading = false;
    for (size_t i = 3; i < console.size(); ++i) {
        if (console[i] == "Temperature: 21.25" + kDegrees)
            seen_reading = true;
        else
            EXPECT_TRUE(!seen_reading && console[i] == "Temperature: 0" + kDegrees) << console[i];
    }
    EXPECT_TRUE(sim.wait_for("stream started: channel 2", kLineTimeout)) << sim.out();
}

TEST(ConsoleMode, DecodesEveryRecordOfTheChosenChannel)
{
    const std::vector<std::string> cycle{"20.500000", "-3.250000", "100.000000"};
    CameraSim sim({"--temps", "20.5,-3.25,100", "--rate", "5"});
    Program program({"-s", sim.url(), "-c", "1"});
    ASSERT_TRUE(program.wait_until_reading()) << program.out();
    ASSERT_TRUE(program.wait_for("] Updated temperature: ", kReadingTimeout, 7)) << program.out();
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));

    const std::vector<std::string> log = program.log();
    EXPECT_TRUE(starts_up(log, sim.address(), 1));
    EXPECT_TRUE(sim.wait_for("stream started: channel 1", kLineTimeout)) << sim.out();
    // Records arrive in the camera's order: the values follow the cycle.
    const std::vector<std::string> readings = prefixed(log, "Updated temperature: ");
    ASSERT_GE(readings.size(), 7u);
    const auto first = std::find_if(cycle.begin(), cycle.end(), [&](const std::string &value) {
        return readings[0] == "Updated temperature: " + value + kDegrees;
    });
    ASSERT_NE(first, cycle.end()) << readings[0];
    size_t at = static_cast<size_t>(first - cycle.begin());
    for (const std::string &reading : readings)
        EXPECT_EQ(reading, "Updated temperature: " + cycle[at++ % cycle.size()] + kDegrees);

    for (const std::string &line : console_lines(program.out())) {
        static const std::vector<std::string> allowed{
            "Starting console mode",        "Press Ctrl+C to stop",          "Current temperature:",
            "Temperature: 0" + kDegrees,    "Temperature: 20.5" + kDegrees,  "Temperature: -3.25" + kDegrees,
            "Temperature: 100" + kDegrees};
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), line), allowed.end()) << line;
    }
}

struct FlagCase {
    const char *name;
    const char *flag;
    bool used;
};

class RecordFlag : public ::testing::TestWithParam<FlagCase> {};

// Only records marked 1 or 2 carry a temperature for the program.
TEST_P(RecordFlag, DecidesWhetherTheRecordIsUsed)
{
    CameraSim sim({"--temp", "30", "--flag", GetParam().flag, "--rate", "10"});
    Program program({"-s", sim.url()});
    if (GetParam().used) {
        ASSERT_TRUE(program.wait_for("\nTemperature: 30" + kDegrees + "\n", kReadingTimeout)) << program.out();
    } else {
        // Twenty records sent and a console line after them: the first ones
        // have long been delivered, and must have changed nothing.
        ASSERT_TRUE(sim.wait_for("record 20:", kReadingTimeout)) << sim.out();
        const size_t shown = count_of(program.out(), "\nTemperature: ");
        ASSERT_TRUE(program.wait_for("\nTemperature: ", kLineTimeout, shown + 1)) << program.out();
    }
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));

    const std::vector<std::string> log = program.log();
    EXPECT_EQ(count_prefixed(log, "Updated temperature: ") > 0, GetParam().used);
    EXPECT_TRUE(shuts_down(log, SIGTERM));
    for (const std::string &line : console_lines(program.out())) {
        if (line.compare(0, 13, "Temperature: ") != 0)
            continue;
        const bool reading = line == "Temperature: 30" + kDegrees;
        EXPECT_TRUE(reading ? GetParam().used : line == "Temperature: 0" + kDegrees) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, RecordFlag,
                         ::testing::Values(FlagCase{"Two", "2", true}, FlagCase{"Zero", "0", false},
                                           FlagCase{"Three", "3", false}),
                         [](const ::testing::TestParamInfo<FlagCase> &info) { return info.param.name; });

struct PasswordCase {
    const char *name;
    std::string password;
    bool from_file;  // the URL in a file given as -s @FILE, else on the command line
};

class ConsolePassword : public ::testing::TestWithParam<PasswordCase> {};

// Every three-character piece of the password that text holds.
std::vector<std::string> password_pieces_in(const std::string &text, const std::string &password)
{
    std::vector<std::string> found;
    for (size_t i = 0; i + 3 <= password.size(); ++i)
        if (text.find(password.substr(i, 3)) != std::string::npos)
            found.push_back(password.substr(i, 3));
    return found;
}

TEST_P(ConsolePassword, LogsInAndNeverAppearsInOutputLogOrArguments)
{
    const PasswordCase &c = GetParam();
    CameraSim sim({"--password", c.password});
    const std::string url = "rtsp://admin:" + c.password + "@" + sim.address() + ":554/live";
    TempDir files;
    const std::string url_file = files.file("camera.url");
    std::string argument = url;
    if (c.from_file) {
        // The first line counts, whatever ends it and whatever follows.
        std::ofstream(url_file) << url << "\r\n# the camera in the hall\n";
        argument = "@" + url_file;
    }
    Program program({"-s", argument});
    ASSERT_TRUE(program.wait_until_reading()) << program.out() << program.err();
    std::string cmdline;
    if (launcher_words().empty())  // else /proc shows the emulator's arguments
        cmdline = read_file("/proc/" + std::to_string(program.proc().pid()) + "/cmdline");
    ASSERT_TRUE(program.signal(SIGINT));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));

    EXPECT_TRUE(sim.wait_for("login from", kLineTimeout));  // the password did reach the camera
    EXPECT_EQ(password_pieces_in(program.out(), c.password), std::vector<std::string>{}) << program.out();
    EXPECT_EQ(password_pieces_in(program.err(), c.password), std::vector<std::string>{}) << program.err();
    EXPECT_EQ(password_pieces_in(program.raw_log(), c.password), std::vector<std::string>{}) << program.raw_log();
    EXPECT_EQ(password_pieces_in(cmdline, c.password), std::vector<std::string>{}) << cmdline;
    if (c.from_file && !cmdline.empty()) {
        EXPECT_EQ(cmdline, program.path() + '\0' + "-s" + '\0' + "@" + url_file + '\0');
    }
    EXPECT_NE(find_line(program.log(), parsed_url_line(sim.address())), std::string::npos) << program.raw_log();
}

INSTANTIATE_TEST_SUITE_P(Passwords, ConsolePassword,
                         ::testing::Values(PasswordCase{"Plain", "secret", false},
                                           PasswordCase{"WithAtAndColon", "Qz7:Xk@Wv9", false},
                                           PasswordCase{"WithAtAndColonFromFile", "Qz7:Xk@Wv9", true}),
                         [](const ::testing::TestParamInfo<PasswordCase> &info) { return info.param.name; });

TEST(ConsolePasswordArgument, IsOverwrittenInTheProcessArguments)
{
    if (!launcher_words().empty())
        GTEST_SKIP() << "under a launcher /proc/PID/cmdline shows the emulator's arguments";
    CameraSim sim;
    // The broker's password too; nothing listens on port 1.
    Program program({"-s", sim.url(), "-m", "mqtt://reader:S3cr@t@127.0.0.1:1/site"});
    ASSERT_TRUE(program.wait_for("\nStarting console mode\n", kReadingTimeout)) << program.out();

    const std::string cmdline = read_file("/proc/" + std::to_string(program.proc().pid()) + "/cmdline");
    const std::string expected = program.path() + '\0' + "-s" + '\0' + "rtsp://admin:******@" + sim.address() +
                                 ":554/live" + '\0' + "-m" + '\0' + "mqtt://reader:******@127.0.0.1:1/site" + '\0';
    EXPECT_EQ(cmdline, expected);
    EXPECT_TRUE(program.wait_for("] MQTT output to mqtt://reader:******@127.0.0.1:1/site: ", kLineTimeout));
    EXPECT_EQ(count_of(program.out(), "S3cr"), 0u);
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));
}

class ConsoleShutdown : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ConsoleShutdown, StopsStreamLogsOutAndExitsAtOnce)
{
    CameraSim sim;
    Program program({"-s", sim.url()});
    ASSERT_TRUE(program.wait_until_reading()) << program.out();
    ASSERT_TRUE(program.signal(GetParam().signo));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));

    EXPECT_EQ(program.err(), "");
    EXPECT_TRUE(shuts_down(program.log(), GetParam().signo));
    EXPECT_TRUE(stdout_echoes_log(program.out(), program.raw_log(), is_console_mode_line));
    EXPECT_TRUE(sim.wait_for("stop: ok", kLineTimeout)) << sim.out();
    EXPECT_TRUE(sim.wait_for("logout: ok", kLineTimeout)) << sim.out();
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleShutdown,
                         ::testing::Values(SignalCase{"Term", SIGTERM}, SignalCase{"Int", SIGINT},
                                           SignalCase{"Hup", SIGHUP}),
                         signal_case_name);

TEST(ConsoleShutdownNohup, HangUpStaysIgnored)
{
    if (!launcher_words().empty())
        GTEST_SKIP() << "nohup cannot go in front of the emulator";
    CameraSim sim;
    TempDir dir;
    Process program({"nohup", program_path(), "-s", sim.url()}, dir.path());
    ASSERT_TRUE(program.wait_for_output("] Thermometry initialized successfully\n", kReadingTimeout)) << program.out();
    // Were SIGHUP taken, it would be handled first: the lower number wins.
    ASSERT_TRUE(program.send_signal(SIGHUP));
    ASSERT_TRUE(program.send_signal(SIGTERM));
    EXPECT_EQ(program.wait_exit(kExitTimeout), ExitStatus::exit_code(0));
    EXPECT_TRUE(shuts_down(log_texts(read_logs(dir.path())), SIGTERM));
}

TEST(ConsoleShutdownTwice, BothSignalsAtOnceShutDownOnce)
{
    CameraSim sim;
    Program program({"-s", sim.url()});
    ASSERT_TRUE(program.wait_until_reading()) << program.out();
    ASSERT_TRUE(program.signal(SIGINT));
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));

    const std::vector<std::string> log = program.log();
    ASSERT_EQ(count_prefixed(log, "Received signal "), 1u) << program.raw_log();
    const int first = find_line(log, "Received signal 2, cleaning up...") != std::string::npos ? SIGINT : SIGTERM;
    EXPECT_TRUE(shuts_down(log, first));
    EXPECT_EQ(program.err(), "");
    EXPECT_TRUE(sim.wait_for("logout: ok", kLineTimeout)) << sim.out();
    EXPECT_EQ(count_of(sim.out(), "logout:"), 1u) << sim.out();
}

TEST(ConsoleShutdownFailures, AreLoggedAndTheShutdownCompletes)
{
    CameraSim sim({"--fail-stop", "17", "--fail-logout", "17"});
    Program program({"-s", sim.url()});
    ASSERT_TRUE(program.wait_until_reading()) << program.out();
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));

    EXPECT_TRUE(shuts_down(program.log(), SIGTERM, "NET_DVR_StopRemoteConfig failed, error code: 17",
                           "NET_DVR_Logout failed, error code: 17"));
    EXPECT_TRUE(stdout_echoes_log(program.out(), program.raw_log(), is_console_mode_line));
    EXPECT_EQ(program.err(), "");
}

}  // namespace
}  // namespace e2e
