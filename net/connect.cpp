#include "net/connect.h"

#include <netinet/in.h>
#include <poll.h>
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

// While a name is being looked up, the loop looks at it this often.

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

// A fresh non-blocking socket for one address, its connect begun. HTTP_OK
// when it connected at once, NET_AGAIN while it goes on, or the failure.
int startAddress(NetConnecting& c)
{
    sockaddr_storage address = c.addresses.address[c.index];
    setPort(address, c.port);
    c.fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (c.fd < 0)
        return HTTP_NO_SOCKET;
    int64_t now = hostclock_monotonic_ms();
    c.addressDeadline = now + (c.deadline - now) / (c.addresses.count - c.index);
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&address), c.addresses.length[c.index]) ==
        0)
        return HTTP_OK;
    if (errno == EINPROGRESS || errno == EINTR)
        return NET_AGAIN;
    close(c.fd);
    c.fd = -1;
    return HTTP_NO_CONNECT;
}

// Tries the addresses from c.index on until one connects or is under way.
int nextAddress(NetConnecting& c)
{
    for (; c.index < c.addresses.count; ++c.index) {
        if (hostclock_monotonic_ms() >= c.deadline)
            break;
        int result = startAddress(c);
        if (result == HTTP_OK || result == NET_AGAIN)
            return result;
        if (result == HTTP_NO_SOCKET)
            ++c.socketFailures;
    }
    resolver_forget(c.host);
    // No socket only when not one address got as far as connecting.
    return c.socketFailures > 0 && c.socketFailures == c.addresses.count ? HTTP_NO_SOCKET
                                                                        : HTTP_NO_CONNECT;
}

bool connectSucceeded(int fd)
{
    int error = 0;
    socklen_t len = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// The addresses are known: the first connect begins.
int afterLookup(NetConnecting& c, int found)
{
    c.resolved = true;
    if (found != HTTP_OK)
        return HTTP_NO_NAME;
    c.index = 0;
    return nextAddress(c);
}

}  // namespace

int net_connect_begin(const NetTarget& target, int64_t deadline, NetConnecting& c, char* dest,
                      const char* destEnd)
{
    c = NetConnecting{};
    c.fd = -1;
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
        return HTTP_NO_NAME;
    }
    if (revents) {
        if (connectSucceeded(c.fd))
            return HTTP_OK;
    } else if (now < c.addressDeadline && now < c.deadline) {
        return NET_AGAIN;
    }
    close(c.fd);
    c.fd = -1;
    ++c.index;
    return nextAddress(c);
}

int64_t net_connect_wake(const NetConnecting& c)
{
    if (!c.resolved)
        return c.deadline;
    return std::min(c.addressDeadline, c.deadline);
}

NetWait net_connect_wait(const NetConnecting& c)
{
    if (!c.resolved)
        return NetWait{resolver_wake_fd(), POLLIN};
    return NetWait{c.fd, POLLOUT};
}

void net_connect_cancel(NetConnecting& c)
{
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
        int ready = c.fd >= 0 ? net_wait(c.fd, POLLOUT, net_connect_wake(c)) : 0;
        result = net_connect_step(c, ready == 1 ? POLLOUT : 0);
    }
    fd = result == HTTP_OK ? c.fd : -1;
    return result;
}
