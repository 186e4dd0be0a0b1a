// The receiver link end to end: the real tavrix_http and the real libusb
// against tavrix_sim's emulated receiver, judged by the simulator's frame
// trace and the gateway's own output.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/paths.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

// Bounds for a hung run, never a speed check.
const double kWaitSeconds = 25;
const double kBurstSeconds = 100;

class LinkEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
};

// Rules aimed at a port where nothing listens: each request fails at once.
// The port stays held by this process until it ends, so nothing else can
// start listening there meanwhile.
std::string rules_nowhere()
{
    static const RefusingPort nowhere;
    return rules_for(nowhere.port());
}

GatewayOptions with_sim(const std::vector<std::string>& simArgs, const std::string& rules)
{
    GatewayOptions options;
    options.simArgs = simArgs;
    options.rules = rules;
    return options;
}

// Enter is waiting before the gateway starts, so it runs exactly one
// polling pass after start-up and ends.
bool run_one_pass(GatewayRun& run, const GatewayOptions& options, double seconds)
{
    if (!gateway_start(run, options))
        return false;
    child_write(run.child, "\n");
    return child_wait(run.child, seconds);
}

size_t count_if_frames(const std::vector<TraceFrame>& frames, bool (*test)(const TraceFrame&))
{
    size_t n = 0;
    for (const TraceFrame& frame : frames)
        n += test(frame) ? 1 : 0;
    return n;
}

// Index of the first trace line at or after `from` that starts with
// `prefix`; the trace's size when there is none.
size_t find_line(const std::vector<std::string>& trace, const std::string& prefix, size_t from = 0)
{
    for (size_t i = from; i < trace.size(); ++i)
        if (trace[i].rfind(prefix, 0) == 0)
            return i;
    return trace.size();
}

size_t count_lines(const std::vector<std::string>& trace, const std::string& line)
{
    size_t n = 0;
    for (const std::string& l : trace)
        n += l == line ? 1 : 0;
    return n;
}

// True when the texts appear in `out` in this order.
bool in_order(const std::string& out, const std::vector<std::string>& texts)
{
    size_t at = 0;
    for (const std::string& text : texts) {
        at = out.find(text, at);
        if (at == std::string::npos)
            return false;
        at += text.size();
    }
    return true;
}

bool bytes_zero_from(const TraceFrame& frame, size_t first)
{
    for (size_t i = first; i < frame.size(); ++i)
        if (frame[i] != 0)
            return false;
    return true;
}

// ---------------------------------------------------------------- start-up

// Start-up opens the receiver, sets its clock to the host time (device
// epoch 2000-01-01, least significant byte first), follows it with a read
// carrying the same time, and only then loads the catalogue; the first
// pass's plain read comes next.
TEST_F(LinkEndToEnd, StartUpSetsTheClockBeforeLoadingTheCatalogue)
{
    GatewayRun run;
    RunGuard guard{run};
    DeviceClockWindow window;
    ASSERT_TRUE(gateway_start(run, with_sim({"--no-nodes"}, rules_nowhere())));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, "loading ./device.xml\n") == 1; },
        kWaitSeconds))
        << run.child.stdoutText;
    std::vector<std::string> atLoading = gateway_trace(run);
    window.close();
    ASSERT_TRUE(gateway_wait(
        run, [&] { return trace_frames(gateway_trace(run), "OUT").size() >= 3; }, kWaitSeconds));
    expect_clean_stop(run, true);

    std::vector<std::string> trace = gateway_trace(run);
    ASSERT_GE(trace.size(), 6u);
    EXPECT_EQ(trace[0], "PLUG 1 2");
    TraceFrame setClock = trace_frame(trace[1], "OUT");
    TraceFrame confirm = trace_frame(trace[3], "OUT");
    ASSERT_EQ(setClock.size(), 64u) << trace[1];
    ASSERT_EQ(confirm.size(), 64u) << trace[3];
    EXPECT_FALSE(trace_frame(trace[2], "IN").empty()) << trace[2];

    unsigned long clock = frame_time(setClock);
    EXPECT_EQ(setClock[0], 4) << "set-clock command";
    EXPECT_TRUE(window.holds(clock)) << trace[1] << "\n" << window.describe();
    EXPECT_TRUE(bytes_zero_from(setClock, 5)) << trace[1];
    EXPECT_EQ(confirm[0], 3) << "the read after the setting";
    EXPECT_EQ(frame_time(confirm), clock) << trace[3];
    EXPECT_TRUE(bytes_zero_from(confirm, 5)) << trace[3];
    EXPECT_TRUE(is_plain_read(trace_frame(trace[5], "OUT"))) << trace[5];

    ASSERT_GE(atLoading.size(), 4u) << "the clock was not set before the catalogue was loaded";
    EXPECT_EQ(atLoading[1], trace[1]);
    EXPECT_EQ(atLoading[3], trace[3]);
    EXPECT_TRUE(in_order(run.child.stdoutText,
                         {"basetime = 946684800\n", "Found tavrix (bus 1, device 2).\n",
                          "SetUSBClock\n", "set clock to " + std::to_string(clock) + "\r\n",
                          "loading ./device.xml\n", "success (6 types)\n"}))
        << run.child.stdoutText;
}

