// The status page end to end: the real gateway with --status inside
// tavrix_sim, its simulated nodes reporting to a capture server, and the
// page, the metrics and the JSON fetched on loopback by the kit's own
// client, checked by promtool, a JSON parser, HTML Tidy and a headless
// Chromium. Sixteen clients are served at once and a seventeenth waits for
// one of them to go; neither they nor hostile clients (a flood of
// connections, a stalled one, a 1-MiB request line, garbage) hold up the
// 2-s polling cadence; the library is mapped only when the page is asked
// for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_fixtures.h"
#include "kit/capture_server.h"
#include "kit/format_check.h"
#include "kit/gateway_run.h"
#include "kit/http_fetch.h"
#include "kit/net.h"
#include "kit/paths.h"
#include "kit/process.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

// Bounds for a hung run, never a speed check.
const double kWaitSeconds = 30;
const char kStartLine[] = "status page on http://";
// Longest time between two polls: the 2-s pause and slack for a loaded machine.
const double kCadenceBound = 2 + 6;
// The simulator's nodes: a temperature node with a signal byte, a
// temperature and humidity node, and a CO2 node with a signal byte.
const char* const kNodeRows[] = {"n4660-1", "n18960-1", "n18960-3", "n27424-5"};

class StatusEndToEnd : public e2etest::StatusRunTest {
protected:
    // Waits until the JSON lists every simulated node.
    bool wait_for_nodes(GatewayRun& run, const char* address, int port)
    {
        return gateway_wait(
            run,
            [&] {
                HttpReply r = http_fetch(address, port, "/api/state.json");
                return r.status == 200 && r.body.find("\"id\":4660,\"type\":1,") != std::string::npos &&
                       r.body.find("\"id\":18960,\"type\":3,") != std::string::npos &&
                       r.body.find("\"id\":27424,\"type\":5,") != std::string::npos &&
                       r.body.find("\"id\":18960,\"type\":1,") != std::string::npos;
            },
            kWaitSeconds);
    }
};

// The number after `name` and a space at the start of a line; -1 without one.
long long metric(const std::string& text, const std::string& name)
{
    size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 2);
}

// ---------------------------------------------------------------- outputs

