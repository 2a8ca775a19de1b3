// The retention sweep over the log writer's folder. The age sweep and the
// hourly look at the folder's share of its file system run on the main
// thread, which keeps the times at which they are due; the log writer's
// requests for room come from whichever thread logs. Removals are guarded
// by g_retention_mutex.
#include "log_retention.h"

#include "immortal.h"
#include "log_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

static constexpr std::time_t log_retention_s = 604800;  // seven days
static constexpr std::time_t room_check_interval_s = 3600;
// The day files' share of their file system, and the free space below which
// old ones go: the bounds that the journal keeps to by default.
static constexpr std::uint64_t log_share_percent = 10;
static constexpr std::uint64_t log_share_cap_bytes = std::uint64_t(4) << 30;
static constexpr std::uint64_t min_free_percent = 15;

// Guards the removal of day files and g_today_over_said, so that the main
// thread's sweeps and a request for room on another thread never remove a
// file twice. Taken under g_log_mutex by the room maker; never held while
// logging.
static std::mutex &g_retention_mutex = make_immortal<std::mutex>();
// The date on which today's file was last said to be over the limit.
static std::string &g_today_over_said = make_immortal<std::string>();

// When the next day's file comes of age and the sweep is due again, and
// when the folder's share of the file system is looked at next.
// Main thread only.
static std::time_t g_next_sweep_s = 0;
static std::time_t g_next_room_check_s = 0;

static std::atomic<bool (*)(file_system_space *)> g_space_source{nullptr};

void set_space_source(bool (*source)(file_system_space *space))
{
    g_space_source.store(source);
}

// The file system of the log folder. f_bavail, not f_bfree: the service's
// user may not fill the blocks that the file system keeps for root, so free
// space is what it can still write (the journal counts the same way).
static bool read_log_space(file_system_space *space)
{
    if (bool (*source)(file_system_space *) = g_space_source.load())
        return source(space);
    struct statvfs info {};
    if (statvfs(log_dir, &info) != 0)
        return false;
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    space->size_bytes = std::uint64_t(info.f_blocks) * unit;
    space->free_bytes = std::uint64_t(info.f_bavail) * unit;
    return true;
}

// The moment a day begins, as the files' dates count it: 00:00:00 local
// standard time.
static std::time_t day_start(std::tm date)
{
    date.tm_hour = 0;
    date.tm_min = 0;
    date.tm_sec = 0;
    date.tm_isdst = 0;
    return std::mktime(&date);
}

// The first moment after limit's sweep at which one more day's file is
// older than the limit: the start of the day after limit's day, plus the
// age limit and the second that makes it "older".
static std::time_t next_sweep_time(std::time_t limit)
{
    std::tm date{};
    if (localtime_r(&limit, &date) == nullptr)
        return limit + log_retention_s + 86400;
    std::tm day = date;
    if (day_start(day) > limit)  // in the summer-time hour after midnight
        --day.tm_mday;
    ++day.tm_mday;
    return day_start(day) + log_retention_s + 1;
}

// True for the names the log writer gives its files, "temp_YYYYMMDD.log";
// *day receives the file's date at 00:00:00 local standard time.
static bool read_log_file_date(const std::string &name, std::time_t *day)
{
    if (name.size() != 17 || name.compare(0, 5, "temp_") != 0 || name.compare(13, 4, ".log") != 0)
        return false;
    const std::string date = name.substr(5, 8);
    std::tm broken{};
    if (strptime(date.c_str(), "%Y%m%d", &broken) == nullptr)
        return false;
    *day = day_start(broken);
    return true;
}

