#include "soak_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

constexpr int ACCEPT_POLL_MS = 200;  // how often the loop looks at the stop flag
constexpr int PEER_LIMIT_MS = 5000;  // longest a client may take for each phase
constexpr size_t HEADER_CAP = 8192;  // bytes of a request read at most

const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Waits for `events` on fd; true when they came before the time ran out.
bool ready(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, timeoutMs) == 1;
}

// Reads until the blank line that ends the header block, the cap, the
// client's close or the time limit. Returns what was read.
std::string readHeader(int fd)
{
    std::string bytes;
    char buf[2048];
    while (bytes.size() < HEADER_CAP && bytes.find("\r\n\r\n") == std::string::npos) {
        if (!ready(fd, POLLIN, PEER_LIMIT_MS))
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
}

void sendAll(int fd, const char* text, size_t len)
{
    size_t sent = 0;
    while (sent < len && ready(fd, POLLOUT, PEER_LIMIT_MS)) {
        ssize_t n = send(fd, text + sent, len - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

// Reads and drops what the client still sends until it closes, so that
// closing here never resets a connection whose answer is still unread.
void drainUntilClosed(int fd)
{
    char buf[512];
    while (ready(fd, POLLIN, PEER_LIMIT_MS)) {
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            return;
    }
}

bool isRequestLine(const std::string& bytes)
{
    return bytes.compare(0, 4, "GET ") == 0 || bytes.compare(0, 5, "POST ") == 0;
}

}  // namespace

SoakSink::~SoakSink() { stop(); }

int SoakSink::openListener()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    if (switchable_)
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    port_ = ntohs(addr.sin_port);
    return fd;
}

int SoakSink::start(Hook hook, bool switchable)
{
    if (listenFd_ >= 0 || stopping_.load() || pipe2(wakePipe_, O_CLOEXEC) != 0)
        return 0;
    hook_ = std::move(hook);
    switchable_ = switchable;
    listenFd_ = openListener();
    if (listenFd_ < 0) {
        stop();
        return 0;
    }
    if (switchable_) {
        int one = 1;
        holdFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        if (holdFd_ < 0 || setsockopt(holdFd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
            bind(holdFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            stop();
            return 0;
        }
    }
    thread_ = std::thread(&SoakSink::serveLoop, this);
    return port_;
}

// On the serving thread: the listener goes when the sink is away and comes
// back when it is not.
void SoakSink::followAway()
{
    bool away = away_.load();
    if (away && listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
    } else if (!away && listenFd_ < 0) {
        listenFd_ = openListener();
    }
}

void SoakSink::stop()
{
    stopping_.store(true);
    if (wakePipe_[1] >= 0)
        (void)!write(wakePipe_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    for (int* fd : {&listenFd_, &holdFd_, &wakePipe_[0], &wakePipe_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void SoakSink::serveLoop()
{
    while (!stopping_.load()) {
        if (switchable_)
            followAway();
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (poll(fds, 2, ACCEPT_POLL_MS) <= 0 || !(fds[0].revents & POLLIN))
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serveOne(fd);
        close(fd);
    }
}

void SoakSink::serveOne(int fd)
{
    std::string header = readHeader(fd);
    if (!isRequestLine(header) || header.find("\r\n\r\n") == std::string::npos) {
        malformed_.fetch_add(1);
        return;
    }
    uint64_t n = count_.fetch_add(1) + 1;
    if (hook_)
        hook_(n);
    sendAll(fd, kAnswer, sizeof kAnswer - 1);
    shutdown(fd, SHUT_WR);
    drainUntilClosed(fd);
}
