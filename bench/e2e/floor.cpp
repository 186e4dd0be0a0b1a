// floor: the minimal client the gateway is measured against, N requests
// in a row, one TCP connection each: plain, plain the gateway's way
// (--pattern gateway), or over TLS (--ca FILE); and its run as a child.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <openssl/ssl.h>

#include "e2e.h"

namespace e2e {

namespace {

// One reading's worth of the floor: connect, send, read to the end, close.
bool floor_request(const sockaddr_in& addr, const std::string& text)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(text.size());
    char buf[256];
    while (ok) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got == 0)
            break;
        ok = got > 0;
    }
    close(fd);
    return ok;
}

// The floor with the gateway's way of using the socket, to split the
// gateway's cost: SO_SNDTIMEO set for a bounded blocking connect, the send
// and every receive with MSG_DONTWAIT and poll when nothing is ready, the
// answer read in pieces of at most 31 bytes. What is left between this and
// the gateway is the gateway's own work: decoding, building the request.
bool patterned_request(const sockaddr_in& addr, const std::string& text)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    timeval tv{5, 0};
    bool ok = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
              connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    size_t sent = 0;
    while (ok && sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        ok = n < 0 && errno == EAGAIN && poll(&p, 1, 5000) == 1;
    }
    char piece[32];
    while (ok) {
        ssize_t n = recv(fd, piece, sizeof piece - 1, MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0)
            continue;
        pollfd p{fd, POLLIN, 0};
        ok = errno == EAGAIN && poll(&p, 1, 5000) == 1;
    }
    close(fd);
    return ok;
}

// The TLS floor: one OpenSSL context verifying the server against the CA
// file, and the newest session kept and offered on the next connection
// (resumption on), as a careful client would do.
struct TlsFloor {
    SSL_CTX* ctx = nullptr;
    SSL_SESSION* session = nullptr;
    bool resume = true;
    long resumed = 0;

    bool open(const std::string& caFile)
    {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
            return false;
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
        return true;
    }

    ~TlsFloor()
    {
        if (session)
            SSL_SESSION_free(session);
        if (ctx)
            SSL_CTX_free(ctx);
    }
};

// Reads to the end of the stream; false on a broken one.
bool tls_read_to_end(SSL* ssl)
{
    char buf[256];
    for (;;) {
        int got = SSL_read(ssl, buf, sizeof buf);
        if (got > 0)
            continue;
        int error = SSL_get_error(ssl, got);
        return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL;
    }
}

// One reading's worth of the TLS floor: connect, handshake (resuming when it
// can), send, read to the end, close_notify, close.
bool tls_floor_request(TlsFloor& t, const sockaddr_in& addr, const std::string& text)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The handshake's small writes must not wait for delayed ACKs.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              (ssl = SSL_new(t.ctx)) != nullptr && SSL_set_fd(ssl, fd) == 1 &&
              SSL_set1_host(ssl, "127.0.0.1") == 1;
    if (ok && t.resume && t.session)
        SSL_set_session(ssl, t.session);
    ok = ok && SSL_connect(ssl) == 1 &&
         SSL_write(ssl, text.data(), static_cast<int>(text.size())) ==
             static_cast<int>(text.size()) &&
         tls_read_to_end(ssl);
    if (ok && SSL_session_reused(ssl))
        ++t.resumed;
    if (ok && t.resume) {
        // The newest session, tickets of TLS 1.3 read with the answer.
        SSL_SESSION* newest = SSL_get1_session(ssl);
        if (newest) {
            if (t.session)
                SSL_SESSION_free(t.session);
            t.session = newest;
        }
    }
    if (ssl) {
        if (ok)
            (void)SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    close(fd);
    return ok;
}

sockaddr_in loopback_port(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

// The "floor" mode: N requests in a row, plain or (with --ca) over TLS;
// with --second-port, plain, each reading's request to both sinks in turn.
int floor_mode(const Options& o)
{
    std::string text = read_file(o.request);
    if (text.empty() || o.port <= 0)
        return 1;
    sockaddr_in addr = loopback_port(o.port);
    if (o.caFile.empty()) {
        bool (*request)(const sockaddr_in&, const std::string&) =
            o.pattern == "gateway" ? patterned_request : floor_request;
        sockaddr_in second = loopback_port(o.secondPort);
        for (long i = 0; i < o.count; ++i)
            if (!request(addr, text) || (o.secondPort > 0 && !request(second, text)))
                return 1;
        return 0;
    }
    TlsFloor t;
    if (!t.open(o.caFile))
        return 1;
    for (long i = 0; i < o.count; ++i)
        if (!tls_floor_request(t, addr, text))
            return 1;
    printf("resumed %ld of %ld\n", t.resumed, o.count);
    return 0;
}

Figures run_floor(const Options& o, testkit::CaptureServer& sink, const std::string& text,
                  long readings, const std::vector<std::string>& extra, int port)
{
    TempDir dir;
    write_file(dir.file("request.txt"), text);
    std::vector<std::string> argv{o.self,     "floor", "--port",
                                  std::to_string(port ? port : sink.port()),
                                  "--count",  std::to_string(readings),
                                  "--request", dir.file("request.txt")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_sender(sink, argv, readings, dir.path, "floor");
}

}  // namespace e2e
