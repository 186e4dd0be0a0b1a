#include "net/connect.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/resolver.h"
#include "net/wait.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"

namespace {

char* appendDest(char* pos, const char* end, const NetTarget& url)
{
    if (url.ipv6Literal)
        pos = strcatch(pos, end, '[');
    pos = strcat1(pos, end, url.host);
    if (url.ipv6Literal)
        pos = strcatch(pos, end, ']');
    pos = strcatch(pos, end, ':');
    return strcarlong(pos, end, url.port);
}

void setPort(sockaddr_storage& address, int port)
{
    uint16_t net = htons(static_cast<uint16_t>(port));
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = net;
    else
        reinterpret_cast<sockaddr_in&>(address).sin_port = net;
}

// The attempts' order: the address that worked last first, then the
// families in turn from its family (IPv6 when none worked), each in the
// resolver's order.
void raceOrder(ResolvedAddresses& a)
{
    ResolvedAddresses in = a;
    int lead = in.firstWorked ? in.address[0].ss_family : AF_INET6;
    int at[2] = {0, 0};  // next of the leading family, next of the other
    int n = 0;
    for (int turn = 0; n < in.count; turn ^= 1) {
        int& i = at[turn];
        while (i < in.count && (in.address[i].ss_family == lead) != (turn == 0))
            ++i;
        if (i < in.count) {
            a.address[n] = in.address[i];
            a.length[n] = in.length[i];
            ++n;
            ++i;
        } else if (at[turn ^ 1] >= in.count) {
            break;
        }
    }
    a.count = n;
}

void closeAttempt(NetConnecting& c, int i)
{
    if (c.attempt[i] < 0)
        return;
    close(c.attempt[i]);  // also leaves the epoll set
    c.attempt[i] = -1;
    --c.live;
}

void closeRace(NetConnecting& c)
{
    for (int i = 0; i < RESOLVER_MAX_ADDRESSES; ++i)
        closeAttempt(c, i);
    if (c.race >= 0)
        close(c.race);
    c.race = -1;
    c.fd = -1;
}

// Attempt `i` connected: the others are closed and its address goes first
// next time.
int won(NetConnecting& c, int i)
{
    int fd = c.attempt[i];
    c.attempt[i] = -1;
    --c.live;
    closeRace(c);
    c.fd = fd;
    if (c.addresses.count > 1)
        resolver_prefer(c.host, c.addresses.address[i]);
    return HTTP_OK;
}

// A fresh non-blocking socket for address c.next, its connect begun, in
// the race's epoll set when there is one. HTTP_OK when it connected at
// once, NET_AGAIN while it goes on, or the failure.
int startAddress(NetConnecting& c)
{
    int i = c.next++;
    sockaddr_storage address = c.addresses.address[i];
    setPort(address, c.port);
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0)
        return HTTP_NO_SOCKET;
    c.attempt[i] = fd;
    ++c.live;
    c.nextStartMs = hostclock_monotonic_ms() + NET_RACE_STEP_MS;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), c.addresses.length[i]) == 0)
        return won(c, i);
    if (errno != EINPROGRESS && errno != EINTR) {
        closeAttempt(c, i);
        return HTTP_NO_CONNECT;
    }
    if (c.race < 0) {
        c.fd = fd;
        return NET_AGAIN;
    }
    epoll_event e{};
    e.events = EPOLLOUT;
    e.data.u32 = static_cast<uint32_t>(i);
    if (epoll_ctl(c.race, EPOLL_CTL_ADD, fd, &e) != 0) {
        closeAttempt(c, i);
        return HTTP_NO_SOCKET;
    }
    return NET_AGAIN;
}

// No attempt under way and none left: the connect has failed.
int raceLost(NetConnecting& c)
{
    closeRace(c);
    resolver_forget(c.host);
    // No socket only when not one address got as far as connecting.
    return c.socketFailures > 0 && c.socketFailures == c.addresses.count ? HTTP_NO_SOCKET
                                                                        : HTTP_NO_CONNECT;
}

// Begins the attempts that are due: the next one once its start time has
// come, or at once when none is under way.
int startDue(NetConnecting& c)
{
    while (c.next < c.addresses.count && (c.live == 0 || hostclock_monotonic_ms() >= c.nextStartMs)) {
        int result = startAddress(c);
        if (result == HTTP_OK)
            return result;
        if (result == HTTP_NO_SOCKET)
            ++c.socketFailures;
    }
    return c.live > 0 ? NET_AGAIN : raceLost(c);
}

