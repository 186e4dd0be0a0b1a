// Delivery end to end: the real tavrix_http with the real libusb inside
// tavrix_sim's testbed, against capture servers that answer in every way a
// web server does, go away and come back. What counts as delivered, the
// exact stderr lines, the answer read out whole, and with --keep nothing
// lost, nothing sent twice after a 2xx answer.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/paths.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;
using testkit::Ending;
using testkit::Presence;

// Bounds for a hung run, never a speed check.
const double kWaitSeconds = 40;


class DeliveryEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
};


GatewayOptions scripted(int port, int readings, std::vector<std::string> gatewayArgs = {})
{
    return scripted_options(rules_for(port), readings_script(readings), std::move(gatewayArgs));
}

// A server answering 200 whose presence the test switches, started away or
// stalled; its port, or 0 when it could not be started so.
int start_switchable(CaptureServer& server, Presence presence)
{
    CaptureBehaviour behaviour = CaptureBehaviour::answer(kHttpOk);
    behaviour.switchable = true;
    int port = server.start(behaviour);
    return port != 0 && server.setPresence(presence) ? port : 0;
}

bool wait_stderr(GatewayRun& run, const std::string& text, double seconds)
{
    return gateway_wait(
        run, [&] { return run.child.stderrText.find(text) != std::string::npos; }, seconds);
}


// Seconds in the stderr lines vary with the machine's load.
std::string without_seconds(std::string text)
{
    const std::string mark = "in the last ";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        size_t digits = at + mark.size();
        size_t end = text.find_first_not_of("0123456789", digits);
        if (end != std::string::npos && end > digits)
            text.replace(digits, end - digits, "S");
    }
    return text;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The sum of the counts of the stderr lines that begin with `prefix` and
// go on with "<n><rest>".
unsigned long sum_of(const std::string& err, const std::string& prefix, const std::string& rest)
{
    unsigned long total = 0;
    for (const std::string& line : split_lines(err)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        size_t end = line.find_first_not_of("0123456789", prefix.size());
        if (end == std::string::npos || end == prefix.size() || line.substr(end) != rest)
            continue;
        total += std::stoul(line.substr(prefix.size(), end - prefix.size()));
    }
    return total;
}

std::string dest(int port) { return "127.0.0.1:" + std::to_string(port); }

// Waits until the server has seen how every connection ended.
bool wait_endings(const CaptureServer& server, double seconds)
{
    double deadline = monotonic_seconds() + seconds;
    while (monotonic_seconds() < deadline) {
        bool known = true;
        for (Ending e : server.endings())
            known = known && e != Ending::Unknown;
        if (known)
            return true;
        usleep(50 * 1000);
    }
    return false;
}

// ---------------------------------------------------------------- what counts as delivered

struct AnswerRow {
    const char* name;
    std::string answer;
    size_t otherEvery;  // connections that get `other` instead
    std::string other;
    std::string told;   // stderr, "D" standing for host:port
};

void PrintTo(const AnswerRow& row, std::ostream* os) { *os << row.name; }

const std::string k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found";
const std::string k500 = "HTTP/1.1 500 Internal Server Error\r\n\r\n";

// Three readings that fail within a minute: the first is told at once, the
// other two in the closing line, not in a "still failing" line of their own.
std::string failing3(const std::string& reason, const std::string& refusals = "")
{
    return "delivery to D failed: " + reason + "\n" + refusals +
           "delivery: 2 readings not delivered since the last line\n";
}

