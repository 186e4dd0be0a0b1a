// The status server against clients that are not a browser at home: 40
// clients trickling a byte every 1.9 s (just inside the idle time-out)
// from one address while /metrics is probed from another, and while a real
// Prometheus scrapes it (its HTTP API the oracle), a Host header
// that names another server (a page that rebinds its name to this
// machine), and the example alert rules of the README checked by promtool.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_fixtures.h"
#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/http_fetch.h"
#include "kit/net.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/time_scale.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

const double kWaitSeconds = 30;

using StatusClients = e2etest::StatusRunTest;

// A client from 127.0.0.2 (loopback too, but another address to the
// server), connecting without waiting.
int connect_from_second_address(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the server has closed the connection (or refused it).
bool closed_by_server(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    char b[256];
    ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

struct Trickler {
    int fd = -1;
    double openedAt = 0;
    double lastByteAt = 0;
    size_t sent = 0;
};

// A request that never ends: headers that go on for ever.
char trickle_byte(size_t i)
{
    static const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    return i < start.size() ? start[i] : 'a';
}

void raise_descriptor_limit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < 1024) {
        r.rlim_cur = r.rlim_max < 1024 ? r.rlim_max : 1024;
        (void)setrlimit(RLIMIT_NOFILE, &r);
    }
}

// 40 clients from 127.0.0.2 each sending a byte every 1.9 s of a request
// that never ends, reconnecting whenever the server lets one go, for
// `seconds`; `between` runs every 50 ms meanwhile. Returns the longest a
// trickling connection was kept.
template <typename Between>
double trickle_for(int port, double seconds, Between between)
{
    std::vector<Trickler> clients(40);
    double longest = 0;
    double begin = monotonic_seconds();
    while (monotonic_seconds() - begin < seconds) {
        double now = monotonic_seconds();
        for (Trickler& t : clients) {
            if (t.fd >= 0 && closed_by_server(t.fd)) {
                if (t.sent > 0 && now - t.openedAt > longest)
                    longest = now - t.openedAt;
                close(t.fd);
                t.fd = -1;
            }
            if (t.fd < 0) {
                t = Trickler{};
                t.fd = connect_from_second_address(port);
                t.openedAt = t.lastByteAt = now;
                continue;
            }
            if (now - t.lastByteAt >= 1.9) {
                char b = trickle_byte(t.sent);
                if (send(t.fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                    ++t.sent;
                t.lastByteAt = now;
            }
        }
        between(now);
        usleep(50 * 1000);
    }
    for (Trickler& t : clients)
        if (t.fd >= 0)
            close(t.fd);
    return longest;
}

// True when an answer begins to arrive on `fd` within `seconds`; a close
// or nothing at all is false.
bool answered_within(int fd, double seconds)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0)
        return false;
    char b[16];
    return recv(fd, b, sizeof b, MSG_DONTWAIT) > 0;
}

// The cap of one address as its client sees it: four connections from
// 127.0.0.3 with their requests under way are held, and a fifth with a
// whole request is closed or left waiting, never served, while a client of
// another address is; each of the four is served when it finishes. All of
// it well inside the 5 s a request's headers may take.
TEST_F(StatusClients, OneAddressHoldsFourAndAFifthIsNotServed)
{
    GatewayRun run;
    RunGuard guard{run};
    int port = start(run, "--status=0", "127.0.0.1");
    ASSERT_NE(port, 0) << run.child.stdoutText;

    const std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(http_open_stalled_from(3, port, head));
        ASSERT_GE(held.back(), 0);
    }
    int fifth = http_open_stalled_from(3, port, head + "\r\n");
    ASSERT_GE(fifth, 0);
    EXPECT_EQ(http_fetch("127.0.0.1", port, "/metrics", "GET", kWaitSeconds).status, 200)
        << "another address is served beside the four";
    EXPECT_FALSE(answered_within(fifth, 1.0)) << "the fifth of one address was served";
    for (size_t i = 0; i < held.size(); ++i) {
        ASSERT_EQ(send(held[i], "\r\n", 2, MSG_NOSIGNAL), 2);
        EXPECT_EQ(http_exchange_on(held[i], "", kWaitSeconds).status, 200) << "held " << i + 1;
        close(held[i]);
    }
    close(fifth);
    expect_clean_stop(run, true);
}

