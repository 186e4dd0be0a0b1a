// Readings to InfluxDB (influx:// and influxs://), end to end: the exact
// write requests a capture server sees for both APIs, and a real InfluxDB
// 1.x (kit/influxdb.h) queried as the oracle: exact points, tags and
// times, and a server away and back with --keep losing nothing and
// writing nothing twice.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "e2e/e2e_fixtures.h"
#include "kit/gateway_run.h"
#include "kit/influxdb.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/time_scale.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

// Bounds for a hung run, never a speed check.
const double kWaitSeconds = 25;
const char* const kDb = "readings";

using InfluxEndToEnd = e2etest::InfluxRunTest;
using e2etest::unix_time;


// The write request of each API, with a token from an H line: exact bytes.
TEST_F(InfluxEndToEnd, WriteRequestsOfBothApis)
{
    struct Row {
        const char* name;
        std::string url;     // after influx://127.0.0.1:P
        std::string target;  // the request target
        std::string point;   // the body
    };
    const Row rows[] = {
        {"1.x", "/readings", "/write?db=readings&precision=s", "tavrix,id=4660"},
        {"2.x", "/?org=home&bucket=sensors&measurement=my%20room,1",
         "/api/v2/write?org=home&bucket=sensors&precision=s", "my\\ room\\,1,id=4660"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answer("HTTP/1.1 204 No Content\r\n\r\n"));
        ASSERT_NE(port, 0);
        std::string host = "127.0.0.1:" + std::to_string(port);
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(
            run, scripted_options("HAuthorization: Token s3cret\nEinflux://" + host + row.url + "\n",
                                  readings_script(1, ScriptPasses::OneAPass, "77"))));
        ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stderrText;
        expect_clean_stop(run, true);
        std::vector<TraceRecord> records = trace_records(gateway_trace(run));
        ASSERT_EQ(records.size(), 1u);
        std::string body = row.point + ",quantity=temperature,type=1 value=21.5,signal=-100 " +
                           unix_time(records[0]) + "\n";
        EXPECT_EQ(server.requests(),
                  std::vector<std::string>{
                      "POST " + row.target + " HTTP/1.1\r\nHost: " + host +
                      "\r\nAuthorization: Token s3cret\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body});
        EXPECT_EQ(run.child.stdoutText.find("s3cret"), std::string::npos);
    }
}

// Three readings into a real server: the points as it stores them.
TEST_F(InfluxEndToEnd, PointsAsTheServerStoresThem)
{
    ASSERT_TRUE(haveInfluxd()) << kInfluxdPath << " is missing: scripts/deps.sh installs it";
    TempDir dir;
    InfluxServer influx;
    int port = influx.start(dir.path, kDb);
    ASSERT_NE(port, 0) << influx.log();
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(
        run, scripted_options("Einflux://127.0.0.1:" + std::to_string(port) + "/" + kDb +
                                  "?measurement=my%20room,1\n",
                              readings_script(3, ScriptPasses::OneAPass, "77"))));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return trace_records(gateway_trace(run)).size() >= 3; }, kWaitSeconds * 2));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, "HTTP/1.1 204") >= 3; }, kWaitSeconds))
        << run.child.stdoutText;
    expect_clean_stop(run, true);
    std::vector<TraceRecord> r = trace_records(gateway_trace(run));
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(influx.query(kDb, "SELECT * FROM \"my room,1\""),
              "{\"results\":[{\"statement_id\":0,\"series\":[{\"name\":\"my room,1\","
              "\"columns\":[\"time\",\"id\",\"quantity\",\"signal\",\"type\",\"value\"],"
              "\"values\":[[" + unix_time(r[0]) + ",\"4660\",\"temperature\",-100,\"1\",21.5],"
              "[" + unix_time(r[1]) + ",\"4660\",\"temperature\",null,\"1\",21.6],"
              "[" + unix_time(r[2]) + ",\"4660\",\"temperature\",null,\"1\",21.7]]}]}]}\n");
}

// The server stops after the first point and comes back: with --keep every
// reading is there once (a point written twice would still be one, so the
// oracle is the count against the readings served, each a distinct time).
TEST_F(InfluxEndToEnd, AwayAndBackLosesNothing)
{
    ASSERT_TRUE(haveInfluxd()) << kInfluxdPath << " is missing: scripts/deps.sh installs it";
    TempDir dir;
    InfluxServer influx;
    int port = influx.start(dir.path, kDb);
    ASSERT_NE(port, 0) << influx.log();
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options = scripted_options(
        "Einflux://127.0.0.1:" + std::to_string(port) + "/" + kDb + "\n", readings_script(5, ScriptPasses::OneAPass, "77"),
        {"--keep=1h"});
    options.verbose = false;
    ASSERT_TRUE(gateway_start(run, options));
    auto count = [&] {
        std::string a = influx.query(kDb, "SELECT count(value) FROM tavrix");
        size_t at = a.find("\"values\":[[0,");
        return at == std::string::npos ? 0 : atoi(a.c_str() + at + 13);
    };
    ASSERT_TRUE(gateway_wait(run, [&] { return count() >= 1; }, kWaitSeconds)) << influx.log();
    influx.stop();
    // The first failure may be the server's own while it shuts down (a 500)
    // or no connection: either tells the outage.
    const std::string failed = "delivery to 127.0.0.1:" + std::to_string(port) + " failed: ";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(failed) != std::string::npos; },
        kWaitSeconds * 2))
        << run.child.stderrText;
    ASSERT_TRUE(gateway_wait(
        run, [&] { return trace_records(gateway_trace(run)).size() >= 5; }, kWaitSeconds * 2));
    ASSERT_TRUE(influx.restart()) << influx.log();
    ASSERT_TRUE(gateway_wait(run, [&] { return count() >= 5; }, kWaitSeconds * 3))
        << run.child.stderrText;
    expect_clean_stop(run, false);
    EXPECT_EQ(count(), 5);
    std::vector<TraceRecord> r = trace_records(gateway_trace(run));
    ASSERT_EQ(r.size(), 5u);
    std::string times = influx.query(kDb, "SELECT value FROM tavrix");
    for (const TraceRecord& record : r)
        EXPECT_NE(times.find("[" + unix_time(record) + ","), std::string::npos) << times;
}

}  // namespace
