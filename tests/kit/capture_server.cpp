/*
 * Plays the server side of a TCP connection for tests: it records what clients send and then
 * answers, stalls, floods, holds or resets as a CaptureBehaviour says. start() opens the sockets
 * and an accepting thread, which hands a connection to a worker running serve() or, for a lean
 * server, serves it itself. Requests, endings and counters are shared under mutex_, and changed_
 * wakes those waiting for them. A byte in wakePipe_ ends the waits of the threads, so stop()
 * writes it, joins them and closes the descriptors last.
 */
#include "kit/capture_server.h"

#include "kit/net.h"
#include "kit/time_scale.h"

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

// Clamped at 0 because poll takes a negative timeout as "wait for ever". A rest below one
// millisecond also gives 0, and callers then poll once without waiting.
int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// Returns a connected non-blocking socket that the caller must close, or -1 on failure or when
// timeoutMs runs out.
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
    // Writability only says that the connect has finished, well or badly; SO_ERROR holds the
    // outcome.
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

// Takes numeric IPv4 or IPv6 text and looks up no host names. It fills addr and the length that
// fits its family, which bind needs later, or returns false.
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

// The flag makes respond() wait for the client's close and store how it came in endings().
CaptureBehaviour CaptureBehaviour::answerWatched(std::string text)
{
    CaptureBehaviour b = answer(std::move(text));
    b.watchClose = true;
    return b;
}

// Relies on a default-built CaptureBehaviour. serve() still reads the request before it closes the
// connection.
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

// The digits are sent without any HTTP head, and serve() then keeps the connection open until the
// client closes it.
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

// For many connections at low cost: they are served one after another, and requests() keeps just
// the first whole request.
CaptureBehaviour CaptureBehaviour::lean(std::string text)
{
    CaptureBehaviour b;
    b.kind = Kind::Lean;
    b.text = std::move(text);
    return b;
}

CaptureBehaviour CaptureBehaviour::flood(std::string first, std::string repeat)
{
    CaptureBehaviour b;
    b.kind = Kind::Flood;
    b.text = std::move(first);
    b.repeat = std::move(repeat);
    return b;
}

// Byte i is the digit i % 10, so 12 bytes read "012345678901" and a lost or repeated piece shows
// in the sequence.
std::string answer_bytes_text(size_t count)
{
    std::string text(count, '0');
    for (size_t i = 0; i < count; ++i)
        text[i] = static_cast<char>('0' + i % 10);
    return text;
}

// Joins the threads, since destroying a std::thread that is still joinable ends the program.
CaptureServer::~CaptureServer() { stop(); }

