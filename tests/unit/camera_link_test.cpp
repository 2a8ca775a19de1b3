// The camera link against the scripted SDK: start-up, the stream's callback
// and the shutdown.
#include "camera_link.h"
#include "module_test.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace unit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char *kUrl = "rtsp://viewer:Pw-7731@192.0.2.10:554/live";
constexpr const char *kParsed = "Parsed RTSP URL: IP=192.0.2.10, Port=8000, User=viewer, Password=******";
constexpr const char *kLogin = "NET_DVR_Login_V30(192.0.2.10, 8000, viewer, Pw-7731)";

std::vector<std::string> set_up_calls()
{
    return {"NET_DVR_Init()", "NET_DVR_SetConnectTime(2000, 1)", "NET_DVR_SetReconnect(10000, 1)"};
}

std::string login_failed(uint32_t code, int retries_left)
{
    return "Login attempt failed, error code: " + std::to_string(code) +
           ", IP: 192.0.2.10, Port: 8000, User: viewer, Retries left: " + std::to_string(retries_left);
}

template <typename T>
std::vector<T> tail(const std::vector<T> &all, size_t from)
{
    return std::vector<T>(all.begin() + std::min(from, all.size()), all.end());
}

int start(const std::string &url, int32_t channel)
{
    int result = 0;
    capture_output([&] { result = init_thermometry(url, channel); });
    return result;
}

class CameraStartupTest : public ModuleTest {};

TEST_F(CameraStartupTest, LogsInAndStartsTheStream)
{
    fake_sdk::script().logins = {{5, 0}};
    fake_sdk::script().stream_handle = 9;
    ASSERT_EQ(start(kUrl, 2), 0);

    std::vector<std::string> expected = set_up_calls();
    expected.push_back(kLogin);
    expected.push_back("NET_DVR_StartRemoteConfig(5, 3629, 72 bytes)");
    ASSERT_THAT(fake_sdk::call_log(), ElementsAreArray(expected));

    const fake_sdk::Call stream = fake_sdk::calls().back();
    std::vector<uint8_t> condition(72, 0);
    condition[0] = 72;
    condition[4] = 2;
    EXPECT_EQ(stream.condition, condition);
    EXPECT_EQ(stream.callback, &GetThermInfoCallback);
    EXPECT_EQ(stream.user_data, nullptr);

    EXPECT_THAT(logged_texts(),
                ElementsAre(kParsed, std::string(kParsed) + ", Channel=2", "NET_DVR_Init succeeded",
                            "Login succeeded, UserID: 5", "NET_DVR_GET_REALTIME_THERMOMETRY is successful!",
                            "Thermometry initialized successfully"));
}

TEST_F(CameraStartupTest, SecondStartOnlySaysSo)
{
    ASSERT_EQ(start(kUrl, 2), 0);
    const size_t calls = fake_sdk::calls().size();
    const size_t lines = logged_texts().size();
    EXPECT_EQ(start(kUrl, 2), 0);
    EXPECT_EQ(fake_sdk::calls().size(), calls);
    EXPECT_THAT(tail(logged_texts(), lines), ElementsAre("Thermometry already initialized"));
}

class ChannelTest : public ModuleTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(ChannelTest, ChannelReachesTheConditionRecordAndTheLog)
{
    const int32_t channel = GetParam();
    ASSERT_EQ(start(kUrl, channel), 0);
    std::vector<uint8_t> expected(72, 0);
    expected[0] = 72;
    std::memcpy(expected.data() + 4, &channel, sizeof channel);  // in the SDK's (native) byte order
    const std::vector<fake_sdk::Call> calls = fake_sdk::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().condition, expected);
    EXPECT_EQ(logged_texts().at(1), std::string(kParsed) + ", Channel=" + std::to_string(channel));
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelTest, ::testing::Values(1, 34, 0x10203));

// The retry pauses are real: two seconds each.
TEST_F(CameraStartupTest, ThirdLoginAttemptMaySucceed)
{
    fake_sdk::script().logins = {{-1, 7}, {-1, 1}, {4, 0}};
    ASSERT_EQ(start(kUrl, 2), 0);
    EXPECT_THAT(tail(fake_sdk::call_log(), 3),
                ElementsAre(kLogin, kLogin, kLogin, "NET_DVR_StartRemoteConfig(4, 3629, 72 bytes)"));
    EXPECT_THAT(tail(logged_texts(), 3),
                ElementsAre(login_failed(7, 2), login_failed(1, 1), "Login succeeded, UserID: 4",
                            "NET_DVR_GET_REALTIME_THERMOMETRY is successful!", "Thermometry initialized successfully"));
}

