// The TCP benchmark's MQTT phases: the server with MQTT off, on, and on with
// its broker gone, side by side.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "broker.h"
#include "clients.h"
#include "report.h"
#include "rig.h"
#include "tcp_bench.h"
#include "util.h"
#include "window.h"

namespace bench {

namespace {

// The program's log lines that mention MQTT.
std::string mqtt_lines(const std::string &log)
{
    std::istringstream in(log);
    std::string found;
    for (std::string line; std::getline(in, line);)
        if (line.find("MQTT") != std::string::npos)
            found += "  " + line + "\n";
    return found;
}

// Reads the clients until the program is seen publishing: the subscriber
// has a message, or without one, the program has logged its connect. An
// output that did not start ends the bench: its figures would be MQTT off.
void await_publishing(Rig &rig, const Subscriber &subscriber, std::vector<Client> &clients)
{
    const double timeout_s = 15;
    const double deadline = now_s() + timeout_s;
    auto publishing = [&] {
        const std::string log = rig.log();
        if (log.find("MQTT output not started") != std::string::npos || log.find("MQTT output off") != std::string::npos)
            fail("the program's MQTT output did not start:\n" + mqtt_lines(log));
        return subscriber.present() ? subscriber.messages() > 0 : log.find("MQTT connected to ") != std::string::npos;
    };
    while (!publishing()) {
        if (now_s() > deadline || !rig.alive())
            fail(std::string(subscriber.present() ? "the broker passed on no message" : "the program did not connect to the broker") +
                 fmt(" within %.0f s of the clients being connected; the program's MQTT lines:\n", timeout_s) +
                 mqtt_lines(rig.log()));
        pump_for(clients, 0.2);
    }
}

struct Phase {
    std::string name;
    Window window;
    long mqtt_log_lines = 0;  // the program's lines mentioning MQTT, in the window
    long published = -1;      // messages the subscriber received in the window; -1: none ran
};

void print_phase_table(const std::vector<Phase> &phases)
{
    std::vector<std::vector<std::string>> table;
    std::vector<std::string> head{""};
    for (const Phase &p : phases)
        head.push_back(p.name);
    table.push_back(head);
    auto add = [&](const std::string &what, std::string (*cell)(const Phase &)) {
        std::vector<std::string> row{what};
        for (const Phase &p : phases)
            row.push_back(cell(p));
        table.push_back(row);
    };
    add("server CPU per second", [](const Phase &p) { return fmt("%.3f ms/s", cpu_ms_per_s(p.window)); });
    add("server CPU per client per cycle",
        [](const Phase &p) { return fmt("%.2f us", cpu_us_per_client_cycle(p.window, p.window.cpu_s)); });
    add("interval median", [](const Phase &p) { return fmt("%.2f ms", percentile(p.window.arrived.intervals, 50)); });
    add("interval p1 / p99", [](const Phase &p) {
        return two("%.2f", percentile(p.window.arrived.intervals, 1), percentile(p.window.arrived.intervals, 99), "");
    });
    add("interval min / max", [](const Phase &p) {
        return two("%.2f", percentile(p.window.arrived.intervals, 0), percentile(p.window.arrived.intervals, 100), "");
    });
    add("spread median / max", [](const Phase &p) {
        return two("%.3f", percentile(p.window.arrived.spreads, 50), percentile(p.window.arrived.spreads, 100), "");
    });
    add("lines per client (min/median/max)", [](const Phase &p) { return lines_row(p.window); });
    add("missing / repeated lines", [](const Phase &p) {
        return std::to_string(p.window.arrived.missing) + " / " + std::to_string(p.window.arrived.duplicated);
    });
    add("MQTT log lines in the window", [](const Phase &p) { return std::to_string(p.mqtt_log_lines); });
    add("messages the broker passed on",
        [](const Phase &p) { return p.published < 0 ? std::string("-") : std::to_string(p.published); });
    add("the bench's own CPU per second",
        [](const Phase &p) { return fmt("%.3f ms/s", p.window.bench_cpu_s / p.window.seconds * 1000.0); });
    add("load average at the start", [](const Phase &p) { return p.window.load_start; });
    add("load average at the end", [](const Phase &p) { return p.window.load_end; });

    print_table(table);
}

}  // namespace

// The server with MQTT off, on, and on with its broker gone, in three
// program runs of their own, each with fresh clients and the same window.
// The broker of the last phase is ended (or frozen with --broker-pause) once
// the program publishes, a few cycles before the window.
int run_mqtt_phases(const Options &options)
{
    const double settle_s = 3;
    std::vector<Phase> phases;
    for (int k = 0; k < 3; ++k) {
        Phase phase;
        phase.name = k == 0 ? "MQTT off" : k == 1 ? "MQTT on" : options.broker_pause ? "broker paused" : "broker ended";
        std::unique_ptr<Broker> broker;
        std::unique_ptr<Subscriber> subscriber;
        Options run = options;
        if (k > 0) {
            broker = std::make_unique<Broker>(options.mosquitto);
            subscriber = std::make_unique<Subscriber>(*broker);
            run.program_args.insert(run.program_args.end(), {"-m", broker->url()});
        }
        Rig rig(run);
        std::printf("\n== %s: program pid %d on port %d%s\n", phase.name.c_str(), static_cast<int>(rig.pid()),
                    rig.port(), broker ? (", broker " + broker->url()).c_str() : "");
        std::fflush(stdout);
        std::vector<Client> clients = connect_clients(rig.port(), run.clients, run.connect_batch);
        if (broker) {
            await_publishing(rig, *subscriber, clients);
            if (k == 2) {
                if (options.broker_pause)
                    broker->pause();
                else
                    broker->stop();
                pump_for(clients, settle_s);
            }
        }
        const long mqtt0 = static_cast<long>(count_of(mqtt_lines(rig.log()), "\n"));
        const long published0 = subscriber ? subscriber->messages() : -1;
        phase.window = measure_window(rig, clients, options.seconds);
        phase.mqtt_log_lines = static_cast<long>(count_of(mqtt_lines(rig.log()), "\n")) - mqtt0;
        if (subscriber && subscriber->present())
            phase.published = subscriber->messages() - published0;
        for (Client &c : clients)
            if (c.fd >= 0)
                close_client(c);

        print_window_header(phase.window, clients.size());
        std::vector<Row> rows;
        add_line_rows(&rows, phase.window);
        add_timing_rows(&rows, phase.window);
        add_cpu_rows(&rows, phase.window);
        rows.push_back({"program's MQTT log lines in the window", std::to_string(phase.mqtt_log_lines), "", -1});
        if (broker)
            rows.push_back({"messages the broker passed on in the window",
                            phase.published < 0 ? "n/a (mosquitto_sub is not installed)"
                                                : std::to_string(phase.published),
                            "", -1});
        print_rows(rows);
        std::fflush(stdout);
        phases.push_back(phase);
    }
    std::printf("\nThe three phases, %d clients, %.0f s windows:\n\n", options.clients, options.seconds);
    print_phase_table(phases);
    return 0;
}

}  // namespace bench
