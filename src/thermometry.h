// thermometry: reads a network thermal camera's live temperature through the
// camera SDK and hands it on, on the console or to TCP clients.
//
// Threads: the main thread (start-up, console loop or TCP server), the SDK's
// callback thread(s), and one signal thread that waits for SIGINT, SIGTERM or
// SIGHUP and carries out the shutdown. Every operation below says who may call it.
#ifndef THERMOMETRY_H
#define THERMOMETRY_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// ---- camera URL ------------------------------------------------------------

// The parts of an "rtsp://user:password@address:port[/path]" URL that the
// camera login needs. After a successful parse the three strings are
// non-empty and port is 8000 (the SDK login port; the URL's own port is not
// used). After a failed parse all three are empty and port is 0.
struct RTSPParams {
    std::string username;
    std::string password;
    std::string ip;
    int32_t port = 0;
};

// Splits url; logs "Parsed RTSP URL: ..." (password masked) or
// "Invalid RTSP URL format: ..." (URL with its password masked).
RTSPParams parse_rtsp_url(const std::string &url);

// The URL as it may be shown: when it has "://" followed later by an '@',
// the characters between the first ':' after "://" and the last '@' become
// "******". Any other text comes back unchanged.
std::string mask_url_password(const std::string &url);

// Where the password of url lies by the rule of mask_url_password: sets
// *begin and *length and returns true, or returns false when there is none.
bool find_url_password(const std::string &url, size_t *begin, size_t *length);

// ---- command line ----------------------------------------------------------

// Reads a -c or -t argument as strtol with base 10 does (leading blanks, a
// sign, digits, anything after them ignored). Returns false when no digit
// leads the text or the value does not fit a 32-bit signed integer.
bool parse_int_option(const char *text, int32_t *value);

// The camera URL from the file at path ("-s @path"): its first line, without
// the line feed or carriage return and line feed that end it. Returns false,
// with the reason in *reason (a strerror text, or a word on the content),
// when the file cannot be read, is larger than 4096 bytes (a URL is at most
// 2048) or its first line is empty.
bool read_url_file(const std::string &path, std::string *url, std::string *reason);

// ---- log writer ------------------------------------------------------------
// All of these may be called from any thread; lines never interleave.

std::string get_current_date();  // local date now, "%Y%m%d"
std::string get_current_time();  // local date and time now, "%Y-%m-%d %H:%M:%S"

// Creates ".log" and ".log/temp" (mode 0755) below the working directory.
// Returns false after writing the reason to standard error.
bool create_log_directory();

// Appends "[time] text\n" to ".log/temp/temp_<date>.log" and echoes the same
// bytes to standard output. The line reaches standard output even when the
// file cannot be opened (said on standard error for each line; a removed log
// folder is created again first) or written (said on standard error once
// when it starts failing and once when it works again). A line is never left
// in the file in part. Does nothing once close_log() has run.
void log_message(const std::string &text);

// Writes line plus a newline to standard output as one piece, never split by
// a log line. Does nothing once close_log() has run.
void write_console_line(const std::string &line);

// Closes the log file and flushes standard output; afterwards nothing more
// is written by log_message or write_console_line. Used by the shutdown.
void close_log();

// Closes the log file and forgets its path, so that the next line opens the
// day's file afresh (below the then working directory); also undoes
// close_log(). For tests, and for nothing that runs while others log.
void reset_log_writer();

// Removes the log files in ".log/temp" dated more than seven days back.
void cleanup_old_logs();

// Test seam: the calendar clock used by the log writer and the retention
// sweep. nullptr restores time(). Not for use while other threads log.
void set_time_source(std::time_t (*source)());

// ---- camera link -----------------------------------------------------------

// Brings the camera link up: log directories, retention sweep, URL, SDK
// initialisation, login (three attempts, two seconds apart), real-time
// thermometry stream for channel. Returns 0 when the stream runs, -1 on
// failure (already logged). Main thread only.
int init_thermometry(const std::string &url, int32_t channel);

// Latest temperature in degrees Celsius; 0 before the first reading and after
// shutdown. Any thread, never blocks.
float get_latest_temperature();

// The console line for a reading: "Temperature: " + the value in an output
// stream's default notation (36.6, 0, 1e+06) + "°C".
std::string format_console_temperature(float celsius);

// The stream's callback: type 0 status records, type 2 data records. Only the
// SDK calls it. Short or null buffers are ignored.
void GetThermInfoCallback(uint32_t type, void *buffer, uint32_t length, void *user_data);

// Stops the stream, logs out, releases the SDK and resets the temperature,
// once after a successful start-up; any later or concurrent call does nothing.
void cleanup_thermometry();

// Blocks SIGINT, SIGTERM and SIGHUP (unless SIGHUP was ignored at start) in
// the calling thread (and so in every thread it starts later, the SDK's among
// them) and starts the thread that waits for them and calls signal_handler.
// Call from main before the SDK starts.
// Returns false, with a message on standard error, if the thread can't start.
bool install_signal_handler();

// Writes the console line of the latest temperature, unless a signal's
// shutdown has begun (it then waits for the end of the process). Main thread.
void print_console_temperature();

// Claims the right to end the process for the caller (main, on its way out).
// If a signal's shutdown is already under way, waits for it to end the
// process instead and never returns. Either way only one path ends it.
void claim_exit();

// The shutdown on a signal: logs "Received signal N, cleaning up...", runs
// cleanup_thermometry, closes the log and ends the process with status 0.
// Runs at most once per process; never returns.
[[noreturn]] void signal_handler(int signo);

// ---- service manager notification ----------------------------------------
// systemd's notification datagrams on $NOTIFY_SOCKET (a path, or an abstract
// name written with a leading '@'). Without $NOTIFY_SOCKET nothing is sent.
// WATCHDOG=1 goes with each cycle when $WATCHDOG_USEC asks for it (and
// $WATCHDOG_PID, when set, is this process). A failed send is logged when it
// starts failing and when it works again.

// READY=1 and the first STATUS=: the stream runs and, in server mode, the
// listener is up. Main thread.
void notify_ready();

// One cycle done (a console line, a server cycle): STATUS= with the mode,
// the clients and the latest reading, and WATCHDOG=1 when asked for. Main
// thread, inside the cycle, so that nothing follows a shutdown's STOPPING=1.
void notify_cycle();

// STOPPING=1: the shutdown on signal signo has begun.
void notify_stopping(int signo);

// ---- TCP temperature server ------------------------------------------------

// Serves the latest temperature to TCP clients on port, once a second, on
// the main thread, after raising the soft descriptor limit to the hard one.
// Returns only after a set-up failure (logged, socket closed), which the
// caller treats as the program's failure.
void start_tcp_server(int port);

// The JSON line sent to clients: {"tmp":<%f>}\n, or {"tmp":null}\n when the
// value is not finite.
std::string format_temperature_line(float celsius);

// One server cycle's work without its sleep: accept every pending client on
// listen_fd (skipped when negative), up to 1024, refusing those whose
// descriptor would lie among the last 64 below the descriptor limit (half
// the limit when it is small: kept for the camera link and the log); send
// the temperature line to every client; probe every client; drop the ended
// ones. Main thread only.
void run_server_cycle(int listen_fd);

// Test seams over the set of connected clients.
void add_tcp_client(int fd);
std::vector<int> tcp_client_fds();
void forget_tcp_clients();  // closes and forgets every client

#endif  // THERMOMETRY_H
