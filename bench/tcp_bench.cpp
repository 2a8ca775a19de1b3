// thermometry-tcp-bench: runs the built program in server mode against the
// camera simulator, connects many clients and measures what they receive and
// what the server costs. Not a test: it prints figures and PASS/FAIL against
// targets, and exits non-zero only when the run itself could not be made.
//
//   thermometry-tcp-bench [--program PATH] [--simulator PATH] [--clients N]
//                         [--seconds M] [--connect-batch K] [--address 127.0.0.X]
//                         [--no-strace] [--mqtt]
//   thermometry-tcp-bench --idle [SECONDS]   (CPU use with no client)
//   thermometry-tcp-bench --burst N [--client-timeout S] [--window S]
//                                            (N clients connecting at once)
//   thermometry-tcp-bench --mqtt-phases [--broker-pause] [--clients N] ...
//                                            (MQTT off, on, broker gone)
//
// PATHs default to $THERMOMETRY_BIN and $CAMERA_SIM_BIN; every program
// started gets $THERMOMETRY_TEST_LAUNCHER's words in front. --mqtt starts a
// private mosquitto ($MOSQUITTO_BIN, else /usr/sbin/mosquitto) and gives the
// program -m mqtt://127.0.0.1:PORT.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "broker.h"
#include "process.h"
#include "tcp_bench.h"
#include "util.h"

namespace {

void usage()
{
    std::fprintf(stderr,
                 "usage: thermometry-tcp-bench [--program PATH] [--simulator PATH] [--clients N] [--seconds M]\n"
                 "                             [--connect-batch K] [--address 127.0.0.X] [--no-strace] [--mqtt]\n"
                 "       thermometry-tcp-bench --mqtt-phases [--broker-pause] [--clients N] [--seconds M]\n"
                 "                             [--connect-batch K] [--program PATH] [--simulator PATH]\n"
                 "       thermometry-tcp-bench --burst N [--client-timeout S] [--window S] [--program PATH]\n"
                 "                             [--simulator PATH] [--address 127.0.0.X] [--mqtt]\n"
                 "       thermometry-tcp-bench --idle [SECONDS] [--program PATH] [--simulator PATH] [--mqtt]\n"
                 "       --mosquitto PATH picks the broker (default $MOSQUITTO_BIN, else /usr/sbin/mosquitto)\n");
}

}  // namespace

int main(int argc, char **argv)
{
    bench::Options options;
    options.program = bench::env_or("THERMOMETRY_BIN", "");
    options.simulator = bench::env_or("CAMERA_SIM_BIN", "");
    options.mosquitto = bench::env_or("MOSQUITTO_BIN", "/usr/sbin/mosquitto");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--program")
            options.program = value();
        else if (arg == "--simulator")
            options.simulator = value();
        else if (arg == "--clients")
            options.clients = std::atoi(value().c_str());
        else if (arg == "--seconds")
            options.seconds = std::atof(value().c_str());
        else if (arg == "--address")
            options.address = value();
        else if (arg == "--burst")
            options.burst = std::atoi(value().c_str());
        else if (arg == "--client-timeout")
            options.client_timeout = std::atof(value().c_str());
        else if (arg == "--window")
            options.window = std::atof(value().c_str());
        else if (arg == "--connect-batch")
            options.connect_batch = std::atoi(value().c_str());
        else if (arg == "--no-strace")
            options.strace = false;
        else if (arg == "--mqtt")
            options.mqtt = true;
        else if (arg == "--mqtt-phases")
            options.mqtt_phases = true;
        else if (arg == "--broker-pause")
            options.broker_pause = true;
        else if (arg == "--mosquitto")
            options.mosquitto = value();
        else if (arg == "--idle") {
            options.idle = true;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                options.idle_seconds = std::atof(argv[++i]);
        } else {
            usage();
            return 2;
        }
    }
    if (options.program.empty() || options.simulator.empty() || options.clients < 1 || options.seconds < 3 ||
        options.burst < 0 || options.client_timeout < 0 || options.window < 0 || options.connect_batch < 1 ||
        (options.mqtt_phases && (options.mqtt || options.idle || options.burst > 0)) ||
        (options.broker_pause && !options.mqtt_phases)) {
        usage();
        std::fprintf(stderr, "set --program/--simulator or THERMOMETRY_BIN/CAMERA_SIM_BIN\n");
        return 2;
    }
    // A client the server drops must not end the bench.
    signal(SIGPIPE, SIG_IGN);
    try {
        // The clients, the bench's own few, and the program's reserve of 64.
        bench::raise_descriptor_limit(static_cast<rlim_t>(options.idle ? 0 : std::max(options.clients, options.burst)) + 128);
        if (options.mqtt_phases)
            return bench::run_mqtt_phases(options);
        // Outlives the run, which it serves.
        std::unique_ptr<bench::Broker> broker;
        if (options.mqtt) {
            broker = std::make_unique<bench::Broker>(options.mosquitto);
            options.program_args.insert(options.program_args.end(), {"-m", broker->url()});
            std::printf("MQTT broker %s (%s)\n", broker->url().c_str(), options.mosquitto.c_str());
        }
        if (options.idle)
            return bench::run_idle(options);
        return options.burst > 0 ? bench::run_burst(options) : bench::run_clients(options);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "thermometry-tcp-bench: %s\n", error.what());
        return 1;
    }
}
