// Several outputs end to end: the real tavrix_http with the real libusb
// inside tavrix_sim's testbed, the rule file's server and the --also
// files' servers on loopback. Each output keeps its own pace; kept
// readings follow a changed rule file; the stop and its closing counts;
// a spool an older gateway wrote is taken over; kept readings beyond what
// memory holds reach each output at its own pace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/tmpfs.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;
using testkit::Presence;

const double kWaitSeconds = 40;  // bounds for a hung run, never a speed check
const std::string kEmptyReply = frame_line("");

class OutputsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
};



int start_switchable(CaptureServer& server, Presence presence)
{
    CaptureBehaviour behaviour = CaptureBehaviour::answer(kHttpOk);
    behaviour.switchable = true;
    int port = server.start(behaviour);
    return port != 0 && server.setPresence(presence) ? port : 0;
}

std::string dest(int port) { return "127.0.0.1:" + std::to_string(port); }

bool wait_stderr(GatewayRun& run, const std::string& text, double seconds)
{
    return gateway_wait(
        run, [&] { return run.child.stderrText.find(text) != std::string::npos; }, seconds);
}

// An output that is away holds up no other: the live one gets every
// reading, exactly, while the other's fail; each is told by its own
// destination, and the closing line names what the dead one never sent.
TEST_F(OutputsEndToEnd, ADeadOutputNeverDelaysALiveOne)
{
    CaptureServer dead, live;
    int deadPort = start_switchable(dead, Presence::Away);
    int livePort = live.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(deadPort, 0);
    ASSERT_NE(livePort, 0);
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options =
        scripted_options(rules_for(deadPort), readings_script(5), {"--keep=1h", "--also=live.txt"});
    options.files.push_back({"live.txt", rules_for(livePort)});
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait_requests(run, live, 5, kWaitSeconds)) << run.child.stderrText;
    ASSERT_TRUE(wait_stderr(run, "failed: no connection\n", kWaitSeconds));
    expect_clean_stop(run, true);
    EXPECT_EQ(live.requests(), expected_requests(run, livePort));
    EXPECT_EQ(run.child.stderrText, "delivery to " + dest(deadPort) +
                                        " failed: no connection\n"
                                        "delivery to " + dest(deadPort) +
                                        ": 5 kept readings not sent\n");
}

// A redirect on one output is that output's refusal, told by its line
// alone with its destination and target; the other output gets every
// reading.
TEST_F(OutputsEndToEnd, ARedirectIsRefusedByItsOwnOutputOnly)
{
    CaptureServer moved, live;
    int movedPort = moved.start(CaptureBehaviour::answer(
        "HTTP/1.1 301 Moved Permanently\r\nLocation: https://127.0.0.1/store\r\n"
        "Content-Length: 0\r\n\r\n"));
    int livePort = live.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(movedPort, 0);
    ASSERT_NE(livePort, 0);
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options =
        scripted_options(rules_for(livePort), readings_script(5), {"--also=moved.txt"});
    options.files.push_back({"moved.txt", rules_for(movedPort)});
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait_requests(run, live, 5, kWaitSeconds)) << run.child.stderrText;
    ASSERT_TRUE(gateway_wait_requests(run, moved, 5, kWaitSeconds)) << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(live.requests(), expected_requests(run, livePort));
    EXPECT_EQ(moved.requests(), expected_requests(run, movedPort)) << "each sent once";
    const std::string target = ": HTTP 301 Moved Permanently, to https://127.0.0.1/store\n";
    EXPECT_EQ(run.child.stderrText, "delivery to " + dest(movedPort) + " refused" + target +
                                        "delivery to " + dest(movedPort) + " refused 4 readings" +
                                        target);
}

