// The status page in a real browser, measured from inside it: headless
// Chromium driven over its DevTools pipe by tests/kit/page_check.js, at a
// desktop's width (1280 px) and a phone's (390 px), against the gateway in
// the simulator. After a minute of readings every plot's data span at
// least half its width; at 390 px nothing is wider than the screen and no
// text is under 12 px; the page logs no error; the script's refresh came;
// and axe-core (installed with npm into the build tree) finds no WCAG A
// or AA violation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/http_fetch.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/time_scale.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

const double kWaitSeconds = 30;
const char kStartLine[] = "status page on http://127.0.0.1:";
const char kChromium[] = "/usr/bin/chromium";
const char kNode[] = "/usr/bin/node";

class StatusPage : public testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
        if (access(kChromium, X_OK) != 0 || access(kNode, X_OK) != 0)
            GTEST_SKIP() << "no chromium or node here";
        serverPort = server.start(CaptureBehaviour::answer(kHttpOk));
        ASSERT_NE(serverPort, 0);
        GatewayOptions o;
        o.simArgs = {"--period", "2"};
        o.rules = rules_for(serverPort);
        o.gatewayArgs = {"--status=0"};
        ASSERT_TRUE(gateway_start(run, o));
        started = true;
        ASSERT_TRUE(gateway_wait(
            run, [&] { return run.child.stdoutText.find(kStartLine) != std::string::npos; },
            kWaitSeconds));
        port = std::atoi(run.child.stdoutText.c_str() + run.child.stdoutText.find(kStartLine) +
                         sizeof kStartLine - 1);
        ASSERT_NE(port, 0);
        // Every simulated node has reported.
        ASSERT_TRUE(gateway_wait(
            run,
            [&] {
                std::string body = http_fetch("127.0.0.1", port, "/api/state.json").body;
                return body.find("\"id\":4660,\"type\":1,") != std::string::npos &&
                       body.find("\"id\":27424,\"type\":5,") != std::string::npos &&
                       body.find("\"id\":18960,\"type\":3,") != std::string::npos;
            },
            kWaitSeconds));
        nodesAt = monotonic_seconds();
    }
    void TearDown() override
    {
        if (started)
            expect_clean_stop(run, true);
        gateway_cleanup(run);
    }
    std::vector<std::string> checkArgs(int width, int waitMs, const std::string& profile,
                                       const std::string& axe)
    {
        std::vector<std::string> argv = {kNode,
                                         std::string(source_dir()) + "/tests/kit/page_check.js",
                                         kChromium,
                                         "http://127.0.0.1:" + std::to_string(port) + "/",
                                         std::to_string(width),
                                         std::to_string(waitMs),
                                         profile};
        if (!axe.empty())
            argv.push_back(axe);
        return argv;
    }
    // What page_check.js says of the page at `width`, one fact a line.
    std::vector<std::string> check(int width, int waitMs, const std::string& axe = "")
    {
        TempDir profile;
        ChildProcess c = child_run(checkArgs(width, waitMs, profile.path, axe), "", 120);
        EXPECT_EQ(c.status, 0) << c.stderrText;
        std::vector<std::string> lines = split_lines(c.stdoutText);
        EXPECT_FALSE(lines.empty() || lines.back() != "done") << c.stdoutText << c.stderrText;
        return lines;
    }
    CaptureServer server;
    int serverPort = 0;
    GatewayRun run;
    int port = 0;
    double nodesAt = 0;
    bool started = false;
};

std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& word)
{
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.rfind(word + " ", 0) == 0)
            found.push_back(line.substr(word.size() + 1));
    return found;
}

TEST_F(StatusPage, PlotsFillAndAPhoneNeedsNoScrolling)
{
    // A minute of readings: the window has grown with them, not stayed a day.
    (void)gateway_wait(run, [&] { return monotonic_seconds() - nodesAt >= 60; }, 60 + kWaitSeconds);
    for (int width : {1280, 390}) {
        SCOPED_TRACE(width);
        // Eleven seconds: the script's refresh at ten has come.
        std::vector<std::string> lines = check(width, 11000);
        std::vector<std::string> plots = starting(lines, "plot");
        EXPECT_EQ(plots.size(), 4u) << "the simulator's four series";
        for (const std::string& p : plots) {
            double svg = 0, band = 0;
            std::istringstream(p) >> svg >> band;
            EXPECT_GT(svg, 0);
            EXPECT_GE(band, svg / 2) << "plot " << p;
        }
        std::vector<std::string> sizes = starting(lines, "width");
        ASSERT_EQ(sizes.size(), 1u);
        int scrollWidth = 0, clientWidth = 0;
        std::istringstream(sizes[0]) >> scrollWidth >> clientWidth;
        EXPECT_EQ(scrollWidth, clientWidth) << "no horizontal scrolling";
        EXPECT_EQ(starting(lines, "small"), std::vector<std::string>{"0"}) << "text under 12 px";
        EXPECT_EQ(starting(lines, "console"), std::vector<std::string>{});
        std::vector<std::string> refreshed = starting(lines, "refreshed");
        ASSERT_EQ(refreshed.size(), 1u);
        EXPECT_NE(refreshed[0], "null") << "the script's refresh came";
        EXPECT_EQ(starting(lines, "mark"), std::vector<std::string>{"|; refreshed every 10 s"});
    }
}

// The gateway goes away under an open page: its next refresh fails and the
// page says so instead of going on as if its figures were current.
TEST_F(StatusPage, AFailedRefreshMarksThePageStale)
{
    TempDir profile;
    ChildProcess c;
    ASSERT_TRUE(child_start(c, checkArgs(1280, 12000, profile.path, "")));
    // Loaded: the page's own first fetch is ten seconds away.
    ASSERT_TRUE(child_wait_output(c, "loaded\n", scaled_seconds(60))) << c.stdoutText;
    expect_clean_stop(run, true);
    started = false;
    EXPECT_TRUE(child_wait(c, 120));
    std::vector<std::string> mark = starting(split_lines(c.stdoutText), "mark");
    ASSERT_EQ(mark.size(), 1u) << c.stdoutText;
    EXPECT_EQ(mark[0].rfind("bad stale| \xC2\xB7 stale: the last refresh failed at ", 0), 0u)
        << mark[0];
}

TEST_F(StatusPage, AxeFindsNoViolation)
{
    std::string npm = TAVRIX_NPM_DIR;
    std::string axe = npm + "/node_modules/axe-core/axe.min.js";
    if (access(axe.c_str(), R_OK) != 0) {
        ChildProcess install = child_run(
            {"/usr/bin/npm", "install", "--no-audit", "--no-fund", "--prefix", npm, "axe-core@4"},
            "", 180);
        if (access(axe.c_str(), R_OK) != 0)
            GTEST_SKIP() << "axe-core could not be installed with npm (" << install.stderrText
                         << ")";
    }
    for (int width : {1280, 390}) {
        SCOPED_TRACE(width);
        std::vector<std::string> lines = check(width, 500, axe);
        EXPECT_EQ(starting(lines, "axe"), std::vector<std::string>{});
        EXPECT_EQ(starting(lines, "console"), std::vector<std::string>{});
    }
}

}  // namespace
