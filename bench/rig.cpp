/*
 * Sets up the program under test against a simulator on loopback and tears both down. The
 * constructor starts the simulator on the first candidate address where it keeps running after
 * saying it listens. It then starts the program aimed at that address, with a free TCP port for
 * its server, and waits for the program's start line. Both children work in the rig's temporary
 * directory. log() reads the program's log files from there, and the destructor stops the program
 * and then the simulator.
 */
#include "rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "util.h"

namespace bench {

int free_tcp_port()
{
    // Binding to port 0 lets the kernel choose a port, and getsockname reads back which one it
    // chose; the socket is closed before returning so that the program can bind that port.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        fail("cannot find a free TCP port");
    close(fd);
    return ntohs(address.sin_port);
}

// The children run in the rig's own folder: a path given relative to ours
// would not be found there.
static std::string from_here(const std::string &path)
{
    // A relative path with a slash is joined to the bench's directory; for example, "build/sim"
    // run from /work becomes "/work/build/sim".
    if (path.empty() || path[0] == '/' || path.find('/') == std::string::npos)
        return path;  // absolute, or a name that PATH finds
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr)
        fail("cannot read the working directory");
    return std::string(here) + "/" + path;
}

Rig::Rig(const RigSetup &setup)
{
    // With no address given, the five candidates are tried in order.
    const std::vector<std::string> candidates =
        setup.address.empty() ? std::vector<std::string>{"127.0.0.60", "127.0.0.61", "127.0.0.62",
                                                           "127.0.0.63", "127.0.0.64"}
                                : std::vector<std::string>{setup.address};
    for (const std::string &address : candidates) {
        const std::string out = dir_.path() + "/sim.out";
        auto sim = std::make_unique<Child>(
            std::vector<std::string>{from_here(setup.simulator), "--listen", address + ":8000"}, dir_.path(), out,
            dir_.path() + "/sim.err");
        // The wait ends on either the listen line or the simulator ending; hitting the 10 s
        // timeout fails the whole run instead of trying the next address.
        if (!wait_until([&] { return read_file(out).find("listening on") != std::string::npos || sim->ended(); },
                        10)) {
            fail("the simulator never said it listens");
        }
        // A simulator that ended could not listen; its Child is destroyed at the end of the loop
        // and the next address is tried.
        if (!sim->ended()) {
            simulator_ = std::move(sim);
            address_ = address;
            break;
        }
    }
    // Each try truncates sim.err, so the message shows only the last attempt.
    if (!simulator_)
        fail("the simulator could not listen on any address tried: " + read_file(dir_.path() + "/sim.err"));

    port_ = free_tcp_port();
    std::vector<std::string> argv{from_here(setup.program), "-s", "rtsp://admin:secret@" + address_ + ":554/stream",
                                  "-t", std::to_string(port_)};
    argv.insert(argv.end(), setup.program_args.begin(), setup.program_args.end());
    // The program's standard output is discarded; its log is read through log().
    program_ = std::make_unique<Child>(argv, dir_.path(), "/dev/null", dir_.path() + "/program.err");
    // This also fails when the program ended, even if the start line had appeared, or after 20 s
    // without that line.
    if (!wait_until([&] { return log().find("TCP server successfully started") != std::string::npos ||
                                 program_->ended(); },
                    20) ||
        program_->ended())
        fail("the program did not start its server: " + read_file(dir_.path() + "/program.err") + log());
}

Rig::~Rig()
{
    // Each stop sends SIGTERM, then SIGKILL after the default 5 s.
    if (program_)
        program_->stop();
    if (simulator_)
        simulator_->stop();
}

std::string Rig::log() const
{
    std::string text;
    const std::string log_dir = dir_.path() + "/.log/temp";
    // A missing directory gives an empty string; the names are sorted so that the files join in
    // name order.
    if (DIR *dir = opendir(log_dir.c_str())) {
        std::vector<std::string> names;
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names)
            text += read_file(log_dir + "/" + name);
    }
    return text;
}

}  // namespace bench