TEST_F(CameraStartupTest, ThreeRefusedLoginsReleaseTheSdk)
{
    fake_sdk::script().logins = {{-1, 7}, {-1, 10}, {-1, 1}};
    EXPECT_EQ(start(kUrl, 2), -1);
    std::vector<std::string> expected = set_up_calls();
    expected.insert(expected.end(), {kLogin, kLogin, kLogin, "NET_DVR_Cleanup()"});
    EXPECT_THAT(fake_sdk::call_log(), ElementsAreArray(expected));
    EXPECT_THAT(tail(logged_texts(), 3), ElementsAre(login_failed(7, 2), login_failed(10, 1), login_failed(1, 0),
                                                     "Login failed after retries, error code: 1"));
}

TEST_F(CameraStartupTest, RefusedStreamLogsOutAndReleases)
{
    fake_sdk::script().logins = {{3, 0}};
    fake_sdk::script().stream_handle = -1;
    fake_sdk::script().stream_error = 4;
    EXPECT_EQ(start(kUrl, 2), -1);
    EXPECT_THAT(tail(fake_sdk::call_log(), 4),
                ElementsAre("NET_DVR_StartRemoteConfig(3, 3629, 72 bytes)", "NET_DVR_Logout(3)", "NET_DVR_Cleanup()"));
    EXPECT_THAT(tail(logged_texts(), 4), ElementsAre("NET_DVR_GET_REALTIME_THERMOMETRY failed, error code: 4"));

    // Nothing is left to shut down.
    const size_t calls = fake_sdk::calls().size();
    capture_output([] { cleanup_thermometry(); });
    EXPECT_EQ(fake_sdk::calls().size(), calls);
}

TEST_F(CameraStartupTest, BadUrlStopsBeforeTheSdkButAfterTheSweep)
{
    ASSERT_EQ(mkdir(".log", 0755), 0);
    ASSERT_EQ(mkdir(".log/temp", 0755), 0);
    write_file(".log/temp/temp_20200101.log", "old\n");
    EXPECT_EQ(start("rtsp://viewer:Pw-7731@192.0.2.10", 2), -1);
    EXPECT_THAT(fake_sdk::call_log(), IsEmpty());
    EXPECT_FALSE(path_exists(".log/temp/temp_20200101.log"));
    EXPECT_THAT(logged_texts(), ElementsAre("Cleaned up old log file: temp_20200101.log",
                                            "Invalid RTSP URL format: rtsp://viewer:******@192.0.2.10",
                                            "Failed to parse RTSP URL: rtsp://viewer:******@192.0.2.10"));
}

TEST_F(CameraStartupTest, FailedSdkInitialisationNeedsNoCleanup)
{
    fake_sdk::script().init_ok = false;
    EXPECT_EQ(start(kUrl, 2), -1);
    EXPECT_TRUE(path_exists(".log/temp"));
    EXPECT_THAT(fake_sdk::call_log(), ElementsAre("NET_DVR_Init()"));
    EXPECT_THAT(logged_texts(), ElementsAre(kParsed, std::string(kParsed) + ", Channel=2", "NET_DVR_Init failed"));
}

// ---- GetThermInfoCallback --------------------------------------------------

std::vector<uint8_t> data_record(uint8_t flag, float celsius)
{
    std::vector<uint8_t> record(440, 0);
    record[45] = flag;
    std::memcpy(record.data() + 180, &celsius, sizeof celsius);
    return record;
}

std::vector<uint8_t> status_record(int32_t status, uint32_t code)
{
    std::vector<uint8_t> record(8);
    std::memcpy(record.data(), &status, 4);
    std::memcpy(record.data() + 4, &code, 4);
    return record;
}

std::vector<uint8_t> truncated(std::vector<uint8_t> record)
{
    record.pop_back();
    return record;
}