std::vector<AnswerRow> answerRows()
{
    return {
        {"ok_200", kHttpOk, 0, "", ""},
        {"no_content_204", "HTTP/1.1 204 No Content\r\n\r\n", 0, "", ""},
        {"redirect_301",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: https://127.0.0.1/store\r\n"
         "Content-Length: 0\r\n\r\n",
         0, "",
         "delivery to D refused: HTTP 301 Moved Permanently, to https://127.0.0.1/store\n"
         "delivery to D refused 2 readings: HTTP 301 Moved Permanently, to https://127.0.0.1/store\n"},
        {"redirect_302_without_location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 0, "",
         "delivery to D refused: HTTP 302 Found\n"
         "delivery to D refused 2 readings: HTTP 302 Found\n"},
        {"redirect_307_escaped",
         "HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\nLocation: /new\x1b]0;x\x07\r\n\r\n",
         0, "",
         "delivery to D refused: HTTP 307 Temporary Redirect, to /new\\x1b]0;x\\x07\n"
         "delivery to D refused 2 readings: HTTP 307 Temporary Redirect, to /new\\x1b]0;x\\x07\n"},
        {"redirect_308_cut",
         "HTTP/1.1 308 Permanent Redirect\r\nLocation: http://example.org/" + std::string(120, 'q') +
             "\r\nContent-Length: 0\r\n\r\n",
         0, "",
         "delivery to D refused: HTTP 308 Permanent Redirect, to http://example.org/" +
             std::string(81, 'q') + "\n"
         "delivery to D refused 2 readings: HTTP 308 Permanent Redirect, to http://example.org/" +
             std::string(81, 'q') + "\n"},
        {"not_found_404", k404, 0, "",
         "delivery: 1 reading refused by the server (HTTP 404 Not Found)\n"
         "delivery: 2 readings refused by the server (HTTP 404 Not Found)\n"},
        {"error_500", k500, 0, "", failing3("HTTP 500 Internal Server Error")},
        {"not_http", "stored, thanks\n", 0, "", failing3("not an HTTP answer")},
        {"closes_early", "", 0, "", failing3("closed without an answer")},
        {"body_4_KiB", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + std::string(4096, 'k'),
         0, "", ""},
        {"body_1_MiB", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" +
                           std::string(1 << 20, 'm'),
         0, "", ""},
        {"every_second_500", kHttpOk, 2, k500,
         "delivery to D failed: HTTP 500 Internal Server Error\n"
         "delivery to D works again after 1 reading not delivered\n"},
    };
}

class AnswerTable : public DeliveryEndToEnd, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(AnswerTable, OnlyA2xxAnswerDelivers)
{
    const AnswerRow& row = GetParam();
    CaptureServer server;
    CaptureBehaviour behaviour = CaptureBehaviour::answerWatched(row.answer);
    behaviour.otherEvery = row.otherEvery;
    behaviour.otherText = row.other;
    int port = server.start(behaviour);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted(port, 3)));
    ASSERT_TRUE(gateway_wait_requests(run, server, 3, kWaitSeconds)) << run.child.stdoutText;
    EXPECT_TRUE(wait_endings(server, 10));
    expect_clean_stop(run, true);

    EXPECT_EQ(server.requests(), expected_requests(run, port)) << "one attempt each, in order";
    EXPECT_EQ(server.endings(), std::vector<Ending>(3, Ending::Clean))
        << "the gateway read every answer out: the server saw no reset";
    std::string told = replace_all(row.told, "delivery to D ", "delivery to " + dest(port) + " ");
    EXPECT_EQ(without_seconds(run.child.stderrText), told);
}

INSTANTIATE_TEST_SUITE_P(Server, AnswerTable, ::testing::ValuesIn(answerRows()),
                         [](const ::testing::TestParamInfo<AnswerRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- answers held open

// A server that keeps the connection open after a chunked answer: the
// answer is over at its last chunk, or where its framing breaks, and the
// gateway closes the connection then, long before the answer's 5-s bound;
// the status line decides, whatever follows it.
struct HeldRow {
    const char* name;
    std::string answer;
    std::string told;  // stderr, "D" standing for host:port
};

void PrintTo(const HeldRow& row, std::ostream* os) { *os << row.name; }

const std::string kChunked = "Transfer-Encoding: chunked\r\n\r\n";

std::vector<HeldRow> heldRows()
{
    return {
        {"chunked_200", "HTTP/1.1 200 OK\r\n" + kChunked + "7\r\nstored\n\r\n0\r\n\r\n", ""},
        {"chunked_size_lies_200", "HTTP/1.1 200 OK\r\n" + kChunked + "2\r\nstored\r\n0\r\n\r\n",
         ""},
        {"chunked_size_overflows_500",
         "HTTP/1.1 500 Internal Server Error\r\n" + kChunked + "10000000000000000\r\n",
         failing3("HTTP 500 Internal Server Error")},
    };
}

class HeldTable : public DeliveryEndToEnd, public ::testing::WithParamInterface<HeldRow> {};

TEST_P(HeldTable, AnswerIsOverAtItsEnd)
{
    const HeldRow& row = GetParam();
    CaptureServer server;
    CaptureBehaviour behaviour = CaptureBehaviour::answer(row.answer);
    behaviour.holdAfter = true;
    int port = server.start(behaviour);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted(port, 3)));
    ASSERT_TRUE(gateway_wait_requests(run, server, 3, kWaitSeconds)) << run.child.stdoutText;
    ASSERT_TRUE(gateway_wait(run, [&] { return server.served_seconds().size() == 3; },
                             kWaitSeconds))
        << "a connection was never closed";
    expect_clean_stop(run, true);

    EXPECT_EQ(server.requests(), expected_requests(run, port)) << "one attempt each, in order";
    for (double held : server.served_seconds())
        EXPECT_LT(held, 5.0) << "the connection was closed by the answer's bound, not its end";
    std::string told = replace_all(row.told, "delivery to D ", "delivery to " + dest(port) + " ");
    EXPECT_EQ(without_seconds(run.child.stderrText), told);
}

