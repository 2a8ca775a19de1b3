// The retention sweep of old day files.
#include "log_retention.h"
#include "module_test.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace unit {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The file system that the sweep sees; roomy unless a test says otherwise,
// whatever this machine's disk holds.
file_system_space g_space{};

// Replaces the real free-space query, so that every sweep sees g_space and never the machine's
// disk. It always reports success.
bool fake_space(file_system_space *space)
{
    *space = g_space;
    return true;
}

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;

class LogRetentionTest : public LogFolderTest {
protected:
    void SetUp() override
    {
        LogFolderTest::SetUp();
        // 1024 GiB total and 512 GiB free: far above both the 4 GiB share cap and the free-space
        // floor, so only the age rule removes files unless a test lowers these numbers.
        g_space = {1024 * kGiB, 512 * kGiB};
        set_space_source(fake_space);
    }
    void TearDown() override
    {
        // The fake source is removed before the base teardown, so no later test inherits it.
        set_space_source(nullptr);
        LogFolderTest::TearDown();
    }

    // Day files are created empty, so their sizes never trigger the share rule here.
    static void touch(const std::string &name) { write_file(".log/temp/" + name, ""); }

    // The sweep's log lines; it logs into today's file, which it must keep.
    std::vector<std::string> sweep()
    {
        // logged_texts holds every line logged so far, so an unchanged list after a later sweep
        // means that sweep logged nothing new.
        capture_output([] { cleanup_old_logs(); });
        return logged_texts();
    }
};

TEST_F(LogRetentionTest, KeepsExactlySevenDaysToTheSecond)
{
    touch("temp_20240608.log");
    // At exactly 604800 s (seven days) the file stays; one second later it goes. A file is removed
    // only when it is strictly older than seven days.
    use_clock(1718409600);  // 2024-06-15 00:00:00, 604800 s after the file's day began
    EXPECT_THAT(sweep(), IsEmpty());
    EXPECT_TRUE(path_exists(".log/temp/temp_20240608.log"));

    use_clock(1718409601);
    EXPECT_THAT(sweep(), ElementsAre("Cleaned up old log file: temp_20240608.log"));
    EXPECT_FALSE(path_exists(".log/temp/temp_20240608.log"));
}

TEST_F(LogRetentionTest, RemovesOnlyDayFilesOlderThanSevenDays)
{
    // The bool tells whether the file must survive. Files dated within seven days or in the future
    // stay. So do names whose date does not parse (letters, a thirteenth month), names with other
    // suffixes or prefixes, and files that are not day files at all.
    const std::vector<std::pair<std::string, bool>> files = {
        {"temp_20240615.log", true},  {"temp_20240612.log", true},      {"temp_20240609.log", true},
        {"temp_20240608.log", false}, {"temp_20240101.log", false},     {"temp_19991231.log", false},
        {"temp_20240616.log", true},  {"temp_20300101.log", true},      {"temp_abcdefgh.log", true},
        {"temp_20241301.log", true},  {"temp_20200101.txt", true},      {"temp_20200101.log.bak", true},
        {"xtemp_2020010.log", true},  {"notes.txt", true},
    };
    std::vector<std::string> removed;
    for (const auto &file : files) {
        touch(file.first);
        if (!file.second)
            removed.push_back("Cleaned up old log file: " + file.first);
    }
    EXPECT_THAT(sweep(), UnorderedElementsAreArray(removed));
    for (const auto &file : files)
        EXPECT_EQ(path_exists(".log/temp/" + file.first), file.second) << file.first;
}