TEST_F(StatusEndToEnd, ThePageTheMetricsAndTheJsonShowTheNodes)
{
    GatewayRun run;
    RunGuard guard{run};
    int port = start(run, "--status=0", "127.0.0.1");
    ASSERT_NE(port, 0) << run.child.stdoutText;
    ASSERT_TRUE(wait_for_nodes(run, "127.0.0.1", port));

    HttpReply page = http_fetch("127.0.0.1", port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    std::string report;
    EXPECT_TRUE(tidy_accepts(page.body, report)) << report;
    for (const char* row : kNodeRows)
        EXPECT_NE(page.body.find(std::string("<tr class=\"node\" id=\"") + row + "\">"),
                  std::string::npos)
            << row;
    EXPECT_NE(page.body.find("class=\"mean\""), std::string::npos);
    EXPECT_NE(page.body.find("<dt>to</dt><dd>127.0.0.1:" + std::to_string(serverPort) + "</dd>"),
              std::string::npos);
    EXPECT_NE(page.body.find("found</span> on port 1-2 (bus 1, device 2)"), std::string::npos);

    HttpReply metrics = http_fetch("127.0.0.1", port, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(promtool_accepts(metrics.body, report)) << report << metrics.body;
    EXPECT_EQ(metric(metrics.body, "tavrix_receiver_present"), 1);
    EXPECT_GE(metric(metrics.body, "tavrix_clock_settings_total"), 1);
    EXPECT_NE(metrics.body.find("\ntavrix_readings_total{id=\"27424\",type=\"carbon_dioxide\"} "),
              std::string::npos);

    HttpReply json = http_fetch("127.0.0.1", port, "/api/state.json");
    EXPECT_EQ(json.status, 200);
    EXPECT_EQ(json.header("Content-Type"), "application/json");
    EXPECT_TRUE(json_accepts(json.body, report)) << report << json.body;

    // The counters equal what the server took; a request in flight between
    // the two looks is settled by looking again, within a bound.
    long long delivered = -1;
    size_t received = 0;
    ASSERT_TRUE(gateway_wait(
        run,
        [&] {
            received = server.requests().size();
            delivered = metric(http_fetch("127.0.0.1", port, "/metrics").body,
                               "tavrix_readings_delivered_total");
            return delivered == static_cast<long long>(received) &&
                   received == server.requests().size();
        },
        kWaitSeconds))
        << delivered << " delivered, " << received << " received";
    EXPECT_GT(received, 0u);
    expect_clean_stop(run, true);
}

// With --also each output is shown: the live rule file's server and an
// --also server that is away, each with its own counts in the JSON's
// outputs, its own samples in the metrics and its block on the page.
TEST_F(StatusEndToEnd, EachOutputIsShownWithItsOwnCounts)
{
    CaptureServer away;
    CaptureBehaviour behaviour = CaptureBehaviour::answer(kHttpOk);
    behaviour.switchable = true;
    int awayPort = away.start(behaviour);
    ASSERT_NE(awayPort, 0);
    ASSERT_TRUE(away.setPresence(testkit::Presence::Away));
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions o;
    o.simArgs = {"--period", "2"};
    o.rules = rules_for(serverPort);
    o.gatewayArgs = {"--status=0", "--keep=1h", "--also=away.txt"};
    o.files.push_back({"away.txt", rules_for(awayPort)});
    ASSERT_TRUE(gateway_start(run, o));
    const std::string prefix = std::string(kStartLine) + "127.0.0.1:";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stdoutText.find(prefix) != std::string::npos; },
        kWaitSeconds));
    int port = std::atoi(run.child.stdoutText.c_str() + run.child.stdoutText.find(prefix) +
                         prefix.size());
    ASSERT_NE(port, 0);
    const std::string live = "127.0.0.1:" + std::to_string(serverPort);
    const std::string dead = "127.0.0.1:" + std::to_string(awayPort);

    // The live output's delivered count is what its server took; the one
    // away delivered none and keeps them.
    std::string metrics;
    size_t received = 0;
    ASSERT_TRUE(gateway_wait(
        run,
        [&] {
            received = server.requests().size();
            metrics = http_fetch("127.0.0.1", port, "/metrics").body;
            return received > 0 && received == server.requests().size() &&
                   metric(metrics, "tavrix_output_readings_delivered_total{output=\"" + live +
                                       "\"}") == static_cast<long long>(received) &&
                   metric(metrics, "tavrix_output_readings_kept{output=\"" + dead + "\"}") > 0;
        },
        kWaitSeconds))
        << metrics;
    EXPECT_EQ(metric(metrics, "tavrix_output_readings_delivered_total{output=\"" + dead + "\"}"), 0);
    EXPECT_EQ(metric(metrics, "tavrix_readings_delivered_total"), static_cast<long long>(received))
        << "the sums as they were";
    std::string report;
    EXPECT_TRUE(promtool_accepts(metrics, report)) << report << metrics;

    HttpReply json = http_fetch("127.0.0.1", port, "/api/state.json");
    EXPECT_TRUE(json_accepts(json.body, report)) << report << json.body;
    EXPECT_NE(json.body.find("\"outputs\":[{\"destination\":\"" + live +
                             "\",\"state\":\"delivering\","),
              std::string::npos)
        << json.body;
    EXPECT_NE(json.body.find("{\"destination\":\"" + dead + "\",\"state\":\"failing\",\"delivered\":0,"),
              std::string::npos)
        << json.body;

    HttpReply page = http_fetch("127.0.0.1", port, "/");
    EXPECT_NE(page.body.find("<h3>" + dead + "</h3>\n<dl><dt>state</dt><dd class=\"bad\">failing</dd>"),
              std::string::npos)
        << page.body;
    EXPECT_TRUE(tidy_accepts(page.body, report)) << report;
    expect_clean_stop(run, true);
}

