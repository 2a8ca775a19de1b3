// The -w value. No state; any thread.
#include "http_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

// A port: decimal digits alone, 1 to 65535. 0 when text is none.
static uint16_t read_port(const std::string &text)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const unsigned long value = std::stoul(text);
    return value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

std::string parse_http_address(const std::string &text, http_address *address)
{
    *address = http_address{};
    const size_t colon = text.rfind(':');
    const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
    address->port = read_port(port_text);
    if (address->port == 0)
        return "the port is not a number from 1 to 65535";
    if (colon == std::string::npos) {
        address->every_address = true;
        return "";
    }
    const std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(address->address);
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6.sin6_addr) != 1)
            return "the address in brackets is not a numeric IPv6 address";
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address->port);
        return "";
    }
    if (host.find(':') != std::string::npos)
        return "an IPv6 address goes in brackets: [ADDRESS]:PORT";
    auto &v4 = reinterpret_cast<sockaddr_in &>(address->address);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1)
        return "the address is not a numeric IPv4 address or an IPv6 address in brackets";
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address->port);
    return "";
}