INSTANTIATE_TEST_SUITE_P(Server, HeldTable, ::testing::ValuesIn(heldRows()),
                         [](const ::testing::TestParamInfo<HeldRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- --keep

// ---------------------------------------------------------------- interim answers, refusals, waits

// Interim answers before the final one are skipped: each reading is
// delivered by its first attempt, with --keep no second one follows.
TEST_F(DeliveryEndToEnd, InterimAnswersBeforeTheFinalOneDeliverOnce)
{
    const std::string finals[] = {
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 204 No Content\r\n\r\n",
    };
    for (const std::string& answer : finals) {
        SCOPED_TRACE(answer.substr(0, 12));
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answerWatched(answer));
        ASSERT_NE(port, 0);
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, scripted(port, 3, {"--keep=1h"})));
        ASSERT_TRUE(gateway_wait_requests(run, server, 3, kWaitSeconds)) << run.child.stdoutText;
        EXPECT_TRUE(wait_endings(server, 10));
        expect_clean_stop(run, true);
        EXPECT_EQ(server.requests(), expected_requests(run, port)) << "one attempt each";
        EXPECT_EQ(run.child.stderrText, "");
    }
}

// With --keep a reading the server refuses for good (404) is dropped and
// counted, and the readings behind it are delivered: it holds up nothing.
TEST_F(DeliveryEndToEnd, ARefusedReadingIsDroppedAndTheQueueGoesOn)
{
    CaptureServer server;
    CaptureBehaviour behaviour = CaptureBehaviour::answerWatched(kHttpOk);
    behaviour.otherFirst = 1;
    behaviour.otherText = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    int port = server.start(behaviour);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted(port, 3, {"--keep=1h"})));
    ASSERT_TRUE(gateway_wait_requests(run, server, 3, kWaitSeconds)) << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(server.requests(), expected_requests(run, port))
        << "the refused reading is not sent again; the next ones are";
    EXPECT_EQ(run.child.stderrText,
              "delivery: 1 reading refused by the server (HTTP 404 Not Found)\n");
}

// A 503 with Retry-After: 5 puts the next attempt 5 s on, past the 2-s
// wait after a first failure.
TEST_F(DeliveryEndToEnd, RetryAfterSetsTheNextAttempt)
{
    CaptureServer server;
    CaptureBehaviour behaviour = CaptureBehaviour::answer(kHttpOk);
    behaviour.otherFirst = 1;
    behaviour.otherText =
        "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\n\r\n";
    int port = server.start(behaviour);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted(port, 1, {"--keep=1h"})));
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds));
    double refused = monotonic_seconds();
    ASSERT_TRUE(gateway_wait_requests(run, server, 2, kWaitSeconds));
    double waited = monotonic_seconds() - refused;
    EXPECT_GE(waited, 4.5) << "the attempt came before the server's Retry-After";
    expect_clean_stop(run, true);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0], server.requests()[1]) << "the bytes first built";
    printf("figures retry_after_5: the second attempt %.1f s after the first\n", waited);
}

