// The receiver's clock following the host's, end to end: the real gateway
// and the real libusb inside tavrix_sim, with the sensor nodes on, and the
// gateway's calendar clock (only the gateway's) moved by the test kit's
// clock shim while it runs. Judged by the simulator's frame trace, the
// requests a capture server took and the gateway's standard error, as the
// journal shows it without -v.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/paths.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

// Bounds for a hung run, never a speed check.
const double kWaitSeconds = 30;
// The time within which readings must flow again after a step.
const double kDeliveredAgainSeconds = 10;
const long long kTenYears = 315532800;
// The receiver's clock is set to the stepped time, give or take the pass
// that notices the step: far from the old time, whichever the step.
const unsigned long kSetWithinSeconds = 10;
// A storm of 14400 exchanges: half a minute plain, over a minute sanitized.
const double kStormSeconds = 240;

class ClockEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
        if (!*clockshim_path())
            GTEST_SKIP() << "the clock shim is not built";
    }
};

GatewayOptions shimmed_run(int port, long long offset)
{
    GatewayOptions options;
    options.rules = rules_for(port);
    options.verbose = false;  // the lines a journal shows
    options.clockShim = true;
    options.clockOffset = offset;
    return options;
}

std::vector<TraceFrame> set_clock_frames(const GatewayRun& run)
{
    std::vector<TraceFrame> frames;
    for (const TraceFrame& out : trace_frames(gateway_trace(run), "OUT"))
        if (is_set_clock(out))
            frames.push_back(out);
    return frames;
}

// The device time a request carries in its time field; 0 when it has none.
unsigned long request_time(const std::string& request)
{
    size_t at = request.find("&time=");
    return at == std::string::npos ? 0 : strtoul(request.c_str() + at + 6, nullptr, 10);
}

// The device times of every record the simulator served. The request
// values themselves are checked against literal tables elsewhere; here what
// matters is which readings were sent, and each carries its record's time.
std::set<unsigned long> served_times(const GatewayRun& run)
{
    std::set<unsigned long> times;
    for (const TraceRecord& record : trace_records(gateway_trace(run)))
        times.insert(record.time);
    return times;
}

// Each "<n> readings older than 30 s ..." line of the error output: the
// count and how far behind the newest of them was.
struct NeglectLine {
    unsigned long long count;
    long long newestBehind;
};
std::vector<NeglectLine> neglect_lines(const std::string& err)
{
    std::vector<NeglectLine> lines;
    for (const std::string& line : split_lines(err)) {
        NeglectLine n{};
        int used = 0;
        if (sscanf(line.c_str(),
                   "%llu readings older than 30 s were not sent (newest %lld s behind the host "
                   "clock)%n",
                   &n.count, &n.newestBehind, &used) == 2 &&
            static_cast<size_t>(used) == line.size())
            lines.push_back(n);
    }
    return lines;
}

// Replies in the trace from line `from` on that ended a pass (anything but
// status 0 with a first length of 8..62), up to the first set-clock command.
size_t passes_ended_before_setting(const std::vector<std::string>& trace, size_t from)
{
    size_t ended = 0;
    for (size_t i = from; i < trace.size(); ++i) {
        if (is_set_clock(trace_frame(trace[i], "OUT")))
            break;
        TraceFrame in = trace_frame(trace[i], "IN");
        if (!in.empty() && (in[0] != 0 || in[1] < 8 || in[1] > 62))
            ++ended;
    }
    return ended;
}

std::string stepped_line(long long seconds)
{
    return "host clock stepped by " + std::to_string(seconds) +
           " s: setting the receiver's clock\n";
}

struct StepRow {
    const char* name;
    long long startOffset;  // the gateway's clock minus the machine's at start
    long long stepTo;       // and after the step
    const char* why;
};

void PrintTo(const StepRow& row, std::ostream* os) { *os << row.name; }

