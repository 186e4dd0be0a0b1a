#include "kit/capture_server.h"

#include "kit/net.h"

#include "sim/http_message.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace testkit {

namespace {

constexpr int READ_LIMIT_MS = 10000;    // longest a client may take to send its request
constexpr int HOLD_LIMIT_MS = 60000;    // longest a held connection stays open
constexpr int SEND_LIMIT_MS = 10000;    // longest an answer may take to go out
constexpr size_t REQUEST_CAP = 8 << 20; // bytes kept of one connection
constexpr int TRICKLE_CAP = 600;        // bytes a trickling answer sends at most
constexpr size_t MEGABYTE = 1 << 20;

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

int connectTo(in_addr address, int port, int timeoutMs)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr = address;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
        error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool loopbackAddress(const char* address, int port, sockaddr_storage& addr, socklen_t& len)
{
    addr = sockaddr_storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
    if (inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof v4;
        return true;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
    if (inet_pton(AF_INET6, address, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof v6;
        return true;
    }
    return false;
}

CaptureBehaviour CaptureBehaviour::answer(std::string text)
{
    CaptureBehaviour b;
    b.kind = Kind::Answer;
    b.text = std::move(text);
    return b;
}

CaptureBehaviour CaptureBehaviour::closeAtOnce() { return CaptureBehaviour{}; }

CaptureBehaviour CaptureBehaviour::hold()
{
    CaptureBehaviour b;
    b.kind = Kind::Hold;
    return b;
}

CaptureBehaviour CaptureBehaviour::reset()
{
    CaptureBehaviour b;
    b.kind = Kind::Reset;
    return b;
}

CaptureBehaviour CaptureBehaviour::answerBytes(size_t count)
{
    CaptureBehaviour b;
    b.kind = Kind::AnswerBytes;
    b.count = count;
    return b;
}

CaptureBehaviour CaptureBehaviour::trickle()
{
    CaptureBehaviour b;
    b.kind = Kind::Trickle;
    return b;
}

CaptureBehaviour CaptureBehaviour::stall()
{
    CaptureBehaviour b;
    b.kind = Kind::Stall;
    return b;
}

CaptureBehaviour CaptureBehaviour::megabyte()
{
    CaptureBehaviour b;
    b.kind = Kind::Megabyte;
    return b;
}

std::string answer_bytes_text(size_t count)
{
    std::string text(count, '0');
    for (size_t i = 0; i < count; ++i)
        text[i] = static_cast<char>('0' + i % 10);
    return text;
}

CaptureServer::~CaptureServer() { stop(); }

int CaptureServer::start(const CaptureBehaviour& behaviour, const char* address, int port)
{
    if (stopping() || listenFd_ >= 0 || wakePipe_[0] >= 0 || pipe2(wakePipe_, O_CLOEXEC) != 0)
        return 0;
    behaviour_ = behaviour;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!loopbackAddress(address, port, addr, len)) {
        stop();
        return 0;
    }
    listenFd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only a fixed port may need SO_REUSEADDR (an earlier server's TIME_WAIT);
    // with it, a port the system picks could go to two unlistening sockets.
    int one = 1;
    if (listenFd_ >= 0 && port != 0)
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ >= 0 && addr.ss_family == AF_INET6)
        setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // A stalling server keeps the smallest queue, so one connection fills it.
    int backlog = behaviour_.kind == CaptureBehaviour::Kind::Stall ? 0 : 16;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listenFd_, backlog) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        stop();
        return 0;
    }
    port_ = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
    if (behaviour_.kind == CaptureBehaviour::Kind::Stall && !fillListenQueue()) {
        stop();
        return 0;
    }
    acceptThread_ = std::thread(&CaptureServer::acceptLoop, this);
    return port_;
}

bool CaptureServer::fillListenQueue()
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    int fd = connectTo(addr.sin_addr, port_, 2000);
    if (fd < 0)
        return false;
    fillers_.push_back(fd);
    return true;
}

std::vector<std::string> CaptureServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool CaptureServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return completed_ >= n; });
}