// The first sweep here marks when the next one is due, so sweep_old_logs_when_due acts only at the
// next day boundary.
TEST_F(LogRetentionTest, RunningProgramSweepsAgainOnceTheNextDaysFileIsOlderThanSevenDays)
{
    touch("temp_20240609.log");  // six days and 12:34:56 old at the usual noon
    EXPECT_THAT(sweep(), IsEmpty());
    const auto due_sweep = [this] {
        capture_output([] { sweep_old_logs_when_due(); });
        return logged_texts();
    };
    use_clock(1718496000);  // 2024-06-16 00:00:00: exactly seven days old
    // At exactly seven days old the file is not yet old enough, so the due sweep removes nothing.
    EXPECT_THAT(due_sweep(), IsEmpty());
    use_clock(1718496001);
    EXPECT_THAT(due_sweep(), ElementsAre("Cleaned up old log file: temp_20240609.log"));
    // The recreated file has the same old date. Because the list of lines is unchanged afterwards,
    // no sweep ran, and the file is still there.
    touch("temp_20240609.log");  // not due again until the next day: no second line
    EXPECT_THAT(due_sweep(), ElementsAre("Cleaned up old log file: temp_20240609.log"));
    EXPECT_TRUE(path_exists(".log/temp/temp_20240609.log"));
}

TEST_F(LogRetentionTest, EntryThatCannotGoIsReportedAndTheRestStillGo)
{
    // Root may remove any file, but no one removes a non-empty directory.
    ASSERT_EQ(mkdir(".log/temp/temp_20200101.log", 0755), 0);
    // The directory is named like an old day file, so the sweep picks it. Its removal fails
    // because the directory has content.
    touch("temp_20200101.log/inside");
    touch("temp_20200102.log");
    touch("temp_20200103.log");
    // The failure is reported with the system's reason, and the other two old files are still
    // removed.
    EXPECT_THAT(sweep(), UnorderedElementsAreArray(
                             {"Failed to clean up log file: temp_20200101.log - Directory not empty",
                              "Cleaned up old log file: temp_20200102.log", "Cleaned up old log file: temp_20200103.log"}));
    EXPECT_TRUE(path_exists(".log/temp/temp_20200101.log/inside"));
    EXPECT_FALSE(path_exists(".log/temp/temp_20200102.log"));
    EXPECT_FALSE(path_exists(".log/temp/temp_20200103.log"));
}

TEST_F(LogRetentionTest, MissingDirectoryIsReported)
{
    // With today's file already open, the report still reaches the console.
    capture_output([] { log_message(log_level::info, "started"); });
    // Renaming the folder makes the sweep's directory open fail. Its report carries the usual
    // stamp on standard output, and nothing reaches standard error.
    ASSERT_EQ(rename(".log/temp", ".log/moved"), 0);
    const Output output = capture_output([] { cleanup_old_logs(); });
    EXPECT_EQ(output.out, std::string(kNoonStamp) + "Failed to open log directory for cleanup: .log/temp\n");
    EXPECT_EQ(output.err, "");
}

TEST_F(LogRetentionTest, ALineThatFindsNoRoomRemovesOldFilesFirstAndIsWrittenAgain)
{
    capture_output([] { cleanup_old_logs(); });  // installs the room maker
    touch("temp_20240601.log");
    // 100 MiB total with 0 free puts the file system below the 15 MiB free floor (15 % of 100
    // MiB). So the low-space reason is given, not the write error.
    g_space = {100 * kMiB, 0};
    // Writes to /dev/full fail with ENOSPC, so writing the line fails, which triggers the room
    // maker.
    ASSERT_EQ(symlink("/dev/full", kNoonLog), 0);  // never takes the line again
    const Output output = capture_output([] { log_message(log_level::info, "one"); });
    // "They take 0 B" because the only old day file is empty. The old file is removed after the
    // line has gone to standard output.
    EXPECT_EQ(output.out, std::string(kNoonStamp) + "one\n" + kNoonStamp +
                              "Removing the oldest log files: the file system holding them has 0 B free of 100.0 MiB, "
                              "less than 15.0 MiB (15 %, at most 4 GiB) (they take 0 B)\n" +
                              kNoonStamp + "Cleaned up old log file: temp_20240601.log\n");
    EXPECT_EQ(output.err, "Failed to write log file .log/temp/temp_20240615.log: No space left on device (lines "
                          "go to standard output only until writing works again)\n");
    EXPECT_FALSE(path_exists(".log/temp/temp_20240601.log"));
}

