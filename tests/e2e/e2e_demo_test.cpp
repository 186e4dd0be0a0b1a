// The demo's pieces without a terminal: websink on a loopback port and
// the gateway inside tavrix_sim with examples/rules.txt aimed at it. The
// simulated temperature, humidity and CO2 nodes must show up in websink's
// output, and Enter must end the gateway with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/gateway_run.h"
#include "kit/paths.h"
#include "kit/process.h"

namespace {

const char* websink_path() { return kit_path("TAVRIX_WEBSINK", TAVRIX_WEBSINK_PATH); }

// How long the demo may take to show all three kinds of node (nodes report
// 1 to 3 s after start; the gateway polls every 2 s).
const double kShowSeconds = 10;

// examples/rules.txt sends to the demo's port 8088; aim it at `port`.
std::string example_rules_for(int port)
{
    std::string rules = read_file(std::string(source_dir()) + "/examples/rules.txt");
    const std::string demoHost = "127.0.0.1:8088";
    size_t at = rules.find(demoHost);
    if (at == std::string::npos)
        return "";
    return rules.replace(at, demoHost.size(), "127.0.0.1:" + std::to_string(port));
}

// Starts websink on a port the system picks and reads the port from its
// "websink: listening on http://127.0.0.1:<port>/" line; 0 when it could
// not listen.
int start_websink(ChildProcess& sink)
{
    const std::string listening = "websink: listening on http://127.0.0.1:";
    if (!child_start(sink, {websink_path(), "-p", "0"}) ||
        !child_wait_output(sink, "/\n", 5))
        return 0;
    const std::string& out = sink.stdoutText;
    if (out.compare(0, listening.size(), listening) != 0)
        return 0;
    return atoi(out.c_str() + listening.size());
}

// websink prints "GET  /tavrix/store  id=...  type=N  time=...  value=...".
bool shows_type(const std::string& out, int type)
{
    for (const std::string& line : split_lines(out))
        if (line.rfind("GET  /tavrix/store  id=", 0) == 0 &&
            line.find("  type=" + std::to_string(type) + "  ") != std::string::npos &&
            line.find("  value=") != std::string::npos)
            return true;
    return false;
}

struct SinkGuard {
    ChildProcess& sink;
    ~SinkGuard() { child_finish(sink); }  // killed by its pid
};

TEST(DemoEndToEnd, SimulatedNodesReachWebsink)
{
    if (!*sim_path())
        GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    ChildProcess sink;
    SinkGuard sinkGuard{sink};
    int port = start_websink(sink);
    ASSERT_NE(port, 0) << sink.stderrText;
    GatewayOptions options;
    options.rules = example_rules_for(port);
    ASSERT_FALSE(options.rules.empty()) << "examples/rules.txt no longer names 127.0.0.1:8088";
    options.verbose = false;  // as the demo runs it

    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    struct Kind {
        int type;
        const char* why;
    };
    const Kind kinds[] = {{1, "temperature"}, {3, "humidity"}, {5, "CO2"}};
    double deadline = monotonic_seconds() + kShowSeconds;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.why);
        double left = std::max(deadline - monotonic_seconds(), 0.0);
        EXPECT_TRUE(child_wait_output(sink, "type=" + std::to_string(kind.type), left) &&
                    shows_type(sink.stdoutText, kind.type))
            << sink.stdoutText << "\ngateway:\n" << run.child.stdoutText;
    }
    expect_clean_stop(run, false);
    EXPECT_NE(run.child.stdoutText.find("hit enter to stop\n"), std::string::npos);
}

}  // namespace