// ---------------------------------------------------------------- one pass

struct PassRow {
    std::vector<std::string> replies;  // the start of each scripted reply, in hex
    size_t reads;                      // plain reads the one pass makes
    const char* why;
};

// Each row ends with replies that would ask for more: a pass that reads
// once too often shows as extra reads.
const PassRow kPasses[] = {
    {{"0008", "00"}, 2, "byte 1 of 8 asks again; the empty reply ends the pass"},
    {{"003e", "0000", "0008"}, 2, "62 is the highest that asks again"},
    {{"0007", "0008"}, 1, "7 is decoded once and ends the pass"},
    {{"0001", "0008"}, 1, "1 is decoded once and ends the pass"},
    {{"003f", "0008"}, 1, "63 is decoded once and ends the pass"},
    {{"00ff", "0008"}, 1, "255 is decoded once and ends the pass"},
    {{"0109", "0008"}, 1, "a status other than 0 ends the pass"},
    {{"0000", "0008"}, 1, "byte 1 of 0 ends the pass"},
    {{"0008", "003e", "0009", "0007", "0008"}, 4, "it asks again for as long as it lasts"},
};

TEST_F(LinkEndToEnd, PassReadsAgainWhileTheFirstLengthIs8To62)
{
    for (const PassRow& row : kPasses) {
        SCOPED_TRACE(row.why);
        std::string script;
        for (const std::string& reply : row.replies)
            script += frame_line(reply);
        GatewayOptions options =
            with_sim({"--no-nodes", "--script", "$DIR/script.txt"}, rules_nowhere());
        options.files = {{"script.txt", script}};
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(run_one_pass(run, options, kWaitSeconds)) << run.child.stdoutText;
        expect_clean_stop(run, true);
        std::vector<TraceFrame> outs = trace_frames(gateway_trace(run), "OUT");
        EXPECT_EQ(count_if_frames(outs, is_plain_read), row.reads);
        EXPECT_EQ(count_if_frames(outs, is_set_clock), 1u);
    }
}

// With two receivers on the bus the first in libusb's list is opened; the
// second is never spoken to.
TEST_F(LinkEndToEnd, FirstOfTwoReceiversIsOpened)
{
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(run_one_pass(run, with_sim({"--second-receiver"}, rules_nowhere()), kWaitSeconds));
    expect_clean_stop(run, true);
    std::vector<std::string> trace = gateway_trace(run);
    EXPECT_EQ(find_line(trace, "OUT2 "), trace.size());
    EXPECT_EQ(find_line(trace, "IN2 "), trace.size());
    EXPECT_GE(trace_frames(trace, "OUT").size(), 3u);
    EXPECT_NE(run.child.stdoutText.find("Found tavrix (bus 1, device 2).\n"), std::string::npos);
    EXPECT_EQ(run.child.stdoutText.find("device 3"), std::string::npos);
}