TEST_F(LogRetentionTest, TheShareIsCheckedHourlyAndTodaysFileOverItSaidOnceADay)
{
    // The share is 10 % of 10 MiB, i.e. 1 MiB. The free 5 MiB is above the 15 % floor of 1.5 MiB,
    // so only the share rule applies.
    g_space = {10 * kMiB, 5 * kMiB};  // a limit of 1 MiB
    write_file(kNoonLog, std::string(2 * kMiB, 'x'));
    touch("temp_20240614.log");
    // Today's 2 MiB exceeds the share. The old file goes, and because today's file alone is still
    // over, a third line says so while today's file is kept.
    std::vector<std::string> lines = sweep();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], HasSubstr("Removing the oldest log files: they take 2.0 MiB, more than their limit of "
                                    "1.0 MiB (10 % of the file system, at most 4 GiB)"));
    EXPECT_EQ(lines[1], "Cleaned up old log file: temp_20240614.log");
    EXPECT_THAT(lines[2], HasSubstr("Today's log file temp_20240615.log alone takes "));

    const auto due_sweep = [this] {
        capture_output([] { sweep_old_logs_when_due(); });
        return logged_texts().size();
    };
    touch("temp_20240614.log");
    // One second short of an hour since the first sweep: no new lines.
    use_clock(kNoon + 3599);
    EXPECT_EQ(due_sweep(), 3u);
    // At a full hour the share is checked again. The re-created old file's removal adds two lines
    // (the reason and the removal), and today's file is not mentioned a second time that day.
    use_clock(kNoon + 3600);
    EXPECT_EQ(due_sweep(), 5u);  // the file goes again, without a word on today's
    EXPECT_FALSE(path_exists(".log/temp/temp_20240614.log"));
}

// The decision alone: which day files go, and what is said, for the day
// files' sizes and their file system's.
struct RoomCase {
    // Name shown by PrintTo in failure messages.
    const char *name;
    // Left empty to make plan_log_room run without a file-system reading (it is passed a null
    // pointer).
    std::optional<file_system_space> space;
    // An errno from a failed line write, or 0 when no write failed.
    int write_error;
    std::vector<std::pair<const char *, std::uint64_t>> files;  // date, bytes
    std::vector<std::string> removed;
    // The expected reason line, empty when nothing is removed.
    std::string why;
    // The expected note about today's file being over the share, or empty.
    std::string today_over;
};

// Without this, gtest would print the case as raw bytes instead of its name.
void PrintTo(const RoomCase &room, std::ostream *out)
{
    *out << room.name;
}

// Parses a YYYYMMDD date into the UTC midnight that starts that day, which is the day value a
// day_file carries.
std::time_t day_of(const std::string &date)
{
    std::tm day{};
    strptime(date.c_str(), "%Y%m%d", &day);
    return timegm(&day);
}

class RoomPlanTest : public ::testing::TestWithParam<RoomCase> {};

TEST_P(RoomPlanTest, RemovesTheOldestWhileOverTheShareOrLowOnSpace)
{
    const RoomCase &room = GetParam();
    std::vector<day_file> files;
    // Sizes come from the case and names follow the temp_<date>.log pattern. The input order is
    // kept, so the plan must do its own sorting by day.
    for (const auto &file : room.files)
        files.push_back({"temp_" + std::string(file.first) + ".log", day_of(file.first), file.second});
    const room_plan plan =
        plan_log_room(files, day_of("20240615"), room.space ? &*room.space : nullptr, room.write_error);
    std::vector<std::string> removed;
    for (const std::string &name : room.removed)
        removed.push_back("temp_" + name + ".log");
    EXPECT_EQ(plan.remove, removed);
    EXPECT_EQ(plan.why, room.why);
    EXPECT_EQ(plan.today_over, room.today_over);
}

// With a 100 GiB file system, 10 % is 10 GiB and is capped at 4 GiB. 15 % is 15 GiB and is
// likewise capped at 4 GiB.
const std::string kShare = " (10 % of the file system, at most 4 GiB)";

