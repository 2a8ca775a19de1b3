// thermometry-tcp-bench's options and its runs, one per kind of
// measurement; each returns main's exit status and fail()s when the run
// cannot be made.
#pragma once

#include <string>

#include "rig.h"

namespace bench {

struct Options : RigSetup {
    int clients = 100;
    double seconds = 20;
    bool strace = true;
    bool idle = false;
    double idle_seconds = 30;
    int burst = 0;              // clients connecting at once; 0: the steady-state run
    double client_timeout = 0;  // burst clients give up and retry after this; 0: never
    double window = 0;          // how long a burst is watched; 0: the default
    int connect_batch = 1;      // clients connecting at once before the window; 1: one at a time
    bool mqtt = false;          // a private broker, and -m to the program
    bool mqtt_phases = false;   // MQTT off, on, on with the broker down: three program runs
    bool broker_pause = false;  // the third phase stops the broker with SIGSTOP instead of ending it
    std::string mosquitto;      // the broker's path
};

// The program with no client: its CPU use.
int run_idle(const Options &options);

// The steady state: clients connected, then one window's lines, timing,
// CPU, memory, system calls, and the descriptors after closing half.
int run_clients(const Options &options);

// Clients that all connect at the same moment, retrying or not.
int run_burst(const Options &options);

// The steady state with MQTT off, on, and on with its broker gone.
int run_mqtt_phases(const Options &options);

}  // namespace bench
