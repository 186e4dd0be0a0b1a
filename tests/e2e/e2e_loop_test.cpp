// The event loop end to end: the real gateway inside tavrix_sim against
// servers that are silent, slow, trickle or never accept, and behind a name
// server that never answers. Polling keeps its 2-second cadence whatever
// they do, requests in parallel keep up with a slow server, and a stop
// signal ends a run with a request in flight at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/name_server.h"
#include "kit/paths.h"
#include "kit/process.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

// Bounds for a hung run, never a speed check.
constexpr double kWaitSeconds = 40;
// A pass starts 2 s after the last one ended; a pass of the simulator
// takes a few milliseconds. The trace is looked at every 20 ms.
constexpr double kCadence = 2.0;
constexpr double kCadenceSlack = 0.2;
constexpr double kSampleSeconds = 0.02;
constexpr double kSampleSlack = 2 * kSampleSeconds;

class LoopEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
};

// When each pass began, as the simulator's trace shows it: the first plain
// read after a quiet spell, taken from the trace as it grows.
class PassWatch {
public:
    explicit PassWatch(GatewayRun& run) : run_(run) {}

    // Samples the trace for `seconds`, calling `between` (when given)
    // after each sample; false when the gateway ended meanwhile.
    bool watch(double seconds, const std::function<void()>& between = {})
    {
        double end = monotonic_seconds() + seconds;
        while (monotonic_seconds() < end) {
            if (child_wait(run_.child, kSampleSeconds))
                return false;
            take(monotonic_seconds());
            if (between)
                between();
        }
        return true;
    }
    const std::vector<double>& starts() const { return starts_; }

private:
    void take(double now)
    {
        std::vector<TraceFrame> reads;
        for (const TraceFrame& out : trace_frames(gateway_trace(run_), "OUT"))
            if (is_plain_read(out))
                reads.push_back(out);
        for (; seen_ < reads.size(); ++seen_) {
            // Reads within one pass follow each other at once; a pass
            // begins after the pause.
            if (starts_.empty() || now - last_ > kCadence / 2)
                starts_.push_back(now);
            last_ = now;
        }
    }

    GatewayRun& run_;
    size_t seen_ = 0;
    double last_ = 0;
    std::vector<double> starts_;
};

// Every pass after the first began 2 s +- 0.2 s after the one before it
// (and the sampling's resolution).
void expect_cadence(const std::vector<double>& starts, size_t atLeast)
{
    ASSERT_GE(starts.size(), atLeast) << "too few passes";
    for (size_t i = 2; i < starts.size(); ++i) {
        double gap = starts[i] - starts[i - 1];
        EXPECT_GE(gap, kCadence - kCadenceSlack - kSampleSlack) << "pass " << i;
        EXPECT_LE(gap, kCadence + kCadenceSlack + kSampleSlack) << "pass " << i;
    }
}

// ---------------------------------------------------------------- cadence

enum class Peer {
    Silent,
    ThreeSeconds,
    Trickle,
    NeverAccepts,
    SilentNameServer,
    SilentNameServerBroker,     // mqtt:// to a name
    SilentNameServerTlsBroker,  // mqtts:// to a name
    AnsweredOnceTlsBroker,      // mqtts:// to a name answered once, then never again
};

struct CadenceRow {
    const char* name;
    Peer peer;
    int parallel;
    const char* why;
};

void PrintTo(const CadenceRow& row, std::ostream* os) { *os << row.name; }

class Cadence : public LoopEndToEnd, public ::testing::WithParamInterface<CadenceRow> {};

