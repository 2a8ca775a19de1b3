// The HTTP output against the simulated camera: every endpoint in console
// and in server mode without a password in any response, the health check
// and the event stream across a camera outage, a real Prometheus scraping
// the metrics, and the limits against misuse while a TCP client keeps its
// line every second.
#include "e2e.h"
#include "mqtt_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>

namespace e2e {
namespace {

// Credentials that no response may show.
const std::string kCameraUser = "cam-user-93";
const std::string kCameraPassword = "Cam-Pw-4417";
const std::string kTime = R"("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}Z")";
constexpr Millis kHttpTimeout = 10s;

std::vector<std::string> camera_options()
{
    return {"--user", kCameraUser, "--password", kCameraPassword};
}

std::string camera_url_of(const CameraSim &sim)
{
    return "rtsp://" + kCameraUser + ":" + kCameraPassword + "@" + sim.address() + ":554/live";
}

// An /events stream: the request sent, its lines read as they come.
struct EventStream {
    explicit EventStream(uint16_t port) : client(port, kLineTimeout)
    {
        client.send_text("GET /events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Reads until an event NAME with data DATA (a regex) came; the head and
    // other events are passed over.
    bool wait_for_event(const std::string &name, const std::string &data, Millis timeout)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        bool named = false;
        while (Clock::now() < deadline) {
            const std::optional<Line> line =
                client.read_line(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
            if (!line)
                return false;
            text += line->text;
            if (named && std::regex_match(line->text, std::regex("data: " + data + "\n")))
                return true;
            named = line->text == "event: " + name + "\n";
        }
        return false;
    }
    TcpClient client;
    std::string text;  // everything read so far
};

// A request to the program; the test fails when no response comes.
HttpResponse get(uint16_t port, const std::string &target, const std::string &method = "GET")
{
    std::optional<HttpResponse> response = http_request(port, target, kHttpTimeout, method);
    EXPECT_TRUE(response) << method << " " << target << " got no response";
    return response.value_or(HttpResponse{});
}

struct Endpoint {
    const char *method;
    const char *target;
    int status;
    const char *type;
    // The whole body, a regex; {ADDRESS}, {MODE}, {CLIENTS}, {MQTT} stand
    // for what the run has. nullptr for the page, which is too long for
    // std::regex's recursion over [\s\S]* (its stack overflows under
    // ThreadSanitizer): its head and the value written in are looked for.
    const char *body;
};

const std::string kReadingBody =
    R"(\{"tmp":36\.5,"time":)" + kTime + R"(,"age_seconds":[0-9]\.[0-9],"camera":"online"\})";
const std::string kHistoryBody = R"(\[(\{"tmp":36\.5,"time":)" + kTime + R"(\},)*\{"tmp":36\.5,"time":)" + kTime +
                                 R"(\}\])";
const std::string kMetricsBody =
    R"([\s\S]*\nthermometry_temperature_celsius 36\.5\n[\s\S]*\nthermometry_camera_up 1\n[\s\S]*)"
    R"(\nthermometry_tcp_clients {CLIENTS}\n[\s\S]*)"
    R"(\nthermometry_camera_info\{address="{ADDRESS}",channel="2"\} 1\n[\s\S]*\nprocess_open_fds [0-9]+\n[\s\S]*)";

const Endpoint kEndpoints[] = {
    {"GET", "/", 200, "text/html; charset=utf-8", nullptr},
    {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", kMetricsBody.c_str()},
    {"GET", "/healthz", 200, "text/plain; charset=utf-8", "ok\n"},
    {"GET", "/api/reading", 200, "application/json", kReadingBody.c_str()},
    {"HEAD", "/api/reading", 200, "application/json", ""},
    {"GET", "/api/history?seconds=60", 200, "application/json", kHistoryBody.c_str()},
    {"GET", "/api/history?seconds=ten", 400, "text/plain; charset=utf-8", "seconds must be .*\n"},
    {"GET", "/api/status", 200, "application/json",
     R"(\{"version":"[0-9]+\.[0-9]+\.[0-9]+","mode":"{MODE}","camera":\{"address":"{ADDRESS}","channel":2\},)"
     R"("tcp_clients":{CLIENTS},"mqtt":"{MQTT}"\})"},
    {"POST", "/api/reading", 405, "text/plain; charset=utf-8", ".+\n"},
    {"GET", "/nothing/here", 404, "text/plain; charset=utf-8", ".+\n"},
};

std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>> &values)
{
    for (const auto &value : values)
        for (size_t at = text.find(value.first); at != std::string::npos; at = text.find(value.first, at))
            text.replace(at, value.first.size(), value.second);
    return text;
}

struct Mode {
    const char *name;
    bool server;  // -t with a TCP client, and -m to a broker with a password
};

class HttpEndpoints : public ::testing::TestWithParam<Mode> {};

TEST_P(HttpEndpoints, AnswerAsDocumentedWithoutAnyCredentialAndEndTheirStreamsOnShutdown)
{
    const bool server = GetParam().server;
    MqttBrokerOptions broker_options;
    broker_options.require_password = true;
    broker_options.username = "mq-user-58";
    broker_options.password = "mq-pw-7719";
    std::unique_ptr<MqttBroker> broker = server ? std::make_unique<MqttBroker>(broker_options) : nullptr;
    CameraSim sim(camera_options());
    const uint16_t port = free_tcp_port();
    const uint16_t tcp_port = free_tcp_port();
    std::vector<std::string> args{"-s", camera_url_of(sim), "-w", std::to_string(port)};
    if (server)
        args.insert(args.end(), {"-t", std::to_string(tcp_port), "-m",
                                 "mqtt://" + broker_options.username + ":" + broker_options.password + "@127.0.0.1:" +
                                     std::to_string(broker->port())});
    Program program(args);
    ASSERT_TRUE(program.wait_until_reading()) << program.out();
    std::unique_ptr<TcpClient> tcp;
    if (server) {
        ASSERT_TRUE(program.wait_for("] MQTT connected to ", kReadingTimeout)) << program.out();
        ASSERT_TRUE(program.wait_for("]  Waiting for client connections...\n", kReadingTimeout)) << program.out();
        tcp = std::make_unique<TcpClient>(tcp_port, kLineTimeout);
        ASSERT_TRUE(tcp->read_line(kLineTimeout)) << program.out();
    }
    ASSERT_TRUE(program.wait_for("] HTTP server on ", kLineTimeout)) << program.out();
    const std::vector<std::pair<std::string, std::string>> values{
        {"{ADDRESS}", std::regex_replace(sim.address(), std::regex("\\."), "\\.")},
        {"{MODE}", server ? "server" : "console"},
        {"{CLIENTS}", server ? "1" : "0"},
        {"{MQTT}", server ? "connected" : "off"}};
    for (const Endpoint &endpoint : kEndpoints) {
        SCOPED_TRACE(std::string(endpoint.method) + " " + endpoint.target);
        const HttpResponse response = get(port, endpoint.target, endpoint.method);
        EXPECT_EQ(response.status, endpoint.status) << response.head;
        EXPECT_EQ(response.header("Content-Type"), endpoint.type);
        EXPECT_EQ(response.header("Cache-Control"), "no-store");
        if (endpoint.body == nullptr)
            EXPECT_TRUE(response.body.rfind("<!DOCTYPE html>", 0) == 0 &&
                        count_of(response.body, "<span id=\"value\">36.5</span>") == 1)
                << response.body;
        else
            EXPECT_TRUE(std::regex_match(response.body, std::regex(filled(endpoint.body, values))))
                << response.body;
        if (std::string(endpoint.target) == "/metrics") {
            EXPECT_EQ(count_of(response.body, "\nthermometry_mqtt_connected 1\n"), server ? 1u : 0u);
        }
        for (const std::string &secret : {kCameraUser, kCameraPassword, broker_options.username,
                                          broker_options.password})
            EXPECT_EQ(count_of(response.head + response.body, secret), 0u) << secret;
    }
    EXPECT_EQ(get(port, "/api/reading", "POST").header("Allow"), "GET, HEAD");
    EXPECT_EQ(get(port, "/").header("Content-Security-Policy"),
              "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
              "connect-src 'self'");

    // The state at once, then each reading as it comes.
    EventStream events(port);
    ASSERT_TRUE(events.wait_for_event("camera", "online", kLineTimeout)) << events.text;
    EXPECT_TRUE(std::regex_search(events.text, std::regex("\r\n\r\nretry: 3000\nevent: reading\ndata: " +
                                                          kReadingBody + "\n\nevent: camera\ndata: online\n$")))
        << events.text;
    ASSERT_TRUE(events.wait_for_event("reading", kReadingBody, kLineTimeout)) << events.text;
    EXPECT_NE(events.text.find("Content-Type: text/event-stream\r\n"), std::string::npos) << events.text;
    for (const std::string &secret : {kCameraUser, kCameraPassword, broker_options.password})
        EXPECT_EQ(count_of(events.text, secret), 0u) << secret;

    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));
    EXPECT_TRUE(events.client.wait_eof(kExitTimeout));
    EXPECT_TRUE(shuts_down(program.log(), SIGTERM));
    EXPECT_EQ(program.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, HttpEndpoints, ::testing::Values(Mode{"Console", false}, Mode{"Server", true}),
                         [](const ::testing::TestParamInfo<Mode> &info) { return info.param.name; });

// A port that cannot be bound ends the program as a TCP port would: logged,
// the camera link released, status 255.
TEST(HttpSetUp, APortInUseEndsTheProgramAfterACompleteCleanup)
{
    CameraSim sim;
    TcpListener holder;
    const std::string port = std::to_string(holder.port());
    Program program({"-s", sim.url(), "-w", "0.0.0.0:" + port});
    EXPECT_EQ(program.finish(kReadingTimeout), ExitStatus::exit_code(255));
    const std::vector<std::string> log = program.log();
    const size_t failed = find_line(log, "HTTP server not started: bind 0.0.0.0:" + port + ": Address already in use");
    ASSERT_NE(failed, std::string::npos) << program.raw_log();
    std::vector<std::string> rest;
    for (size_t i = next_own_line(log, failed); i < log.size(); i = next_own_line(log, i))
        rest.push_back(log[i]);
    EXPECT_EQ(rest, (std::vector<std::string>{"NET_DVR_StopRemoteConfig succeeded", "NET_DVR_Logout succeeded",
                                              "Thermometry cleaned up"}));
    EXPECT_EQ(console_lines(program.out()), std::vector<std::string>{});
}

// The camera stops answering for a while: /healthz says so within 12 s (10 s
// without a reading, or the link's failure before that), the event stream
// tells the camera offline; with the next reading both are back.
TEST(HttpHealth, TurnsUnavailableWithinTwelveSecondsOfAFrozenCameraAndBackWithTheNextReading)
{
    CameraSim sim({"--freeze-after-seconds", "3", "--freeze-seconds", "12"});
    const uint16_t port = free_tcp_port();
    Program program({"-s", sim.url(), "-w", std::to_string(port)});
    ASSERT_TRUE(program.wait_until_reading()) << program.out();
    ASSERT_TRUE(program.wait_for("] HTTP server on ", kLineTimeout)) << program.out();
    EXPECT_EQ(get(port, "/healthz").body, "ok\n");
    EventStream events(port);
    ASSERT_TRUE(events.wait_for_event("camera", "online", kLineTimeout)) << events.text;

    const std::optional<Line> frozen = sim.process().wait_for_line(
        [](const std::string &line) { return line.rfind("freezing after", 0) == 0; }, kReadingTimeout);
    ASSERT_TRUE(frozen) << sim.out();
    HttpResponse health;
    while (Clock::now() - frozen->when < 15s && (health = get(port, "/healthz")).status != 503)
        usleep(200000);
    EXPECT_LT(Clock::now() - frozen->when, 12s);
    EXPECT_EQ(health.status, 503);
    EXPECT_TRUE(std::regex_match(health.body, std::regex("(last reading 1[0-9] s ago|camera offline since "
                                                         "20[0-9-]{8}T[0-9:]{8}Z)\n")))
        << health.body;
    EXPECT_TRUE(events.wait_for_event("camera", "offline", kLineTimeout)) << events.text;

    ASSERT_TRUE(events.wait_for_event("camera", "online", kReturnTimeout)) << events.text << program.out();
    EXPECT_TRUE(events.wait_for_event("reading", R"(\{"tmp":36\.5,.*"camera":"online"\})", kLineTimeout));
    EXPECT_EQ(get(port, "/healthz").body, "ok\n");
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));
}

