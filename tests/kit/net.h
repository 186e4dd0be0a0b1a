#pragma once
// Loopback sockets for tests. A port is only ever learnt from a socket that
// stays bound to it, so no other program on the machine can take it between
// the moment a test learns it and the moment it is used.

// A TCP socket bound to `address` (an IPv4 loopback address) and `port`
// (0: one the system picks), close-on-exec, not yet listening. Returns the
// descriptor and sets *boundPort, or -1 when it cannot be bound.
int bind_loopback(const char* address, int port, int* boundPort);

// A loopback port where nothing listens, held for the object's lifetime: its
// socket is bound but never listens, so a connection to it is refused at once.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return port_; }  // 0 when no socket could be bound

private:
    int fd_ = -1;
    int port_ = 0;
};

// A TCP socket bound to the loopback `address` (IPv4 or IPv6) and `port`
// without listening: a connection there is refused, and nothing else can
// take the port while the caller keeps the descriptor. -1 on failure.
int hold_loopback_port(const char* address, int port);

// A loopback `address` and `port` whose connections never complete, as
// behind a route that drops them: a listener with a backlog of none, held
// full by one connection of its own, so the kernel drops every further
// SYN. Both descriptors stay open for the object's lifetime.
class DroppingPort {
public:
    DroppingPort(const char* address, int port);
    ~DroppingPort();
    DroppingPort(const DroppingPort&) = delete;
    DroppingPort& operator=(const DroppingPort&) = delete;

    bool held() const { return filler_ >= 0; }

private:
    int listener_ = -1;
    int filler_ = -1;
};

// True when a TCP connection to 127.0.0.1:port is accepted now (a server
// that listens there).
bool loopback_accepts(int port);
