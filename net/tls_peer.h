#pragma once
// A TLS context for one peer whose connection a library makes and drives
// (libmosquitto). The library is handed the peer's address, never its
// name, so that no name lookup happens inside it; the context carries the
// name instead: the certificate is checked against it (or against the
// address literal), and a name is sent as SNI in place of the address the
// library would send. TLS 1.2 or newer, the chain verified against the
// system's hashed certificate directory or the CA file, as for the
// gateway's own TLS connections (net/tls_stream.h). OpenSSL is opened at
// the first call.
//
// The context is an SSL_CTX*, passed as void* so that callers need no
// OpenSSL header.

// A new context for `host` (no brackets); `ipLiteral` says whether it is
// an address. `caFile` nullptr or "": the system store. The caller hands it
// to the library, which takes a reference of its own, and drops its own
// with tls_peer_release. nullptr with the reason ("TLS: ...") in why.
[[nodiscard]] void* tls_peer_context(const char* host, bool ipLiteral, const char* caFile,
                                     char* why, const char* whyEnd);
void tls_peer_release(void* context);