// The server is away while a burst of readings comes and back afterwards:
// every reading arrives exactly once, in order.
TEST_F(DeliveryEndToEnd, KeepLosesNothingWhileTheServerIsAway)
{
    CaptureServer server;
    int port = start_switchable(server, Presence::Away);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted(port, 5, {"--keep=1h"})));
    const std::string failed = "delivery to " + dest(port) + " failed: no connection\n";
    ASSERT_TRUE(wait_stderr(run, failed, kWaitSeconds)) << run.child.stderrText;
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, "request to ") >= 2; }, kWaitSeconds))
        << "a second attempt after the wait";
    ASSERT_TRUE(server.setPresence(Presence::Serving));
    ASSERT_TRUE(gateway_wait_requests(run, server, 5, kWaitSeconds)) << run.child.stderrText;
    ASSERT_TRUE(wait_stderr(run, "kept readings sent\n", kWaitSeconds));
    expect_clean_stop(run, true);

    EXPECT_EQ(server.requests(), expected_requests(run, port));
    EXPECT_EQ(count_of(run.child.stdoutText, "RECENT "), 5u);
    EXPECT_EQ(run.child.stderrText,
              failed + "delivery to " + dest(port) +
                  " works again; 5 kept readings sent\n");
}

// The server never accepts for 30 s: the receiver is still polled every
// 2 s, apart from the one bounded attempt of each wait, and every reading
// arrives afterwards.
TEST_F(DeliveryEndToEnd, KeepPollsOnWhileTheServerNeverAccepts)
{
    CaptureServer server;
    int port = start_switchable(server, Presence::Stalled);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted(port, 3, {"--keep=1h"})));

    // Each sample: when, OUT frames so far, attempts begun so far.
    struct Sample {
        double at;
        size_t outs;
        size_t attempts;
    };
    std::vector<Sample> samples;
    double start = monotonic_seconds();
    (void)gateway_wait(
        run,
        [&] {
            samples.push_back({monotonic_seconds() - start,
                               trace_frames(gateway_trace(run), "OUT").size(),
                               count_of(run.child.stdoutText, "request to ")});
            return monotonic_seconds() - start >= 30;
        },
        40);
    size_t attemptsWhileAway = count_of(run.child.stdoutText, "request to ");
    ASSERT_TRUE(server.setPresence(Presence::Serving));
    ASSERT_TRUE(gateway_wait_requests(run, server, 3, kWaitSeconds)) << run.child.stderrText;
    expect_clean_stop(run, true);

    EXPECT_EQ(server.requests(), expected_requests(run, port));
    // Waits of 2, 4, 8 and 16 s after attempts of 5 s: four or five in 30 s.
    EXPECT_GE(attemptsWhileAway, 2u);
    EXPECT_LE(attemptsWhileAway, 6u) << "more than one attempt per wait";
    // The gap between two OUT frames: under 3 s, with the 5 s connect bound
    // added where an attempt began; room for a loaded machine.
    size_t lastOutAt = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i].outs == samples[i - 1].outs)
            continue;
        // An attempt seen with the OUT frame that opens the gap may have
        // begun after it.
        size_t attempts = samples[i].attempts - samples[lastOutAt > 0 ? lastOutAt - 1 : 0].attempts;
        double gap = samples[i].at - samples[lastOutAt].at;
        EXPECT_LE(gap, 3.0 + 2.0 + 5.0 * static_cast<double>(attempts))
            << "from " << samples[lastOutAt].at << " s, " << attempts << " attempts";
        lastOutAt = i;
    }
    EXPECT_GT(samples.back().outs, 8u) << "the receiver was polled while the server was away";
}

// A server taking 3 s per answer, sensor nodes reporting: decoding never
// waits for it, so no reading grows old; Enter tells what is still kept.
TEST_F(DeliveryEndToEnd, KeepSlowServerCostsNoReading)
{
    CaptureServer server;
    CaptureBehaviour behaviour = CaptureBehaviour::answer(kHttpOk);
    behaviour.delayMs = 3000;
    int port = server.start(behaviour);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options;
    options.rules = rules_for(port);
    options.gatewayArgs = {"--keep=1h"};
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, "RECENT ") >= 20; }, 60))
        << run.child.stdoutText;
    expect_clean_stop(run, true, 30);

    const std::string& out = run.child.stdoutText;
    EXPECT_EQ(count_of(out, "NEGLECT "), 0u) << "a reading grew old waiting for the server";
    size_t decoded = count_of(out, "RECENT ");
    size_t seen = server.requests().size();
    EXPECT_LT(seen, decoded) << "the slow server should leave readings waiting";
    // Every reading was either answered with a 2xx (as the trace shows) or
    // is told at the end. A request the server had taken when the stop gave
    // it up is both: the gateway never saw its answer, so it keeps the
    // reading, and with one request at a time that is at most one.
    size_t answered = count_of(out, "\nHTTP/1.1 200 OK");
    size_t abandoned = count_of(out, "abandoned\n");
    EXPECT_LE(abandoned, 1u);
    EXPECT_LE(answered, seen);
    EXPECT_LE(seen, answered + abandoned) << "a request the server took was neither answered nor given up";
    const std::string& err = run.child.stderrText;
    unsigned long left = sum_of(err, "delivery: ", " kept readings not sent");
    EXPECT_EQ(answered + left, decoded) << err;
    EXPECT_EQ(err, "delivery: " + std::to_string(left) + " kept readings not sent\n")
        << "no failure to tell";
}

