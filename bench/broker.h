// A private MQTT broker for a benchmark, and a subscriber that records
// what it passes on.
#pragma once

#include <memory>
#include <string>

#include "process.h"

namespace bench {

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts_connections(int port);

// A private mosquitto (the executable at `path`) on a free loopback port,
// anonymous, without persistence, in a directory of its own; waited for
// until it accepts connections (fail()s otherwise), ended and reaped when
// it goes out of scope (and killed with the bench, like every child).
class Broker {
public:
    explicit Broker(const std::string &path);

    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    const std::string &dir() const { return dir_.path(); }

    // Ends the broker: its port refuses connections from then on.
    void stop() { broker_->stop(); }

    // Freezes the broker: its connections stay open and its port still
    // completes handshakes (until the backlog is full), but nothing answers.
    void pause();

private:
    TempDir dir_;
    std::unique_ptr<Child> broker_;
    int port_ = 0;
};

// mosquitto_sub on every topic of a broker, its lines in a file: what the
// broker passed on. Absent when mosquitto_sub is not installed.
class Subscriber {
public:
    explicit Subscriber(const Broker &broker);
    bool present() const { return child_ != nullptr; }
    // The messages received so far; -1 when absent.
    long messages() const;

private:
    std::string out_;
    std::unique_ptr<Child> child_;
};

}  // namespace bench
