#include "net/connect.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/resolver.h"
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

// Bounds a blocking connect by the time left: the kernel gives up with
// EINPROGRESS when it runs out. A zero time-out would mean no bound at all.
bool limitConnectTime(int fd, int64_t deadline)
{
    int64_t left = std::max<int64_t>(deadline - hostclock_monotonic_ms(), 1);
    timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// A connect that a signal interrupted goes on in the kernel: wait for it.
bool finishInterrupted(int fd, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - hostclock_monotonic_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            break;
        if (n < 0 && errno != EINTR)
            return false;
    }
    int error = 0;
    socklen_t len = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// Connects, giving up at the deadline. The connect itself blocks (bounded
// by SO_SNDTIMEO): a local server's handshake then completes inside the one
// call, where a non-blocking connect would sleep in poll and be woken for
// it, one context switch more per reading.
bool connectWithin(int fd, const sockaddr_storage& address, socklen_t length, int64_t deadline)
{
    if (!limitConnectTime(fd, deadline))
        return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return true;
    return errno == EINTR && finishInterrupted(fd, deadline);
}

// One address: a socket of its family, connected before `deadline`.
int tryAddress(sockaddr_storage address, socklen_t length, int port, int64_t deadline, int& fd)
{
    setPort(address, port);
    // Blocking for connect only: every send and receive says MSG_DONTWAIT.
    fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return HTTP_NO_SOCKET;
    if (connectWithin(fd, address, length, deadline))
        return HTTP_OK;
    close(fd);
    fd = -1;
    return HTTP_NO_CONNECT;
}

}  // namespace

int net_connect(const NetTarget& url, int64_t deadline, int& fd, char* dest, const char* destEnd)
{
    fd = -1;
    if (dest)
        (void)appendDest(dest, destEnd, url);  // HTTP_DEST_SIZE holds the longest
    ResolvedAddresses addresses;
    if (resolver_lookup(url.host, deadline, addresses) != HTTP_OK)
        return HTTP_NO_NAME;
    int socketFailures = 0;
    for (int i = 0; i < addresses.count; ++i) {
        int64_t now = hostclock_monotonic_ms();
        if (now >= deadline)
            break;
        int64_t share = (deadline - now) / (addresses.count - i);
        int result =
            tryAddress(addresses.address[i], addresses.length[i], url.port, now + share, fd);
        if (result == HTTP_OK)
            return HTTP_OK;
        if (result == HTTP_NO_SOCKET)
            ++socketFailures;
    }
    resolver_forget(url.host);
    // No socket only when not one address got as far as connecting.
    return socketFailures > 0 && socketFailures == addresses.count ? HTTP_NO_SOCKET
                                                                  : HTTP_NO_CONNECT;
}
