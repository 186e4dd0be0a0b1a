#pragma once
// Opening the TCP connection of one request: the host's addresses in the
// resolver's order, IPv6 and IPv4, until one connects, all within one
// deadline.
#include <cstdint>


enum : int {
    // "[" host "]" ":" port and the NUL: 1 + 255 + 1 + 6 + 1.
    HTTP_DEST_SIZE = 264,
};

// The server a request goes to: a host name or address literal (an IPv6
// one without its brackets) and a port.
struct NetTarget {
    const char* host;
    int port;
    bool ipv6Literal;
};

// Connects to the target's host and port before `deadline`
// (hostclock_monotonic_ms), the name lookup included. Each address gets an
// equal share of the time left, the last one all of it. On HTTP_OK `fd` is
// the connected socket, which the caller closes; otherwise `fd` is -1 and
// the result is HTTP_NO_NAME, HTTP_NO_SOCKET or HTTP_NO_CONNECT. After a
// failed connect the name is looked up afresh the next time. `dest` gets
// "host:port" (an IPv6 literal in brackets) for messages, in every case.
[[nodiscard]] int net_connect(const NetTarget& target, int64_t deadline, int& fd, char* dest,
                              const char* destEnd);
