// What the HTTP endpoints answer: the health check's reasons, the reading
// before and after the first, the metrics that come and go, and the
// history's one entry a second in a ring of fixed size.
#include "http_documents.h"
#include "http_metrics.h"
#include "reading_history.h"

#include <gtest/gtest.h>

#include <cmath>

namespace unit {
namespace {

// The steady clock and the wall clock are kept separate, and record() derives both of a reading's
// times from one age so that they agree.
constexpr int64_t kNow = 500000;                 // steady clock, ms
constexpr int64_t kNowUtc = 1781013600123;       // 2026-06-09 14:00:00.123 UTC

// Builds a record whose reading is age_ms old on both clocks and whose last failure is
// failure_age_ms old on the steady clock. With the defaults, failures is zero and the failure time
// is simply kNow.
reading_record record(uint64_t readings, int64_t age_ms, uint64_t failures = 0, int64_t failure_age_ms = 0)
{
    reading_record r;
    r.readings = readings;
    r.celsius = 36.5f;
    r.utc_ms = kNowUtc - age_ms;
    r.steady_ms = kNow - age_ms;
    r.failures = failures;
    r.failure_steady_ms = kNow - failure_age_ms;
    return r;
}

struct HealthCase {
    const char *name;
    reading_record record;
    const char *text;
};

class HealthTest : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthTest, IsOkWhileTheCameraIsUpElseSaysWhy)
{
    // health_text reports up through the out pointer. The test requires that this flag, the text
    // being "ok", and camera_is_up all agree for every case.
    bool up = false;
    EXPECT_EQ(health_text(GetParam().record, kNow, kNowUtc, &up), GetParam().text);
    EXPECT_EQ(up, std::string(GetParam().text) == "ok");
    EXPECT_EQ(up, camera_is_up(GetParam().record, kNow));
}

// Stale shows that 14200 ms prints as "14 s", so the age is cut to whole seconds. In
// FailureAfterTheReading the failure (4000 ms ago) is newer than the reading (5000 ms ago), so the
// text gives the failure's wall time, kNowUtc - 4000, to whole seconds. In ReadingAfterTheFailure
// the reading is newer and the camera counts as up again.
INSTANTIATE_TEST_SUITE_P(
    Records, HealthTest,
    ::testing::Values(HealthCase{"NoReadingYet", record(0, 0), "no reading yet"},
                      HealthCase{"Fresh", record(3, 400), "ok"},
                      HealthCase{"JustUnderTenSeconds", record(3, 9999), "ok"},
                      HealthCase{"Stale", record(3, 14200), "last reading 14 s ago"},
                      HealthCase{"FailureAfterTheReading", record(3, 5000, 1, 4000),
                                 "camera offline since 2026-06-09T13:59:56Z"},
                      HealthCase{"ReadingAfterTheFailure", record(3, 400, 1, 4000), "ok"}),
    [](const ::testing::TestParamInfo<HealthCase> &info) { return info.param.name; });

TEST(HttpDocumentsTest, ReadingIsNullBeforeTheFirstAndLikeTheMqttPayloadAfter)
{
    page_state state;
    // Zero readings leave tmp, time and age_seconds null and mark the camera offline.
    describe_reading(record(0, 0), kNow, &state);
    EXPECT_EQ(reading_json(state), "{\"tmp\":null,\"time\":null,\"age_seconds\":null,\"camera\":\"offline\"}");
    // A reading 1449 ms old gives age_seconds 1.4, with one decimal. Its time, kNowUtc - 1449,
    // keeps its milliseconds (.674).
    describe_reading(record(2, 1449), kNow, &state);
    EXPECT_EQ(reading_json(state),
              "{\"tmp\":36.5,\"time\":\"2026-06-09T13:59:58.674Z\",\"age_seconds\":1.4,\"camera\":\"online\"}");
    // A NaN temperature is written as JSON null rather than as a number.
    state.celsius = NAN;
    EXPECT_EQ(reading_json(state).substr(0, 11), "{\"tmp\":null");
}

TEST(HttpMetricsTest, TemperatureComesWithTheFirstReadingAndMqttWithItsOutput)
{
    metrics_snapshot snapshot;
    // An mqtt value of -1 leaves the MQTT metric out entirely. camera_up is still present, at 0,
    // before any reading.
    snapshot.state.mqtt = -1;
    const std::string before = format_metrics(snapshot);
    EXPECT_EQ(before.find("thermometry_temperature_celsius"), std::string::npos);
    EXPECT_EQ(before.find("thermometry_reading_timestamp_seconds"), std::string::npos);
    EXPECT_EQ(before.find("thermometry_mqtt_connected"), std::string::npos);
    EXPECT_NE(before.find("\nthermometry_camera_up 0\n"), std::string::npos);

    snapshot.record = record(7, 400);
    describe_reading(snapshot.record, kNow, &snapshot.state);
    // Unlike the JSON document, the metrics text prints NaN itself.
    snapshot.state.celsius = NAN;
    snapshot.state.mqtt = 0;
    snapshot.state.camera_address = "cam\"1\\";
    const std::string after = format_metrics(snapshot);
    EXPECT_NE(after.find("\nthermometry_temperature_celsius NaN\n"), std::string::npos) << after;
    // The age is 400 ms, so kNowUtc - 400 = 1781013599723 ms, which is printed as seconds with
    // three decimals.
    EXPECT_NE(after.find("\nthermometry_reading_timestamp_seconds 1781013599.723\n"), std::string::npos) << after;
    EXPECT_NE(after.find("\nthermometry_readings_total 7\n"), std::string::npos) << after;
    EXPECT_NE(after.find("\nthermometry_mqtt_connected 0\n"), std::string::npos) << after;
    // The quote and the backslash in the address are both escaped inside the label value.
    EXPECT_NE(after.find("thermometry_camera_info{address=\"cam\\\"1\\\\\",channel=\"0\"} 1\n"), std::string::npos)
        << after;
}

TEST(ReadingHistoryTest, KeepsOneEntryASecondForTheLastHourOldestFirst)
{
    reading_history history;
    const int64_t start = 1781013600000;
    history.add({1.0f, start + 100, 0});
    // Both entries fall in the same wall-clock second, so the second one replaces the first
    // instead of adding an entry.
    history.add({2.0f, start + 900, 800});  // the same second: replaces
    for (int64_t second = 1; second <= 3700; ++second)
        history.add({static_cast<float>(second), start + second * 1000, second * 1000});
    // A window of -1 returns every entry. Seconds 1 to 3700 are added and the oldest kept is 101,
    // so the ring keeps 3700 - 101 + 1 = 3600 entries.
    const std::vector<history_entry> all = history.entries(3700 * 1000, -1);
    ASSERT_EQ(all.size(), reading_history::capacity);
    EXPECT_EQ(all.front().celsius, 101.0f);
    EXPECT_EQ(all.back().celsius, 3700.0f);
    // The window of 3000 ms back from 3700500 starts at 3697500. That excludes second 3697 and
    // keeps 3698, 3699 and 3700.
    const std::vector<history_entry> recent = history.entries(3700 * 1000 + 500, 3000);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent.front().celsius, 3698.0f);
    // NaN becomes null, and each time keeps its milliseconds.
    EXPECT_EQ(history_json({{36.5f, kNowUtc, 0}, {NAN, kNowUtc + 1000, 1000}}),
              "[{\"tmp\":36.5,\"time\":\"2026-06-09T14:00:00.123Z\"},"
              "{\"tmp\":null,\"time\":\"2026-06-09T14:00:01.123Z\"}]");
}

}  // namespace
}  // namespace unit