// The same destination twice, and an --also file that cannot be used,
// refuse the start with their own line.
TEST_F(OutputsEndToEnd, AnUnusableAlsoFileRefusesTheStart)
{
    struct Row {
        const char* name;
        std::string also;      // the --also file's text; "" for none at all
        std::string expected;  // stderr, "P" for the main server's port
    };
    const Row rows[] = {
        {"same destination", "B1\nEhttp://127.0.0.1:P/other\nZx==$i\n",
         "--also=also.txt: the same destination as another output: 127.0.0.1:P\n"},
        {"no file", "", "rulefile also.txt: No such file or directory\n"},
        {"no Z line", "B1\nEhttp://127.0.0.1:9/s\n",
         "rulefile also.txt: no Z line (message template) found\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int port = 9;
        auto withPort = [&](std::string text) {
            for (size_t at; (at = text.find(":P")) != std::string::npos;)
                text.replace(at, 2, ":" + std::to_string(port));
            return text;
        };
        GatewayRun run;
        RunGuard guard{run};
        GatewayOptions options = scripted_options(rules_for(port), kEmptyReply, {"--also=also.txt"});
        options.verbose = false;
        if (!row.also.empty())
            options.files.push_back({"also.txt", withPort(row.also)});
        ASSERT_TRUE(gateway_start(run, options));
        ASSERT_TRUE(child_wait(run.child, scaled_seconds(kWaitSeconds)));
        EXPECT_EQ(run.child.status, 1);
        EXPECT_EQ(run.child.stderrText, withPort(row.expected));
    }
}

// After SIGHUP the readings kept for a server that is away go to the one
// the new E line names, built for its template; one line says so.
TEST_F(OutputsEndToEnd, KeptReadingsFollowAReloadedRuleFile)
{
    CaptureServer away, next;
    int awayPort = start_switchable(away, Presence::Away);
    int nextPort = next.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(awayPort, 0);
    ASSERT_NE(nextPort, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(rules_for(awayPort), readings_script(5),
                                                    {"--keep=1h"})));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, "RECENT ") >= 5; }, kWaitSeconds));
    ASSERT_TRUE(wait_stderr(run, "failed: no connection\n", kWaitSeconds));
    write_file(run.dir + "/rules.txt", rules_for(nextPort));
    child_signal(run.child, SIGHUP);
    ASSERT_TRUE(gateway_wait_requests(run, next, 5, kWaitSeconds)) << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(next.requests(), expected_requests(run, nextPort));
    EXPECT_NE(run.child.stderrText.find("delivery: 5 kept readings now go to " + dest(nextPort) +
                                        "\n"),
              std::string::npos)
        << run.child.stderrText;
}

// Eight in flight against a server that never accepts for 12 s, so that
// their attempts fail together: the waits double once a round, not once a
// request, so the first delivery comes within a short wait of the
// server's return.
TEST_F(OutputsEndToEnd, ParallelAttemptsBackOffOnceARound)
{
    CaptureServer server;
    int port = start_switchable(server, Presence::Stalled);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options;
    options.rules = rules_for(port);
    options.simArgs = {"--period", "1"};
    options.gatewayArgs = {"--keep=1h", "--parallel=8"};
    ASSERT_TRUE(gateway_start(run, options));
    (void)child_wait(run.child, 12);  // the outage, waited out as it is
    ASSERT_TRUE(server.setPresence(Presence::Serving));
    double back = monotonic_seconds();
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds));
    double waited = monotonic_seconds() - back;
    EXPECT_LT(waited, scaled_seconds(6)) << run.child.stderrText;
    expect_clean_stop(run, true);
    printf("figures parallel_8_after_12_s: first delivery %.1f s after the server's return\n",
           waited);
}

// Enter with nothing due and nothing in flight ends the run at once, not
// at the loop's next wake.
TEST_F(OutputsEndToEnd, AStopWithNothingToDoEndsAtOnce)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(rules_for(port), kEmptyReply)));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, "close usb") > 0 ||
                          gateway_trace(run).size() > 4; },
        kWaitSeconds));
    double pressed = monotonic_seconds();
    ASSERT_TRUE(gateway_stop(run, kWaitSeconds));
    // Up to the gateway's last line: what its processes do after it (the
    // sanitizers' exit scan) is no part of its stop.
    double took = run.child.outputAt - pressed;
    EXPECT_GT(took, 0) << "no closing line after Enter";
    EXPECT_EQ(run.child.status, 0);
    // One pass and the gateway's closing; the loop's heartbeat is a second.
    EXPECT_LT(took, scaled_seconds(0.9));
    printf("figures stop_with_nothing_to_do: %.2f s from Enter to the last line, %.2f s to the "
           "exit\n",
           took, run.child.exitedAt - pressed);
}

// SIGTERM with eight requests in flight: what the closing line counts as
// not sent is exactly what the server never got.
TEST_F(OutputsEndToEnd, TheClosingCountsAreWhatTheServerGot)
{
    CaptureServer server;
    CaptureBehaviour behaviour = CaptureBehaviour::answer(kHttpOk);
    behaviour.delayMs = 400;
    int port = server.start(behaviour);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options;
    options.rules = rules_for(port);
    options.simArgs = {"--period", "1"};
    options.gatewayArgs = {"--keep=1h", "--parallel=8"};
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait_requests(run, server, 12, kWaitSeconds));
    pid_t pid = gateway_pid(run);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    ASSERT_TRUE(child_wait(run.child, scaled_seconds(kWaitSeconds)));
    EXPECT_EQ(run.child.status, 0);
    const size_t decoded = count_of(run.child.stdoutText, "RECENT ");
    const std::vector<std::string> got = server.requests();
    const size_t distinct = std::set<std::string>(got.begin(), got.end()).size();
    ASSERT_GE(decoded, distinct);
    const size_t unsent = decoded - distinct;
    std::string closing = unsent == 0 ? std::string("")
                          : "delivery: " + std::to_string(unsent) +
                                (unsent == 1 ? " kept reading" : " kept readings") + " not sent\n";
    EXPECT_EQ(run.child.stderrText, closing) << decoded << " decoded, " << distinct << " taken";
}

