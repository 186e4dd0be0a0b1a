#pragma once
// Opening the TCP connection of one request within one deadline. With
// several addresses the attempts race (RFC 8305): IPv6 first, families
// alternating, each next attempt begun NET_RACE_STEP_MS after the one
// before unless that one has connected (at once when it failed); the first
// to connect wins and the others are closed. The address that won is
// tried first while the name's lookup is cached.
#include <poll.h>

#include <cstdint>

#include "net/resolver.h"


enum : int {
    // "[" host "]" ":" port and the NUL: 1 + 255 + 1 + 6 + 1.
    HTTP_DEST_SIZE = 264,
    NET_RACE_STEP_MS = 250,
};

// The server a request goes to: a host name or address literal (an IPv6
// one without its brackets) and a port.
struct NetTarget {
    const char* host;
    int port;
    bool ipv6Literal;
};

// Connects to the target's host and port before `deadline`
// (hostclock_monotonic_ms), the name lookup included. On HTTP_OK `fd` is
// the connected socket, which the caller closes; otherwise `fd` is -1 and
// the result is HTTP_NO_NAME, HTTP_NAME_TIMEOUT, HTTP_NAME_FAILED,
// HTTP_NO_SOCKET or HTTP_NO_CONNECT. After a failed connect the name is
// looked up afresh the next time. `dest` gets "host:port" (an IPv6 literal
// in brackets) for messages, in every case.
[[nodiscard]] int net_connect(const NetTarget& target, int64_t deadline, int& fd, char* dest,
                              const char* destEnd);

// The same, step by step for the event loop. begin looks the name up (or
// starts the lookup) and begins the first connect: HTTP_OK when connected
// at once, NET_AGAIN while it goes on, or the failure as net_connect gives
// it. Then, while NET_AGAIN: poll what net_connect_wait(c) names (while
// the lookup runs the resolver's descriptor for POLLIN, then c.fd for
// c.events: one descriptor for all the attempts of a race; fd -1: none),
// at the latest until net_connect_wake(c), and call step with what poll
// said (0 when it only timed out). On HTTP_OK c.fd is the connected
// socket, the caller's to close; on a failure it is closed. cancel closes
// a connect under way.
struct NetConnecting {
    ResolvedAddresses addresses;  // in the order of the attempts
    char host[256] = {};
    int next = 0;  // the address the next attempt takes
    int attempt[RESOLVER_MAX_ADDRESSES] = {-1, -1, -1, -1, -1, -1, -1, -1};
    int live = 0;   // attempts under way
    int fd = -1;    // to poll, or the connected socket
    short events = POLLOUT;
    int race = -1;  // epoll set of the attempts when there are several addresses
    int port = 0;
    int socketFailures = 0;
    bool resolved = false;
    int64_t deadline = 0;     // of the whole connect, lookup included
    int64_t nextStartMs = 0;  // when the next attempt begins if none has connected
};
static_assert(RESOLVER_MAX_ADDRESSES == 8, "one -1 an attempt above");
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