// With --spool the nodes' history outlives a restart: a second run with
// no node reporting shows the first run's series with at least the total
// its page last showed, and the minutes they reported in.
TEST_F(StatusEndToEnd, TheHistoryIsKeptInTheSpoolAcrossARestart)
{
    TempDir dir;
    const std::string spool = "--spool=" + dir.file("spool.db");
    const std::string prefix = std::string(kStartLine) + "127.0.0.1:";
    auto portOf = [&](GatewayRun& run) {
        if (!gateway_wait(
                run, [&] { return run.child.stdoutText.find(prefix) != std::string::npos; },
                kWaitSeconds))
            return 0;
        return std::atoi(run.child.stdoutText.c_str() + run.child.stdoutText.find(prefix) +
                         prefix.size());
    };
    // Node 4660's temperature: from its "readings" to the end of its history.
    auto node = [](const std::string& json) {
        size_t at = json.find("{\"id\":4660,\"type\":1,");
        size_t from = at == std::string::npos ? at : json.find("\"readings\":", at);
        size_t to = from == std::string::npos ? from : json.find("]}", from);
        return to == std::string::npos ? std::string() : json.substr(from, to + 2 - from);
    };
    auto total = [](const std::string& part) {
        return part.empty() ? -1L : std::atol(part.c_str() + std::string("\"readings\":").size());
    };
    long shown = -1;
    {
        GatewayRun run;
        RunGuard guard{run};
        GatewayOptions o;
        o.simArgs = {"--period", "2"};
        o.rules = rules_for(serverPort);
        o.gatewayArgs = {"--status=0", spool};
        ASSERT_TRUE(gateway_start(run, o));
        int port = portOf(run);
        ASSERT_NE(port, 0) << run.child.stdoutText;
        ASSERT_TRUE(wait_for_nodes(run, "127.0.0.1", port));
        shown = total(node(http_fetch("127.0.0.1", port, "/api/state.json").body));
        ASSERT_GT(shown, 0);
        expect_clean_stop(run, true);  // the stop writes the history
    }
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions o;
    o.simArgs = {"--no-nodes"};
    o.rules = rules_for(serverPort);
    o.gatewayArgs = {"--status=0", spool};
    ASSERT_TRUE(gateway_start(run, o));
    int port = portOf(run);
    ASSERT_NE(port, 0) << run.child.stdoutText;
    const std::string after = node(http_fetch("127.0.0.1", port, "/api/state.json").body);
    ASSERT_FALSE(after.empty()) << "no series of node 4660 after the restart";
    EXPECT_GE(total(after), shown) << after;
    EXPECT_NE(after.find("\"history\":[[143,"), std::string::npos) << after;
    expect_clean_stop(run, true);
}

