// The daily log writer. It owns the open day file, its path, the state of a
// failing write, which of standard output and error is the journal, and the
// room maker, all guarded by g_log_mutex, and every write to standard output
// and standard error. Called from every thread of the process.
#include "log_writer.h"

#include "immortal.h"
#include "thermometry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

static constexpr const char *log_root_dir = ".log";

// Guards everything below: the day file, its path, the failure state, the
// journal streams and the room maker, and every write to standard output and
// standard error, so that lines from the main, callback and signal threads
// never interleave or split.
static std::mutex &g_log_mutex = make_immortal<std::mutex>();
static int g_log_fd = -1;
static std::string &current_log_file = make_immortal<std::string>();
static bool g_log_write_failing = false;  // the last line did not reach the file
static bool g_log_line_cut = false;       // the file ends in a piece of a line
static bool g_output_closed = false;
static bool g_stdout_journal = false;  // standard output is the journal: lines get "<N>"
static bool g_stderr_journal = false;  // the same for standard error
static log_room_maker g_room_maker = nullptr;
// The room maker made no room in this run of failing writes: not asked
// again until a line reaches the file or the day's file changes.
static bool g_room_exhausted = false;

// Counted under g_log_mutex, read without it.
static std::atomic<uint64_t> g_log_write_failures{0};

static std::atomic<std::time_t (*)()> g_time_source{nullptr};

uint64_t log_write_failures_total()
{
    return g_log_write_failures.load(std::memory_order_relaxed);
}

void set_time_source(std::time_t (*source)())
{
    g_time_source.store(source);
}

std::time_t current_calendar_time()
{
    std::time_t (*source)() = g_time_source.load();
    return source ? source() : std::time(nullptr);
}

static std::string format_local_time(const char *format)
{
    std::time_t now = current_calendar_time();
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        local = std::tm{};
    char text[32];
    size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

std::string get_current_date()
{
    return format_local_time("%Y%m%d");
}

std::string get_current_time()
{
    return format_local_time("%Y-%m-%d %H:%M:%S");
}

// The bytes of text (lines ending in '\n') with level's "<N>" in front of
// each line, as the journal reads a stream's priority.
static std::string with_journal_prefix(log_level level, const std::string &text)
{
    const std::string prefix = "<" + std::to_string(static_cast<int>(level)) + ">";
    std::string prefixed;
    prefixed.reserve(text.size() + prefix.size());
    // Each line is a record of its own for the journal, which reads a
    // priority at the start of every line: a line without one would get the
    // stream's default, and a line of a message that happened to start with
    // "<digit>" would be read as one.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        prefixed += prefix;
        prefixed.append(text, start, end - start);
        start = end;
    }
    return prefixed;
}

// Writes bytes to stream, each line behind level's prefix when the stream
// is the journal.
static void write_stream_locked(std::FILE *stream, bool journal, log_level level, const std::string &bytes)
{
    if (journal) {
        const std::string prefixed = with_journal_prefix(level, bytes);
        std::fwrite(prefixed.data(), 1, prefixed.size(), stream);
    } else {
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
    }
    std::fflush(stream);
}

static void write_stdout_locked(log_level level, const std::string &bytes)
{
    write_stream_locked(stdout, g_stdout_journal, level, bytes);
}

static void write_stderr_locked(log_level level, const std::string &text)
{
    write_stream_locked(stderr, g_stderr_journal, level, text);
}

