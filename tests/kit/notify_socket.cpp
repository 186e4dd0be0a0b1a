/*
 * Receives service notifications on a Unix datagram socket and keeps them for the test to query.
 * start() binds the socket and then runs collect() on a thread of its own, which appends to
 * messages_ and wakes wait_for(). The mutex guards messages_ and mark_, which the test's thread
 * shares with the collector. stop() ends the thread through a pipe; the messages stay readable
 * afterwards.
 */
#include "kit/notify_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "kit/gateway_run.h"
#include "kit/time_scale.h"

namespace testkit {

namespace {

enum : int { MESSAGE_MAX = 4096, POLL_MS = 100 };

}  // namespace

bool has_line(const std::string& text, const std::string& line)
{
    for (const std::string& l : split_lines(text))
        if (l == line)
            return true;
    return false;
}

NotifySocket::~NotifySocket() { stop(); }

bool NotifySocket::start(const std::string& dir)
{
    path_ = dir + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero, hence >= and the + 1 in the copy.
    if (path_.size() >= sizeof address.sun_path)
        return false;
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        stop();
        return false;
    }
    // Started last, since collect() uses the socket and the pipe without a lock.
    thread_ = std::thread([this] { collect(); });
    return true;
}

std::string NotifySocket::env() const { return "NOTIFY_SOCKET=" + path_; }

void NotifySocket::set_mark(std::function<int()> mark)
{
    std::lock_guard<std::mutex> guard(mutex_);
    mark_ = std::move(mark);
}

void NotifySocket::collect()
{
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Anything on the wake pipe means stop() was called; a plain timeout goes round again.
        if (poll(fds, 2, POLL_MS) < 0 || fds[1].revents != 0)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        char buf[MESSAGE_MAX];
        ssize_t got = recv(fd_, buf, sizeof buf, 0);
        if (got < 0)
            continue;
        NotifyMessage message;
        message.text.assign(buf, static_cast<size_t>(got));
        message.at = monotonic_seconds();
        std::lock_guard<std::mutex> guard(mutex_);
        // The mark function runs on this thread with the mutex held, so it must not call
        // set_mark(), messages(), with_line() or wait_for() on this object: that would deadlock.
        message.mark = mark_ ? mark_() : 0;
        messages_.push_back(message);
        changed_.notify_all();
    }
}

std::vector<NotifyMessage> NotifySocket::messages() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return messages_;
}

std::vector<NotifyMessage> NotifySocket::with_line(const std::string& line) const
{
    std::vector<NotifyMessage> found;
    // messages() returns a copy, so the search runs without holding up the collector.
    for (const NotifyMessage& m : messages())
        if (has_line(m.text, line))
            found.push_back(m);
    return found;
}

bool NotifySocket::wait_for(const std::string& line, double seconds) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto seen = [&] {
        for (const NotifyMessage& m : messages_)
            if (has_line(m.text, line))
                return true;
        return false;
    };
    // The condition is checked before any waiting, so a message that came earlier counts and
    // returns at once.
    return changed_.wait_for(lock, std::chrono::duration<double>(scaled_seconds(seconds)), seen);
}

void NotifySocket::stop()
{
    if (thread_.joinable()) {
        char byte = 1;
        (void)!write(wake_[1], &byte, 1);
        // The thread must be gone before its descriptors are closed below. Setting them to -1 lets
        // stop() run again from the destructor.
        thread_.join();
    }
    for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (!path_.empty())
        unlink(path_.c_str());
}

}  // namespace testkit