TEST_F(StatusClients, TricklingClientsLockNobodyOut)
{
    raise_descriptor_limit();
    GatewayRun run;
    RunGuard guard{run};
    int port = start(run, "--status=0", "127.0.0.1");
    ASSERT_NE(port, 0) << run.child.stdoutText;

    int probes = 0;
    int answered = 0;
    double nextProbe = monotonic_seconds() + 1;
    const double watch = 24;  // a fixed stretch: several request limits long
    double longestTrickle = trickle_for(port, watch, [&](double now) {
        if (now < nextProbe)
            return;
        ++probes;
        HttpReply reply = http_fetch("127.0.0.1", port, "/metrics", "GET", 3);
        answered += reply.status == 200 && reply.body.find("tavrix_passes_total") != std::string::npos;
        nextProbe = now + 0.5;
    });
    EXPECT_GE(probes, 20);
    EXPECT_GE(answered * 10, probes * 9) << answered << " of " << probes << " probes answered";
    // Trickling inside the idle time-out does not keep a connection: the
    // request's own limit ends it (5 s for the headers), long before the watch.
    EXPECT_GT(longestTrickle, 0) << "some trickling connection was ended by the server";
    EXPECT_LT(longestTrickle, watch / 2);
    expect_clean_stop(run, true);
}

// ---------------------------------------------------------------- a real Prometheus

std::string url_encoded(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '_' || c == '.' || c == '-') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The first sample's value of an instant query, or -1 when there is none.
double prometheus_value(const char* address, int port, const std::string& query,
                        std::string* body = nullptr)
{
    HttpReply r = http_fetch(address, port, "/api/v1/query?query=" + url_encoded(query));
    if (body)
        *body = r.body;
    size_t at = r.body.find("\"value\":[");
    if (r.status != 200 || at == std::string::npos)
        return -1;
    at = r.body.find(",\"", at);
    return at == std::string::npos ? -1 : std::atof(r.body.c_str() + at + 2);
}

// Prometheus scrapes the page every second while the clients trickle;
// its own record of the scrapes (up) is the oracle.
TEST_F(StatusClients, PrometheusScrapesEveryTimeWhileClientsTrickle)
{
    const char prometheus[] = "/usr/bin/prometheus";
    if (access(prometheus, X_OK) != 0)
        GTEST_SKIP() << "no prometheus here";
    raise_descriptor_limit();
    GatewayRun run;
    RunGuard guard{run};
    int port = start(run, "--status=0", "127.0.0.1");
    ASSERT_NE(port, 0) << run.child.stdoutText;

    // Prometheus takes no listening socket from us: it gets a loopback
    // address of this test's own, where nothing else listens.
    std::string address = "127.101." + std::to_string(getpid() >> 8 & 255) + "." +
                          std::to_string(getpid() & 255 ? getpid() & 255 : 1);
    int webPort = 0;
    int probe = bind_loopback(address.c_str(), 0, &webPort);
    ASSERT_GE(probe, 0);
    close(probe);
    TempDir dir;
    write_file(dir.file("prometheus.yml"),
               "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
               "scrape_configs:\n  - job_name: tavrix\n    static_configs:\n"
               "      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n");
    ChildProcess p;
    ASSERT_TRUE(child_start(p, {prometheus, "--config.file=" + dir.file("prometheus.yml"),
                                "--storage.tsdb.path=" + dir.file("data"),
                                "--web.listen-address=" + address + ":" + std::to_string(webPort),
                                "--log.level=warn"}));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return http_fetch(address.c_str(), webPort, "/-/ready").status == 200; },
        kWaitSeconds))
        << p.stderrText;
    ASSERT_TRUE(gateway_wait(
        run, [&] { return prometheus_value(address.c_str(), webPort, "up") == 1; }, kWaitSeconds));

    (void)trickle_for(port, 20, [](double) {});
    std::string window = "[20s]";
    double scrapes = prometheus_value(address.c_str(), webPort,
                                      "count_over_time(up{job=\"tavrix\"}" + window + ")");
    double good = prometheus_value(address.c_str(), webPort,
                                   "sum_over_time(up{job=\"tavrix\"}" + window + ")");
    EXPECT_GE(scrapes, 10) << "a scrape a second";
    EXPECT_GE(good, 0.9 * scrapes) << good << " of " << scrapes << " scrapes answered";

    std::string body;
    EXPECT_EQ(prometheus_value(address.c_str(), webPort, "tavrix_build_info", &body), 1);
    EXPECT_NE(body.find("\"version\":\""), std::string::npos) << body;
    EXPECT_GT(prometheus_value(address.c_str(), webPort,
                               "tavrix_delivery_last_success_timestamp_seconds{output=\"127.0.0.1:" +
                                   std::to_string(serverPort) + "\"}"),
              0);
    EXPECT_GT(prometheus_value(address.c_str(), webPort, "tavrix_start_time_seconds"), 0);
    child_signal(p, SIGTERM);
    EXPECT_TRUE(child_wait(p, kWaitSeconds));
    child_finish(p);
    expect_clean_stop(run, true);
}