// ---------------------------------------------------------------- transfer faults

// Replies that never come (the set-clock's, its read's and the first
// pass's) are time-outs, which count as success: no error, no reconnection,
// and readings go on.
TEST_F(LinkEndToEnd, TimeOutsCountAsSuccess)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, with_sim({"--stall-in", "3"}, rules_for(port))));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return server.wait_for_requests(1, std::chrono::milliseconds(0)); },
        kWaitSeconds))
        << run.child.stdoutText;
    expect_clean_stop(run, true);

    const std::string& out = run.child.stdoutText;
    EXPECT_EQ(count_lines(gateway_trace(run), "STALL IN"), 3u);
    EXPECT_EQ(out.find("SendMsg error"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "SetUSBClock\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "Found tavrix"), 1u) << out;
    EXPECT_EQ(count_of(out, "close usb\n"), 2u) << "only the two at the end";
}

struct ReconnectRow {
    const char* name;
    std::vector<std::string> simArgs;
    const char* error;       // printed by the failed exchange
    const char* foundAgain;  // printed when the receiver is opened again
    const char* plugAgain;   // trace line before the second clock setting
    const char* why;
};

const ReconnectRow kReconnects[] = {
    {"Pipe", {"--pipe-in", "1@2"}, "SendMsg error -9\n", "Found tavrix (bus 1, device 2).\n",
     "PIPE IN", "EPIPE on the first pass's reply: closed, reopened at the same address"},
    {"Unplug", {"--unplug-after", "3", "--replug-delay", "1000"}, "SendMsg error -4\n",
     "Found tavrix (bus 1, device 3).\n", "PLUG 1 3",
     "unplugged after the first pass, back a second later at a new address"},
};

void PrintTo(const ReconnectRow& row, std::ostream* os) { *os << row.name; }

class Reconnects : public LinkEndToEnd, public ::testing::WithParamInterface<ReconnectRow> {};

// A failed exchange closes the receiver; the next pass opens it again, sets
// its clock again and readings reach the server again.
TEST_P(Reconnects, ReceiverIsOpenedAgainAndReadingsResume)
{
    const ReconnectRow& row = GetParam();
    SCOPED_TRACE(row.why);
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, with_sim(row.simArgs, rules_for(port))));
    const std::string& out = run.child.stdoutText;
    ASSERT_TRUE(gateway_wait(
        run,
        [&] { return in_order(out, {"loading", row.error, row.foundAgain, "SetUSBClock\n"}); },
        kWaitSeconds))
        << out;
    size_t before = server.requests().size();
    ASSERT_TRUE(gateway_wait(
        run, [&] { return server.wait_for_requests(before + 1, std::chrono::milliseconds(0)); },
        kWaitSeconds))
        << "no reading after the reconnection\n" << out;
    expect_clean_stop(run, true);

    EXPECT_TRUE(in_order(out, {row.error, "close usb\n", row.foundAgain, "SetUSBClock\n"})) << out;
    std::vector<std::string> trace = gateway_trace(run);
    size_t plug = find_line(trace, row.plugAgain);
    ASSERT_LT(plug, trace.size());
    size_t secondClock = trace.size();
    for (size_t i = plug; i < trace.size() && secondClock == trace.size(); ++i)
        if (is_set_clock(trace_frame(trace[i], "OUT")))
            secondClock = i;
    ASSERT_LT(secondClock, trace.size()) << "no clock setting after " << row.plugAgain;
    std::vector<std::string> afterwards(trace.begin() + static_cast<long>(secondClock),
                                        trace.end());
    EXPECT_FALSE(trace_records(afterwards).empty()) << "no readings served after reconnecting";
    EXPECT_EQ(count_if_frames(trace_frames(trace, "OUT"), is_set_clock), 2u);
}

