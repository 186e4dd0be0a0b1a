#pragma once
// Plays the service manager for a test: a Unix datagram socket of the
// test's own, whose path goes into NOTIFY_SOCKET of the program under test,
// and a thread that keeps every message with the moment it arrived.
//
//   NotifySocket manager;
//   ASSERT_TRUE(manager.start(dir));
//   ... start the gateway with manager.env() ...
//   ASSERT_TRUE(manager.wait_for("READY=1", 20));
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct NotifyMessage {
    std::string text;    // the datagram as sent ("KEY=value" lines)
    double at = 0;       // monotonic seconds at arrival
    int mark = 0;        // what the test's mark function said at arrival
};

class NotifySocket {
public:
    NotifySocket() = default;
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Binds "<dir>/notify" and starts collecting; false when it cannot.
    bool start(const std::string& dir);
    // "NOTIFY_SOCKET=<path>", for the child's environment.
    std::string env() const;
    // Called at each arrival, its result stored with the message: a way to
    // see what else had happened by then (e.g. requests a server counted).
    void set_mark(std::function<int()> mark);

    std::vector<NotifyMessage> messages() const;
    // Messages that hold this exact line.
    std::vector<NotifyMessage> with_line(const std::string& line) const;
    // Waits up to `seconds` (scaled, kit/time_scale.h) until a message holds
    // this line.
    bool wait_for(const std::string& line, double seconds) const;

    void stop();

private:
    void collect();

    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::function<int()> mark_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<NotifyMessage> messages_;
};

// True when `text` holds `line` as one of its lines.
bool has_line(const std::string& text, const std::string& line);

}  // namespace testkit
