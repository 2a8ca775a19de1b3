// The rig a benchmark measures: the camera simulator on a loopback address
// of its own and the program in server mode on a free port, both in a
// temporary working directory, the program's standard output to /dev/null.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace bench {

// What the rig starts.
struct RigSetup {
    std::string program;
    std::string simulator;
    std::string address;                    // the simulator's; empty: try 127.0.0.60 upwards
    std::vector<std::string> program_args;  // added to the program's command line
};

// A free TCP port on 127.0.0.1; fail()s without one.
int free_tcp_port();

// Starts the simulator, then the program with -s for it and -t on a free
// port, and waits until the program logs that its server has started;
// fail()s with the reason (and what the program said) otherwise. Both are
// stopped when the rig goes out of scope.
class Rig {
public:
    explicit Rig(const RigSetup &setup);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    // Everything the program logged so far (today's and any other day's file).
    std::string log() const;

    pid_t pid() const { return program_->pid(); }
    int port() const { return port_; }
    const std::string &dir() const { return dir_.path(); }
    const std::string &camera_address() const { return address_; }
    bool alive() { return !program_->ended(); }

private:
    TempDir dir_;
    std::unique_ptr<Child> simulator_;
    std::unique_ptr<Child> program_;
    std::string address_;
    int port_ = 0;
};

}  // namespace bench
