#pragma once
// A real MQTT broker for tests: mosquitto in the foreground on a loopback
// port of its own, with a configuration written in the test's directory:
// anonymous or with a password file and an ACL, plain or TLS. Started and
// stopped by its process id only; it can be stopped and started again on
// the same port, for a broker that goes away and comes back.
//
// The oracle for what reaches it is mosquitto_sub (mqtt_subscribe):
// one line per message, "<retained 0|1> <topic> <payload>".
#include <sys/types.h>

#include <string>
#include <vector>

#include "kit/process.h"

extern const char* const kMosquittoPath;     // /usr/sbin/mosquitto
extern const char* const kMosquittoSubPath;  // /usr/bin/mosquitto_sub
extern const char* const kMosquittoPubPath;  // /usr/bin/mosquitto_pub

struct MqttLogin {
    std::string user;
    std::string password;
    std::string acl;  // the ACL lines of this user, e.g. "topic readwrite tavrix/#\n"
};

struct BrokerSetup {
    std::vector<MqttLogin> logins;  // empty: anonymous clients, no ACL
    std::string cert;               // TLS when given: the server certificate and key
    std::string key;
    // Sessions and retained messages kept across a restart (saved at the
    // stop, in dir); otherwise a restart forgets them.
    bool persistence = false;
};

class MosquittoBroker {
public:
    MosquittoBroker() = default;
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts it in `dir`; the port, or 0 (log() says why).
    int start(const std::string& dir, const BrokerSetup& setup = {});
    // Stops it (SIGTERM, then SIGKILL after 5 s) and starts it again on the
    // same port; false when it does not come back. Sessions and retained
    // messages are kept only with BrokerSetup::persistence.
    void stop();
    bool restart();
    int port() const { return port_; }
    std::string log() const;

private:
    bool launch();
    std::string dir_;
    BrokerSetup setup_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// mosquitto_sub on 127.0.0.1:port for `topic` (a filter) at QoS 1, as the
// user when given, started now; its lines come in child.stdoutText. With
// `session` it is that client id with a session the broker keeps (no
// clean start), which gets at QoS 1 what came while it was away.
// `tlsCa` switches to TLS with that CA. True once the broker has logged the
// subscription (within 10 s).
bool mqtt_subscribe(ChildProcess& child, const MosquittoBroker& broker, const std::string& topic,
                    const MqttLogin* login = nullptr, const std::string& tlsCa = "",
                    const std::string& session = "");
// Collects the subscriber's output for at most `seconds`, less once it has
// `lines` lines (0: for the whole time); its output so far.
std::string mqtt_lines(ChildProcess& child, size_t lines, double seconds);
// The retained messages under `topic` right now, one line each as above,
// sorted, read by a subscriber of its own within a few seconds.
std::string mqtt_retained(int port, const std::string& topic, const MqttLogin* login = nullptr);