// Whether fd is the file that journal_stream ("DEVICE:INODE", decimal)
// names.
static bool is_journal_stream(int fd, const char *journal_stream)
{
    if (journal_stream == nullptr || *journal_stream < '0' || *journal_stream > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long device = std::strtoull(journal_stream, &end, 10);
    if (errno != 0 || *end != ':' || end[1] < '0' || end[1] > '9')
        return false;
    const unsigned long long inode = std::strtoull(end + 1, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    struct stat info {};
    return fstat(fd, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

void detect_journal_streams()
{
    const char *journal_stream = std::getenv("JOURNAL_STREAM");
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_stdout_journal = is_journal_stream(STDOUT_FILENO, journal_stream);
    g_stderr_journal = is_journal_stream(STDERR_FILENO, journal_stream);
}

static bool make_log_dir_locked(const char *path)
{
    if (mkdir(path, 0755) == 0 || errno == EEXIST)
        return true;
    int error = errno;
    write_stderr_locked(log_level::err,
                        std::string("Failed to create log directory ") + path + ": " + std::strerror(error) + "\n");
    return false;
}

static bool create_log_directory_locked()
{
    return make_log_dir_locked(log_root_dir) && make_log_dir_locked(log_dir);
}

bool create_log_directory()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return create_log_directory_locked();
}

static void close_log_file_locked()
{
    if (g_log_fd >= 0)
        close(g_log_fd);  // a failed close changes nothing for us
    g_log_fd = -1;
    g_log_line_cut = false;
}

static int open_log_file(const std::string &path)
{
    // Append mode: each write goes to the end, whoever else appends.
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Opens the day's file when the date changed or the last open failed. A log
// folder removed while the program runs is created again. Returns whether a
// file is open. Called with g_log_mutex held.
static bool prepare_log_file_locked(const std::string &path)
{
    if (path != current_log_file) {
        close_log_file_locked();  // a write failure goes on until a line is written
        current_log_file = path;
        g_room_exhausted = false;  // yesterday's file may be the room now
    }
    if (g_log_fd < 0) {
        g_log_fd = open_log_file(current_log_file);
        if (g_log_fd < 0 && errno == ENOENT && create_log_directory_locked())
            g_log_fd = open_log_file(current_log_file);
    }
    return g_log_fd >= 0;
}

// Writes bytes to the day's file with as many write(2) calls as it takes.
// Returns 0 or the error that stopped it; *written tells how far it got.
static int write_log_file_locked(const std::string &bytes, size_t *written)
{
    *written = 0;
    while (*written < bytes.size()) {
        const ssize_t count = write(g_log_fd, bytes.data() + *written, bytes.size() - *written);
        if (count > 0)
            *written += static_cast<size_t>(count);
        else if (count < 0 && errno != EINTR)
            return errno;
        else if (count == 0)
            return EIO;  // a regular file that takes nothing: no progress to wait for
    }
    return 0;
}

// Appends line to the day's file, whole or not at all. Returns 0 or the
// error that stopped it.
static int append_once_locked(const std::string &line)
{
    const std::string bytes = g_log_line_cut ? "\n" + line : line;
    size_t written = 0;
    const int error = write_log_file_locked(bytes, &written);
    if (error == 0) {
        g_log_line_cut = false;
        return 0;
    }
    if (written > 0) {
        // The disk filled up in the middle of the line: take the piece back
        // out, or at least start the next line on a line of its own.
        const off_t end = lseek(g_log_fd, 0, SEEK_CUR);
        if (end < static_cast<off_t>(written) || ftruncate(g_log_fd, end - static_cast<off_t>(written)) != 0)
            g_log_line_cut = true;
    }
    return error;
}

// Appends line to the day's file. When there is no room for it, the room
// maker is asked for some, and the line written again, as long as it makes
// some; what it has to say goes to *room_lines (nullptr: do not ask). A
// failure that stays (a full disk, a file size limit, an I/O error) is
// reported on standard error when it starts and again when writing works
// again, not for every line: the lines still reach standard output meanwhile.
static void append_log_line_locked(const std::string &line, std::vector<log_entry> *room_lines)
{
    int error = append_once_locked(line);
    while ((error == ENOSPC || error == EDQUOT) && room_lines != nullptr && g_room_maker != nullptr &&
           !g_room_exhausted) {
        log_room room = g_room_maker(error);
        room_lines->insert(room_lines->end(), room.lines.begin(), room.lines.end());
        if (!room.made) {
            g_room_exhausted = true;
            break;
        }
        error = append_once_locked(line);
    }
    if (error == 0) {
        g_room_exhausted = false;
        if (g_log_write_failing)
            write_stderr_locked(log_level::notice, "Writing log file " + current_log_file + " works again\n");
        g_log_write_failing = false;
        return;
    }
    g_log_write_failures.fetch_add(1, std::memory_order_relaxed);
    if (!g_log_write_failing)
        write_stderr_locked(log_level::err, "Failed to write log file " + current_log_file + ": " +
                                                std::strerror(error) +
                                                " (lines go to standard output only until writing works again)\n");
    g_log_write_failing = true;
}

// One log line to the day's file at path and to standard output.
static void write_log_line_locked(const std::string &path, log_level level, const std::string &text,
                                  std::vector<log_entry> *room_lines)
{
    const bool file_open = prepare_log_file_locked(path);
    if (!file_open) {
        write_stderr_locked(log_level::err, "Failed to open log file " + current_log_file + "\n");
        g_log_write_failures.fetch_add(1, std::memory_order_relaxed);
    }
    std::string line;
    line.reserve(text.size() + 24);
    line += '[';
    line += get_current_time();
    line += "] ";
    line += text;
    line += '\n';
    if (file_open)
        append_log_line_locked(line, room_lines);
    write_stdout_locked(level, line);
}

void log_message(log_level level, const std::string &text)
{
    const std::string path = std::string(log_dir) + "/temp_" + get_current_date() + ".log";
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_output_closed)
        return;
    std::vector<log_entry> room_lines;
    write_log_line_locked(path, level, text, &room_lines);
    // What the room maker did, after the line it made room for; these lines
    // ask for no more room.
    for (const log_entry &entry : room_lines)
        write_log_line_locked(path, entry.level, entry.text, nullptr);
}

void set_log_room_maker(log_room_maker maker)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_room_maker = maker;
}

void write_console_line(log_level level, const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (!g_output_closed)
        write_stdout_locked(level, line + "\n");
}

void write_standard_error(log_level level, const std::string &text)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    write_stderr_locked(level, text);
}

void close_log()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    close_log_file_locked();
    g_output_closed = true;
    std::fflush(stdout);
}

void reset_log_writer()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    close_log_file_locked();
    current_log_file.clear();
    g_log_write_failing = false;
    g_output_closed = false;
    g_stdout_journal = false;
    g_stderr_journal = false;
    g_room_maker = nullptr;
    g_room_exhausted = false;
}
