#pragma once
// A lean loopback web server for long runs: it counts requests and keeps
// nothing else. One thread serves one connection at a time (the gateway
// never opens two at once), so a run of any length costs one thread and
// a constant amount of memory, unlike the capture server of the test kit,
// which keeps every request and a thread per connection.
//
// Each connection: read the request up to the end of its header block,
// count it, call the hook with the new count, answer "200 OK", shut the
// sending side and wait for the client to close. Every wait is bounded.
//
//   SoakSink sink;
//   int port = sink.start([](uint64_t n) { if (n == 1000) sample(); });
//   ... run the gateway against 127.0.0.1:port ...
//   sink.stop();
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

class SoakSink {
public:
    // Called on the sink's thread with the count so far, after a request has
    // been read and before it is answered: the client is then waiting for
    // the answer with its one connection open.
    using Hook = std::function<void(uint64_t count)>;

    SoakSink() = default;
    ~SoakSink();
    SoakSink(const SoakSink&) = delete;
    SoakSink& operator=(const SoakSink&) = delete;

    // Listens on 127.0.0.1 on a port the system picks; returns it, or 0
    // when the server could not be set up. Starts once; stop() is final.
    // With `switchable` the sink can go away and come back (setAway).
    int start(Hook hook = {}, bool switchable = false);
    void stop();

    // Away: nothing listens, so connections are refused, while the port
    // stays the sink's. Takes effect within a fraction of a second; may be
    // called from the hook.
    void setAway(bool away) { away_.store(away); }

    uint64_t count() const { return count_.load(); }
    // Connections that did not carry a GET or POST request line.
    uint64_t malformed() const { return malformed_.load(); }

private:
    void serveLoop();
    void serveOne(int fd);
    int openListener();
    void followAway();

    Hook hook_;
    int listenFd_ = -1;
    int holdFd_ = -1;  // bound, never listening: keeps the port while away
    int port_ = 0;
    bool switchable_ = false;
    std::atomic<bool> away_{false};
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> malformed_{0};
    std::thread thread_;
};