// ---------------------------------------------------------------- an older spool

// Runs `sql` with its `?1` bound to `number`, on a closed file.
bool sql_bound(const std::string& path, const char* sql, long long number)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
              sqlite3_bind_int64(stmt, 1, number) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ok;
}

// Every value of a one-column query, as text.
std::vector<std::string> sql_column(const std::string& path, const char* sql)
{
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const void* blob = sqlite3_column_blob(stmt, 0);
            int n = sqlite3_column_bytes(stmt, 0);
            out.emplace_back(blob ? static_cast<const char*>(blob) : "", static_cast<size_t>(n));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// A spool of schema 1, written by the gateway before readings were kept
// as readings: 8 finished requests with credentials, for a server that was
// away. It is upgraded in place and each request is sent once, its bytes
// as stored, to its stored URL; new readings go to the rule file's server.
TEST_F(OutputsEndToEnd, ASpoolOfTheFirstSchemaIsSentAsItWasKept)
{
    CaptureServer old, current;
    int oldPort = old.start(CaptureBehaviour::answer(kHttpOk));
    int currentPort = current.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(oldPort, 0);
    ASSERT_NE(currentPort, 0);
    TempDir dir;
    const std::string spool = dir.file("spool.db");
    write_file(spool, read_file(std::string(source_dir()) + "/tests/e2e/fixtures/spool_v1.db"));
    // The fixture's server (port 34569) is the test's now, and its readings are fresh.
    ASSERT_TRUE(sql_bound(spool, "UPDATE reading SET url = replace(url, '34569', ?1)", oldPort));
    ASSERT_TRUE(sql_bound(spool, "UPDATE reading SET first_ms = ?1",
                          static_cast<long long>(time(nullptr)) * 1000));
    const std::vector<std::string> stored =
        sql_column(spool, "SELECT request FROM reading ORDER BY id");
    ASSERT_EQ(stored.size(), 8u);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(rules_for(currentPort), readings_script(2),
                                                    {"--spool=" + spool})));
    ASSERT_TRUE(gateway_wait_requests(run, old, 8, kWaitSeconds)) << run.child.stderrText;
    ASSERT_TRUE(gateway_wait_requests(run, current, 2, kWaitSeconds)) << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(old.requests(), stored) << "the stored bytes, once each, oldest first";
    EXPECT_EQ(current.requests(), expected_requests(run, currentPort));
    EXPECT_EQ(sql_column(spool, "PRAGMA user_version"), std::vector<std::string>{"3"});
    EXPECT_TRUE(sql_column(spool, "SELECT id FROM reading").empty());
    EXPECT_EQ(run.child.stderrText.rfind("delivery: 8 kept readings in the spool, the oldest from ",
                                         0),
              0u)
        << run.child.stderrText;
}

// ---------------------------------------------------------------- a spool larger than memory holds

namespace spooled {

// More readings than memory holds of a spool (500), fewer than the queue's
// bound: most of them wait on disk only.
const int kReadings = 1200;

// A spool the gateway made, then given `n` readings of sensor 4660 at
// device times 1000, 1001, ..., first queued now, owed to the main output
// and the first --also one (mask 3).
bool spool_with_readings(const std::string& spool, int n)
{
    GatewayRun run;
    RunGuard guard{run};
    if (!gateway_start(run, scripted_options(rules_for(9), kEmptyReply, {"--spool=" + spool})) ||
        !gateway_stop(run, kWaitSeconds) || run.child.status != 0)
        return false;
    return sql_bound(spool,
                     "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
                     "INSERT INTO reading(first_ms, attempts, owed, sensor, type, time, value, signal) "
                     "SELECT CAST(strftime('%s', 'now') AS INTEGER) * 1000, 0, 3, 4660, 1, 1000 + i, "
                     "21.5, 0 FROM n",
                     n);
}

// What rules_for(port) makes of those readings, oldest first.
std::vector<std::string> requests_of_spool(int port, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(expected_get(
            port, with_time("id=4660&type=1&time={T}&value=21%2E5&signal=0", 1000 + i)));
    return out;
}

std::string rows_in(const std::string& spool)
{
    std::vector<std::string> n = sql_column(spool, "SELECT count(*) FROM reading");
    return n.empty() ? "?" : n[0];
}

// A server away and one serving, and a spool of kReadings owed to the
// main output and the first --also one.
struct DeadAndLive {
    CaptureServer dead, live;
    int deadPort = 0, livePort = 0;
    TempDir dir;
    std::string spool = dir.file("spool.db");