TEST_F(StatusEndToEnd, MethodsAndPaths)
{
    GatewayRun run;
    RunGuard guard{run};
    int port = start(run, "--status=0", "127.0.0.1");
    ASSERT_NE(port, 0) << run.child.stdoutText;
    struct Row {
        const char* method;
        const char* path;
        int status;
        bool body;
    };
    const Row rows[] = {
        {"GET", "/", 200, true},
        {"HEAD", "/", 200, false},
        {"HEAD", "/metrics", 200, false},
        {"GET", "/api/state.json", 200, true},
        {"POST", "/", 405, true},
        {"PUT", "/metrics", 405, true},
        {"DELETE", "/", 405, true},
        {"OPTIONS", "/", 405, true},
        {"GET", "/%00", 404, true},
        {"GET", "/../etc/passwd", 404, true},
        {"GET", "/api/../metrics", 404, true},
        {"GET", "/favicon.ico", 404, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        HttpReply r = http_fetch("127.0.0.1", port, row.path, row.method);
        EXPECT_EQ(r.status, row.status) << r.head;
        EXPECT_EQ(!r.body.empty(), row.body);
        EXPECT_FALSE(r.header("Content-Length").empty());
        if (row.status == 405) {
            EXPECT_EQ(r.header("Allow"), "GET, HEAD");
        }
    }
    // A POST with a body is refused without the body being waited for.
    HttpReply post = http_exchange("127.0.0.1", port,
                                   "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
                                   kWaitSeconds);
    EXPECT_EQ(post.status, 405);
    expect_clean_stop(run, true);
}

// ---------------------------------------------------------------- addresses and the library

TEST_F(StatusEndToEnd, TheLibraryIsMappedOnlyWithStatus)
{
    struct Row {
        const char* arg;      // nullptr: no --status
        const char* address;  // as the start-up line and the client name it
        const char* shown;
    };
    const Row rows[] = {
        {nullptr, "", ""},
        {"--status=0", "127.0.0.1", "127.0.0.1"},
        {"--status=127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
        {"--status=[::1]:0", "::1", "[::1]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arg ? row.arg : "without --status");
        GatewayRun run;
        RunGuard guard{run};
        if (!row.arg) {
            GatewayOptions o;
            o.rules = rules_for(serverPort);
            ASSERT_TRUE(gateway_start(run, o));
            ASSERT_TRUE(gateway_wait_requests(run, server, server.requests().size() + 1,
                                              kWaitSeconds));
        } else {
            int port = start(run, row.arg, row.shown);
            ASSERT_NE(port, 0) << run.child.stdoutText;
            EXPECT_NE(run.child.stdoutText.find(std::string(kStartLine) + row.shown + ":" +
                                                std::to_string(port) + "/\n"),
                      std::string::npos)
                << "a loopback page says nothing of the network";
            EXPECT_EQ(http_fetch(row.address, port, "/metrics").status, 200);
        }
        std::string maps = gateway_maps(run);
        ASSERT_FALSE(maps.empty());
        EXPECT_EQ(maps.find("libmicrohttpd.so") != std::string::npos, row.arg != nullptr);
        EXPECT_EQ(maps.find("libgnutls.so") != std::string::npos, row.arg != nullptr);
        if (!row.arg) {
            EXPECT_EQ(run.child.stdoutText.find("status page"), std::string::npos);
        }
        expect_clean_stop(run, true);
    }
}

// A port another program listens on refuses the start, before the
// receiver is touched.
TEST(StatusStart, APortInUseRefusesTheStart)
{
    int port = 0;
    int held = bind_loopback("127.0.0.1", 0, &port);
    ASSERT_GE(held, 0);
    ASSERT_EQ(listen(held, 1), 0);
    TempDir dir;
    write_file(dir.file("rules.txt"), "Ehttp://127.0.0.1:9/\nZid==$i\n");
    ChildProcess c = child_run({gateway_path(), "--status=" + std::to_string(port), "rules.txt"},
                               "", 20, {}, dir.path);
    close(held);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.stderrText, "--status: cannot listen on 127.0.0.1:" + std::to_string(port) +
                                ": Address already in use\n");
    EXPECT_EQ(c.stdoutText.find("tavrix"), std::string::npos) << c.stdoutText;
}

// ---------------------------------------------------------------- hostile clients

void raise_descriptor_limit(rlim_t want)
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < want) {
        r.rlim_cur = r.rlim_max < want ? r.rlim_max : want;
        (void)setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Client sockets closed when the test ends, by a failed assertion too.
struct Sockets {
    std::vector<int> fds;
    ~Sockets()
    {
        for (int fd : fds)
            close(fd);
    }
};

// The polls seen so far: OUT frames in the trace at each look.
struct PollSample {
    double at;
    size_t outs;
};

// Looks at the trace for `seconds` of the test's own watching, running
// `step` (the clients' part) between looks; stops early when `step` says
// false. The gateway's cadence is not the test's to scale, so neither is
// the stretch; only the bound on a run that hangs is.
template <typename Step>
std::vector<PollSample> watch_polls(GatewayRun& run, double seconds, Step step)
{
    std::vector<PollSample> samples;
    double begin = monotonic_seconds();
    (void)gateway_wait(
        run,
        [&] {
            samples.push_back({monotonic_seconds() - begin,
                               trace_frames(gateway_trace(run), "OUT").size()});
            return !step() || monotonic_seconds() - begin >= seconds;
        },
        2 * seconds);
    return samples;
}

// The OUT frames went on at the 2-s cadence over the whole watch.
void expect_steady_polling(const std::vector<PollSample>& samples, size_t polls)
{
    ASSERT_FALSE(samples.empty());
    size_t lastOutAt = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i].outs == samples[i - 1].outs)
            continue;
        // The pause and room for a loaded machine; a loop held up by the
        // clients (which stay for the whole watch) would miss it by far.
        EXPECT_LE(samples[i].at - samples[lastOutAt].at, kCadenceBound)
            << "from " << samples[lastOutAt].at;
        lastOutAt = i;
    }
    EXPECT_GE(samples.back().outs - samples.front().outs, polls) << "polling went on";
    EXPECT_LE(samples.back().at - samples[lastOutAt].at, kCadenceBound) << "and still goes on";
}

