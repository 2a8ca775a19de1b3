// The retention sweep: removes the day files of the log writer that are more
// than seven days old, at start-up and each day after, and the oldest ones
// while the day files take too much of their file system or it runs out of
// room: at start-up, every hour, and at once when a line finds no room.
// Main thread, and whichever thread logs when the log writer asks for room.
#ifndef THERMOMETRY_LOG_RETENTION_H
#define THERMOMETRY_LOG_RETENTION_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Removes the log files in ".log/temp" dated more than seven days back, then
// the oldest ones as long as the day files are over their share of the file
// system (below), logging each removal and each failure. Also installs the
// log writer's room maker, which makes room the same way when a line finds
// the disk full. Main thread.
void cleanup_old_logs();

// Runs cleanup_old_logs once one more day's file has passed the age limit
// since the last sweep: a second after local midnight (standard time), so
// that no file older than seven days outlives the next midnight however
// long the program runs; and checks the day files' share of the file system
// every hour. Called once a cycle on the main thread.
void sweep_old_logs_when_due();

// A day file of the log writer.
struct day_file {
    std::string name;     // "temp_YYYYMMDD.log"
    std::time_t day;      // its date at 00:00:00 local standard time
    std::uint64_t bytes;  // the space it takes on the disk
};

// The file system that holds the log folder, as the service's user sees it.
struct file_system_space {
    std::uint64_t size_bytes;
    std::uint64_t free_bytes;  // what an unprivileged user may still fill
};

// What the day files' share of the file system calls for.
struct room_plan {
    std::vector<std::string> remove;  // the names to remove, oldest first
    std::string why;                  // the line that says why; "" when nothing goes
    std::string today_over;           // a line when today's file alone is over the limit
};

// The day files to remove, oldest first, never today's (dated today) or a
// later one, while they together take more than 10 % of the file system
// (at most 4 GiB) or it has less than 15 % free; each removal counts as
// freeing the file's bytes. space is nullptr when it is unknown. When a line
// found no room (write_error, else 0) and that rule removes nothing (a full
// quota, no inodes left), the oldest file goes all the same. Pure.
room_plan plan_log_room(std::vector<day_file> files, std::time_t today, const file_system_space *space,
                        int write_error = 0);

// Test seam: replaces the reading of the log folder's file system (statvfs)
// with source, which fills in *space or returns false. nullptr restores
// statvfs. Not for use while other threads log.
void set_space_source(bool (*source)(file_system_space *space));

// A size in readable units: "512 B", "1.5 KiB", "12.0 MiB", "4.0 GiB". Pure.
std::string format_bytes(std::uint64_t bytes);

#endif  // THERMOMETRY_LOG_RETENTION_H