// Readings older than the keep duration are dropped and counted.
TEST_F(DeliveryEndToEnd, KeepDropsWhatGrowsTooOld)
{
    CaptureServer server;
    int port = start_switchable(server, Presence::Away);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted(port, 3, {"--keep=5s"})));
    ASSERT_TRUE(wait_stderr(run, "kept readings dropped", kWaitSeconds)) << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(run.child.stderrText, "delivery to " + dest(port) +
                                        " failed: no connection\n"
                                        "delivery: 3 kept readings dropped (older than 5s)\n");
}

// A server that answers 500 to every second request: nothing lost, and a
// reading answered 2xx is never sent again.
TEST_F(DeliveryEndToEnd, KeepEverySecondRefusalLosesNothing)
{
    CaptureServer server;
    CaptureBehaviour behaviour = CaptureBehaviour::answer(kHttpOk);
    behaviour.otherEvery = 2;
    behaviour.otherText = k500;
    int port = server.start(behaviour);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted(port, 4, {"--keep=1h"})));
    // 1 ok, 2 refused, 2 ok, 3 refused, 3 ok, 4 refused, 4 ok.
    ASSERT_TRUE(gateway_wait_requests(run, server, 7, kWaitSeconds)) << run.child.stderrText;
    ASSERT_TRUE(wait_stderr(run, "kept readings sent\n", kWaitSeconds));
    expect_clean_stop(run, true);

    std::vector<std::string> want = expected_requests(run, port);
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{want[0], want[1], want[1], want[2], want[2], want[3],
                                        want[3]}));
}

// More than 10,000 readings kept while the server is away: the oldest are
// dropped and counted, memory stays bounded, and the end says what is left.
TEST_F(DeliveryEndToEnd, KeepHoldsTenThousandAtMost)
{
    const int readings = 10050;
    CaptureServer server;
    int port = start_switchable(server, Presence::Away);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options;
    options.rules = rules_for(port);
    options.verbose = false;  // ten thousand records: the trace would drown the run
    options.simArgs = {"--no-nodes", "--burst", std::to_string(readings) + ":0"};
    options.gatewayArgs = {"--keep=1h"};
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(wait_stderr(run, "kept readings dropped (more than 10000 kept)\n", 120))
        << run.child.stderrText;
    // Let the burst finish, then read the gateway's peak resident memory.
    ASSERT_TRUE(gateway_wait(
        run, [&] { return trace_records(gateway_trace(run)).size() >= size_t(readings); }, 120));
    long peakKb = -1;
    std::ifstream children("/proc/" + std::to_string(run.child.pid) + "/task/" +
                           std::to_string(run.child.pid) + "/children");
    long gatewayPid = -1;
    if (children >> gatewayPid) {
        std::ifstream status("/proc/" + std::to_string(gatewayPid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                peakKb = std::stol(line.substr(6));
    }
    printf("figures keep_10000: peak resident memory %ld kB\n", peakKb);
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 64 * 1024) << "10,000 kept requests of a few hundred bytes each";
    expect_clean_stop(run, false, 30);

    const std::string& err = run.child.stderrText;
    EXPECT_NE(err.find("delivery to " + dest(port) + " failed: no connection\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(sum_of(err, "delivery: ", " kept readings dropped (more than 10000 kept)") +
                  sum_of(err, "delivery: ", " kept reading dropped (more than 10000 kept)"),
              static_cast<unsigned long>(readings - 10000))
        << err;
    EXPECT_NE(err.find("delivery: 10000 kept readings not sent\n"), std::string::npos) << err;
    EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