    bool start()
    {
        deadPort = start_switchable(dead, Presence::Away);
        livePort = live.start(CaptureBehaviour::answer(kHttpOk));
        return deadPort != 0 && livePort != 0 && spool_with_readings(spool, kReadings);
    }
    // A run on the spool: the main output to `mainPort`, the --also file
    // `also` to `alsoPort`.
    GatewayOptions options(int mainPort, const std::string& also, int alsoPort) const
    {
        GatewayOptions o = scripted_options(rules_for(mainPort), kEmptyReply,
                                            {"--keep=1h", "--spool=" + spool, "--also=" + also});
        o.files.push_back({also, rules_for(alsoPort)});
        return o;
    }
};

}  // namespace spooled

// The main output's server is away while 1200 kept readings wait, most of
// them on disk only: the other output gets every one, oldest first, while
// it is away; once it is back it gets every one too, oldest first, none
// twice, and the spool ends empty.
TEST_F(OutputsEndToEnd, KeptReadingsBeyondMemoryReachALiveOutputWhileAnotherIsAway)
{
    using namespace spooled;
    DeadAndLive d;
    ASSERT_TRUE(d.start());
    CaptureServer &dead = d.dead, &live = d.live;
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, d.options(d.deadPort, "live.txt", d.livePort)));
    ASSERT_TRUE(gateway_wait_requests(run, live, kReadings, kWaitSeconds)) << run.child.stderrText;
    EXPECT_EQ(live.requests(), requests_of_spool(d.livePort, kReadings));
    EXPECT_TRUE(dead.requests().empty());
    ASSERT_TRUE(dead.setPresence(Presence::Serving));
    ASSERT_TRUE(gateway_wait_requests(run, dead, kReadings, kWaitSeconds)) << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(dead.requests(), requests_of_spool(d.deadPort, kReadings));
    EXPECT_EQ(live.requests().size(), static_cast<size_t>(kReadings)) << "none sent twice";
    EXPECT_EQ(rows_in(d.spool), "0");
}

// An --also file gone at SIGHUP ends its output: the 1200 kept readings
// only it still owed, in memory and on disk only, are dropped and told in
// one line, and a restart on the same spool has none of them.
TEST_F(OutputsEndToEnd, AnEndedOutputsReadingsOnDiskAreDroppedWithTheRest)
{
    using namespace spooled;
    DeadAndLive d;
    ASSERT_TRUE(d.start());
    CaptureServer &dead = d.dead, &live = d.live;
    const int deadPort = d.deadPort, livePort = d.livePort;
    {
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, d.options(livePort, "dead.txt", deadPort)));
        ASSERT_TRUE(gateway_wait_requests(run, live, kReadings, kWaitSeconds))
            << run.child.stderrText;
        ASSERT_EQ(unlink((run.dir + "/dead.txt").c_str()), 0);
        child_signal(run.child, SIGHUP);
        ASSERT_TRUE(wait_stderr(run, "which was ended)\n", kWaitSeconds)) << run.child.stderrText;
        expect_clean_stop(run, true);
        EXPECT_NE(run.child.stderrText.find("delivery: 1200 kept readings dropped (owed only to " +
                                            dest(deadPort) + ", which was ended)\n"),
                  std::string::npos)
            << run.child.stderrText;
        EXPECT_EQ(count_of(run.child.stderrText, "which was ended)"), 1u);
    }
    EXPECT_EQ(rows_in(d.spool), "0");
    ASSERT_TRUE(dead.setPresence(Presence::Serving));
    GatewayRun again;
    RunGuard guard{again};
    ASSERT_TRUE(gateway_start(again, d.options(livePort, "dead.txt", deadPort)));
    expect_clean_stop(again, true);
    EXPECT_TRUE(dead.requests().empty());
    EXPECT_EQ(live.requests(), requests_of_spool(livePort, kReadings));
    EXPECT_EQ(again.child.stderrText.find("kept readings in the spool"), std::string::npos)
        << again.child.stderrText;
}

}  // namespace