// Hands the callback a heap copy of exactly the record's size, so that
// ASan sees any read past its end.
void deliver(uint32_t type, const std::vector<uint8_t> &record)
{
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[record.size()]);
    std::memcpy(buffer.get(), record.data(), record.size());
    capture_output([&] { GetThermInfoCallback(type, buffer.get(), uint32_t(record.size()), nullptr); });
}

class ThermCallbackTest : public ModuleTest {
protected:
    // A known reading first, so that an ignored record shows as no change.
    void SetUp() override
    {
        ModuleTest::SetUp();
        ASSERT_TRUE(create_log_directory());
        deliver(2, data_record(1, 11.0f));
        ASSERT_EQ(get_latest_temperature(), 11.0f);
    }

    std::vector<std::string> new_lines() { return tail(logged_texts(), 1); }
};

struct DataCase {
    uint8_t flag;
    float celsius;
    const char *logged;  // nullptr: ignored
};

std::ostream &operator<<(std::ostream &out, const DataCase &c)
{
    return out << "flag " << int(c.flag) << ", " << c.celsius;
}

class DataRecordTest : public ThermCallbackTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataRecordTest, FlagDecidesWhetherTheReadingCounts)
{
    const DataCase &c = GetParam();
    deliver(2, data_record(c.flag, c.celsius));
    if (c.logged != nullptr) {
        EXPECT_EQ(get_latest_temperature(), c.celsius);
        EXPECT_THAT(new_lines(), ElementsAre(c.logged));
    } else {
        EXPECT_EQ(get_latest_temperature(), 11.0f);
        EXPECT_THAT(new_lines(), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Records, DataRecordTest,
                         ::testing::Values(DataCase{1, 36.5f, "Updated temperature: 36.500000\xC2\xB0""C"},
                                           DataCase{2, 36.5f, "Updated temperature: 36.500000\xC2\xB0""C"},
                                           DataCase{2, -5.25f, "Updated temperature: -5.250000\xC2\xB0""C"},
                                           DataCase{0, 36.5f, nullptr}, DataCase{3, 36.5f, nullptr}));

TEST_F(ThermCallbackTest, EqualReadingsAreEachLogged)
{
    deliver(2, data_record(1, 36.5f));
    deliver(2, data_record(1, 36.5f));
    EXPECT_THAT(new_lines(), ElementsAre("Updated temperature: 36.500000\xC2\xB0""C",
                                         "Updated temperature: 36.500000\xC2\xB0""C"));
}

struct StatusCase {
    int32_t status;
    uint32_t code;
    const char *logged;  // nullptr: nothing
};

std::ostream &operator<<(std::ostream &out, const StatusCase &c)
{
    return out << "status " << c.status << ", code " << c.code;
}

class StatusRecordTest : public ThermCallbackTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusRecordTest, LogsSuccessAndFailureOnlyAndKeepsTheReading)
{
    deliver(0, status_record(GetParam().status, GetParam().code));
    if (GetParam().logged != nullptr) {
        EXPECT_THAT(new_lines(), ElementsAre(GetParam().logged));
    } else {
        EXPECT_THAT(new_lines(), IsEmpty());
    }
    EXPECT_EQ(get_latest_temperature(), 11.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Records, StatusRecordTest,
    ::testing::Values(StatusCase{1000, 0, "Callback status: SUCCESS"}, StatusCase{1001, 0, nullptr},
                      StatusCase{1002, 0, "NET_DVR_GET_MANUALTHERM_INFO failed, error code: 0"},
                      StatusCase{1002, 0xFFFFFFFFu, "NET_DVR_GET_MANUALTHERM_INFO failed, error code: 4294967295"}));

TEST_F(ThermCallbackTest, MalformedDeliveriesAreIgnored)
{
    struct Delivery {
        const char *what;
        uint32_t type;
        std::vector<uint8_t> record;
    };
    const std::vector<Delivery> deliveries = {
        {"type 1", 1, data_record(1, 99.0f)},
        {"type 7", 7, data_record(1, 99.0f)},
        {"439-byte data record", 2, truncated(data_record(1, 99.0f))},
        {"7-byte status record", 0, truncated(status_record(1000, 0))},
    };
    for (const Delivery &d : deliveries) {
        SCOPED_TRACE(d.what);
        deliver(d.type, d.record);
        EXPECT_EQ(get_latest_temperature(), 11.0f);
        EXPECT_THAT(new_lines(), IsEmpty());
    }
    capture_output([] {
        GetThermInfoCallback(2, nullptr, 440, nullptr);
        GetThermInfoCallback(0, nullptr, 8, nullptr);
    });
    EXPECT_EQ(get_latest_temperature(), 11.0f);
    EXPECT_THAT(new_lines(), IsEmpty());
}

// ---- cleanup_thermometry ---------------------------------------------------

struct ShutdownCase {
    bool stop_ok;
    bool logout_ok;
    std::vector<std::string> logged;
};

class LinkUpTest : public ModuleTest {
protected:
    // Brings the link up (user 5, stream 9) with a reading; returns how
    // many SDK calls and log lines that took.
    std::pair<size_t, size_t> bring_up()
    {
        fake_sdk::script().logins = {{5, 0}};
        fake_sdk::script().stream_handle = 9;
        EXPECT_EQ(start(kUrl, 2), 0);
        deliver(2, data_record(1, 36.5f));
        EXPECT_EQ(get_latest_temperature(), 36.5f);
        return {fake_sdk::calls().size(), logged_texts().size()};
    }
};

class CameraShutdownTest : public LinkUpTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(CameraShutdownTest, StopsLogsOutAndReleasesWhateverFails)
{
    const auto [calls, lines] = bring_up();
    fake_sdk::script().stop_ok = GetParam().stop_ok;
    fake_sdk::script().stop_error = 17;
    fake_sdk::script().logout_ok = GetParam().logout_ok;
    fake_sdk::script().logout_error = 9;
    capture_output([] { cleanup_thermometry(); });

