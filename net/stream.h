#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// One connected byte stream to the server. Every byte of a request and its
// answer goes through these two calls, plain or over TLS
// (net/tls_stream.h), without the request code knowing which.
struct TlsConn;
struct HttpStream {
    int fd;
    struct TlsConn* tls;  // nullptr: plain TCP
};

// Sends all `len` bytes, looping over partial sends, until `deadlineMs` of
// hostclock_monotonic_ms(). True when every byte was taken. A peer that has
// gone away fails the send; it never raises SIGPIPE.
[[nodiscard]] bool stream_send_all(HttpStream& s, const char* data, size_t len, int64_t deadlineMs);

// Receives at most `room` bytes into `buf`, waiting until `deadlineMs`.
// Returns the count (> 0), 0 when the peer has closed, -1 when the receive
// failed or the time ran out.
[[nodiscard]] ssize_t stream_recv(HttpStream& s, char* buf, size_t room, int64_t deadlineMs);

// The same without waiting, for the event loop: the count sent or received
// (0 received: the peer has closed), STREAM_AGAIN with what to poll for in
// `wants`, or -1 when the stream failed.
enum : int { STREAM_AGAIN = -2 };
[[nodiscard]] ssize_t stream_send_some(HttpStream& s, const char* data, size_t len, short& wants);
[[nodiscard]] ssize_t stream_recv_some(HttpStream& s, char* buf, size_t room, short& wants);
// Whether bytes already taken off the socket wait to be received (inside
// TLS): the next receive has them at once, though poll says nothing.
[[nodiscard]] bool stream_buffered(const HttpStream& s);
