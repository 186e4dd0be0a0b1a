// Readings to InfluxDB in batches, end to end: what is due goes in one
// request (the exact bytes at a capture server), a 413 halves the batch,
// a stop with a batch in flight counts its readings, and against the
// kit's real influxd a partial write drops only the refused points and a
// batch over TLS (nginx in front of it) is stored whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "e2e/e2e_fixtures.h"
#include "kit/gateway_run.h"
#include "kit/influxdb.h"
#include "kit/nginx.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/time_scale.h"
#include "kit/tls_pki.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;
using testkit::Presence;

// Bounds for a hung run, never a speed check.
const double kWaitSeconds = 40;
const std::string kEmptyReply = frame_line("");
const char* const kDb = "readings";
const char* const kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

using InfluxBatchEndToEnd = e2etest::InfluxRunTest;
using e2etest::kDeviceEpoch;
using e2etest::unix_time;

// `n` readings of sensor 1234, one a pass, raw 398c, 3991, ...: 21.5,
// 21.6, ... degrees; the first with a signal byte 77 (-100 dBm).
std::string readings_script(int n)
{
    std::string script;
    for (int i = 0; i < n; ++i) {
        char raw[16];
        snprintf(raw, sizeof raw, "%04x", 0x398c + 5 * i);
        script += kEmptyReply + (i == 0 ? "record 10 1234 " : "record 9 1234 ") + raw +
                  (i == 0 ? " 0 77\n" : " 0\n");
    }
    return script;
}

// Six readings in one reply (one pass), 21.5 to 22.0 degrees, no signal,
// each a second apart (a point of the same series and time would be one).
std::string six_in_one_reply()
{
    std::string script = kEmptyReply;
    int offset = 6;
    for (const char* raw : {"398c", "3991", "3996", "399b", "39a0", "39a5"})
        script += std::string("record 9 1234 ") + raw + " " + std::to_string(--offset) + "\n";
    return script;
}

std::string body_of(const std::string& request)
{
    size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? "" : request.substr(at + 4);
}

size_t lines_of(const std::string& request) { return count_of(body_of(request), "\n"); }

std::string influx_rules(int port) { return "Einflux://127.0.0.1:" + std::to_string(port) + "/readings\n"; }

// A server away while five readings come, kept, then back.
struct AwayThenBack {
    CaptureServer server;
    GatewayRun run;
    std::string host;

    bool start(CaptureBehaviour behaviour)
    {
        behaviour.switchable = true;
        int port = server.start(behaviour);
        if (port == 0 || !server.setPresence(Presence::Away))
            return false;
        host = "127.0.0.1:" + std::to_string(port);
        GatewayOptions options =
            scripted_options(influx_rules(port), readings_script(5), {"--keep=1h"});
        options.verbose = false;
        return gateway_start(run, options);
    }
    // All five kept, then the server serves.
    bool keptThenBack()
    {
        bool kept = gateway_wait(
            run,
            [&] {
                return trace_records(gateway_trace(run)).size() >= 5 &&
                       run.child.stderrText.find("failed: no connection") != std::string::npos;
            },
            kWaitSeconds);
        return kept && server.setPresence(Presence::Serving);
    }
};

// Five readings kept while the server is away reach it in one request,
// every point once, oldest first: the body worked out by hand.
TEST_F(InfluxBatchEndToEnd, ReadingsKeptWhileAwayGoInOneRequest)
{
    AwayThenBack t;
    RunGuard guard{t.run};
    ASSERT_TRUE(t.start(CaptureBehaviour::answer(kNoContent)));
    ASSERT_TRUE(t.keptThenBack()) << t.run.child.stderrText;
    ASSERT_TRUE(gateway_wait_requests(t.run, t.server, 1, kWaitSeconds)) << t.run.child.stderrText;
    ASSERT_TRUE(gateway_wait(
        t.run, [&] { return t.run.child.stderrText.find("works again") != std::string::npos; },
        kWaitSeconds));
    expect_clean_stop(t.run, false);
    std::vector<TraceRecord> r = trace_records(gateway_trace(t.run));
    ASSERT_EQ(r.size(), 5u);
    std::string body =
        "tavrix,id=4660,quantity=temperature,type=1 value=21.5,signal=-100 " + unix_time(r[0]) + "\n"
        "tavrix,id=4660,quantity=temperature,type=1 value=21.6 " + unix_time(r[1]) + "\n"
        "tavrix,id=4660,quantity=temperature,type=1 value=21.7 " + unix_time(r[2]) + "\n"
        "tavrix,id=4660,quantity=temperature,type=1 value=21.8 " + unix_time(r[3]) + "\n"
        "tavrix,id=4660,quantity=temperature,type=1 value=21.9 " + unix_time(r[4]) + "\n";
    EXPECT_EQ(t.server.requests(),
              std::vector<std::string>{
                  "POST /write?db=readings&precision=s HTTP/1.1\r\nHost: " + t.host +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body});
    EXPECT_EQ(t.run.child.stderrText, "delivery to " + t.host + " failed: no connection\n"
                                      "delivery to " + t.host + " works again; 5 kept readings sent\n");
}