std::string format_bytes(std::uint64_t bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // 1023.95 and above would show as "1024.0".
    for (; value >= 1023.95 && unit + 1 < sizeof units / sizeof units[0]; ++unit)
        value /= 1024;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

room_plan plan_log_room(std::vector<day_file> files, std::time_t today, const file_system_space *space, int write_error)
{
    std::sort(files.begin(), files.end(),
              [](const day_file &a, const day_file &b) { return a.day != b.day ? a.day < b.day : a.name < b.name; });
    std::uint64_t total = 0;
    for (const day_file &file : files)
        total += file.bytes;
    const auto is_old = [today](const day_file &file) { return file.day < today; };
    room_plan plan;
    if (space != nullptr) {
        const std::uint64_t limit = std::min(space->size_bytes * log_share_percent / 100, log_share_cap_bytes);
        // As the journal keeps its free space: a share of the disk, capped,
        // so that a large disk that is merely busy keeps its old logs.
        const std::uint64_t min_free = std::min(space->size_bytes * min_free_percent / 100, log_share_cap_bytes);
        const auto low = [min_free](std::uint64_t free) { return free < min_free; };
        const bool over = total > limit;
        std::uint64_t left = total;
        std::uint64_t free = space->free_bytes;
        for (const day_file &file : files) {
            if (!is_old(file) || !(left > limit || low(free)))
                break;
            plan.remove.push_back(file.name);
            left -= file.bytes;
            free += file.bytes;
        }
        const std::string limit_text = format_bytes(limit) + " (10 % of the file system, at most 4 GiB)";
        const std::string room = "the file system holding them has " + format_bytes(space->free_bytes) + " free of " +
                                 format_bytes(space->size_bytes) + ", less than " + format_bytes(min_free) +
                                 " (15 %, at most 4 GiB)";
        if (!plan.remove.empty())
            plan.why = "Removing the oldest log files: " +
                       (!over ? room + " (they take " + format_bytes(total) + ")"
                              : "they take " + format_bytes(total) + ", more than their limit of " + limit_text +
                                    (low(space->free_bytes) ? ", and " + room : ""));
        for (const day_file &file : files)
            if (file.day == today && file.bytes > limit)
                plan.today_over = "Today's log file " + file.name + " alone takes " + format_bytes(file.bytes) +
                                  ", more than the log files' limit of " + limit_text + "; it is kept whole";
    }
    if (plan.remove.empty() && write_error != 0 && !files.empty() && is_old(files.front())) {
        plan.remove.push_back(files.front().name);
        plan.why = "Removing the oldest log file: a line found no room in the log folder (" +
                   std::string(std::strerror(write_error)) + "; log files take " + format_bytes(total) + ")";
    }
    return plan;
}

// Removes the day file name, with the line that says how it went.
static bool remove_day_file(const std::string &name, std::vector<log_entry> *lines)
{
    const std::string path = std::string(log_dir) + "/" + name;
    if (std::remove(path.c_str()) == 0) {
        lines->push_back({log_level::info, "Cleaned up old log file: " + name});
        return true;
    }
    const int error = errno;
    lines->push_back({log_level::err, "Failed to clean up log file: " + name + " - " + std::strerror(error)});
    return false;
}

// Removes the day files dated before limit, in the order the folder lists
// them. Called with g_retention_mutex held.
static void sweep_by_age_locked(std::time_t limit, std::vector<log_entry> *lines)
{
    DIR *dir = opendir(log_dir);
    if (dir == nullptr) {
        lines->push_back({log_level::err, std::string("Failed to open log directory for cleanup: ") + log_dir});
        return;
    }
    while (struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        std::time_t day = 0;
        if (read_log_file_date(name, &day) && day < limit)
            remove_day_file(name, lines);
    }
    closedir(dir);
}

// The day files in the log folder that are files, with the space each takes
// (as du counts it). False when the folder cannot be read.
static bool list_day_files(std::vector<day_file> *files)
{
    DIR *dir = opendir(log_dir);
    if (dir == nullptr)
        return false;
    while (struct dirent *entry = readdir(dir)) {
        day_file file{entry->d_name, 0, 0};
        struct stat info {};
        if (!read_log_file_date(file.name, &file.day) ||
            fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        file.bytes = std::uint64_t(info.st_blocks) * 512;
        files->push_back(file);
    }
    closedir(dir);
    return true;
}

// Removes the oldest day files while the folder is over its share of the
// file system, as plan_log_room decides (write_error: a line found no room,
// else 0), and says once a day when today's file alone is over it. Called
// with g_retention_mutex held.
static log_room trim_log_folder_locked(int write_error)
{
    log_room room;
    std::vector<day_file> files;
    if (!list_day_files(&files))
        return room;  // the age sweep says so
    file_system_space space{};
    const bool space_known = read_log_space(&space);
    if (!space_known) {
        const int error = errno;
        room.lines.push_back({log_level::err, std::string("Failed to read the free space of the log folder ") +
                                                  log_dir + ": " + std::strerror(error)});
    }
    const std::time_t now = current_calendar_time();
    std::tm date{};
    localtime_r(&now, &date);
    const room_plan plan = plan_log_room(files, day_start(date), space_known ? &space : nullptr, write_error);
    if (!plan.why.empty())
        room.lines.push_back({log_level::warning, plan.why});
    for (const std::string &name : plan.remove)
        room.made = remove_day_file(name, &room.lines) || room.made;
    const std::string today = get_current_date();
    if (!plan.today_over.empty() && g_today_over_said != today) {
        g_today_over_said = today;
        room.lines.push_back({log_level::warning, plan.today_over});
    }
    return room;
}

// The log writer's room maker: any thread, with the writer's lock held.
static log_room make_log_room(int error)
{
    std::lock_guard<std::mutex> lock(g_retention_mutex);
    return trim_log_folder_locked(error);
}

static void log_entries(const std::vector<log_entry> &lines)
{
    for (const log_entry &line : lines)
        log_message(line.level, line.text);
}

void cleanup_old_logs()
{
    set_log_room_maker(make_log_room);
    const std::time_t now = current_calendar_time();
    const std::time_t limit = now - log_retention_s;
    g_next_sweep_s = next_sweep_time(limit);
    g_next_room_check_s = now + room_check_interval_s;
    std::vector<log_entry> lines;
    {
        std::lock_guard<std::mutex> lock(g_retention_mutex);
        sweep_by_age_locked(limit, &lines);
        const log_room room = trim_log_folder_locked(0);
        lines.insert(lines.end(), room.lines.begin(), room.lines.end());
    }
    log_entries(lines);
}

void sweep_old_logs_when_due()
{
    const std::time_t now = current_calendar_time();
    if (now >= g_next_sweep_s) {
        cleanup_old_logs();
        return;
    }
    // Hourly; a clock set back starts the hour afresh.
    if (now < g_next_room_check_s && now >= g_next_room_check_s - room_check_interval_s)
        return;
    g_next_room_check_s = now + room_check_interval_s;
    log_room room;
    {
        std::lock_guard<std::mutex> lock(g_retention_mutex);
        room = trim_log_folder_locked(0);
    }
    log_entries(room.lines);
}
