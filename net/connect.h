#pragma once
// Opening the TCP connection of one request: the host's addresses in the
// resolver's order, IPv6 and IPv4, until one connects, all within one
// deadline.
#include <cstdint>

#include "net/resolver.h"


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

// The same, step by step for the event loop. begin looks the name up (or
// starts the lookup) and begins the first connect: HTTP_OK when connected
// at once, NET_AGAIN while it goes on, or the failure as net_connect gives
// it. Then, while NET_AGAIN: poll what net_connect_wait(c) names (the
// socket for POLLOUT, or while the lookup runs the resolver's descriptor
// for POLLIN; fd -1: none), at the latest until net_connect_wake(c), and
// call step with what poll said (0 when it only timed out). On HTTP_OK c.fd is the connected socket, the caller's to
// close; on a failure it is closed. cancel closes a connect under way.
struct NetConnecting {
    ResolvedAddresses addresses;
    char host[256];
    int index;
    int fd;
    int port;
    int socketFailures;
    bool resolved;
    int64_t deadline;         // of the whole connect, lookup included
    int64_t addressDeadline;  // of the address being tried: its share of the time left
};
[[nodiscard]] int net_connect_begin(const NetTarget& target, int64_t deadline, NetConnecting& c,
                                    char* dest, const char* destEnd);
[[nodiscard]] int net_connect_step(NetConnecting& c, short revents);
int64_t net_connect_wake(const NetConnecting& c);
struct NetWait {
    int fd;
    short events;
};
NetWait net_connect_wait(const NetConnecting& c);
void net_connect_cancel(NetConnecting& c);