const StepRow kSteps[] = {
    {"forward_31_s", 0, 31, "readings would all seem 31 s old"},
    {"forward_1_h", 0, 3600, "readings would all seem an hour old"},
    {"back_1_h", 0, -3600, "readings would all seem an hour ahead"},
    {"ten_years_behind_then_corrected", -kTenYears, 0,
     "a board without a clock: the network time arrives after the start"},
};

class ClockStep : public ClockEndToEnd, public ::testing::WithParamInterface<StepRow> {};

// The step is seen within a pass: the receiver's clock is set to the
// stepped host clock, readings stamped by it are delivered within 10 s of
// the step, and every request carries exactly the bytes of a served record.
TEST_P(ClockStep, ReceiverClockIsSetAgainAndReadingsFlow)
{
    const StepRow& row = GetParam();
    SCOPED_TRACE(row.why);
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, shimmed_run(port, row.startOffset)));

    const bool unsetAtStart = row.startOffset <= -kTenYears;
    if (unsetAtStart) {
        // Three passes or so: not one setting, not one reading sent.
        ASSERT_TRUE(gateway_wait(
            run, [&] { return trace_frames(gateway_trace(run), "OUT").size() >= 3; },
            kWaitSeconds));
        (void)child_wait(run.child, 6);  // a fixed stretch of the run, not a wait for an event
        EXPECT_TRUE(set_clock_frames(run).empty());
        EXPECT_TRUE(server.requests().empty());
        time_t gatewayNow = time(nullptr) + static_cast<time_t>(row.startOffset);
        struct tm when {};
        gmtime_r(&gatewayNow, &when);
        char month[32];
        snprintf(month, sizeof month, "%04d-%02d-", when.tm_year + 1900, when.tm_mon + 1);
        const std::string& err = run.child.stderrText;
        const std::string head = std::string("host clock not set yet (") + month;
        const std::string tail = " UTC): the receiver's clock is set once it is\n";
        ASSERT_EQ(err.rfind(head, 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), head.size() + 11 + tail.size() - 1) << err;
        EXPECT_EQ(err.compare(head.size() + 11, tail.size(), tail), 0) << err;
    } else {
        ASSERT_TRUE(gateway_wait(run, [&] { return server.requests().size() >= 2; },
                                 kWaitSeconds))
            << run.child.stderrText;
        ASSERT_EQ(set_clock_frames(run).size(), 1u);
    }

    const size_t settingsBefore = set_clock_frames(run).size();
    const size_t requestsBefore = server.requests().size();
    const size_t traceBefore = gateway_trace(run).size();
    const double steppedAt = monotonic_seconds();
    gateway_set_clock_offset(run, row.stepTo);
    const unsigned long steppedClock = device_time_now() + static_cast<unsigned long>(row.stepTo);

    ASSERT_TRUE(gateway_wait(
        run, [&] { return set_clock_frames(run).size() > settingsBefore; }, kWaitSeconds))
        << run.child.stderrText;
    const unsigned long setTo = frame_time(set_clock_frames(run)[settingsBefore]);
    EXPECT_LE(setTo, steppedClock + kSetWithinSeconds);
    EXPECT_GE(setTo + 3, steppedClock);
    // Set at the end of the pass that saw the step: at most the pass already
    // under way when the clock moved ends without it.
    EXPECT_LE(passes_ended_before_setting(gateway_trace(run), traceBefore), 1u);

    auto delivered_again = [&] {
        std::vector<std::string> requests = server.requests();
        for (size_t i = requestsBefore; i < requests.size(); ++i)
            if (request_time(requests[i]) >= setTo)
                return true;
        return false;
    };
    ASSERT_TRUE(gateway_wait(run, delivered_again, kWaitSeconds)) << run.child.stderrText;
    const double deliveredAfter = monotonic_seconds() - steppedAt;
    printf("figures %s: readings again %.1f s after the step\n", row.name, deliveredAfter);
    EXPECT_LE(deliveredAfter, kDeliveredAgainSeconds);

    expect_clean_stop(run, false);
    const std::string& err = run.child.stderrText;
    EXPECT_EQ(count_of(err, stepped_line(row.stepTo - row.startOffset)), 1u) << err;
    EXPECT_EQ(count_of(err, "host clock stepped by"), 1u) << err;
    EXPECT_EQ(set_clock_frames(run).size(), settingsBefore + 1);

    // Each request is one of a record the simulator served.
    const std::set<unsigned long> times = served_times(run);
    for (const std::string& request : server.requests())
        EXPECT_EQ(times.count(request_time(request)), 1u) << request;

    // Readings stamped by the old clock and served after a forward step are
    // not sent: the journal says how many, and how far behind.
    unsigned long long neglected = 0;
    for (const NeglectLine& line : neglect_lines(err)) {
        neglected += line.count;
        EXPECT_GE(line.newestBehind, row.stepTo - 1) << err;
    }
    size_t served = trace_records(gateway_trace(run)).size();
    if (row.stepTo > 30) {
        EXPECT_LE(neglected + server.requests().size(), served);
        if (served > server.requests().size()) {
            EXPECT_GT(neglected, 0u) << "readings were dropped without a line: " << err;
        }
    } else {
        EXPECT_EQ(neglected, 0u) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClockStep, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<StepRow>& info) {
                             return std::string(info.param.name);
                         });