bool connectSucceeded(int fd)
{
    // A refused connect wakes poll too, so readiness alone proves nothing; SO_ERROR holds the
    // outcome.
    int error = 0;
    socklen_t len = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// An attempt that poll says has ended: the winner, or closed.
int attemptEnded(NetConnecting& c, int i)
{
    if (i < 0 || i >= RESOLVER_MAX_ADDRESSES || c.attempt[i] < 0)
        return NET_AGAIN;
    if (connectSucceeded(c.attempt[i]))
        return won(c, i);
    closeAttempt(c, i);
    if (c.race < 0)
        c.fd = -1;
    return NET_AGAIN;
}

// The attempts poll found ready.
int readyAttempts(NetConnecting& c)
{
    if (c.race < 0) {
        for (int i = 0; i < RESOLVER_MAX_ADDRESSES; ++i)
            if (c.attempt[i] >= 0)
                return attemptEnded(c, i);
        return NET_AGAIN;
    }
    epoll_event ready[RESOLVER_MAX_ADDRESSES];
    int n = epoll_wait(c.race, ready, RESOLVER_MAX_ADDRESSES, 0);
    for (int k = 0; k < n; ++k) {
        if (attemptEnded(c, static_cast<int>(ready[k].data.u32)) == HTTP_OK)
            return HTTP_OK;
    }
    return NET_AGAIN;
}

// The addresses are known: the first connect begins, in a race when
// there are several.
int afterLookup(NetConnecting& c, int found)
{
    c.resolved = true;
    if (found != HTTP_OK)
        return found;
    raceOrder(c.addresses);
    c.next = 0;
    if (c.addresses.count > 1) {
        c.race = epoll_create1(EPOLL_CLOEXEC);
        if (c.race < 0)
            return HTTP_NO_SOCKET;
        c.fd = c.race;
        c.events = POLLIN;
    }
    return startDue(c);
}

}  // namespace

int net_connect_begin(const NetTarget& target, int64_t deadline, NetConnecting& c, char* dest,
                      const char* destEnd)
{
    c = NetConnecting{};
    c.port = target.port;
    c.deadline = deadline;
    if (dest)
        (void)appendDest(dest, destEnd, target);  // HTTP_DEST_SIZE holds the longest
    if (!strcat1(c.host, c.host + sizeof c.host, target.host))
        return HTTP_NO_NAME;
    int found = resolver_begin(c.host, c.addresses);
    if (found == RESOLVER_PENDING)
        return NET_AGAIN;
    return afterLookup(c, found);
}

int net_connect_step(NetConnecting& c, short revents)
{
    int64_t now = hostclock_monotonic_ms();
    if (!c.resolved) {
        int found = resolver_begin(c.host, c.addresses);
        if (found != RESOLVER_PENDING)
            return afterLookup(c, found);
        if (now < c.deadline)
            return NET_AGAIN;
        resolver_give_up(c.host);
        return HTTP_NAME_TIMEOUT;
    }
    if (revents && readyAttempts(c) == HTTP_OK)
        return HTTP_OK;
    if (hostclock_monotonic_ms() >= c.deadline) {
        // The attempts under way lose; so does every address not yet tried.
        c.next = c.addresses.count;
        return raceLost(c);
    }
    return startDue(c);
}

int64_t net_connect_wake(const NetConnecting& c)
{
    if (!c.resolved)
        return c.deadline;
    if (c.next < c.addresses.count)
        return std::min(c.nextStartMs, c.deadline);
    return c.deadline;
}

NetWait net_connect_wait(const NetConnecting& c)
{
    if (!c.resolved)
        return NetWait{resolver_wake_fd(), POLLIN};
    return NetWait{c.fd, c.events};
}

void net_connect_cancel(NetConnecting& c)
{
    bool racing = c.race >= 0 || c.live > 0;
    if (racing) {
        closeRace(c);
        return;
    }
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
}

int net_connect(const NetTarget& target, int64_t deadline, int& fd, char* dest,
                const char* destEnd)
{
    NetConnecting c;
    int result = net_connect_begin(target, deadline, c, dest, destEnd);
    if (result == NET_AGAIN && !c.resolved) {
        // Waiting here is what the caller asked for: no loop turns meanwhile.
        ResolvedAddresses ignored;
        (void)resolver_lookup(c.host, deadline, ignored);
        result = net_connect_step(c, 0);
    }
    while (result == NET_AGAIN) {
        int ready = c.fd >= 0 ? net_wait(c.fd, c.events, net_connect_wake(c)) : 0;
        result = net_connect_step(c, ready == 1 ? c.events : 0);
    }
    fd = result == HTTP_OK ? c.fd : -1;
    return result;
}
