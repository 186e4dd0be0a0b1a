#include "kit/http_fetch.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"

namespace {

int connectTo(const char* address, int port)
{
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!testkit::loopbackAddress(address, port, addr, len))
        return -1;
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// True once the head and the body Content-Length gives are in.
bool complete(const std::string& data)
{
    size_t headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    HttpReply r;
    r.head = data.substr(0, headEnd);
    std::string length = r.header("Content-Length");
    if (length.empty())
        return false;
    return data.size() - headEnd - 4 >= std::strtoul(length.c_str(), nullptr, 10);
}

void split(HttpReply& r, const std::string& data)
{
    size_t headEnd = data.find("\r\n\r\n");
    r.head = data.substr(0, headEnd);
    if (headEnd != std::string::npos)
        r.body = data.substr(headEnd + 4);
    if (data.rfind("HTTP/1.", 0) == 0 && data.size() >= 12)
        r.status = std::atoi(data.substr(9, 3).c_str());
}

}  // namespace

std::string HttpReply::header(const std::string& name) const
{
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
            head.compare(at + name.size(), 2, ": ") == 0) {
            size_t end = head.find("\r\n", at);
            return head.substr(at + name.size() + 2, end == std::string::npos
                                                          ? std::string::npos
                                                          : end - at - name.size() - 2);
        }
    }
    return "";
}

HttpReply http_exchange_on(int fd, const std::string& request, double seconds)
{
    HttpReply r;
    r.connected = fd >= 0;
    if (fd < 0)
        return r;
    std::string data;
    double deadline = monotonic_seconds() + seconds;
    if (sendAll(fd, request)) {
        char chunk[16384];
        while (!complete(data)) {
            int left = static_cast<int>((deadline - monotonic_seconds()) * 1000);
            if (left <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                continue;
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                r.closed = true;
                break;
            }
            data.append(chunk, static_cast<size_t>(n));
        }
    } else {
        r.closed = true;
    }
    split(r, data);
    return r;
}

HttpReply http_exchange(const char* address, int port, const std::string& request,
                        double seconds)
{
    int fd = connectTo(address, port);
    HttpReply r = http_exchange_on(fd, request, seconds);
    if (fd >= 0)
        close(fd);
    return r;
}

HttpReply http_fetch(const char* address, int port, const std::string& path,
                     const std::string& method, double seconds)
{
    return http_exchange(address, port,
                         method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n"
                                               "Connection: close\r\n\r\n",
                         seconds);
}

int http_open_stalled(const char* address, int port, const std::string& start)
{
    int fd = connectTo(address, port);
    if (fd >= 0 && !start.empty() && !sendAll(fd, start)) {
        close(fd);
        return -1;
    }
    return fd;
}

int http_open_stalled_from(int last, int port, const std::string& start)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000000u | static_cast<uint32_t>(last));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        (!start.empty() && !sendAll(fd, start))) {
        close(fd);
        return -1;
    }
    return fd;
}

int http_connect_later(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

bool http_wait_closed(int fd, double seconds)
{
    double deadline = monotonic_seconds() + seconds;
    char chunk[4096];
    for (;;) {
        int left = static_cast<int>((deadline - monotonic_seconds()) * 1000);
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return true;  // an answer before the close (408, say) is read past
    }
}