// Debian's Prometheus, started here on a free port with its data in a
// temporary folder, scrapes the metrics every second; its query API shows
// the target up and the simulator's temperature. promtool finds nothing
// to object to in a scrape.
TEST(HttpMetrics, ARealPrometheusScrapesThemAndPromtoolPassesThem)
{
    if (access("/usr/bin/prometheus", X_OK) != 0 || access("/usr/bin/promtool", X_OK) != 0)
        FAIL() << "needs Debian's prometheus and promtool (scripts/install-deps.sh test installs them)";
    CameraSim sim;
    const uint16_t port = free_tcp_port();
    Program program({"-s", sim.url(), "-w", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(program.wait_until_reading()) << program.out();
    ASSERT_TRUE(program.wait_for("] HTTP server on 127.0.0.1:" + std::to_string(port) + "\n", kLineTimeout))
        << program.out();

    TempDir dir;
    const HttpResponse scrape = get(port, "/metrics");
    {
        std::ofstream(dir.file("scrape.txt")) << scrape.body;
        Process promtool({"/bin/sh", "-c", "promtool check metrics < scrape.txt"}, dir.path(), std::nullopt, {},
                         Runs::on_host);
        EXPECT_EQ(promtool.wait_exit(kHttpTimeout), ExitStatus::exit_code(0)) << promtool.out() << promtool.err();
        EXPECT_EQ(promtool.out() + promtool.err(), "");
    }

    const uint16_t prometheus_port = free_tcp_port();
    std::ofstream(dir.file("prometheus.yml"))
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
           "  - job_name: thermometry\n    static_configs:\n      - targets: ['127.0.0.1:"
        << port << "']\n";
    Process prometheus({"/usr/bin/prometheus", "--config.file=" + dir.file("prometheus.yml"),
                        "--storage.tsdb.path=" + dir.file("data"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                       dir.path(), std::nullopt, {}, Runs::on_host);
    // The value of the query's one sample, as the API writes it: "1", "36.5".
    const auto query = [&](const std::string &expression) {
        const std::optional<HttpResponse> answer =
            http_request(prometheus_port, "/api/v1/query?query=" + expression, kHttpTimeout);
        std::smatch value;
        if (answer && std::regex_search(answer->body, value, std::regex(R"re("value":\[[0-9.]+,"([^"]*)"\])re")))
            return value[1].str();
        return std::string();
    };
    const Clock::time_point deadline = Clock::now() + 40s;
    std::string up, temperature;
    while (Clock::now() < deadline && (up != "1" || temperature != "36.5")) {
        usleep(500000);
        up = query("up%7Bjob%3D%22thermometry%22%7D");
        temperature = query("thermometry_temperature_celsius");
    }
    EXPECT_EQ(up, "1") << prometheus.err();
    EXPECT_EQ(temperature, "36.5") << prometheus.err();
    EXPECT_TRUE(prometheus.send_signal(SIGTERM));
    EXPECT_TRUE(prometheus.wait_exit(kHttpTimeout));
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));
}

// A socket connected from source (a loopback address) to 127.0.0.1:port,
// or -1.
int connect_from(const std::string &source, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed fd (end of stream or reset) by now; what it
// sent before is read and passed over.
bool closed_by_server(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR))
            return true;
        if (count < 0)
            return false;
    }
}

// 200 idle connections from 13 addresses (beyond the limits per address and
// in all), one that sends part of a request and then nothing, a malformed
// request and a huge path: each answered or closed (the idle ones after
// about 30 s), each kind logged once, while the TCP client gets its line
// every second; afterwards the server answers again.
TEST(HttpLimits, FloodsSlowRequestsMalformedAndHugeOnesAreAnsweredOrClosedWhileTcpLinesKeepTheirPace)
{
    CameraSim sim;
    const uint16_t port = free_tcp_port();
    const uint16_t tcp_port = free_tcp_port();
    Program program({"-s", sim.url(), "-t", std::to_string(tcp_port), "-w", std::to_string(port)});
    ASSERT_TRUE(program.wait_until_reading()) << program.out();
    ASSERT_TRUE(program.wait_for("]  Waiting for client connections...\n", kReadingTimeout)) << program.out();
    TcpClient tcp(tcp_port, kLineTimeout);
    ASSERT_TRUE(tcp.read_line(kLineTimeout));

    const HttpResponse huge = get(port, "/" + std::string(40000, 'a'));
    EXPECT_EQ(huge.status, 414) << huge.head;
    TcpClient malformed(port, kLineTimeout);
    malformed.send_text("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_TRUE(malformed.wait_eof(kHttpTimeout));
    EXPECT_TRUE(malformed.unread().empty() || malformed.unread().rfind("HTTP/1.1 400", 0) == 0)
        << malformed.unread();
    TcpClient slow(port, kLineTimeout);
    slow.send_text("GET /healthz HTTP/1.1\r\nHost: 127");

    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
        const int fd = connect_from("127.0.0." + std::to_string(100 + i % 13), port);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
        flood.push_back(fd);
    }
    // Meanwhile the TCP lines keep coming, a second apart, until the server
    // has closed every connection that sends nothing.
    const Clock::time_point started = Clock::now();
    std::optional<Line> last = tcp.read_line(kLineTimeout);
    size_t open = flood.size();
    while (last && open > 0 && Clock::now() - started < 50s) {
        const std::optional<Line> line = tcp.read_line(kLineTimeout);
        ASSERT_TRUE(line) << "the TCP line stopped\n" << program.out();
        EXPECT_LT(line->when - last->when, 2000ms);
        last = line;
        open = static_cast<size_t>(
            std::count_if(flood.begin(), flood.end(), [](int fd) { return !closed_by_server(fd); }));
    }
    EXPECT_EQ(open, 0u) << "connections still open after 50 s";
    EXPECT_TRUE(slow.wait_eof(kLineTimeout)) << slow.unread();
    for (int fd : flood)
        close(fd);
    EXPECT_EQ(get(port, "/healthz").body, "ok\n");

    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.finish(kExitTimeout), ExitStatus::exit_code(0));
    const std::vector<std::string> log = program.log();
    EXPECT_EQ(count_prefixed(log, "HTTP server at its limit of 64 connections: "), 1u) << program.raw_log();
    EXPECT_EQ(count_prefixed(log, "HTTP connection from "), 1u) << program.raw_log();
}

}  // namespace
}  // namespace e2e