std::vector<CadenceRow> cadenceRows()
{
    std::vector<CadenceRow> rows;
    for (int parallel : {1, 8}) {
        bool one = parallel == 1;
        rows.push_back({one ? "silent_server" : "silent_server_parallel_8", Peer::Silent, parallel,
                        "accepted, never answered"});
        rows.push_back({one ? "three_second_server" : "three_second_server_parallel_8",
                        Peer::ThreeSeconds, parallel, "every answer takes 3 s"});
        rows.push_back({one ? "trickling_server" : "trickling_server_parallel_8", Peer::Trickle,
                        parallel, "one byte a second, never the end"});
        rows.push_back({one ? "server_never_accepts" : "server_never_accepts_parallel_8",
                        Peer::NeverAccepts, parallel, "the connect neither succeeds nor fails"});
        rows.push_back({one ? "silent_name_server" : "silent_name_server_parallel_8",
                        Peer::SilentNameServer, parallel,
                        "the name is looked up through a name server that never answers"});
    }
    rows.push_back({"silent_name_server_mqtt", Peer::SilentNameServerBroker, 1,
                    "a broker's name looked up through a name server that never answers"});
    rows.push_back({"silent_name_server_mqtts", Peer::SilentNameServerTlsBroker, 1,
                    "the same for mqtts, whose name the certificate is checked against"});
    rows.push_back({"name_answered_once_mqtts", Peer::AnsweredOnceTlsBroker, 1,
                    "mqtts: the gateway's lookup answered, any later one never: the library "
                    "must not look the name up again"});
    return rows;
}

CaptureBehaviour behaviour_of(Peer peer)
{
    switch (peer) {
    case Peer::Silent: return CaptureBehaviour::hold();
    case Peer::Trickle: return CaptureBehaviour::trickle();
    case Peer::NeverAccepts: return CaptureBehaviour::stall();
    case Peer::ThreeSeconds:
    case Peer::SilentNameServer:
    case Peer::SilentNameServerBroker:
    case Peer::SilentNameServerTlsBroker:
    case Peer::AnsweredOnceTlsBroker: break;
    }
    CaptureBehaviour slow = CaptureBehaviour::answer(kHttpOk);
    slow.delayMs = 3000;
    return slow;
}

TEST_P(Cadence, PollingKeepsItsTwoSecondsWhateverTheServerDoes)
{
    const CadenceRow& row = GetParam();
    SCOPED_TRACE(row.why);
    CaptureServer server;
    int port = server.start(behaviour_of(row.peer));
    ASSERT_NE(port, 0);

    GatewayOptions options;
    options.rules = rules_for(port);
    options.gatewayArgs = {"--parallel=" + std::to_string(row.parallel)};
    SilentNameServer dns;
    TempDir files;
    bool answered = row.peer == Peer::AnsweredOnceTlsBroker;
    bool broker = row.peer == Peer::SilentNameServerBroker ||
                  row.peer == Peer::SilentNameServerTlsBroker || answered;
    if (row.peer == Peer::SilentNameServer || broker) {
        std::string why = namespace_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        std::string address = dns.start();
        if (address.empty())
            GTEST_SKIP() << "cannot bind a name server to port 53 of a loopback address";
        write_file(files.path + "/hosts", "127.0.0.1 localhost\n");
        write_file(files.path + "/resolv.conf",
                   "nameserver " + address + "\noptions timeout:30 attempts:1\n");
        options.rules = "B1\nEhttp://sensors.example.test:" + std::to_string(port) +
                        "/store\nZid=$i\n";
        if (broker)
            options.rules = std::string(row.peer == Peer::SilentNameServerBroker ? "Emqtt" : "Emqtts") +
                            "://broker.example.test:" + std::to_string(port) + "/\n";
        if (answered)
            dns.answer_first(2, "127.0.0.1");  // the A and AAAA queries of one lookup
        options.wrapper = namespace_wrapper({{files.path + "/hosts", "/etc/hosts"},
                                             {files.path + "/resolv.conf", "/etc/resolv.conf"}});
    }
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    PassWatch passes(run);
    ASSERT_TRUE(passes.watch(13, [&] { dns.drain(); })) << run.child.stderrText;
    expect_cadence(passes.starts(), 5);
    if (answered) {  // the server is no broker (no handshake): no name is looked up again
        EXPECT_GT(count_of(run.child.stderrText, "delivery to broker.example.test:"), 0u)
            << run.child.stderrText;
        EXPECT_EQ(dns.arrivals().size(), 2u) << "a lookup besides the gateway's";
        EXPECT_EQ(dns.answers().size(), 2u);
    } else if (broker) {  // the lookup never ends: each attempt runs out of its time
        EXPECT_GT(count_of(run.child.stderrText, "name lookup timed out"), 0u)
            << run.child.stderrText;
    } else {
        EXPECT_GT(count_of(run.child.stdoutText, "request to "), 0u) << "no reading was sent";
    }
    double stopAt = monotonic_seconds();
    EXPECT_TRUE(gateway_stop(run, kWaitSeconds));
    // Enter ends the run at once, the lookup still hanging: the second a
    // reading in flight gets and the exit of the gateway and the simulator
    // (about 2 s in all, as for http; stretched on a slow machine,
    // kit/time_scale.h), never the 30 s a lookup inside the library would
    // hold it.
    if (broker) {
        EXPECT_LT(monotonic_seconds() - stopAt, 1.0 + std::min(scaled_seconds(1.5), 3.0));
    }
    EXPECT_EQ(run.child.status, 0) << run.child.stderrText;
}

