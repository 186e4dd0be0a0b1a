#pragma once
// Where the status page listens, as --status gives it: "PORT",
// "IPV4:PORT" or "[IPV6]:PORT". Without an address the page is bound to
// 127.0.0.1, so only this machine reaches it unless the user names one.
#include <netinet/in.h>
#include <sys/socket.h>

enum : int {
    STATUS_ADDRESS_OK = 0,
    STATUS_ADDRESS_BAD = -1,
    // "[" + 45 characters of an IPv6 text + "]:" + 5 digits; longer is refused.
    STATUS_ADDRESS_TEXT_MAX = 1 + 45 + 2 + 5,
    STATUS_HOST_SIZE = 46,  // INET6_ADDRSTRLEN
};

struct StatusAddress {
    sockaddr_storage socket;  // family, address and port, ready for bind
    socklen_t length;
    char host[STATUS_HOST_SIZE];  // the address as text, without brackets
    bool ipv6;
    int port;         // 0..65535; 0: one the system picks
    bool loopback;    // 127.0.0.0/8 or ::1: not reachable from the network
};

// Reads the text whole: the port decimal 0..65535 without a sign or
// leading zeros (0 alone picks a free port), an IPv4 address in dotted
// form or an IPv6 address in brackets. STATUS_ADDRESS_OK, or
// STATUS_ADDRESS_BAD with `out` zeroed.
[[nodiscard]] int status_address_parse(const char* text, StatusAddress& out);
