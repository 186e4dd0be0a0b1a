#include "kit/influxdb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "kit/http_fetch.h"
#include "kit/net.h"
#include "kit/process.h"
#include "kit/time_scale.h"

const char* const kInfluxdPath = "/usr/bin/influxd";

namespace {

constexpr int kSteps = 400;  // of 25 ms: at most 10 s, scaled
constexpr auto kStep = std::chrono::milliseconds(25);

int steps() { return static_cast<int>(kSteps * test_time_scale()); }

// A port nothing holds now, for influxd, which binds it itself.
int free_port()
{
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (int i = 0; i < 50; ++i) {
        int port = ports(pick);
        int bound = 0;
        int fd = bind_loopback("127.0.0.1", port, &bound);
        if (fd >= 0) {
            close(fd);
            return port;
        }
    }
    return 0;
}

std::string configuration(const std::string& dir, int port, int rpcPort)
{
    return "reporting-disabled = true\n"
           "bind-address = \"127.0.0.1:" + std::to_string(rpcPort) + "\"\n"
           "[meta]\n  dir = \"" + dir + "/meta\"\n"
           "[data]\n  dir = \"" + dir + "/data\"\n  wal-dir = \"" + dir + "/wal\"\n"
           "  query-log-enabled = false\n"
           "[monitor]\n  store-enabled = false\n"
           "[http]\n  bind-address = \"127.0.0.1:" + std::to_string(port) + "\"\n"
           "  log-enabled = false\n"
           "[continuous_queries]\n  enabled = false\n";
}

std::string percent_encoded(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The body of a chunked answer (influxd chunks its query answers).
std::string dechunked(const std::string& body)
{
    std::string out;
    for (size_t at = 0; at < body.size();) {
        size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos)
            break;
        size_t size = strtoul(body.substr(at, lineEnd - at).c_str(), nullptr, 16);
        if (size == 0)
            break;
        out += body.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
    return out;
}

}  // namespace

InfluxServer::~InfluxServer() { stop(); }

int InfluxServer::start(const std::string& dir, const std::string& db)
{
    dir_ = dir;
    for (int attempt = 0; attempt < 10; ++attempt) {
        port_ = free_port();
        rpcPort_ = free_port();
        if (!port_ || !rpcPort_ || port_ == rpcPort_)
            continue;
        write_file(dir + "/influxdb.conf", configuration(dir, port_, rpcPort_));
        if (!launch())
            continue;
        HttpReply r = http_fetch("127.0.0.1", port_,
                                 "/query?q=" + percent_encoded("CREATE DATABASE \"" + db + "\""),
                                 "POST", 10 * test_time_scale());
        if (r.status == 200)
            return port_;
        stop();
    }
    port_ = 0;
    return 0;
}

bool InfluxServer::launch()
{
    std::string conf = dir_ + "/influxdb.conf";
    std::string logPath = dir_ + "/influxd.log";
    pid_ = fork();
    if (pid_ == 0) {
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execl(kInfluxdPath, kInfluxdPath, "-config", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid_ < 0)
        return false;
    for (int i = 0; i < steps(); ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (loopback_accepts(port_) && http_fetch("127.0.0.1", port_, "/ping", "GET", 5).status == 204)
            return true;
        std::this_thread::sleep_for(kStep);
    }
    stop();
    return false;
}

void InfluxServer::stop() { stop_server(pid_, SIGTERM); }

bool InfluxServer::restart()
{
    stop();
    for (int i = 0; i < 20; ++i) {
        if (launch())
            return true;
        std::this_thread::sleep_for(kStep * 4);
    }
    return false;
}

std::string InfluxServer::log() const { return read_file(dir_ + "/influxd.log"); }

std::string InfluxServer::query(const std::string& db, const std::string& q) const
{
    HttpReply r = http_fetch("127.0.0.1", port_,
                             "/query?epoch=s&db=" + percent_encoded(db) + "&q=" + percent_encoded(q),
                             "GET", 10 * test_time_scale());
    return r.header("Transfer-Encoding") == "chunked" ? dechunked(r.body) : r.body;
}

int InfluxServer::write(const std::string& db, const std::string& lines) const
{
    std::string request = "POST /write?precision=s&db=" + percent_encoded(db) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(lines.size()) + "\r\nConnection: close\r\n\r\n" + lines;
    return http_exchange("127.0.0.1", port_, request, 10 * test_time_scale()).status;
}
