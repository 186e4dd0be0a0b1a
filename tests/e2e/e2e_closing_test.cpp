// What a stop and a broker that refuses leave behind, end to end: the
// closing lines after SIGTERM with requests in flight, worked out from the
// readings the simulator serves, and the spacing of a refused broker's
// connect attempts.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/fake_broker.h"
#include "kit/gateway_run.h"
#include "kit/paths.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

const double kWaitSeconds = 60;  // bounds for a hung run, never a speed check
const std::string kEmptyReply = frame_line("");

class ClosingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
};

// Six readings in one reply, sensor 1234, each its own value.
std::string six_readings()
{
    std::string script = kEmptyReply;
    for (const char* raw : {"398c", "3991", "3996", "399b", "39a0", "39a5"})
        script += std::string("record 9 1234 ") + raw + " 0\n";
    return script;
}

// A server that never answers, four requests in flight, two waiting
// behind them: the stop gives up the four, and all six are not sent. No
// failure line: giving up is no fault of the server's.
TEST_F(ClosingEndToEnd, SigtermWithRequestsInFlightTellsWhatWasNotSent)
{
    struct Row {
        std::vector<std::string> args;
        const char* stderrText;
    };
    const Row rows[] = {
        {{"--parallel=4", "--keep=1h"}, "delivery: 6 kept readings not sent\n"},
        {{"--parallel=4"}, "delivery: 6 readings not sent\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stderrText);
        CaptureServer server;
        int port = server.start(CaptureBehaviour::hold());
        ASSERT_NE(port, 0);
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, scripted_options(rules_for(port), six_readings(), row.args)));
        ASSERT_TRUE(gateway_wait_requests(run, server, 4, kWaitSeconds)) << run.child.stderrText;
        child_signal(run.child, SIGTERM);
        ASSERT_TRUE(child_wait(run.child, scaled_seconds(kWaitSeconds)));
        EXPECT_EQ(run.child.status, 0);
        EXPECT_EQ(run.child.stderrText, row.stderrText);
        EXPECT_EQ(server.accepted(), 4u);
    }
}

// A broker that refuses every login: the connects are 2 s apart, then 4,
// then 8 (each attempt waits for the next reading after its pause, so a
// gap may be up to one polling cycle longer, never shorter; half a second
// is left for the test seeing each connect late). Without
// --keep every pass's readings ask for the broker, so the spacing is the
// broker's own, not that of a kept reading's next attempt.
TEST_F(ClosingEndToEnd, ARefusingBrokerIsTriedAgainAfterDoublingPauses)
{
    FakeBroker broker;
    int port = broker.start(FakeBrokerKind::Refuse, 5);
    ASSERT_NE(port, 0);
    GatewayOptions options;
    options.rules = "Emqtt://127.0.0.1:" + std::to_string(port) + "\n";
    options.simArgs = {"--period", "1"};
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    std::vector<double> at;  // when each connection was seen
    const double pauses[] = {2, 4, 8};
    ASSERT_TRUE(gateway_wait(
        run,
        [&] {
            for (int n = broker.connections(); static_cast<int>(at.size()) < n;)
                at.push_back(monotonic_seconds());
            return at.size() >= 4;
        },
        kWaitSeconds))
        << run.child.stderrText;
    expect_clean_stop(run, true);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_GE(at[i + 1] - at[i], pauses[i] - 0.5) << "the pause before connect " << i + 2;
    printf("figures broker_pauses: %.2f %.2f %.2f s between connects\n", at[1] - at[0],
           at[2] - at[1], at[3] - at[2]);
    EXPECT_NE(run.child.stderrText.find("failed: MQTT: not authorised\n"), std::string::npos)
        << run.child.stderrText;
}

}  // namespace
