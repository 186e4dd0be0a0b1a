#pragma once
// A real HTTP proxy for tests: tinyproxy in the foreground on a loopback
// port it binds itself (another is tried when that one is taken), with a
// configuration and its log in the test's directory. It forwards plain
// requests with "Via: 1.1 tavrix-test-proxy" added, and tunnels CONNECT to
// the one port it is told. Started and stopped by its process id only.
#include <string>

#include "kit/process.h"

extern const char* const kTinyproxyPath;  // /usr/bin/tinyproxy

struct TinyproxyOptions {
    int connectPort = 0;   // the port CONNECT may reach; 0: none
    std::string user;      // with a user, a login is required
    std::string password;
};

class Tinyproxy {
public:
    Tinyproxy() = default;
    ~Tinyproxy() { stop(); }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    // Starts it in `dir`. Returns the port it listens on, or 0 (log() then
    // says why).
    int start(const std::string& dir, const TinyproxyOptions& options);
    // SIGTERM, then SIGKILL after 5 s (scaled).
    void stop();
    std::string log() const;

private:
    enum class Start { Started, PortTaken, Failed };
    Start start_on(int port, const TinyproxyOptions& options);
    std::string dir_;
    ChildProcess child_;
};
