// The HTTP output: its listening socket, the libmicrohttpd daemon with its
// limits, the routing of each request to what answers it, and the start and
// stop. main starts it; the requests run on the library's thread; the
// shutdown (signal thread, or main after a failure) stops it.
#include "camera_link.h"
#include "cycle_clock.h"
#include "http_address.h"
#include "http_documents.h"
#include "http_events.h"
#include "http_metrics.h"
#include "http_misuse.h"
#include "http_page.h"
#include "immortal.h"
#include "log_writer.h"
#include "mqtt_output.h"
#include "process_figures.h"
#include "reading_history.h"
#include "shutdown.h"
#include "socket_activation.h"
#include "steady_time.h"
#include "tcp_listener.h"
#include "tcp_server.h"
#include "thermometry.h"

#include <microhttpd.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Limits against misuse: connections in all and from one address, the idle
// time after which a connection is closed, and the memory of one
// connection, which bounds a request's line and headers (beyond it the
// library answers 414 or 431). A connection beyond the limit in all is
// closed at once (accept_connection): the library would leave it in the
// listen queue instead, where a flood keeps waiting clients from knowing.
// The library's own limit, above ours, only backs it up.
constexpr unsigned connection_limit = 64;
constexpr unsigned library_connection_limit = 2 * connection_limit;
constexpr unsigned per_address_limit = 16;
constexpr unsigned idle_timeout_s = 30;
constexpr size_t connection_memory_bytes = 32 * 1024;
// An event stream gets a comment every 15 s however quiet the camera, so it
// is never idle while its client reads; one that could send nothing for
// this long has a client that stopped reading, and is closed.
constexpr unsigned stream_timeout_s = 60;
// How long a shutdown waits for the event streams to take their end.
constexpr int64_t streams_end_timeout_ms = 1000;
// The longest ?seconds= that is read; more means the whole history anyway.
constexpr size_t max_seconds_digits = 9;

// Set by start_http_output before the daemon starts; read-only afterwards.
std::string &g_camera_address = make_immortal<std::string>();
int32_t g_channel = 0;
bool g_server_mode = false;
reading_history &g_history = make_immortal<reading_history>();
// Set by start_http_output after the shutdown step is in place, so that a
// signal's shutdown may find it either way.
std::atomic<MHD_Daemon *> g_daemon{nullptr};
// Set once the shutdown stops the daemon: connections it closes are no misuse.
std::atomic<bool> g_stopping{false};
// The connections open now. The library's thread alone.
unsigned g_connections = 0;

// What the library's thread remembers of one connection: when it opened,
// and whether a request ever reached the handler. One that the idle timeout
// closes without one is a misuse (a slowloris, a flood); one that its client
// closes early is not (a browser's spare connection), and a malformed or
// oversized request is reported by the library itself.
struct connection_note {
    int64_t opened_ms = 0;
    bool had_request = false;
};

struct header {
    const char *name;
    const char *value;
};

constexpr const char *text_type = "text/plain; charset=utf-8";
constexpr const char *json_type = "application/json";

// Queues response with the headers every answer has, then lets go of it
// (the library keeps it until it is sent).
MHD_Result queue_answer(MHD_Connection *connection, unsigned status, MHD_Response *response, const char *type,
                        std::initializer_list<header> headers = {})
{
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const header &extra : headers)
        MHD_add_response_header(response, extra.name, extra.value);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer(MHD_Connection *connection, unsigned status, const char *type, const std::string &body,
                  std::initializer_list<header> headers = {})
{
    MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    return queue_answer(connection, status, response, type, headers);
}

// The state of the moment, as the page and the documents show it.
page_state current_state(const reading_record &record, int64_t now_ms)
{
    page_state state;
    describe_reading(record, now_ms, &state);
    state.camera_address = g_camera_address;
    state.channel = g_channel;
    state.server_mode = g_server_mode;
    state.tcp_clients = tcp_clients_now();
    state.mqtt = mqtt_output_state();
    state.version = THERMOMETRY_VERSION;
    return state;
}

std::string metrics_text(const reading_record &record, int64_t now_ms)
{
    metrics_snapshot snapshot;
    snapshot.state = current_state(record, now_ms);
    snapshot.record = record;
    snapshot.tcp_clients_accepted = tcp_clients_accepted_total();
    snapshot.tcp_clients_refused = tcp_clients_refused_total();
    snapshot.cycles_skipped = cycles_skipped_total();
    snapshot.log_write_failures = log_write_failures_total();
    snapshot.process = read_process_figures();
    return format_metrics(snapshot);
}

// ?seconds=N: the history of the last N seconds; without it all of it.
MHD_Result answer_history(MHD_Connection *connection, int64_t now_ms)
{
    const char *seconds = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "seconds");
    int64_t max_age_ms = -1;
    if (seconds != nullptr) {
        const std::string text = seconds;
        if (text.empty() || text.size() > max_seconds_digits ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return answer(connection, MHD_HTTP_BAD_REQUEST, text_type,
                          "seconds must be a whole number of seconds, such as seconds=600\n");
        max_age_ms = std::stoll(text) * 1000;
    }
    return answer(connection, MHD_HTTP_OK, json_type, history_json(g_history.entries(now_ms, max_age_ms)));
}