// Sets the port of a socket address of either family.
static void setPort(sockaddr_storage& addr, int port)
{
    uint16_t net = htons(static_cast<uint16_t>(port));
    if (addr.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(addr).sin6_port = net;
    else
        reinterpret_cast<sockaddr_in&>(addr).sin_port = net;
}

static int portOf(const sockaddr_storage& addr)
{
    return addr.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// A socket of the server's family, bound to its address and port_ (0: one
// the system picks), IPv6 sockets for IPv6 alone.
int CaptureServer::bindSocket(bool reusePort)
{
    int fd = socket(address_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Only a fixed port may need SO_REUSEADDR (an earlier server's TIME_WAIT);
    // with it, a port the system picks could go to two unlistening sockets.
    int one = 1;
    if (port_ != 0)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The listener and holdFd_ are bound to the same port at once, which works only if both
    // sockets have this option.
    if (reusePort)
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (address_.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Works on a copy, so address_ keeps the address and port_ alone decides the port.
    sockaddr_storage addr = address_;
    setPort(addr, port_);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addressLen_) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int CaptureServer::openListener(int backlog)
{
    int fd = bindSocket(behaviour_.switchable);
    if (fd < 0)
        return -1;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    // Keeps the port the system picked when port_ was 0, so holdFd_ and every later listener bind
    // to the same one.
    port_ = portOf(addr);
    return fd;
}

// Returns the port in use, or 0 on failure. Failures after the first pipe go through stop(), which
// closes what was opened and leaves stopping_ set.
int CaptureServer::start(const CaptureBehaviour& behaviour, const char* address, int port)
{
    // The pipe is created last in this chain, so a call on a running server returns 0 and changes
    // nothing.
    if (stopping() || listenFd_ >= 0 || wakePipe_[0] >= 0 || pipe2(wakePipe_, O_CLOEXEC) != 0)
        return 0;
    if (pipe2(controlPipe_, O_CLOEXEC) != 0) {
        stop();
        return 0;
    }
    behaviour_ = behaviour;
    port_ = port;
    if (!loopbackAddress(address, port, address_, addressLen_)) {
        stop();
        return 0;
    }
    // A stalling server keeps the smallest queue, so one connection fills it.
    int backlog = behaviour_.kind == CaptureBehaviour::Kind::Stall ? 0 : 16;
    listenFd_ = openListener(backlog);
    if (listenFd_ < 0) {
        stop();
        return 0;
    }
    if (behaviour_.switchable) {
        // Bound and never listening: while the server is away it refuses
        // nothing itself, but no one else can take the port.
        holdFd_ = bindSocket(true);
        if (holdFd_ < 0) {
            stop();
            return 0;
        }
    }
    if (behaviour_.kind == CaptureBehaviour::Kind::Stall && !fillListenQueue()) {
        stop();
        return 0;
    }
    // The thread starts last because it reads the descriptors and behaviour_ without a lock.
    acceptThread_ = std::thread(&CaptureServer::acceptLoop, this);
    return port_;
}

// Hands the change to the accepting thread, which owns the listener while it runs, and waits up to
// 10 seconds for it. False means not switchable, not running, too late or failed.
bool CaptureServer::setPresence(Presence presence)
{
    if (!behaviour_.switchable || !acceptThread_.joinable())
        return false;
    // The lock is held across the write, so the accepting thread cannot apply the change until
    // wait_for releases the mutex, and its notification cannot be missed.
    std::unique_lock<std::mutex> lock(mutex_);
    presence_ = presence;
    presenceApplied_ = false;
    char byte = 1;
    if (write(controlPipe_[1], &byte, 1) != 1)
        return false;
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return presenceApplied_; }))
        return false;
    return presenceOk_;
}

// On the accepting thread: the old listener goes (and with it whatever
// waits in its queue), and the new state's listener, if any, comes.
bool CaptureServer::applyPresence(Presence presence)
{
    if (listenFd_ >= 0)
        close(listenFd_);
    listenFd_ = -1;
    // These connections were filling the queue of the listener just closed and mean nothing to the
    // next one.
    for (int fd : fillers_)
        close(fd);
    fillers_.clear();
    if (presence == Presence::Away)
        return true;
    listenFd_ = openListener(presence == Presence::Stalled ? 0 : 16);
    if (listenFd_ < 0)
        return false;
    return presence != Presence::Stalled || fillListenQueue();
}

// With a backlog of 0 Linux queues one finished connection. This one takes that place and is never
// accepted, so further clients get no connection while it stays open.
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

// Waits for n completed requests, with the timeout stretched by test_time_scale(), and returns
// false when it runs out.
bool CaptureServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto bound = std::chrono::duration<double, std::milli>(timeout.count() * test_time_scale());
    return changed_.wait_for(lock, bound, [&] { return completed_ >= n; });
}

std::vector<Ending> CaptureServer::endings() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return endings_;
}

// Entries come in the order the connections ended, not in the order of requests(), and lean
// connections add none.
std::vector<double> CaptureServer::served_seconds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return servedSeconds_;
}

// Counts recorded requests, so a lean server reports at most 1 here; completed() counts them all.
size_t CaptureServer::accepted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

size_t CaptureServer::completed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
}

// The time from the first to the last completed request; a span needs two of them, so fewer give
// 0.
double CaptureServer::completed_span_seconds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (completed_ < 2)
        return 0.0;
    return std::chrono::duration<double>(lastCompleted_ - firstCompleted_).count();
}

std::chrono::steady_clock::time_point CaptureServer::last_completed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastCompleted_;
}

// The recorded requests and endings stay. With the count at 0, the next completed request also
// sets firstCompleted_ anew.
void CaptureServer::reset_counts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    completed_ = 0;
}

void CaptureServer::stop()
{
    // The exchange lets one call alone write the byte, so stop() can be called again, as the
    // destructor does.
    if (wakePipe_[1] >= 0 && !stopping_.exchange(true)) {
        char byte = 1;
        // The byte stays unread, so every later poll of the pipe wakes too.
        (void)!write(wakePipe_[1], &byte, 1);
    }
    // The accepting thread is the one that adds workers, so it must end before the list is taken.
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The workers are joined outside the lock, because each takes mutex_ before it ends and
        // joining under the lock would deadlock.
        workers.swap(workers_);
    }
    for (std::thread& worker : workers)
        worker.join();
    for (int fd : fillers_)
        close(fd);
    fillers_.clear();
    // Closed only after the joins, as the threads poll these descriptors until then. The -1 makes
    // a repeated stop() skip them.
    for (int* fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1], &controlPipe_[0], &controlPipe_[1],
                    &holdFd_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// 1: `fd` is ready, 0: the time ran out, -1: the server is stopping or poll failed.