// What a connection that has sent its request shows now, without waiting.
enum class Peer { Waiting, Closed, Answered };

Peer peer_now(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return Peer::Waiting;
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return Peer::Answered;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? Peer::Closed : Peer::Waiting;
}

// Clients that hold a connection each with a request not yet finished:
// the next header line goes out every half second, well within the
// server's idle time, so the server keeps them, unanswered.
struct HeldRequests {
    Sockets sockets;
    double lastSent = 0;

    // Sends the next header line on each when one is due; false, saying
    // which, when the server has closed or answered one of them.
    bool hold(std::string& fault)
    {
        bool due = monotonic_seconds() - lastSent >= 0.5;
        if (due)
            lastSent = monotonic_seconds();
        for (size_t i = 0; i < sockets.fds.size(); ++i) {
            Peer peer = peer_now(sockets.fds[i]);
            bool sent = !due || send(sockets.fds[i], "X-Wait: 1\r\n", 11, MSG_NOSIGNAL) == 11;
            if (peer != Peer::Waiting || !sent) {
                fault = "held connection " + std::to_string(i + 1) +
                        (peer == Peer::Answered ? " was answered" : " was closed");
                return false;
            }
        }
        return true;
    }
};

// The cap as a client sees it: 16 connections are held at once and each
// is served; a 17th is refused or left waiting, never answered, while
// they stay; once one of them goes, a connection is served again. The
// kernel hands connections to the server in the order they came, so the
// 16th answered while the first 15 still wait shows all 16 were held.
// The 16 come from four addresses, four each (the most one address may
// hold), and the whole exchange stays well inside the 5 s a request's
// headers may take; polling's cadence under held connections is the
// hostile-client test's.
TEST_F(StatusEndToEnd, SixteenConnectionsAreHeldAndASeventeenthWaits)
{
    GatewayRun run;
    RunGuard guard{run};
    int port = start(run, "--status=0", "127.0.0.1");
    ASSERT_NE(port, 0) << run.child.stdoutText;
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds));

    const std::string start = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    HeldRequests held;
    for (int i = 0; i < 16; ++i) {
        held.sockets.fds.push_back(http_open_stalled_from(2 + i / 4, port, start));
        ASSERT_GE(held.sockets.fds.back(), 0);
    }
    Sockets over;
    over.fds.push_back(http_open_stalled_from(6, port, start + "\r\n"));
    ASSERT_GE(over.fds[0], 0) << "the kernel takes the connection whatever the server does";

    bool refused = false;
    std::string fault;
    (void)watch_polls(run, 1.5, [&] {
        Peer extra = peer_now(over.fds[0]);
        if (extra == Peer::Answered)
            fault = "the 17th connection was served beside the 16";
        refused = refused || extra == Peer::Closed;
        return fault.empty() && held.hold(fault);
    });
    ASSERT_EQ(fault, "");

    // Waits for the server to answer or close `fd` while the others are
    // held; its answer, read to the end.
    auto answer_while_held = [&](int fd) {
        EXPECT_TRUE(gateway_wait(
            run, [&] { return peer_now(fd) != Peer::Waiting || !held.hold(fault); },
            kWaitSeconds));
        EXPECT_EQ(fault, "");
        return http_exchange_on(fd, "", kWaitSeconds);
    };

    // The 16th finishes its request and is served, the others still held.
    int last = held.sockets.fds.back();
    held.sockets.fds.pop_back();
    ASSERT_TRUE(send(last, "\r\n", 2, MSG_NOSIGNAL) == 2);
    HttpReply reply = answer_while_held(last);
    close(last);
    EXPECT_EQ(reply.status, 200) << "the 16th" << reply.head;

    // Its place is free: the 17th, left waiting, is served now; one that
    // was refused is followed by a new one that is.
    if (refused) {
        over.fds.push_back(http_open_stalled_from(6, port, start + "\r\n"));
        ASSERT_GE(over.fds.back(), 0);
    }
    reply = answer_while_held(over.fds.back());
    EXPECT_EQ(reply.status, 200) << (refused ? "a new connection" : "the 17th") << reply.head;

    // And the first 15, held all along, are served as they finish.
    for (int fd : held.sockets.fds)
        EXPECT_TRUE(send(fd, "\r\n", 2, MSG_NOSIGNAL) == 2);
    for (size_t i = 0; i < held.sockets.fds.size(); ++i)
        EXPECT_EQ(http_exchange_on(held.sockets.fds[i], "", kWaitSeconds).status, 200)
            << "connection " << i + 1;
    expect_clean_stop(run, true);
}

