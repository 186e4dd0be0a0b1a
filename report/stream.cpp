/*
 * Moves bytes through TLS when the stream has it, otherwise straight on the socket. The plain
 * paths try the socket first and poll only when it would block. Deadlines are points on the
 * monotonic clock, so repeated waits share one time budget.
 */
#include "report/stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/hostclock.h"
#include "report/tls_stream.h"

int stream_wait(int fd, short events, int64_t deadlineMs)
{
    for (;;) {
        // Recomputed each round, so a signal that interrupts poll does not lengthen the wait.
        int64_t left = deadlineMs - hostclock_monotonic_ms();
        if (left <= 0)
            return 0;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        // Also taken on a socket error or hang-up, which the caller's next send or recv then
        // reports.
        if (n > 0)
            return 1;
        // A poll that ran its whole time is the end, whatever the clock says
        // (a test may hold the clock still).
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

bool stream_send_all(HttpStream& s, const char* data, size_t len, int64_t deadlineMs)
{
    if (s.tls)
        return tls_send(s.tls, data, len, deadlineMs) == static_cast<long>(len);
    size_t sent = 0;
    while (sent < len) {
        // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which by default ends the
        // process.
        ssize_t n = send(s.fd, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            stream_wait(s.fd, POLLOUT, deadlineMs) == 1)
            continue;
        // Part of the data may already have gone out.
        return false;
    }
    return true;
}

ssize_t stream_recv(HttpStream& s, char* buf, size_t room, int64_t deadlineMs)
{
    if (s.tls) {
        long n = tls_recv(s.tls, buf, room, deadlineMs);
        return n >= 0 ? n : -1;
    }
    for (;;) {
        ssize_t n = recv(s.fd, buf, room, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
            stream_wait(s.fd, POLLIN, deadlineMs) == 1)
            continue;
        return -1;
    }
}
