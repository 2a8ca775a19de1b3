/*
 * Connects the bench's clients to the server's loopback port and reads newline-ended lines from
 * all of them through one cached epoll set. Each line is stamped with the kernel's receive time,
 * moved onto the monotonic clock. The counter g_client_socket_changes ties these together:
 * opening, closing or finishing a connect bumps it, and watch_clients rebuilds the epoll set
 * whenever it has moved. connect_clients drives batches through start_connect and pump until every
 * client has a first line.
 */
#include "clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>

#include "util.h"

namespace bench {

namespace {

const std::regex &line_pattern()
{
    // regex_match needs the whole line to fit: {"tmp":-3.250000} and {"tmp":null} pass, but
    // {"tmp":21.5} counts as malformed because it lacks exactly six decimals.
    static const std::regex pattern(R"(\{"tmp":(null|-?[0-9]+\.[0-9]{6})\})");
    return pattern;
}

// Counts every client socket opened or closed and every connect completed,
// so that pump() knows when its epoll set no longer matches the clients.
long g_client_socket_changes = 0;

// A socket of the bench's own that stamps what it receives; flags go to
// socket(2) as well (SOCK_NONBLOCK). Ends the run when none can be had.
int client_socket(int flags)
{
    ++g_client_socket_changes;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    const int on = 1;
    // SO_TIMESTAMPNS makes each recvmsg carry an SCM_TIMESTAMPNS control message with the receive
    // time, which pump reads.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        fail(std::string("client socket: ") + std::strerror(errno));
    return fd;
}

sockaddr_in server_address(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// The clients' sockets in one epoll set: a wait costs what is ready, where a
// poll over thousands of connected sockets costs milliseconds each time.
// Rebuilt whenever a client socket was opened or closed or finished
// connecting, or the clients are another set.
struct ClientPoller {
    int fd = -1;
    long changes = -1;
    const Client *clients = nullptr;
    size_t count = 0;
    bool any = false;  // some client has a socket
};
ClientPoller g_poller;

void watch_clients(const std::vector<Client> &clients)
{
    // The set is reused only while the counter, the vector's storage and its size are all
    // unchanged; a reallocated vector changes data(), which forces a rebuild.
    if (g_poller.fd >= 0 && g_poller.changes == g_client_socket_changes && g_poller.clients == clients.data() &&
        g_poller.count == clients.size())
        return;
    if (g_poller.fd >= 0)
        close(g_poller.fd);
    g_poller = ClientPoller{};
    g_poller.fd = epoll_create1(EPOLL_CLOEXEC);
    if (g_poller.fd < 0)
        fail(std::string("epoll_create1: ") + std::strerror(errno));
    for (size_t i = 0; i < clients.size(); ++i) {
        if (clients[i].fd < 0)
            continue;
        epoll_event event{};
        // A connecting socket becomes writable when its connect finishes, so it is watched for
        // EPOLLOUT until pump sees that.
        event.events = clients[i].connecting ? EPOLLOUT : EPOLLIN;
        // The client's index, not its fd, is stored, so pump can find the Client directly.
        event.data.u64 = i;
        if (epoll_ctl(g_poller.fd, EPOLL_CTL_ADD, clients[i].fd, &event) != 0)
            fail(std::string("epoll_ctl: ") + std::strerror(errno));
        g_poller.any = true;
    }
    g_poller.changes = g_client_socket_changes;
    g_poller.clients = clients.data();
    g_poller.count = clients.size();
}

}  // namespace

void close_client(Client &client)
{
    close(client.fd);
    client.fd = -1;
    // The bump makes the next pump rebuild the epoll set without this socket.
    ++g_client_socket_changes;
}

int connect_client(int port)
{
    const int fd = client_socket(0);
    const sockaddr_in address = server_address(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail(std::string("connect: ") + std::strerror(errno));
    return fd;
}

void start_connect(Client &client, int port)
{
    client.fd = client_socket(SOCK_NONBLOCK);
    client.ended = false;
    client.connect_error = 0;
    const sockaddr_in address = server_address(port);
    // A loopback connect can finish at once even without blocking; it then goes straight to
    // reading lines.
    if (connect(client.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        client.connecting = false;
    } else if (errno == EINPROGRESS) {
        client.connecting = true;
    } else {
        // errno is saved before close_client, whose close() could overwrite it.
        client.connect_error = errno;
        close_client(client);
    }
}

void pump(std::vector<Client> &clients, double timeout_s)
{
    watch_clients(clients);
    // With no socket to wait on, it sleeps the full timeout so that pump_for does not spin.
    if (!g_poller.any) {
        pause_s(timeout_s);
        return;
    }
    // At most 4096 events per wait; level-triggered sockets left out are reported again by the
    // next wait.
    std::vector<epoll_event> entries(std::min<size_t>(clients.size(), 4096));
    const int ready = epoll_wait(g_poller.fd, entries.data(), static_cast<int>(entries.size()),
                                 static_cast<int>(timeout_s * 1000));
    // A timeout, or an error such as EINTR, reads nothing.
    if (ready <= 0)
        return;
    // Kernel receive times are CLOCK_REALTIME; this moves them onto the
    // monotonic scale.
    timespec real, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // For example, real 1000.0 s and monotonic 50.0 s give -950.0, so a kernel stamp of 999.9
    // becomes 49.9 on the monotonic scale.
    const double real_to_mono = (static_cast<double>(mono.tv_sec) + static_cast<double>(mono.tv_nsec) * 1e-9) -
                                (static_cast<double>(real.tv_sec) + static_cast<double>(real.tv_nsec) * 1e-9);
    char buffer[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (int k = 0; k < ready; ++k) {
        Client &client = clients[entries[k].data.u64];
        if (client.connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            client.connecting = false;
            // This forces a rebuild, so the next pump watches the socket for EPOLLIN instead of
            // EPOLLOUT.
            ++g_client_socket_changes;  // now watched for lines
            if (error != 0) {
                client.connect_error = error;
                close_client(client);
            }
            continue;
        }
        iovec piece{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Reads at most 4096 bytes per ready event; the rest stays readable for the next wait.
        const ssize_t count = recvmsg(client.fd, &message, MSG_DONTWAIT);
        if (count <= 0) {
            // Zero means the server closed the connection, and other errors end the client too;
            // EAGAIN and EINTR leave it open.
            if (count == 0 || (errno != EAGAIN && errno != EINTR)) {
                close_client(client);
                client.ended = true;
            }
            continue;
        }
        const double read_at = now_s();
        // Without a timestamp control message, the bench's own read time stands in as the arrival.
        double arrived = read_at;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec stamp;
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                arrived = static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) * 1e-9 + real_to_mono;
            }
        client.pending.append(buffer, static_cast<size_t>(count));
        // pending keeps a partial line across reads. Every complete line in this chunk gets the
        // chunk's single arrival stamp.
        for (size_t end; (end = client.pending.find('\n')) != std::string::npos;) {
            const std::string line = client.pending.substr(0, end);
            client.pending.erase(0, end + 1);
            ++client.lines;
            client.arrivals.push_back(arrived);
            client.read_at.push_back(read_at);
            if (!std::regex_match(line, line_pattern()))
                ++client.malformed;
        }
    }
}

void pump_for(std::vector<Client> &clients, double seconds)
{
    const double end = now_s() + seconds;
    // Waits in slices of at most 50 ms until the deadline; the last slice is the time that
    // remains.
    for (double left; (left = end - now_s()) > 0;)
        pump(clients, std::min(left, 0.05));
}

std::string client_gone(const Client &c)
{
    // A connect error is reported first, then an end by the server, then plain "not connected".
    if (c.connect_error != 0)
        return std::string("connect: ") + std::strerror(c.connect_error);
    return c.ended ? "the server ended the connection before its first line" : "not connected";
}

std::vector<Client> connect_clients(int port, int count, int batch_size)
{
    std::vector<Client> clients(static_cast<size_t>(count));
    // A batch_size of zero or less is treated as 1.
    const size_t batch = static_cast<size_t>(std::max(1, batch_size));
    const double connect_start = now_s();
    for (size_t first = 0; first < clients.size(); first += batch) {
        const size_t end = std::min(clients.size(), first + batch);
        // A batch of 1 uses a blocking connect, which fail()s by itself.
        if (batch == 1) {
            clients[first].fd = connect_client(port);
        } else {
            for (size_t i = first; i < end; ++i) {
                start_connect(clients[i], port);
                if (clients[i].fd < 0)
                    fail("client " + std::to_string(i) + ": " + client_gone(clients[i]));
            }
        }
        // A batch waits for as many cycles as the server needs to accept it
        // (up to 1024 clients a cycle), with room for a loaded machine.
        const double timeout_s = batch == 1 ? 5 : 10 + static_cast<double>(end - first) / 100.0;
        // For example, a batch of 100 waits 10 + 100/100 = 11 s, and a batch of 1000 waits 20 s.
        const double deadline = now_s() + timeout_s;
        size_t served = 0;
        for (;;) {
            served = 0;
            for (size_t i = first; i < end; ++i) {
                if (clients[i].lines > 0)
                    ++served;
                else if (clients[i].fd < 0)
                    fail("client " + std::to_string(i) + ": " + client_gone(clients[i]));
            }
            if (served == end - first || now_s() > deadline)
                break;
            pump(clients, 0.05);
        }
        if (served < end - first)
            fail(batch == 1 ? "client " + std::to_string(first) + " got no line within 5 s"
                            : std::to_string(end - first - served) + " of " + std::to_string(end - first) +
                                  " clients got no line within " + fmt("%.0f s", timeout_s));
        // Progress is printed after every batch, or after every tenth client when they connect one
        // at a time.
        if (batch > 1 || end % 10 == 0) {
            std::printf("  %zu clients connected (%.0f s)\n", end, now_s() - connect_start);
            std::fflush(stdout);
        }
    }
    return clients;
}

}  // namespace bench