TEST_F(StatusEndToEnd, HostileClientsHoldUpNeitherPollingNorThePage)
{
    raise_descriptor_limit(4096);
    GatewayRun run;
    RunGuard guard{run};
    int port = start(run, "--status=0", "127.0.0.1");
    ASSERT_NE(port, 0) << run.child.stdoutText;
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds));

    int slowloris = http_open_stalled("127.0.0.1", port, "GET / HTTP/1.1\r\nHost: x\r\n");
    ASSERT_GE(slowloris, 0);
    Sockets flood;
    for (int i = 0; i < 1000; ++i) {
        int fd = http_connect_later(port);
        if (fd >= 0)
            flood.fds.push_back(fd);
    }
    EXPECT_GE(flood.fds.size(), 900u) << "the test's own descriptor limit";

    // While they are held, the OUT frames go on at the 2-s cadence.
    expect_steady_polling(watch_polls(run, 16, [] { return true; }), 4);

    // The stalled client is let go after its idle time.
    EXPECT_TRUE(http_wait_closed(slowloris, kWaitSeconds));
    close(slowloris);
    for (int fd : flood.fds)
        close(fd);
    flood.fds.clear();

    // A 1-MiB request line and garbage get a 4xx answer or a close.
    std::string longLine = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string garbage[] = {longLine, std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 17),
                                   "GET / HTTP/9.9\r\n\r\n", "\r\n\r\n\r\n\r\n",
                                   "GET /\x00 HTTP/1.1\r\nHost: x\r\n\r\n"};
    for (const std::string& request : garbage) {
        SCOPED_TRACE(request.substr(0, 20));
        HttpReply r = http_exchange("127.0.0.1", port, request, kWaitSeconds);
        EXPECT_TRUE(r.connected);
        EXPECT_TRUE((r.status >= 400 && r.status < 500) || (r.status == 505) ||
                    (r.status == 0 && r.closed))
            << r.head;
    }
    // And the page answers as before.
    EXPECT_EQ(http_fetch("127.0.0.1", port, "/metrics", "GET", kWaitSeconds).status, 200);
    expect_clean_stop(run, true);
}

