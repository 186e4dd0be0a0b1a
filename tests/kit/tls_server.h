#pragma once
// A loopback server for the TLS faults nginx does not produce: it listens
// on 127.0.0.1 on a port the system picks (the bound socket is kept) and
// serves one connection after another in a thread of its own.
//
//   Answer          TLS handshake with the given certificate, read one
//                   request, send `answer`, then close TCP without
//                   close_notify
//   Silent          accept and read what comes, never answer: a handshake
//                   that never gets going
//   ResetInHandshake  accept, read the ClientHello, reset the connection
//
// Every wait inside is bounded; stop() (also run by the destructor) wakes
// and joins the thread and closes every descriptor.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class TlsTestServer {
public:
    enum class Mode { Answer, Silent, ResetInHandshake };

    TlsTestServer() = default;
    ~TlsTestServer() { stop(); }
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    // Returns the port, or 0 when the server could not be set up.
    int start(Mode mode, const std::string& cert = "", const std::string& key = "",
              const std::string& answer = "");
    // The requests read in Answer mode, decrypted, in order.
    std::vector<std::string> requests() const;
    // In Answer mode, the SNI of each handshake in order ("" for none).
    std::vector<std::string> serverNames() const;
    size_t accepted() const { return accepted_.load(); }
    void stop();

private:
    void loop();
    void serve(int fd);
    void serveTls(int fd);
    bool waitFor(int fd, short events, int timeoutMs) const;

    Mode mode_ = Mode::Silent;
    std::string answer_;
    void* context_ = nullptr;  // SSL_CTX
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> accepted_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> serverNames_;
};

}  // namespace testkit
