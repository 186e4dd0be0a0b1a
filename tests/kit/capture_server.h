#pragma once
// A loopback web server for tests that records what clients send.
//
// It listens on 127.0.0.1 on a port the system picks, serves every
// connection in a thread of its own inside the test process, and keeps the
// exact bytes each connection sent, in the order the connections were
// accepted. What it does after reading a request is chosen per server (see
// CaptureBehaviour). A request counts as read when the client has closed its
// side, or when the header block and the body its Content-Length announces
// have arrived, or when reading fails or runs out of time.
//
// Every wait inside is bounded; stop() (also run by the destructor) wakes and
// joins all threads and closes every descriptor.
//
//   testkit::CaptureServer server;
//   int port = server.start(testkit::CaptureBehaviour::answer("HTTP/1.1 200 OK\r\n\r\n"));
//   ... send a request to 127.0.0.1:port ...
//   ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
//   EXPECT_EQ(server.requests()[0], "GET / HTTP/1.1\r\n...");
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct CaptureBehaviour {
    enum class Kind {
        Answer,       // read the request, send `text`, close
        CloseAtOnce,  // read the request, close without sending a byte
        Hold,         // read the request, then neither answer nor close until the
                      // client closes or the server stops
        Reset,        // read the request, then reset the connection (SO_LINGER 0)
        AnswerBytes,  // read the request, send `count` bytes of answer_bytes_text at
                      // once, then hold like Hold
        Trickle,      // read the request, send one byte a second until the client
                      // closes or the server stops
        Stall,        // never accept; the listen queue is kept full, so a
                      // client's connect neither succeeds nor fails
        Megabyte,     // read the request, send 1 MiB (as far as the client takes
                      // it), then close
    };
    Kind kind = Kind::CloseAtOnce;
    std::string text;  // Answer
    size_t count = 0;  // AnswerBytes

    static CaptureBehaviour answer(std::string text);
    static CaptureBehaviour closeAtOnce();
    static CaptureBehaviour hold();
    static CaptureBehaviour reset();
    static CaptureBehaviour answerBytes(size_t count);
    static CaptureBehaviour trickle();
    static CaptureBehaviour stall();
    static CaptureBehaviour megabyte();
};

// The bytes AnswerBytes and Megabyte send: "0123456789" repeated, cut to `count`.
std::string answer_bytes_text(size_t count);

// The socket address of a numeric IPv4 or IPv6 `address` and `port`.
bool loopbackAddress(const char* address, int port, sockaddr_storage& addr, socklen_t& len);

class CaptureServer {
public:
    CaptureServer() = default;
    ~CaptureServer();
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    // Starts listening and serving on `address` (a loopback address, IPv4
    // or IPv6; Stall needs IPv4) and `port` (0: one the system picks).
    // Returns the port, or 0 when the server could not be set up. A server
    // starts once; stop() is final.
    int start(const CaptureBehaviour& behaviour, const char* address = "127.0.0.1",
              int port = 0);
    int port() const { return port_; }

    // What each accepted connection sent so far, in the order of acceptance.
    std::vector<std::string> requests() const;
    // Waits until `n` requests have been read; false when the time ran out.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
    // Number of connections accepted so far.
    size_t accepted() const;

    void stop();

private:
    void acceptLoop();
    void serve(int fd, size_t slot);
    void readRequest(int fd, size_t slot);
    void respond(int fd);
    bool sendAll(int fd, const std::string& bytes);
    void holdUntilClosed(int fd);
    void trickle(int fd);
    bool fillListenQueue();
    int waitFor(int fd, short events, int timeoutMs) const;
    bool stopping() const { return stopping_.load(); }

    CaptureBehaviour behaviour_;
    int port_ = 0;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::vector<int> fillers_;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
    size_t completed_ = 0;
};

}  // namespace testkit
