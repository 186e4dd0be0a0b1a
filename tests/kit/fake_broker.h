#pragma once
// Brokers that misbehave, for tests: a loopback server (127.0.0.1, port 0)
// that speaks just enough MQTT 3.1.1 to be wrong in one way. An MQTT 5
// CONNECT gets the "unacceptable protocol version" CONNACK of a 3.1.1
// broker and is counted apart (versionRefusals), not as a connection. One thread serves
// every connection with a bounded poll; stop() (also the destructor) ends
// it and closes every descriptor.
#include <atomic>
#include <string>
#include <thread>

enum class FakeBrokerKind {
    Silent,           // accepts the connection, reads, never answers CONNECT
    Refuse,           // answers CONNECT with the CONNACK code `refuseCode`, then closes
    DropAfterPublish, // CONNACK, then closes the connection at each PUBLISH
    NeverAck,         // CONNACK, PINGRESP, but never a PUBACK
};

class FakeBroker {
public:
    FakeBroker() = default;
    ~FakeBroker() { stop(); }
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    // The port, or 0 when it cannot listen.
    int start(FakeBrokerKind kind, int refuseCode = 5);
    void stop();
    int connections() const { return connections_.load(); }
    int publishes() const { return publishes_.load(); }
    int versionRefusals() const { return versionRefusals_.load(); }

private:
    void serve();
    FakeBrokerKind kind_ = FakeBrokerKind::Silent;
    int refuseCode_ = 5;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::atomic<int> connections_{0};
    std::atomic<int> publishes_{0};
    std::atomic<int> versionRefusals_{0};
    std::thread thread_;
};