size_t CaptureServer::accepted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void CaptureServer::stop()
{
    if (wakePipe_[1] >= 0 && !stopping_.exchange(true)) {
        char byte = 1;
        // The byte stays unread, so every later poll of the pipe wakes too.
        (void)!write(wakePipe_[1], &byte, 1);
    }
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (std::thread& worker : workers)
        worker.join();
    for (int fd : fillers_)
        close(fd);
    fillers_.clear();
    for (int* fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// 1: `fd` is ready, 0: the time ran out, -1: the server is stopping or poll failed.
int CaptureServer::waitFor(int fd, short events, int timeoutMs) const
{
    pollfd p[2] = {{fd, events, 0}, {wakePipe_[0], POLLIN, 0}};
    int n = poll(p, 2, timeoutMs);
    if (n < 0 && errno == EINTR)
        return 0;
    if (n < 0 || p[1].revents)
        return -1;
    return n > 0 ? 1 : 0;
}

void CaptureServer::acceptLoop()
{
    while (!stopping()) {
        if (behaviour_.kind == CaptureBehaviour::Kind::Stall) {
            if (waitFor(-1, 0, 1000) < 0)
                return;
            continue;
        }
        int ready = waitFor(listenFd_, POLLIN, 1000);
        if (ready < 0)
            return;
        if (ready == 0)
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        size_t slot = requests_.size();
        requests_.emplace_back();
        workers_.emplace_back(&CaptureServer::serve, this, fd, slot);
    }
}

void CaptureServer::serve(int fd, size_t slot)
{
    readRequest(fd, slot);
    respond(fd);
    if (behaviour_.kind == CaptureBehaviour::Kind::Hold ||
        behaviour_.kind == CaptureBehaviour::Kind::AnswerBytes)
        holdUntilClosed(fd);
    close(fd);
}

void CaptureServer::readRequest(int fd, size_t slot)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(READ_LIMIT_MS);
    char chunk[4096];
    while (Clock::now() < deadline) {
        if (waitFor(fd, POLLIN, msLeft(deadline)) != 1)
            break;
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> lock(mutex_);
        std::string& bytes = requests_[slot];
        bytes.append(chunk, static_cast<size_t>(n));
        if (http_request_complete(bytes) || bytes.size() >= REQUEST_CAP)
            break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++completed_;
    changed_.notify_all();
}

void CaptureServer::respond(int fd)
{
    switch (behaviour_.kind) {
    case CaptureBehaviour::Kind::Answer:
        (void)sendAll(fd, behaviour_.text);
        break;
    case CaptureBehaviour::Kind::Reset: {
        linger abort{1, 0};  // closing now sends RST instead of FIN
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        break;
    }
    case CaptureBehaviour::Kind::AnswerBytes:
        (void)sendAll(fd, answer_bytes_text(behaviour_.count));
        break;
    case CaptureBehaviour::Kind::Trickle:
        trickle(fd);
        break;
    case CaptureBehaviour::Kind::Megabyte:
        (void)sendAll(fd, answer_bytes_text(MEGABYTE));
        break;
    case CaptureBehaviour::Kind::CloseAtOnce:
    case CaptureBehaviour::Kind::Hold:
    case CaptureBehaviour::Kind::Stall:
        break;
    }
}

bool CaptureServer::sendAll(int fd, const std::string& bytes)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(SEND_LIMIT_MS);
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (waitFor(fd, POLLOUT, msLeft(deadline)) != 1)
            return false;
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;  // the client has gone
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Keeps the connection open, discarding what arrives, until the client
// closes it, the server stops or the hold limit runs out.
void CaptureServer::holdUntilClosed(int fd)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(HOLD_LIMIT_MS);
    char chunk[4096];
    while (Clock::now() < deadline && waitFor(fd, POLLIN, msLeft(deadline)) == 1) {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
    }
}

void CaptureServer::trickle(int fd)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(HOLD_LIMIT_MS);
    char chunk[4096];
    for (int sent = 0; sent < TRICKLE_CAP && Clock::now() < deadline;) {
        int ready = waitFor(fd, POLLIN, 1000);
        if (ready < 0)
            return;
        if (ready == 1) {
            ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;  // the client has closed
            continue;
        }
        char byte = static_cast<char>('0' + sent % 10);
        if (send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)
            return;
        ++sent;
    }
}

}  // namespace testkit