int CaptureServer::waitFor(int fd, short events, int timeoutMs) const
{
    // poll ignores a negative fd, so waitFor(-1, 0, ms) is a sleep that stop() can cut short.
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
    bool stalled = behaviour_.kind == CaptureBehaviour::Kind::Stall;
    while (!stopping()) {
        // A stalled server passes -1, so waiting connections are not even noticed and the queue
        // stays full.
        pollfd p[3] = {{stalled ? -1 : listenFd_, POLLIN, 0},
                       {wakePipe_[0], POLLIN, 0},
                       {controlPipe_[0], POLLIN, 0}};
        int n = poll(p, 3, 1000);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || p[1].revents)
            return;
        // Handled before the listener's event, because applyPresence() may close listenFd_ and
        // make that event stale; the loop then polls the new descriptor.
        if (p[2].revents) {
            char byte;
            (void)!read(controlPipe_[0], &byte, 1);
            std::lock_guard<std::mutex> lock(mutex_);
            presenceOk_ = applyPresence(presence_);
            stalled = presence_ == Presence::Stalled;
            presenceApplied_ = true;
            changed_.notify_all();
            continue;
        }
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (behaviour_.kind == CaptureBehaviour::Kind::Lean) {
            serveLean(fd);
            continue;
        }
        // The request and its ending get the same index under one lock, and the worker uses that
        // slot for both. The slot therefore follows the order of accepting.
        std::lock_guard<std::mutex> lock(mutex_);
        size_t slot = requests_.size();
        requests_.emplace_back();
        endings_.push_back(Ending::Unknown);
        workers_.emplace_back(&CaptureServer::serve, this, fd, slot, Clock::now());
    }
}

// Owns fd from here on and closes it once, after reading, answering and any holding. The time
// stored at the end covers all of these, counted from the accept.
void CaptureServer::serve(int fd, size_t slot, Clock::time_point accepted)
{
    readRequest(fd, slot);
    respond(fd, slot);
    if (behaviour_.kind == CaptureBehaviour::Kind::Hold ||
        behaviour_.kind == CaptureBehaviour::Kind::AnswerBytes ||
        (behaviour_.kind == CaptureBehaviour::Kind::Answer && behaviour_.holdAfter))
        holdUntilClosed(fd);
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    servedSeconds_.push_back(std::chrono::duration<double>(Clock::now() - accepted).count());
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
        // Looked up again for each chunk under the lock, because a new connection can make
        // requests_ grow and move its strings.
        std::string& bytes = requests_[slot];
        bytes.append(chunk, static_cast<size_t>(n));
        if (behaviour_.firstBytesAreRequest || http_request_complete(bytes) ||
            bytes.size() >= REQUEST_CAP)
            break;
    }
    // Counted however the reading ended, so a client that closes early or sends half a request
    // counts as well, unlike in serveLean().
    countCompleted();
}

// One connection of a lean sink: its request read into a buffer of the
// accepting thread, kept only when it is the first, answered and closed.
void CaptureServer::serveLean(int fd)
{
    std::string bytes;
    bool complete = readInto(fd, bytes);
    (void)sendAll(fd, behaviour_.text);
    close(fd);
    if (!complete)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (requests_.empty())
            requests_.push_back(bytes);
    }
    countCompleted();
}

// True when a whole request arrived.
bool CaptureServer::readInto(int fd, std::string& bytes)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(READ_LIMIT_MS);
    char chunk[4096];
    while (Clock::now() < deadline && bytes.size() < REQUEST_CAP) {
        // Reads before it waits, so bytes that have already arrived cost no extra poll.
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(chunk, static_cast<size_t>(n));
            if (http_request_complete(bytes))
                return true;
            continue;
        }
        // errno means something only when recv returned -1, so n == 0, the client's close, is
        // tested first.
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        if (waitFor(fd, POLLIN, msLeft(deadline)) != 1)
            return false;
    }
    return false;
}