// Worked examples. OverTheShareOldestFirst: 14 MiB against a 10 MiB share; removing the oldest
// file (4 MiB) leaves 10 MiB, which is not over, so the plan stops after one removal.
// LowOnSpaceOldFilesOnly: 10 MiB free is below 15 MiB; two removals of 3 MiB bring it to 16 MiB,
// while today's file and the future file are never candidates. ShareCappedAt4GiB: 5.5 GiB total,
// which becomes 4.5 GiB and then 2.5 GiB. OverTheShareAndLowOnSpace: after the first removal, 9
// MiB meets the share but 13 MiB free is still low, so a second file goes. In
// TodaysFileAloneOverTheShare, 1536 B plus 12 MiB rounds to 12.0 MiB. For a failed write (EDQUOT),
// only the single oldest file goes, and 100 + 100 + 824 B prints as 1.0 KiB.
INSTANTIATE_TEST_SUITE_P(
    Folders, RoomPlanTest,
    ::testing::Values(
        RoomCase{"OverTheShareOldestFirst", file_system_space{100 * kMiB, 50 * kMiB}, 0,
                 {{"20240612", 4 * kMiB}, {"20240610", 4 * kMiB}, {"20240615", 2 * kMiB}, {"20240611", 4 * kMiB}},
                 {"20240610"},
                 "Removing the oldest log files: they take 14.0 MiB, more than their limit of 10.0 MiB" + kShare,
                 ""},
        RoomCase{"LowOnSpaceOldFilesOnly", file_system_space{100 * kMiB, 10 * kMiB}, 0,
                 {{"20240610", 3 * kMiB}, {"20240611", 3 * kMiB}, {"20240615", kMiB}, {"20240620", kMiB}},
                 {"20240610", "20240611"},
                 "Removing the oldest log files: the file system holding them has 10.0 MiB free of 100.0 MiB, less "
                 "than 15.0 MiB (15 %, at most 4 GiB) (they take 8.0 MiB)",
                 ""},
        RoomCase{"ShareCappedAt4GiB", file_system_space{100 * kGiB, 50 * kGiB}, 0,
                 {{"20240601", kGiB}, {"20240610", 2 * kGiB}, {"20240614", 2 * kGiB}, {"20240615", 512 * kMiB}},
                 {"20240601", "20240610"},
                 "Removing the oldest log files: they take 5.5 GiB, more than their limit of 4.0 GiB" + kShare, ""},
        RoomCase{"FreeSpaceFloorCappedAt4GiB", file_system_space{100 * kGiB, 5 * kGiB}, 0,
                 {{"20240601", kGiB}, {"20240615", kMiB}}, {}, "", ""},
        RoomCase{"OverTheShareAndLowOnSpace", file_system_space{100 * kMiB, 5 * kMiB}, 0,
                 {{"20240610", 8 * kMiB}, {"20240611", 8 * kMiB}, {"20240615", kMiB}}, {"20240610", "20240611"},
                 "Removing the oldest log files: they take 17.0 MiB, more than their limit of 10.0 MiB" + kShare +
                     ", and the file system holding them has 5.0 MiB free of 100.0 MiB, less than 15.0 MiB (15 %, "
                     "at most 4 GiB)",
                 ""},
        RoomCase{"TodaysFileAloneOverTheShare", file_system_space{100 * kMiB, 50 * kMiB}, 0,
                 {{"20240614", 1536}, {"20240615", 12 * kMiB}}, {"20240614"},
                 "Removing the oldest log files: they take 12.0 MiB, more than their limit of 10.0 MiB" + kShare,
                 "Today's log file temp_20240615.log alone takes 12.0 MiB, more than the log files' limit of 10.0 MiB" +
                     kShare + "; it is kept whole"},
        RoomCase{"NoRoomForALineTakesTheOldestAnyway", file_system_space{100 * kMiB, 50 * kMiB}, EDQUOT,
                 {{"20240612", 100}, {"20240610", 100}, {"20240615", 824}}, {"20240610"},
                 "Removing the oldest log file: a line found no room in the log folder (Disk quota exceeded; log "
                 "files take 1.0 KiB)",
                 ""},
        RoomCase{"NoRoomAndOnlyTodaysFile", std::nullopt, ENOSPC, {{"20240615", kMiB}}, {}, "", ""}),
    [](const ::testing::TestParamInfo<RoomCase> &info) { return info.param.name; });

}  // namespace
}  // namespace unit
