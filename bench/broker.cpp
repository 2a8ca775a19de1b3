/*
 * Starts a private mosquitto on a free loopback port, using a config written into its own
 * temporary directory, and waits until that port accepts a TCP connection. It can also run a
 * mosquitto_sub on every topic of that broker, whose output file's line count gives the messages
 * passed on.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "rig.h"
#include "util.h"

namespace bench {

// Makes one blocking connect attempt and closes the socket at once; it is true only when the
// connect succeeds, so a refused or unreachable port gives false.
bool accepts_connections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

Broker::Broker(const std::string &path)
{
    port_ = free_tcp_port();
    const std::string config = dir_.path() + "/mosquitto.conf";
    std::ofstream(config) << "listener " << port_ << " 127.0.0.1\n"
                          << "allow_anonymous true\n"
                          << "persistence false\n";
    broker_ = std::make_unique<Child>(std::vector<std::string>{path, "-c", config}, dir_.path(),
                                      dir_.path() + "/broker.out", dir_.path() + "/broker.err");
    // The predicate also stops the wait when the broker exits, so ended() is checked again to tell
    // an early exit apart from a listening broker.
    if (!wait_until([&] { return accepts_connections(port_) || broker_->ended(); }, 10) || broker_->ended())
        fail("the MQTT broker " + path + " did not listen on port " + std::to_string(port_) + ": " +
             read_file(dir_.path() + "/broker.err"));
}

void Broker::pause()
{
    // SIGSTOP cannot be caught, so the broker stops running while the kernel keeps its sockets
    // open.
    kill(broker_->pid(), SIGSTOP);
}

Subscriber::Subscriber(const Broker &broker)
{
    const std::string &dir = broker.dir();
    const std::string path = find_in_path("mosquitto_sub");
    // With no mosquitto_sub found, child_ stays null, so present() is false and messages() returns
    // -1.
    if (path.empty())
        return;
    out_ = dir + "/subscriber.out";
    child_ = std::make_unique<Child>(
        std::vector<std::string>{path, "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "#", "-v"},
        dir, out_, dir + "/subscriber.err");
}

long Subscriber::messages() const
{
    // Counts '\n' in the output file, so a line still being written is not counted until its
    // newline lands.
    return present() ? static_cast<long>(count_of(read_file(out_), "\n")) : -1;
}

}  // namespace bench
