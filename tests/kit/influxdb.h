#pragma once
// A real InfluxDB 1.x (Debian's influxdb package) for the tests: influxd
// with a configuration of its own on free loopback ports, its data in a
// directory of the test's, and the HTTP API (query, create) as the oracle.
#include <string>

#include <sys/types.h>

extern const char* const kInfluxdPath;

class InfluxServer {
public:
    InfluxServer() = default;
    ~InfluxServer();
    InfluxServer(const InfluxServer&) = delete;
    InfluxServer& operator=(const InfluxServer&) = delete;

    // Starts it in `dir` with the database `db` created; the HTTP port, or 0
    // (log() says why).
    int start(const std::string& dir, const std::string& db);
    // Stops it (SIGTERM, then SIGKILL) and starts it again on the same
    // ports with the same data; false when it does not come back.
    void stop();
    bool restart();
    int port() const { return port_; }
    std::string log() const;

    // The JSON answer of /query?epoch=s&db=<db>&q=<q> (q percent-encoded
    // here): times in seconds since 1970.
    std::string query(const std::string& db, const std::string& q) const;
    // Writes `lines` (line protocol, times in seconds) to `db`: the HTTP
    // status of the answer, 0 without one.
    int write(const std::string& db, const std::string& lines) const;

private:
    bool launch();
    std::string dir_;
    int port_ = 0;
    int rpcPort_ = 0;
    pid_t pid_ = -1;
};