// Six readings of one pass in one request, to either API (the 2.x one
// with its token from an H line): the exact bytes. Debian's influxd is
// 1.x (no /api/v2/write), so the 2.x request is checked here alone.
TEST_F(InfluxBatchEndToEnd, OnePassGoesInOneRequestToEitherApi)
{
    struct Row {
        const char* name;
        std::string rules;   // before the E line
        std::string url;     // after influx://127.0.0.1:P
        std::string target;  // the request target
        std::string added;   // headers after Host
    };
    const Row rows[] = {
        {"1.x", "", "/readings", "/write?db=readings&precision=s", ""},
        {"2.x", "HAuthorization: Token s3cret\n", "/?org=home&bucket=sensors",
         "/api/v2/write?org=home&bucket=sensors&precision=s", "Authorization: Token s3cret\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answer(kNoContent));
        ASSERT_NE(port, 0);
        std::string host = "127.0.0.1:" + std::to_string(port);
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, scripted_options(row.rules + "Einflux://" + host + row.url + "\n",
                                                        six_in_one_reply())));
        ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stderrText;
        expect_clean_stop(run, true);
        std::vector<TraceRecord> r = trace_records(gateway_trace(run));
        ASSERT_EQ(r.size(), 6u);
        const char* values[] = {"21.5", "21.6", "21.7", "21.8", "21.9", "22.0"};
        std::string body;
        for (size_t i = 0; i < 6; ++i)
            body += std::string("tavrix,id=4660,quantity=temperature,type=1 value=") + values[i] +
                    " " + unix_time(r[i]) + "\n";
        EXPECT_EQ(server.requests(),
                  std::vector<std::string>{
                      "POST " + row.target + " HTTP/1.1\r\nHost: " + host + "\r\n" + row.added +
                      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body});
        EXPECT_EQ(run.child.stderrText, "");
    }
}