// Takes mutex_ itself, so no caller may hold it.
void CaptureServer::countCompleted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    if (completed_ == 0)
        firstCompleted_ = now;
    lastCompleted_ = now;
    ++completed_;
    changed_.notify_all();
}

// After a watched answer: the sending side is shut, and the client's own
// close shows as the end of its stream, or as a reset when it left part
// of the answer unread.
Ending CaptureServer::watchEnd(int fd)
{
    // The client sees the end of the answer now, while this side can still read and learn how the
    // client closes.
    shutdown(fd, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::milliseconds(HOLD_LIMIT_MS);
    char chunk[4096];
    while (Clock::now() < deadline) {
        // A stopping server is reported as TimedOut too, since the client's close was not seen.
        int ready = waitFor(fd, POLLIN, msLeft(deadline));
        if (ready < 0)
            return Ending::TimedOut;
        if (ready == 0)
            continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0)
            return Ending::Clean;
        if (n < 0 && errno == ECONNRESET)
            return Ending::Reset;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return Ending::Reset;
    }
    return Ending::TimedOut;
}

void CaptureServer::respond(int fd, size_t slot)
{
    switch (behaviour_.kind) {
    case CaptureBehaviour::Kind::Lean:
        (void)sendAll(fd, behaviour_.text);
        break;
    case CaptureBehaviour::Kind::Answer: {
        if (behaviour_.delayMs > 0 && waitFor(-1, 0, behaviour_.delayMs) < 0)
            break;  // the server is stopping
        // Slots count from 0, hence the + 1: with otherEvery 3 the third, sixth and ninth
        // connections get the other text. With otherFirst 2 it is slots 0 and 1.
        bool other = (behaviour_.otherEvery > 0 && (slot + 1) % behaviour_.otherEvery == 0) ||
                     slot < behaviour_.otherFirst;
        std::string chosen;
        if (behaviour_.answerFor) {
            // The callback runs with mutex_ held, so it must not call back into methods such as
            // requests() that lock it. Its answer takes precedence over both fixed texts.
            std::lock_guard<std::mutex> lock(mutex_);
            chosen = behaviour_.answerFor(requests_[slot]);
        }
        bool sent = sendAll(fd, behaviour_.answerFor ? chosen
                                : other               ? behaviour_.otherText
                                                      : behaviour_.text);
        if (behaviour_.watchClose) {
            Ending ending = sent ? watchEnd(fd) : Ending::NotSent;
            std::lock_guard<std::mutex> lock(mutex_);
            endings_[slot] = ending;
        }
        break;
    }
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
    case CaptureBehaviour::Kind::Flood:
        flood(fd);
        break;
    case CaptureBehaviour::Kind::CloseAtOnce:
    // Nothing is sent; for Hold, serve() keeps the connection open afterwards.
    case CaptureBehaviour::Kind::Hold:
    case CaptureBehaviour::Kind::Stall:
        break;
    }
}

// The 10 seconds are for the whole text, not for each send. Empty text counts as sent.
bool CaptureServer::sendAll(int fd, const std::string& bytes)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(SEND_LIMIT_MS);
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (waitFor(fd, POLLOUT, msLeft(deadline)) != 1)
            return false;
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and end the test process. A send may take part of the text, so the loop goes on from
        // sent.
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
        // The bytes have to be read away, or poll would report them at once every time and the
        // client's close behind them would stay unseen.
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
        // This wait also sets the pace: a second without input leads to one digit, so the hold
        // limit of 60 seconds comes after about 60 bytes. Input is discarded and starts the wait
        // afresh.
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

// Sends the first part, then the repeated part in blocks of at least
// 64 KiB, so that the client's receive never finds the socket empty while
// it keeps reading.
void CaptureServer::flood(int fd)
{
    // An empty repeat has to return here, since the loop below would never reach its size.
    if (!sendAll(fd, behaviour_.text) || behaviour_.repeat.empty())
        return;
    std::string block;
    // Whole copies are added until 65536 bytes are reached: a repeat of 100 bytes goes in 656
    // times and makes 65600, so a block never ends inside a copy.
    while (block.size() < (64u << 10))
        block += behaviour_.repeat;
    auto deadline = Clock::now() + std::chrono::milliseconds(HOLD_LIMIT_MS);
    // Ends when the client closes, the server stops, the hold limit passes or a block cannot be
    // sent within its 10 seconds.
    while (Clock::now() < deadline && sendAll(fd, block)) {
    }
}

}  // namespace testkit
