// Listening sockets handed over by the service manager (systemd's socket
// activation: $LISTEN_PID and $LISTEN_FDS), so that the port stays open
// while the program restarts. Without them nothing changes. A socket named
// "http" ($LISTEN_FDNAMES) is the HTTP server's; any other, or one without
// a name, is the TCP stream's.
#ifndef THERMOMETRY_SOCKET_ACTIVATION_H
#define THERMOMETRY_SOCKET_ACTIVATION_H

#include <string>
#include <vector>

struct passed_sockets {
    std::vector<int> fds;       // the TCP stream's listening sockets, non-blocking, close-on-exec
    std::vector<int> http_fds;  // the HTTP server's, the same
    std::string error;          // why the ones passed cannot be served; "" when they can
};

// What take_passed_sockets() found. Main thread.
const passed_sockets &service_manager_sockets();

#endif  // THERMOMETRY_SOCKET_ACTIVATION_H
