/*
 * Serves clients one after another on a background thread and misbehaves in the way the mode asks.
 * Setup opens the listening socket and a wake pipe, and a TLS context only for answering, before
 * the thread starts. The thread accepts a connection, hands it to the handling of that mode and
 * closes it. Stopping puts a byte in the wake pipe that is not read back, so later polls keep
 * seeing it. The recorded requests and names are shared with the test's thread under one mutex.
 */
#include "kit/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "sim/http_message.h"

namespace testkit {

namespace {

constexpr int kWaitMs = 10000;  // longest one step of a client may take
constexpr int kHoldMs = 60000;  // longest a silent connection stays open

int listenLoopback()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the system picks a free port; boundPort() asks for it afterwards.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int boundPort(int fd)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// Blocking calls on the connection give up after kWaitMs.
void boundBlockingCalls(int fd)
{
    timeval tv{kWaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

SSL_CTX* serverContext(const std::string& cert, const std::string& key)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        return nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace

int TlsTestServer::start(Mode mode, const std::string& cert, const std::string& key,
                         const std::string& answer)
{
    mode_ = mode;
    answer_ = answer;
    if (mode == Mode::Answer) {
        context_ = serverContext(cert, key);
        if (!context_)
            return 0;
    }
    listenFd_ = listenLoopback();
    if (listenFd_ < 0 || pipe2(wakePipe_, O_CLOEXEC) != 0) {
        stop();
        return 0;
    }
    int port = boundPort(listenFd_);
    if (port == 0) {
        stop();
        return 0;
    }
    // Started last, since the thread uses the mode, answer, context and descriptors without a
    // lock.
    thread_ = std::thread([this] { loop(); });
    return port;
}

// True only when fd has an event and no stop was asked for; a timeout, a poll error and a wake-up
// all give false. Hang-ups and errors count as events, so the caller's next recv or accept finds
// them.
bool TlsTestServer::waitFor(int fd, short events, int timeoutMs) const
{
    pollfd p[2] = {{fd, events, 0}, {wakePipe_[0], POLLIN, 0}};
    return poll(p, 2, timeoutMs) > 0 && p[0].revents != 0 && p[1].revents == 0;
}

void TlsTestServer::loop()
{
    while (!stopping_.load()) {
        if (!waitFor(listenFd_, POLLIN, kHoldMs))
            continue;  // woken for stop, or a minute without a client
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++accepted_;
        serve(fd);
        close(fd);
    }
}

void TlsTestServer::serve(int fd)
{
    char discard[4096];
    switch (mode_) {
    case Mode::Answer:
        serveTls(fd);
        break;
    case Mode::Silent:
        // Read and drop whatever the client sends until it goes away.
        while (waitFor(fd, POLLIN, kHoldMs) && recv(fd, discard, sizeof discard, 0) > 0) {
        }
        break;
    case Mode::ResetInHandshake:
        // Data is read first so that the reset comes after the client has sent something; a client
        // that stays silent gets an ordinary close.
        if (waitFor(fd, POLLIN, kWaitMs) && recv(fd, discard, sizeof discard, 0) > 0) {
            linger abort{1, 0};  // closing now sends RST instead of FIN
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        break;
    }
}

void TlsTestServer::serveTls(int fd)
{
    // The TLS calls below block in the socket and do not watch the wake pipe, so these limits are
    // what ends them when a client stalls.
    boundBlockingCalls(fd);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    if (!ssl)
        return;
    SSL_set_fd(ssl, fd);
    std::string request;
    int accepted = SSL_accept(ssl);
    {
        // The name the client asked for, known once its ClientHello is read.
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> lock(mutex_);
        serverNames_.push_back(name ? name : "");
    }
    if (accepted == 1) {
        char chunk[4096];
        int n = 0;
        while (!http_request_complete(request) && (n = SSL_read(ssl, chunk, sizeof chunk)) > 0)
            request.append(chunk, static_cast<size_t>(n));
        if (!answer_.empty())
            (void)SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Pushed after a failed handshake too, then empty, so entry i here and in serverNames_
        // belong to the same connection.
        requests_.push_back(request);
    }
    // No SSL_shutdown: the connection ends with a bare TCP close.
    SSL_free(ssl);
    ERR_clear_error();
}

std::vector<std::string> TlsTestServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> TlsTestServer::serverNames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return serverNames_;
}

void TlsTestServer::stop()
{
    // The flag is set before the byte is written, so the woken loop finds it.
    stopping_.store(true);
    if (wakePipe_[1] >= 0)
        (void)!write(wakePipe_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    // Closed only after the join, as the thread uses these descriptors until it ends; -1 makes a
    // second stop() skip them.
    for (int* fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (context_)
        SSL_CTX_free(static_cast<SSL_CTX*>(context_));
    context_ = nullptr;
}

}  // namespace testkit