// ---------------------------------------------------------------- a real browser

#ifndef TAVRIX_ARTIFACT_DIR
#define TAVRIX_ARTIFACT_DIR "."
#endif

const char kChromium[] = "/usr/bin/chromium";

ChildProcess chromium(const std::vector<std::string>& args, const std::string& profile)
{
    std::vector<std::string> argv = {kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                     "--user-data-dir=" + profile, "--no-first-run",
                                     "--enable-logging=stderr", "--v=0"};
    argv.insert(argv.end(), args.begin(), args.end());
    return child_run(argv, "", 120);
}

TEST_F(StatusEndToEnd, ChromiumShowsTheNodesAndRefreshesThem)
{
    if (access(kChromium, X_OK) != 0)
        GTEST_SKIP() << "no chromium here";
    GatewayRun run;
    RunGuard guard{run};
    int port = start(run, "--status=0", "127.0.0.1");
    ASSERT_NE(port, 0) << run.child.stdoutText;
    ASSERT_TRUE(wait_for_nodes(run, "127.0.0.1", port));
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    HttpReply before = http_fetch("127.0.0.1", port, "/api/state.json");
    long long startTime = std::atoll(before.body.c_str() + before.body.find("\"time\":") + 7);
    TempDir profile;

    // Twelve seconds of the page's own time: the script's refresh comes at ten.
    ChildProcess dom = chromium({"--virtual-time-budget=12000", "--dump-dom", url}, profile.path);
    EXPECT_EQ(dom.status, 0) << dom.stderrText;
    for (const char* row : kNodeRows)
        EXPECT_NE(dom.stdoutText.find(std::string("id=\"") + row + "-value\">"), std::string::npos)
            << row;
    EXPECT_NE(dom.stdoutText.find("\xC2\xB0" "C</td>"), std::string::npos);
    // The refresh put the parts in place, the plots included.
    EXPECT_NE(dom.stdoutText.find("; refreshed every 10 s</span>"), std::string::npos);
    EXPECT_EQ(dom.stdoutText.find("class=\"bad stale\""), std::string::npos);
    EXPECT_NE(dom.stdoutText.find(" ppm</td>"), std::string::npos);
    size_t mean = dom.stdoutText.find("class=\"mean\"");
    ASSERT_NE(mean, std::string::npos);
    EXPECT_NE(dom.stdoutText.find("d=\"M", mean), std::string::npos) << "the plot has points";
    size_t refreshed = dom.stdoutText.find("data-refreshed=\"");
    ASSERT_NE(refreshed, std::string::npos) << "the script refreshed the figures";
    EXPECT_GE(std::atoll(dom.stdoutText.c_str() + refreshed + 16), startTime);
    EXPECT_EQ(dom.stderrText.find("CONSOLE"), std::string::npos) << dom.stderrText;
    EXPECT_EQ(dom.stderrText.find("Uncaught"), std::string::npos) << dom.stderrText;

    // A desktop's width and a phone's.
    const std::pair<const char*, const char*> shots[] = {{"status_page.png", "1280,1300"},
                                                         {"status_page_phone.png", "390,1600"}};
    for (const auto& s : shots) {
        std::string shot = std::string(TAVRIX_ARTIFACT_DIR) + "/" + s.first;
        (void)unlink(shot.c_str());
        ChildProcess png = chromium({"--screenshot=" + shot, std::string("--window-size=") + s.second,
                                     "--hide-scrollbars", url},
                                    profile.path);
        EXPECT_EQ(png.status, 0) << png.stderrText;
        EXPECT_EQ(read_file(shot).substr(0, 8), "\x89PNG\r\n\x1a\n") << shot;
    }
    expect_clean_stop(run, true);
}

}  // namespace
