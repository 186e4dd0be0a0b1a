/*
 * Builds loopback TCP sockets in a chosen state: merely bound, so that connecting is refused, or
 * listening with a full queue, so that connecting hangs. The free functions give the descriptor to
 * the caller, while the two classes keep theirs until destruction. Failure shows as -1 or false,
 * or as members left at their initial values.
 */
#include "kit/net.h"

#include "kit/capture_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int bind_loopback(const char* address, int port, int* boundPort)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A fixed port may still be in TIME_WAIT from an earlier server. A port
    // the system picks is bound without SO_REUSEADDR, which could let the
    // system hand the same port to two sockets that are not yet listening.
    int one = 1;
    if (port != 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    // The checks run in order and stop at the first failure. getsockname overwrites addr with what
    // was really bound, so a request for port 0 comes back as, say, 41873.
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *boundPort = ntohs(addr.sin_port);
    return fd;
}

RefusingPort::RefusingPort() { fd_ = bind_loopback("127.0.0.1", 0, &port_); }

RefusingPort::~RefusingPort()
{
    if (fd_ >= 0)
        close(fd_);
}

int hold_loopback_port(const char* address, int port)
{
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!testkit::loopbackAddress(address, port, addr, len))
        return -1;
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // This option can only be set before bind; it keeps the IPv6 socket off the IPv4 side of the
    // port.
    if (addr.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Each early return leaves filler_ at -1, so held() is false, while a listener already open is
// still closed by the destructor.
DroppingPort::DroppingPort(const char* address, int port)
{
    listener_ = hold_loopback_port(address, port);
    // With a backlog of 0 Linux still queues one finished connection. Nothing here calls accept,
    // so the filler keeps that place.
    if (listener_ < 0 || listen(listener_, 0) != 0)
        return;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!testkit::loopbackAddress(address, port, addr, len))
        return;
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Blocking, on loopback: it returns once the queue holds it.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return;
    }
    filler_ = fd;
}

DroppingPort::~DroppingPort()
{
    if (filler_ >= 0)
        close(filler_);
    if (listener_ >= 0)
        close(listener_);
}

// The kernel completes the connection as soon as the socket listens, so true does not mean the
// server has called accept. The server may see this probe as a connection closed without data.
bool loopback_accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}