// Started with the host clock at 1970: the receiver is never given a time
// in 2106; once the time arrives it is set, and readings flow.
TEST_F(ClockEndToEnd, HostClockAt1970IsNotCopied)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    const long long toEpoch = -static_cast<long long>(time(nullptr));
    ASSERT_TRUE(gateway_start(run, shimmed_run(port, toEpoch)));
    auto reported = [&] {
        return count_of(run.child.stderrText, "host clock not set yet (1970-01-01 ") == 1;
    };
    ASSERT_TRUE(gateway_wait(run, reported, kWaitSeconds)) << run.child.stderrText;
    EXPECT_TRUE(set_clock_frames(run).empty());

    gateway_set_clock_offset(run, 0);
    const unsigned long now = device_time_now();
    ASSERT_TRUE(gateway_wait(run, [&] { return !set_clock_frames(run).empty(); }, kWaitSeconds))
        << run.child.stderrText;
    const unsigned long setTo = frame_time(set_clock_frames(run)[0]);
    EXPECT_LE(setTo, now + kSetWithinSeconds);
    EXPECT_GE(setTo + 3, now);
    ASSERT_TRUE(gateway_wait(run, [&] { return !server.requests().empty(); }, kWaitSeconds));
    expect_clean_stop(run, false);
    EXPECT_EQ(count_of(run.child.stderrText, "host clock stepped by "), 1u)
        << run.child.stderrText;
}

// A reply storm of readings stamped 120 s ahead: the pass never ends by
// itself, and each reply counts the countdown down once. When it runs out
// the pass ends after that exchange and the clock is set: 14400 plain reads
// after the setting at start. Stopped by a signal, since the storm goes on.
TEST_F(ClockEndToEnd, CountdownRunsOutInsideAStorm)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options;
    options.simArgs = {"--storm", "--no-nodes", "--burst", "90000:120"};
    options.rules = rules_for(port);
    options.verbose = false;
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, "SetUSBClock\n") >= 2; },
        kStormSeconds))
        << run.child.stderrText;
    ASSERT_EQ(kill(run.child.pid, SIGTERM), 0);
    EXPECT_TRUE(child_wait(run.child, kWaitSeconds));
    EXPECT_EQ(run.child.status, 0) << "SIGTERM is a clean stop";
    EXPECT_EQ(run.child.stderrText, "");

    size_t settings = 0, reads = 0;
    for (const TraceFrame& out : trace_frames(gateway_trace(run), "OUT")) {
        if (is_set_clock(out) && ++settings == 2)
            break;
        reads += settings == 1 && is_plain_read(out);
    }
    EXPECT_EQ(settings, 2u);
    EXPECT_EQ(reads, 14400u);
}

}  // namespace