MHD_Result answer_events(MHD_Connection *connection, bool head)
{
    if (head)
        return answer(connection, MHD_HTTP_OK, "text/event-stream", "");
    MHD_Response *response = open_event_stream(connection);
    if (response == nullptr)
        return answer(connection, MHD_HTTP_SERVICE_UNAVAILABLE, text_type, "the server is stopping\n");
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, stream_timeout_s);
    return queue_answer(connection, MHD_HTTP_OK, response, "text/event-stream");
}

MHD_Result route(MHD_Connection *connection, const std::string &path, bool head)
{
    const int64_t now = steady_now_ms();
    if (path == "/events")
        return answer_events(connection, head);
    if (path == "/api/history")
        return answer_history(connection, now);
    const reading_record record = latest_reading_record();
    if (path == "/")
        return answer(connection, MHD_HTTP_OK, "text/html; charset=utf-8",
                      render_http_page(current_state(record, now)),
                      {{"Content-Security-Policy", "default-src 'none'; script-src 'unsafe-inline'; "
                                                   "style-src 'unsafe-inline'; img-src data:; connect-src 'self'"}});
    if (path == "/metrics")
        return answer(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", metrics_text(record, now));
    if (path == "/healthz") {
        bool up = false;
        const std::string text = health_text(record, now, utc_now_ms(), &up);
        return answer(connection, up ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE, text_type, text + "\n");
    }
    if (path == "/api/reading")
        return answer(connection, MHD_HTTP_OK, json_type, reading_json(current_state(record, now)));
    if (path == "/api/status")
        return answer(connection, MHD_HTTP_OK, json_type, status_json(current_state(record, now)));
    return answer(connection, MHD_HTTP_NOT_FOUND, text_type, "not found\n");
}

// Called when the request's head has come, then for each piece of a body,
// then once more when all of it has come. A GET or HEAD is answered on that
// last call, so that the library keeps the connection for the next request;
// anything else at once, the library then closing the connection.
MHD_Result handle_request(void * /*cls*/, MHD_Connection *connection, const char *url, const char *method,
                          const char * /*version*/, const char * /*upload_data*/, size_t *upload_data_size,
                          void **request_state)
{
    const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    if (*request_state == nullptr) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info != nullptr && info->socket_context != nullptr)
            static_cast<connection_note *>(info->socket_context)->had_request = true;
        if (!head && !get)
            return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, text_type, "only GET and HEAD are served\n",
                          {{MHD_HTTP_HEADER_ALLOW, "GET, HEAD"}});
        *request_state = connection;  // any non-null mark: the head has been seen
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;  // a body that a GET should not have: passed over
        return MHD_YES;
    }
    return route(connection, url, head);
}

std::string address_text(const sockaddr *from)
{
    sockaddr_storage address{};
    std::memcpy(&address, from, from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    return address_ip_text(address);
}

std::string client_text(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr)
        return "a client";
    return address_text(info->client_addr);
}

MHD_Result accept_connection(void * /*cls*/, const sockaddr *from, socklen_t /*length*/)
{
    if (g_connections < connection_limit)
        return MHD_YES;
    note_http_misuse("connection limit", "HTTP server at its limit of " + std::to_string(connection_limit) +
                                             " connections: one more from " + address_text(from) +
                                             " closed at once");
    return MHD_NO;
}

void track_connection(void * /*cls*/, MHD_Connection *connection, void **socket_context,
                      MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        ++g_connections;
        *socket_context = new connection_note{steady_now_ms(), false};
        return;
    }
    --g_connections;
    auto *note = static_cast<connection_note *>(*socket_context);
    *socket_context = nullptr;
    if (note != nullptr && !note->had_request && !g_stopping.load() &&
        steady_now_ms() - note->opened_ms >= (idle_timeout_s - 1) * 1000)
        note_http_misuse("no request", "HTTP connection from " + client_text(connection) +
                                           " closed: no complete request within " + std::to_string(idle_timeout_s) +
                                           " s");
    delete note;
}

void log_library_message(void * /*cls*/, const char *format, va_list arguments)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string line = text;
    // The library quotes the whole HTML of its error pages: "... code is
    // 414 ('<html>...'))". The code is enough.
    const size_t quote = line.find(" ('");
    if (quote != std::string::npos)
        line.replace(quote, std::string::npos, ")");
    while (!line.empty() && (line.back() == '\n' || line.back() == '.'))
        line.pop_back();
    // A client that closes its end (a page closed, an event stream left) is
    // no fault of anyone's: the library says so as a failure to send.
    if (line.find("socket is no longer available") != std::string::npos)
        return;
    // Our accept policy closes connections beyond the limit in all before
    // the library counts them, so its own "connection limit" is the one of
    // an address.
    if (line.rfind("Server reached connection limit", 0) == 0)
        line = "HTTP server at its limit of " + std::to_string(per_address_limit) +
               " connections from one address: one more closed at once";
    else
        line = "HTTP server: " + line;
    note_http_misuse(format, line);
}