TEST_F(StatusClients, OnlyTheServersOwnNamesAreServed)
{
    struct Case {
        const char* host;  // PORT stands for the page's port; "-" for no Host header
        int status;
    };
    struct Run {
        const char* statusArg;
        const char* shown;  // the start-up line's host
        std::vector<Case> cases;
    };
    const Run runs[] = {
        {"--status=0", "127.0.0.1",
         {{"127.0.0.1", 200},
          {"127.0.0.1:PORT", 200},
          {"localhost:PORT", 200},
          {"[::1]:PORT", 200},
          {"-", 200},
          {"evil.example", 421},
          {"evil.example:PORT", 421},
          {"127.0.0.1.evil.example:PORT", 421}}},
        {"--status=localhost:0", "localhost",
         {{"localhost:PORT", 200}, {"LOCALHOST", 200}, {"gateway.lan:PORT", 421}}},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.statusArg);
        GatewayRun run;
        RunGuard guard{run};
        int port = start(run, r.statusArg, r.shown);
        ASSERT_NE(port, 0) << run.child.stdoutText;
        for (const Case& c : r.cases) {
            SCOPED_TRACE(std::string("Host: ") + c.host);
            std::string host = c.host;
            size_t at = host.find("PORT");
            if (at != std::string::npos)
                host.replace(at, 4, std::to_string(port));
            std::string request = host == "-" ? "GET /metrics HTTP/1.0\r\n\r\n"
                                              : "GET /metrics HTTP/1.1\r\nHost: " + host +
                                                    "\r\nConnection: close\r\n\r\n";
            HttpReply reply = http_exchange("127.0.0.1", port, request, kWaitSeconds);
            EXPECT_EQ(reply.status, c.status) << reply.head;
            if (c.status == 421) {
                EXPECT_EQ(reply.body,
                          "this server answers to its address, localhost or its --status "
                          "name\n");
            }
        }
        expect_clean_stop(run, true);
    }
}

// The alert rules the README shows are the example file, and Prometheus's
// own checker takes them.
TEST(StatusAlertRules, TheReadmeExampleIsValid)
{
    std::string rules = std::string(source_dir()) + "/examples/tavrix_alerts.yml";
    std::string text = read_file(rules);
    ASSERT_FALSE(text.empty()) << rules;
    std::string readme = read_file(std::string(source_dir()) + "/README.md");
    std::string indented;
    for (const std::string& line : split_lines(text))
        indented += line.empty() ? "\n" : "    " + line + "\n";
    EXPECT_NE(readme.find(indented), std::string::npos) << "README shows examples/tavrix_alerts.yml";
    if (access("/usr/bin/promtool", X_OK) != 0)
        GTEST_SKIP() << "no promtool here";
    ChildProcess check = child_run({"/usr/bin/promtool", "check", "rules", rules}, "", 60);
    EXPECT_EQ(check.status, 0) << check.stdoutText << check.stderrText;
}

}  // namespace