    EXPECT_THAT(tail(fake_sdk::call_log(), calls),
                ElementsAre("NET_DVR_StopRemoteConfig(9)", "NET_DVR_Logout(5)", "NET_DVR_Cleanup()"));
    EXPECT_THAT(tail(logged_texts(), lines), ElementsAreArray(GetParam().logged));
    EXPECT_EQ(get_latest_temperature(), 0.0f);

    // Once only.
    capture_output([] { cleanup_thermometry(); });
    EXPECT_EQ(fake_sdk::calls().size(), calls + 3);
    EXPECT_EQ(logged_texts().size(), lines + 3);
}

INSTANTIATE_TEST_SUITE_P(
    Results, CameraShutdownTest,
    ::testing::Values(
        ShutdownCase{true, true,
                     {"NET_DVR_StopRemoteConfig succeeded", "NET_DVR_Logout succeeded", "Thermometry cleaned up"}},
        ShutdownCase{false, true,
                     {"NET_DVR_StopRemoteConfig failed, error code: 17", "NET_DVR_Logout succeeded",
                      "Thermometry cleaned up"}},
        ShutdownCase{false, false,
                     {"NET_DVR_StopRemoteConfig failed, error code: 17", "NET_DVR_Logout failed, error code: 9",
                      "Thermometry cleaned up"}}));

class CameraShutdownOnceTest : public LinkUpTest {};

TEST_F(CameraShutdownOnceTest, WithoutStartUpNothingHappens)
{
    const Output output = capture_output([] { cleanup_thermometry(); });
    EXPECT_THAT(fake_sdk::call_log(), IsEmpty());
    EXPECT_EQ(output.out, "");
    EXPECT_FALSE(path_exists(".log"));
}

TEST_F(CameraShutdownOnceTest, CallDuringAShutdownDoesNothing)
{
    const size_t calls = bring_up().first;
    std::atomic<bool> second_done{false};
    std::thread second;
    fake_sdk::script().on_stop = [&] {
        second = std::thread([&] {
            cleanup_thermometry();
            second_done.store(true);
        });
        // The second call must wait for this shutdown to end; give it the
        // chance to run alongside instead.
        for (int i = 0; i < 50 && !second_done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    capture_output([&] {
        cleanup_thermometry();
        if (second.joinable())
            second.join();
    });
    EXPECT_TRUE(second_done.load());
    EXPECT_THAT(tail(fake_sdk::call_log(), calls),
                ElementsAre("NET_DVR_StopRemoteConfig(9)", "NET_DVR_Logout(5)", "NET_DVR_Cleanup()"));
}

}  // namespace
}  // namespace unit