INSTANTIATE_TEST_SUITE_P(Fault, Reconnects, ::testing::ValuesIn(kReconnects),
                         [](const ::testing::TestParamInfo<ReconnectRow>& info) {
                             return std::string(info.param.name);
                         });

// Without a receiver every pass looks for one again, the loop goes on, and
// Enter still ends the run with status 0.
TEST_F(LinkEndToEnd, MissingReceiverIsLookedForEveryPass)
{
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, with_sim({"--no-receiver"}, rules_nowhere())));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stderrText, "No tavrix found.\n") >= 3; },
        kWaitSeconds))
        << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(run.child.stdoutText.find("Found tavrix"), std::string::npos);
    EXPECT_EQ(run.child.stdoutText.find("SetUSBClock"), std::string::npos);
    EXPECT_TRUE(trace_frames(gateway_trace(run), "OUT").empty());
}

// ---------------------------------------------------------------- clock resynchronisation

struct BurstRow {
    int records;        // stamped 10 s ahead of the host clock
    size_t clockSets;   // set-clock frames in the run
    const char* why;
};

void PrintTo(const BurstRow& row, std::ostream* os) { *os << row.records; }

class Bursts : public LinkEndToEnd, public ::testing::WithParamInterface<BurstRow> {};

// Once 14400 readings stamped more than 5 s ahead have arrived since the
// last setting, the pass ends by setting the clock again, right after the
// reply that brought the last of them; 14399 do not, and the pass reads on
// to the empty reply. The burst is served six records a reply, all in the
// one pass. Enter comes once that pass is over (it would end a pass that
// long early), in the pause, which it ends.
TEST_P(Bursts, ClockIsSetAgainAfter14400ReadingsAhead)
{
    const BurstRow& row = GetParam();
    SCOPED_TRACE(row.why);
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options =
        with_sim({"--no-nodes", "--burst", std::to_string(row.records) + ":10"}, rules_nowhere());
    options.verbose = false;  // 14400 traced records would only slow the run
    const size_t fullReplies = static_cast<size_t>(row.records) / 6;
    const size_t partReplies = row.records % 6 ? 1 : 0;
    const size_t plainReads = fullReplies + partReplies + (row.clockSets == 2 ? 0 : 1);
    ASSERT_TRUE(gateway_start(run, options));
    // The frames as they stood when the burst's pass was over: on a loaded
    // machine the next pass may begin before Enter arrives, adding its read.
    std::vector<TraceFrame> outs;
    ASSERT_TRUE(gateway_wait(
        run,
        [&] {
            outs = trace_frames(gateway_trace(run), "OUT");
            return count_if_frames(outs, is_plain_read) == plainReads &&
                   count_if_frames(outs, is_set_clock) == row.clockSets &&
                   !is_set_clock(outs.back());  // a setting's read follows it
        },
        kBurstSeconds));
    expect_clean_stop(run, false);

    std::vector<std::string> trace = gateway_trace(run);
    EXPECT_EQ(trace_records(trace).size(), static_cast<size_t>(row.records));
    EXPECT_EQ(count_if_frames(outs, is_plain_read), plainReads)
        << "every reply of the burst read in the one pass (then the empty one when no "
           "setting ends it)";
    EXPECT_EQ(count_if_frames(outs, is_set_clock), row.clockSets);
    EXPECT_EQ(count_of(run.child.stdoutText, "SetUSBClock\n"), row.clockSets);
    ASSERT_GE(outs.size(), 3u);
    EXPECT_EQ(is_set_clock(outs[outs.size() - 2]), row.clockSets == 2)
        << "the setting ends the pass";
}

INSTANTIATE_TEST_SUITE_P(Ahead, Bursts,
                         ::testing::Values(BurstRow{14400, 2, "the count runs out: set again"},
                                           BurstRow{14399, 1, "one short: no new setting"}),
                         [](const ::testing::TestParamInfo<BurstRow>& info) {
                             return "Records" + std::to_string(info.param.records);
                         });

}  // namespace