// A server that answers 413 to a body of more than `limit` lines: the batch
// halves down to what it takes, and one line it refuses with 413 is
// refused for good. The bodies' line counts, in order, and every point
// once in the requests it took.
TEST_F(InfluxBatchEndToEnd, A413HalvesTheBatch)
{
    struct Row {
        const char* name;
        size_t limit;
        std::vector<size_t> lines;  // of each request
        std::vector<std::string> told;  // stderr holds each
    };
    const Row rows[] = {
        {"takes_two", 2, {5, 2, 2, 1}, {"a batch of 5 readings too large (HTTP 413), at most 2 a request from now on\n",
                                        "works again; 5 kept readings sent\n"}},
        {"takes_none", 0, {5, 2, 1, 1, 1, 1, 1},
         {"a batch of 5 readings too large (HTTP 413), at most 2 a request from now on\n",
          "a batch of 2 readings too large (HTTP 413), at most 1 a request from now on\n",
          "delivery: 1 reading refused by the server (HTTP 413 Request Entity Too Large)\n",
          "delivery: 4 readings refused by the server (HTTP 413 Request Entity Too Large)\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureBehaviour behaviour = CaptureBehaviour::answer(kNoContent);
        const size_t limit = row.limit;
        behaviour.answerFor = [limit](const std::string& request) {
            return lines_of(request) > limit
                       ? "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\n\r\n"
                       : kNoContent;
        };
        AwayThenBack t;
        RunGuard guard{t.run};
        ASSERT_TRUE(t.start(behaviour));
        ASSERT_TRUE(t.keptThenBack()) << t.run.child.stderrText;
        ASSERT_TRUE(gateway_wait_requests(t.run, t.server, row.lines.size(), kWaitSeconds))
            << t.run.child.stderrText;
        expect_clean_stop(t.run, false);
        std::vector<std::string> got = t.server.requests();
        std::vector<size_t> lines;
        for (const std::string& request : got)
            lines.push_back(lines_of(request));
        EXPECT_EQ(lines, row.lines);
        if (row.limit > 0) {
            std::string taken;
            for (size_t i = 1; i < got.size(); ++i)
                taken += body_of(got[i]);
            EXPECT_EQ(taken, body_of(got[0])) << "every point once, in order";
        }
        for (const std::string& line : row.told)
            EXPECT_NE(t.run.child.stderrText.find(line), std::string::npos)
                << line << " in:\n" << t.run.child.stderrText;
    }
}

// Six readings of one pass in one request that is never answered: the stop
// gives it up, and the closing line counts its six readings.
TEST_F(InfluxBatchEndToEnd, AStopWithABatchInFlightCountsItsReadings)
{
    struct Row {
        std::vector<std::string> args;
        const char* stderrText;
    };
    const Row rows[] = {
        {{"--keep=1h"}, "delivery: 6 kept readings not sent\n"},
        {{}, "delivery: 6 readings not sent\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stderrText);
        CaptureServer server;
        int port = server.start(CaptureBehaviour::hold());
        ASSERT_NE(port, 0);
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(
            gateway_start(run, scripted_options(influx_rules(port), six_in_one_reply(), row.args)));
        ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stderrText;
        child_signal(run.child, SIGTERM);
        ASSERT_TRUE(child_wait(run.child, scaled_seconds(kWaitSeconds)));
        EXPECT_EQ(run.child.status, 0);
        EXPECT_EQ(run.child.stderrText, row.stderrText);
        ASSERT_EQ(server.accepted(), 1u);
        EXPECT_EQ(lines_of(server.requests()[0]), 6u);
    }
}

// The number of points of `measurement` in the server, 0 for none.
int point_count(const InfluxServer& influx, const char* measurement)
{
    std::string a = influx.query(kDb, std::string("SELECT count(value) FROM ") + measurement);
    size_t at = a.find("\"values\":[[0,");
    return at == std::string::npos ? 0 : atoi(a.c_str() + at + 13);
}

// The field signal is a string in the server already: of a batch of three
// the one point with a signal is refused (a field type conflict), the two
// without are stored, and one line names the server's reason.
TEST_F(InfluxBatchEndToEnd, APartialWriteDropsOnlyTheRefusedPoints)
{
    ASSERT_TRUE(haveInfluxd()) << kInfluxdPath << " is missing: scripts/deps.sh installs it";
    TempDir dir;
    InfluxServer influx;
    int port = influx.start(dir.path, kDb);
    ASSERT_NE(port, 0) << influx.log();
    const long long now = kDeviceEpoch + static_cast<long long>(device_time_now());
    ASSERT_EQ(influx.write(kDb, "tavrix,id=1 signal=\"strong\" " + std::to_string(now) + "\n"), 204);
    influx.stop();  // the three readings are kept meanwhile, then go together
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options = scripted_options(influx_rules(port), readings_script(3), {"--keep=1h"});
    options.verbose = false;
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait(
        run,
        [&] {
            return trace_records(gateway_trace(run)).size() >= 3 &&
                   run.child.stderrText.find("failed: no connection") != std::string::npos;
        },
        kWaitSeconds));
    ASSERT_TRUE(influx.restart()) << influx.log();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string refusal =
        "delivery to " + host + " refused 1 reading of a batch of 3 (partial write): field type "
        "conflict: input field \"signal\" on measurement \"tavrix\" is type float, already "
        "exists as type string\n";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(refusal) != std::string::npos; },
        kWaitSeconds * 2))
        << run.child.stderrText;
    expect_clean_stop(run, false);
    std::vector<TraceRecord> r = trace_records(gateway_trace(run));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(influx.query(kDb, "SELECT value FROM tavrix WHERE id = '4660'"),
              "{\"results\":[{\"statement_id\":0,\"series\":[{\"name\":\"tavrix\","
              "\"columns\":[\"time\",\"value\"],\"values\":[[" + unix_time(r[1]) + ",21.6],[" +
                  unix_time(r[2]) + ",21.7]]}]}]}\n");
    EXPECT_EQ(count_of(run.child.stderrText, "partial write"), 1u) << run.child.stderrText;
}

// influxs:// through nginx speaking TLS in front of the real server: six
// readings of one pass in one request, all six stored.
TEST_F(InfluxBatchEndToEnd, ABatchOverTlsIsStoredWhole)
{
    ASSERT_TRUE(haveInfluxd()) << kInfluxdPath << " is missing: scripts/deps.sh installs it";
    if (access(kNginxPath, X_OK) != 0 || access(kOpensslPath, X_OK) != 0)
        GTEST_SKIP() << "nginx or openssl is not installed";
    const TestPki& pki = test_pki();
    ASSERT_TRUE(pki.error.empty()) << pki.error;
    TempDir dir;
    InfluxServer influx;
    int port = influx.start(dir.path, kDb);
    ASSERT_NE(port, 0) << influx.log();
    TempDir front;
    NginxServer nginx;
    NginxTls tls{pki.cert("good"), pki.key("good"), "", true};
    int tlsPort = nginx.start(front.path, port, &tls);
    ASSERT_NE(tlsPort, 0);
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options = scripted_options(
        "Einfluxs://127.0.0.1:" + std::to_string(tlsPort) + "/readings\n", six_in_one_reply(),
        {"--ca-file=" + pki.ca()});
    options.verbose = false;
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait(run, [&] { return point_count(influx, "tavrix") >= 6; }, kWaitSeconds))
        << run.child.stderrText << influx.log();
    expect_clean_stop(run, false);
    EXPECT_EQ(point_count(influx, "tavrix"), 6);
    std::vector<std::string> log = split_lines(nginx_access_log(front.path, 1));
    ASSERT_EQ(log.size(), 1u) << "one request for the six";
    EXPECT_EQ(log[0].substr(0, 47), "204 \"POST /write?db=readings&precision=s HTTP/1");
    EXPECT_EQ(count_of(log[0], "value="), 6u) << log[0];
    EXPECT_EQ(run.child.stderrText, "");
}

}  // namespace
