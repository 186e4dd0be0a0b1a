#pragma once
// TLS client connections on sockets that are already connected.
//
// OpenSSL is opened at the first TLS connection (or when a CA file is set),
// never for a gateway that speaks plain HTTP only. One context serves the
// whole process: TLS 1.2 or newer, the peer's certificate chain verified
// against the system's hashed certificate directory or the CA file, and the
// host name or address literal checked against the certificate. The newest
// session of each server is kept, so that the next connection to it resumes
// instead of paying a full handshake.
//
// Every call is bounded by a deadline on the monotonic clock
// (hostclock_monotonic_ms) and never raises SIGPIPE. A failure reason is
// "TLS: <short reason>": a certificate's verification error text, or what
// went wrong in the handshake or the stream.
#include <cstddef>
#include <cstdint>

struct TlsConn;

// A kept session is resumed only this long after the full handshake that
// checked the server's certificate; then a full handshake checks it again.
constexpr int64_t TLS_RESUME_MAX_MS = 24LL * 3600 * 1000;

// Results of tls_use_ca_file and tls_connect; tls_send and tls_recv return
// them as negative counts.
enum : int {
    TLS_OK = 0,
    TLS_FAILED = -1,     // OpenSSL missing, handshake refused, certificate not trusted, stream broken
    TLS_TIMED_OUT = -2,  // the deadline passed first
    TLS_AGAIN = -3,      // a step for the event loop: wait for `wants` and call again
};

// Trusts the CA certificates of the PEM file `path` instead of the system
// store, for every later connection. OpenSSL and the context are set up at
// once, so a missing, unreadable or empty file is refused now: TLS_FAILED
// with a text in `why` naming the file and the fault (without "TLS: ").
[[nodiscard]] int tls_use_ca_file(const char* path, char* why, const char* whyEnd);

// Runs the TLS handshake on the connected socket `fd` until `deadline`.
// `host` is the name or the address literal from the URL (no brackets);
// `ipLiteral` says which, as SNI is sent for names only. `serverKey`
// ("host:port") picks the session kept for resumption. On TLS_OK `conn`
// holds the connection; otherwise it is null, the reason is in `why` and
// nothing may be sent. The descriptor stays the caller's to close, after
// tls_close.
[[nodiscard]] int tls_connect(TlsConn*& conn, int fd, const char* host, bool ipLiteral,
                              const char* serverKey, int64_t deadline, char* why,
                              const char* whyEnd);

// The same for the event loop. tls_begin sets the connection up (TLS_OK or
// TLS_FAILED, as tls_connect); then tls_handshake_step until it is not
// TLS_AGAIN, polling the socket for `wants` between steps. On TLS_FAILED
// the connection is freed (conn null) with the reason in `why`; when the
// caller's deadline passes first, tls_handshake_timed_out frees it so.
[[nodiscard]] int tls_begin(TlsConn*& conn, int fd, const char* host, bool ipLiteral,
                            const char* serverKey, char* why, const char* whyEnd);
[[nodiscard]] int tls_handshake_step(TlsConn*& conn, short& wants, char* why, const char* whyEnd);
void tls_handshake_timed_out(TlsConn*& conn, char* why, const char* whyEnd);
// Without waiting: the bytes taken (> 0) or read (> 0; 0 at the end of the
// stream), TLS_AGAIN with `wants`, or TLS_FAILED (tls_failure says why).
[[nodiscard]] long tls_send_some(TlsConn* conn, const char* data, size_t len, short& wants);
[[nodiscard]] long tls_recv_some(TlsConn* conn, char* buf, size_t cap, short& wants);
// Whether OpenSSL holds bytes of the stream already read from the socket,
// which a poll of the socket cannot see.
bool tls_buffered(const TlsConn* conn);
// A send or receive whose deadline passed: the connection is broken, and
// tls_failure gives `what` ("answer timed out"). Returns TLS_TIMED_OUT.
long tls_timed_out(TlsConn* conn, const char* what);

// Sends all `len` bytes by `deadline`. Returns `len`, or TLS_FAILED /
// TLS_TIMED_OUT (tls_failure then says why).
[[nodiscard]] long tls_send(TlsConn* conn, const char* data, size_t len, int64_t deadline);

// Receives up to `cap` bytes by `deadline`. Returns the count (> 0), 0 at
// the end of the stream (a close without close_notify included), or
// TLS_FAILED / TLS_TIMED_OUT.
[[nodiscard]] long tls_recv(TlsConn* conn, char* buf, size_t cap, int64_t deadline);

// The reason of the last failed tls_send or tls_recv ("TLS: ..."), or "".
const char* tls_failure(const TlsConn* conn);

// Whether the handshake resumed a kept session.
bool tls_session_reused(const TlsConn* conn);

// Sends close_notify when the stream is sound (without waiting for it to
// go out) and frees the connection; `conn` becomes null.
void tls_close(TlsConn*& conn);

// Frees the context and the kept sessions and forgets the CA file (at the
// end of the run; a later connection starts afresh with the system store).
void tls_release();
