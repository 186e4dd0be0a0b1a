/*
 * Moves bytes over one connected stream, through TLS when s.tls is set and straight through the
 * socket otherwise. The two calls with a deadline loop over the two that never block, sleeping in
 * net_wait until the event named in wants arrives.
 */
#include "net/stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/tls_stream.h"
#include "net/wait.h"

bool stream_send_all(HttpStream& s, const char* data, size_t len, int64_t deadlineMs)
{
    size_t sent = 0;
    while (sent < len) {
        short wants = 0;
        ssize_t n = stream_send_some(s, data + sent, len - sent, wants);
        if (n > 0) {
            // With len 10 and 4 bytes taken, the next pass offers the 6 from data + 4.
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n == STREAM_AGAIN && net_wait(s.fd, wants, deadlineMs) == 1)
            continue;
        // Marks the connection broken, so tls_close sends no close_notify, and stores the text
        // tls_failure returns.
        if (n == STREAM_AGAIN && s.tls)
            (void)tls_timed_out(s.tls, "send timed out");
        return false;
    }
    return true;
}

ssize_t stream_recv(HttpStream& s, char* buf, size_t room, int64_t deadlineMs)
{
    for (;;) {
        short wants = 0;
        ssize_t n = stream_recv_some(s, buf, room, wants);
        // A count, the peer's close (0) and a failure all end the loop here.
        if (n != STREAM_AGAIN)
            return n;
        if (net_wait(s.fd, wants, deadlineMs) != 1) {
            if (s.tls)
                (void)tls_timed_out(s.tls, "answer timed out");
            return -1;
        }
    }
}

ssize_t stream_send_some(HttpStream& s, const char* data, size_t len, short& wants)
{
    wants = 0;
    if (s.tls) {
        // TLS sets wants itself, since a send may have to wait for POLLIN.
        long n = tls_send_some(s.tls, data, len, wants);
        return n >= 0 ? n : n == TLS_AGAIN ? STREAM_AGAIN : -1;
    }
    for (;;) {
        ssize_t n = send(s.fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wants = POLLOUT;
            return STREAM_AGAIN;
        }
        return -1;
    }
}

ssize_t stream_recv_some(HttpStream& s, char* buf, size_t room, short& wants)
{
    wants = 0;
    if (s.tls) {
        long n = tls_recv_some(s.tls, buf, room, wants);
        return n >= 0 ? n : n == TLS_AGAIN ? STREAM_AGAIN : -1;
    }
    for (;;) {
        // MSG_DONTWAIT keeps this from blocking even on a blocking descriptor.
        ssize_t n = recv(s.fd, buf, room, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wants = POLLIN;
            return STREAM_AGAIN;
        }
        return -1;
    }
}

bool stream_buffered(const HttpStream& s)
{
    // Plain TCP holds nothing back here, so poll alone suffices.
    return s.tls && tls_buffered(s.tls);
}
