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
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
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
        Lean,         // like Answer, but served on the accepting thread, one
                      // connection after the other, and only the first
                      // request's bytes are kept: a sink for benchmarks,
                      // which counts requests without a thread or a copy each
        Flood,        // read the request, send `text`, then `repeat` again and
                      // again as fast as the client takes it, until it closes
                      // or the server stops
    };
    Kind kind = Kind::CloseAtOnce;
    std::string text;  // Answer, and what Flood sends first
    std::string repeat;  // Flood
    size_t count = 0;  // AnswerBytes
    // Answer: after sending, shut the sending side and wait for the client
    // to close, recording how the connection ended (see Ending).
    bool watchClose = false;
    // Answer: the connections (counted from 0 in the order of acceptance)
    // that get `otherText` instead, e.g. every second one a 500.
    size_t otherEvery = 0;   // 0: none; n: connections n-1, 2n-1, ...
    size_t otherFirst = 0;   // and the first n connections
    std::string otherText;
    // Answer: the answer chosen from the request's bytes instead of
    // `text` (e.g. a 413 for a body of more than so many lines).
    std::function<std::string(const std::string& request)> answerFor;
    // Answer: wait this long after reading the request before answering.
    int delayMs = 0;
    // Answer: after sending, hold the connection open like Hold.
    bool holdAfter = false;
    // The first bytes that arrive are the whole request, whatever they are,
    // as a plain web server answers a TLS hello at once.
    bool firstBytesAreRequest = false;
    // The server may go away and come back on the same port (setPresence).
    bool switchable = false;

    static CaptureBehaviour answer(std::string text);
    // Answer, watching how the client ends the connection.
    static CaptureBehaviour answerWatched(std::string text);
    static CaptureBehaviour closeAtOnce();
    static CaptureBehaviour hold();
    static CaptureBehaviour reset();
    static CaptureBehaviour answerBytes(size_t count);
    static CaptureBehaviour trickle();
    static CaptureBehaviour stall();
    static CaptureBehaviour megabyte();
    static CaptureBehaviour lean(std::string text);
    static CaptureBehaviour flood(std::string first, std::string repeat);
};

// The bytes AnswerBytes and Megabyte send: "0123456789" repeated, cut to `count`.
std::string answer_bytes_text(size_t count);

// The socket address of a numeric IPv4 or IPv6 `address` and `port`.
bool loopbackAddress(const char* address, int port, sockaddr_storage& addr, socklen_t& len);
// How a watched connection ended, from the server's side.
enum class Ending {
    Unknown,      // not watched, or still open
    Clean,        // the whole answer went out and the client closed without a reset
    Reset,        // the client reset the connection (it closed with answer bytes unread)
    NotSent,      // the answer could not be sent whole
    TimedOut,     // the client never closed
};

// Whether a switchable server is there (CaptureServer::setPresence).
enum class Presence {
    Serving,  // listening and serving by its behaviour
    Away,     // nothing listens: a connection is refused (the port stays the server's)
    Stalled,  // listening with a full queue, never accepting: a connect neither
              // succeeds nor fails; leaving this state resets what waits in it
};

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
    // Waits until `n` requests have been read; false when the time (scaled,
    // kit/time_scale.h) ran out.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
    // Number of connections accepted so far.
    size_t accepted() const;
    // Requests read to their end so far, and the seconds from the first of
    // them to the last (0 with fewer than two).
    size_t completed() const;
    double completed_span_seconds() const;
    // When the last of them was read to its end (steady clock).
    std::chrono::steady_clock::time_point last_completed() const;
    // Starts counting afresh; the requests kept so far stay.
    void reset_counts();
    // How each accepted connection ended, in the order of acceptance.
    std::vector<Ending> endings() const;
    // Seconds from accepting to closing each connection served to its end
    // so far, in the order they ended.
    std::vector<double> served_seconds() const;

    // For a server started with `switchable`: goes away, stalls or serves
    // again on its port. Returns once the change is made; false when it
    // could not be.
    bool setPresence(Presence presence);

    void stop();

private:
    bool applyPresence(Presence presence);
    int bindSocket(bool reusePort);
    int openListener(int backlog);
    void acceptLoop();
    void serve(int fd, size_t slot, std::chrono::steady_clock::time_point accepted);
    void readRequest(int fd, size_t slot);
    void serveLean(int fd);
    bool readInto(int fd, std::string& bytes);
    void countCompleted();
    void respond(int fd, size_t slot);
    Ending watchEnd(int fd);
    bool sendAll(int fd, const std::string& bytes);
    void holdUntilClosed(int fd);
    void trickle(int fd);
    void flood(int fd);
    bool fillListenQueue();
    int waitFor(int fd, short events, int timeoutMs) const;
    bool stopping() const { return stopping_.load(); }

    CaptureBehaviour behaviour_;
    sockaddr_storage address_{};  // the address listened on; its port is port_
    socklen_t addressLen_ = 0;
    int port_ = 0;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    int controlPipe_[2] = {-1, -1};  // setPresence to the accepting thread
    int holdFd_ = -1;                // keeps the port while the server is away
    Presence presence_ = Presence::Serving;
    bool presenceApplied_ = true;
    bool presenceOk_ = true;
    std::vector<int> fillers_;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> workers_;
    std::vector<std::string> requests_;
    std::vector<Ending> endings_;
    std::vector<double> servedSeconds_;
    size_t completed_ = 0;
    std::chrono::steady_clock::time_point firstCompleted_, lastCompleted_;
};

}  // namespace testkit