// The listening socket and how the start line describes it; -1 after
// logging why there is none.
int open_http_listener(const http_address &address, std::string *where)
{
    const passed_sockets &passed = service_manager_sockets();
    if (!passed.error.empty()) {
        log_message(log_level::err,
                    "HTTP server not started: cannot serve the sockets passed by the service manager: " + passed.error);
        return -1;
    }
    if (!passed.http_fds.empty()) {
        const int fd = passed.http_fds.front();
        sockaddr_storage own{};
        socklen_t length = sizeof own;
        getsockname(fd, reinterpret_cast<sockaddr *>(&own), &length);
        const std::string other_port =
            address_port(own) != address.port ? " (its port, not " + std::to_string(address.port) + " of -w)" : "";
        *where = "the socket passed by the service manager: FD=" + std::to_string(fd) + ", " +
                 address_endpoint_text(own) + other_port;
        for (size_t i = 1; i < passed.http_fds.size(); ++i)
            log_message(log_level::warning, "HTTP server: the socket FD=" + std::to_string(passed.http_fds[i]) +
                                                " passed by the service manager stays unused: one is served");
        return fd;
    }
    listen_failure failure;
    std::string no_ipv6;
    const int fd = address.every_address ? listen_on_every_address(address.port, &no_ipv6, &failure)
                                         : listen_at(address.address, &failure);
    const std::string port = std::to_string(address.port);
    const std::string target = address.every_address ? "port " + port : address_endpoint_text(address.address);
    if (fd < 0) {
        const char *step = failure.step == listen_step::socket       ? "socket"
                           : failure.step == listen_step::dual_stack ? "dual-stack socket"
                           : failure.step == listen_step::bind       ? "bind"
                                                                     : "listen";
        log_message(log_level::err, std::string("HTTP server not started: ") + step + " " + target + ": " +
                                        std::strerror(failure.error));
        return -1;
    }
    if (!address.every_address)
        *where = target;
    else if (no_ipv6.empty())
        *where = "[::]:" + port + ", every IPv6 and IPv4 address";
    else
        *where = "0.0.0.0:" + port + ", every IPv4 address (IPv6 is not available on this host: " + no_ipv6 + ")";
    return fd;
}

void stop_http_output()
{
    end_event_streams(streams_end_timeout_ms);
    g_stopping.store(true);
    if (MHD_Daemon *daemon = g_daemon.exchange(nullptr))
        MHD_stop_daemon(daemon);
}

}  // namespace

std::string check_http_address(const std::string &text)
{
    http_address address;
    return parse_http_address(text, &address);
}

bool start_http_output(const std::string &text, int32_t channel, bool server_mode)
{
    if (text.empty()) {
        const size_t passed = service_manager_sockets().http_fds.size();
        if (passed > 0)
            log_message(log_level::warning, "HTTP output off (no -w): the " + std::to_string(passed) +
                                                " listening sockets named http passed by the service manager stay "
                                                "unused");
        return true;
    }
    http_address address;
    parse_http_address(text, &address);
    std::string where;
    const int fd = open_http_listener(address, &where);
    if (fd < 0)
        return false;
    g_camera_address = camera_address();
    g_channel = channel;
    g_server_mode = server_mode;
    if (!start_event_thread(&g_history))
        return false;
    add_shutdown_step(stop_http_output);
    errno = 0;
    // The library's own thread with epoll; suspended connections for the
    // event streams. The logger comes first, so that it hears everything.
    const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    MHD_Daemon *daemon = MHD_start_daemon(flags, 0, accept_connection, nullptr, handle_request, nullptr,
                                          MHD_OPTION_EXTERNAL_LOGGER, log_library_message, nullptr,
                                          MHD_OPTION_LISTEN_SOCKET, fd,
                                          MHD_OPTION_CONNECTION_LIMIT, library_connection_limit,
                                          MHD_OPTION_PER_IP_CONNECTION_LIMIT, per_address_limit,
                                          MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s,
                                          MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory_bytes,
                                          MHD_OPTION_NOTIFY_CONNECTION, track_connection, nullptr,
                                          MHD_OPTION_END);
    if (daemon == nullptr) {
        const int error = errno;
        log_message(log_level::err, "HTTP server not started: libmicrohttpd could not start" +
                                        (error != 0 ? ": " + std::string(std::strerror(error)) : std::string()));
        return false;
    }
    g_daemon.store(daemon);
    log_message(log_level::notice, "HTTP server on " + where);
    return true;
}
