#pragma once
// A plain HTTP/1.1 client of the kit's own, for the status server's tests:
// one request's bytes sent as given, the answer read to its end (the
// server closes, or Content-Length is in) within a bound.
#include <string>
#include <vector>

struct HttpReply {
    bool connected = false;
    int status = 0;           // 0 when no status line came
    std::string head;         // status line and headers
    std::string body;
    bool closed = false;      // the server closed the connection
    std::string header(const std::string& name) const;  // "" when absent
};

// Sends `request` to address:port (an IPv4 or IPv6 loopback address) and
// reads the answer for at most `seconds`.
HttpReply http_exchange(const char* address, int port, const std::string& request,
                        double seconds);
// The same on a connection the caller holds (from http_open_stalled, say),
// which stays open for the next request: the answer is read to the end its
// Content-Length gives, never further. An empty `request` only reads.
HttpReply http_exchange_on(int fd, const std::string& request, double seconds);
// "METHOD path HTTP/1.1" with a Host header and "Connection: close".
HttpReply http_fetch(const char* address, int port, const std::string& path,
                     const std::string& method = "GET", double seconds = 10);

// A connected socket that has sent `start` and nothing more: a client that
// stalls. -1 when it cannot connect.
int http_open_stalled(const char* address, int port, const std::string& start);
// The same from 127.0.0.<last> to 127.0.0.1:port: loopback, but an
// address of its own to the server (which may cap what one address holds).
int http_open_stalled_from(int last, int port, const std::string& start);
// A socket connecting to 127.0.0.1:port without waiting for the
// connection to complete (a flood of clients); -1 when none can be made.
int http_connect_later(int port);
// True when the server has closed the socket (read gives 0 or an error)
// within `seconds`.
bool http_wait_closed(int fd, double seconds);
