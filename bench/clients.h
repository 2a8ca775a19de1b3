// The bench's TCP clients of the program's server: connecting them (one at
// a time, in batches, or all at once) and reading their lines from one
// thread with epoll, each line stamped with the kernel's receive time.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Client {
    int fd = -1;
    bool connecting = false;       // a non-blocking connect not yet complete
    bool ended = false;            // the server closed or reset the connection
    int connect_error = 0;         // errno of the last failed connect
    std::string pending;           // bytes after the last '\n'
    // When each complete line came into the client's socket (the kernel's
    // receive time, on the CLOCK_MONOTONIC scale), and when the bench read
    // it. The first is what the server did; the second adds the bench's own
    // scheduling on a shared machine.
    std::vector<double> arrivals;
    std::vector<double> read_at;
    long lines = 0;
    long malformed = 0;            // anything but {"tmp":<%f>} or {"tmp":null}
};

// Closes the client's socket.
void close_client(Client &client);

// A blocking connect to 127.0.0.1:port; fail()s when it is refused.
int connect_client(int port);

// Starts a non-blocking connect; pump() sees it through. A connect that
// fails at once leaves fd -1 and connect_error set.
void start_connect(Client &client, int port);

// Reads whatever the clients have for up to timeout_s (one wait over all),
// completing their connects.
void pump(std::vector<Client> &clients, double timeout_s);

// pump() for `seconds`.
void pump_for(std::vector<Client> &clients, double seconds);

// Why a client that should be connected is not.
std::string client_gone(const Client &c);

// Connects `count` clients to 127.0.0.1:port and waits for each one's first
// line. With a batch of 1, one at a time, each once the one before has its
// first line, so that builds that accepted one client per cycle can be
// measured too; that takes about `count` seconds. A larger batch starts
// that many non-blocking connects at the same moment and waits until every
// one has its first line before the next batch starts. fail()s with the
// reason when a client cannot connect, is ended, or has no line in time.
std::vector<Client> connect_clients(int port, int count, int batch);

}  // namespace bench