INSTANTIATE_TEST_SUITE_P(Peers, Cadence, ::testing::ValuesIn(cadenceRows()),
                         [](const ::testing::TestParamInfo<CadenceRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- parallel

// The sensor nodes report about one reading a second; a server that takes
// 3 s an answer gets them all with eight requests in flight, and polling
// keeps its cadence all the while.
TEST_F(LoopEndToEnd, EightInFlightKeepUpWithAThreeSecondServer)
{
    CaptureServer server;
    CaptureBehaviour slow = CaptureBehaviour::answer(kHttpOk);
    slow.delayMs = 3000;
    int port = server.start(slow);
    ASSERT_NE(port, 0);
    GatewayOptions options;
    options.rules = rules_for(port);
    options.gatewayArgs = {"--parallel=8"};
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    PassWatch passes(run);
    ASSERT_TRUE(passes.watch(60)) << run.child.stderrText;
    expect_cadence(passes.starts(), 25);
    size_t decoded = count_of(run.child.stdoutText, "RECENT ");
    ASSERT_GT(decoded, 20u);
    // What was decoded by now reaches the server within a few answers' time.
    EXPECT_TRUE(gateway_wait(
        run, [&] { return server.completed() >= decoded; }, 3 * 3 + 10))
        << server.completed() << " of " << decoded;
    EXPECT_TRUE(gateway_stop(run, kWaitSeconds));
    EXPECT_EQ(run.child.status, 0);
    EXPECT_EQ(run.child.stderrText.find("failed"), std::string::npos) << run.child.stderrText;
    printf("figures parallel_8: %zu readings decoded in 60 s, %zu answered\n", decoded,
           server.completed());
}

// ---------------------------------------------------------------- stop

// SIGTERM with a request in flight to a server that never answers: no new
// request, the one in flight is given up after its second, exit status 0.
TEST_F(LoopEndToEnd, StopSignalWithARequestInFlightEndsAtOnce)
{
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "--keep=1h" : "no keep");
        CaptureServer server;
        int port = server.start(CaptureBehaviour::hold());
        ASSERT_NE(port, 0);
        GatewayOptions options;
        options.rules = rules_for(port);
        if (keep)
            options.gatewayArgs = {"--keep=1h"};
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, options));
        ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
        double start = monotonic_seconds();
        child_signal(run.child, SIGTERM);
        ASSERT_TRUE(child_wait(run.child, kWaitSeconds));
        // Up to the gateway's last line: what its processes do after it
        // (the sanitizers' exit scan) is no part of its stop.
        double took = run.child.outputAt - start;
        EXPECT_GT(took, 0) << "no closing line after the signal";
        // The second the request in flight is given, and half a second for
        // the rest of the stop, which a slow machine stretches
        // (kit/time_scale.h), but never to the answer's own limit that a
        // held-up stop would take.
        EXPECT_LT(took, 1.0 + std::min(scaled_seconds(0.5), 2.0))
            << "the request in flight held up the stop";
        EXPECT_EQ(run.child.status, 0) << run.child.stderrText;
        EXPECT_EQ(server.accepted(), 1u) << "no request begun after the signal";
        EXPECT_NE(run.child.stdoutText.find("abandoned\n"), std::string::npos);
        EXPECT_NE(run.child.stderrText.find(keep ? " kept reading" : " not "), std::string::npos)
            << run.child.stderrText;
    }
}

}  // namespace
