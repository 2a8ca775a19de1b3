// Where the HTTP server listens, as -w gives it: PORT, ADDRESS:PORT or
// [IPV6]:PORT, with a numeric address. Pure; any thread.
#ifndef THERMOMETRY_HTTP_ADDRESS_H
#define THERMOMETRY_HTTP_ADDRESS_H

#include <sys/socket.h>

#include <cstdint>
#include <string>

struct http_address {
    bool every_address = false;  // a bare port: every IPv6 and IPv4 address
    sockaddr_storage address{};  // otherwise this one, the port included
    uint16_t port = 0;
};

// Reads text into *address. Returns "" or what is wrong with it, in words
// that suit "Invalid value for -w: TEXT: ...".
std::string parse_http_address(const std::string &text, http_address *address);

#endif  // THERMOMETRY_HTTP_ADDRESS_H
