// The whole gateway end to end: the real tavrix_http with the real libusb
// inside tavrix_sim's testbed, reporting to a capture server on loopback
// that keeps the exact bytes of every request.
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

// The reply served to the first pass, so that scripted records arrive in
// the second pass, whatever the read after the clock setting is answered.
const std::string kEmptyReply = frame_line("");

class GatewayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
};

// What a scripted run delivered: the records the receiver served and the
// requests the server received, each exactly `n` of them.
struct Delivery {
    int port = 0;
    std::vector<TraceRecord> served;
    std::vector<std::string> requests;
};

// Runs the gateway on `script` with rules_for's template until `n` requests
// have arrived and stops it cleanly; `window` spans the run.
void deliver(const std::string& script, size_t n, bool post, Delivery& out,
             DeviceClockWindow& window)
{
    CaptureServer server;
    out.port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(out.port, 0);
    GatewayRun run;
    RunGuard guard{run};
    window = DeviceClockWindow();
    ASSERT_TRUE(gateway_start(run, scripted_options(rules_for(out.port, post), script)));
    ASSERT_TRUE(gateway_wait_requests(run, server, n, kWaitSeconds)) << run.child.stdoutText;
    window.close();
    expect_clean_stop(run, true);
    out.served = trace_records(gateway_trace(run));
    out.requests = server.requests();
    ASSERT_EQ(out.served.size(), n);
    ASSERT_EQ(out.requests.size(), n);
}

// ---------------------------------------------------------------- the six rule kinds

struct KindRow {
    const char* record;  // script line after "record "
    unsigned code;
    // The request text for rules_for's template, "{T}" standing for the
    // device time the receiver stamped. Worked out by hand from the
    // catalogue's figures: the value to one decimal, the signal level
    // 3.3 b / 256 * -51.3 - 49.2 truncated toward zero (0 without a signal
    // byte), the id after the id mask, the type's low byte.
    const char* text;
    const char* why;
};

const KindRow kKinds[] = {
    {"10 1234 398c 0 77", 0x1234, "id=4660&type=1&time={T}&value=21%2E5&signal=-100",
     "rule 1, -273.15 + 0.02 * 14732 = 21.49; signal byte 77: -100.12"},
    {"9 2234 ff80 0", 0x2234, "id=8756&type=1&time={T}&value=%2D1%2E0&signal=0",
     "rule 2, signed 0xFF80 is -128: 0.0078125 * -128 = -1, a negative value"},
    {"9 4a10 1900 0", 0x4a10, "id=18960&type=1&time={T}&value=24%2E4&signal=0",
     "rule 3, even code: -39.6 + 0.01 * 6400 = 24.4"},
    {"9 4a11 0535 0", 0x4a11, "id=18960&type=3&time={T}&value=45%2E0&signal=0",
     "rule 4, odd code, id 0x4a10: -4 + 0.0405 * 1333 - 2.8e-6 * 1333^2 = 45.011"},
    {"10 6b20 0c80 0 128", 0x6b20, "id=27424&type=1&time={T}&value=25%2E0&signal=-133",
     "rule 5, 0.0078125 * 3200 = 25; signal byte 128: -133.845"},
    {"10 6b21 0bb8 0 255", 0x6b21, "id=27424&type=5&time={T}&value=9074%2E8&signal=-217",
     "rule 6, 10^(6.56 - 1.0998e-3 * 3000 + 1.9184e-7 * 3000^2 - 3.8123e-11 * 3000^3) "
     "= 10^3.957839 = 9074.84; signal byte 255: -217.83"},
};

std::string kinds_script()
{
    std::string script = kEmptyReply;
    for (const KindRow& row : kKinds)
        script += std::string("record ") + row.record + "\n";
    return script;
}

class RuleKinds : public GatewayEndToEnd, public ::testing::WithParamInterface<bool> {};

// Each reading of the six built-in rule kinds becomes one request with
// exactly these bytes: the converted value, the id after the id mask, the
// record's device time as the receiver served it, and the Host header with
// the port.
TEST_P(RuleKinds, EveryReadingArrivesAsTheExactRequest)
{
    const bool post = GetParam();
    const size_t n = sizeof kKinds / sizeof kKinds[0];
    Delivery got;
    DeviceClockWindow window;
    deliver(kinds_script(), n, post, got, window);
    if (HasFatalFailure())
        return;
    for (size_t i = 0; i < n; ++i) {
        const KindRow& row = kKinds[i];
        SCOPED_TRACE(row.why);
        EXPECT_EQ(got.served[i].code, row.code);
        EXPECT_TRUE(window.holds(got.served[i].time)) << window.describe();
        std::string text = with_time(row.text, got.served[i].time);
        EXPECT_EQ(got.requests[i],
                  post ? expected_post(got.port, text) : expected_get(got.port, text));
    }
}

INSTANTIATE_TEST_SUITE_P(Method, RuleKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Post" : "Get";
                         });

// The signal level of each signal byte, 3.3 b / 256 * -51.3 - 49.2 worked
// out by hand and truncated toward zero. Most bytes here give a level
// within 0.06 of a whole number, so that a slip of a tenth in any constant
// of the formula moves the level across it; a record without a signal
// byte reports 0.
TEST_F(GatewayEndToEnd, SignalLevelsArriveTruncatedTowardZero)
{
    struct Row {
        const char* record;
        const char* signal;
        const char* why;
    };
    const Row rows[] = {
        {"10 1234 398c 0 0", "-49", "byte 0: -49.2"},
        {"10 1234 398c 0 1", "-49", "byte 1: -49.861"},
        {"10 1234 398c 0 27", "-67", "byte 27: -67.055"},
        {"10 1234 398c 0 42", "-76", "byte 42: -76.974"},
        {"10 1234 398c 0 157", "-153", "byte 157: -153.022"},
        {"10 1234 398c 0 228", "-199", "byte 228: -199.974"},
        {"10 1234 398c 0 255", "-217", "byte 255: -217.829"},
        {"9 1234 398c 0", "0", "no signal byte"},
    };
    std::string script = kEmptyReply;
    for (const Row& row : rows)
        script += std::string("record ") + row.record + "\n";
    const size_t n = sizeof rows / sizeof rows[0];
    Delivery got;
    DeviceClockWindow window;
    deliver(script, n, false, got, window);
    if (HasFatalFailure())
        return;
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(rows[i].why);
        std::string text = "id=4660&type=1&time=" + std::to_string(got.served[i].time) +
                           "&value=21%2E5&signal=" + rows[i].signal;
        EXPECT_EQ(got.requests[i], expected_get(got.port, text));
    }
}

// Every template byte that is not a letter or a digit is sent as '%' and
// two lower-case hex digits, blanks, punctuation and bytes above 0x7F
// alike; "==" and "&&" stand for '=' and '&'.
TEST_F(GatewayEndToEnd, TemplateBytesArePercentEncoded)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    std::string rules = "B1\nEhttp://127.0.0.1:" + std::to_string(port) +
                        "/store\nZroom==hall 2/b&&t==$v\xB0" "C&&tag==x-y.z_~%\n";
    ASSERT_TRUE(gateway_start(run, scripted_options(rules, kEmptyReply + "record 9 1234 398c 0\n")));
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stdoutText;
    expect_clean_stop(run, true);

    EXPECT_EQ(server.requests(),
              std::vector<std::string>{expected_get(
                  port, "room=hall%202%2fb&t=21%2E5%b0C&tag=x%2dy%2ez%5f%7e%25")});
}

// ---------------------------------------------------------------- catalogue and recency

// A device.xml in the working directory, with an XML declaration in front,
// replaces the built-in catalogue: its one rule converts, and a reading only
// the built-in catalogue knows is not sent.
TEST_F(GatewayEndToEnd, DeviceFileReplacesTheBuiltInCatalogue)
{
    const char* catalogue =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<deviceinfo>\n"
        "  <version>one test rule</version>\n"
        "  <devicetypes>\n"
        "    <devicetype><m1>F000</m1><m2>1000</m2><type>7</type><dm>00ff</dm>\n"
        "      <vLo>0</vLo><vUp>100</vUp><p>0.5</p><p>0.001</p></devicetype>\n"
        "  </devicetypes>\n"
        "</deviceinfo>\n";

    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options = scripted_options(
        rules_for(port), kEmptyReply + "record 9 1234 03e8 0\nrecord 9 4a10 1900 0\n");
    options.files.push_back({"device.xml", catalogue});
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stdoutText;
    expect_clean_stop(run, true);

    const std::string& out = run.child.stdoutText;
    EXPECT_NE(out.find("loading ./device.xml\nversion = one test rule\nsuccess (1 types)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("success (6 types)"), std::string::npos);
    EXPECT_NE(out.find("not valid\n"), std::string::npos) << "the 4a10 reading has no rule";
    std::vector<TraceRecord> served = trace_records(gateway_trace(run));
    ASSERT_EQ(served.size(), 2u);
    // 0.5 + 0.001 * 1000 = 1.5; id 0x1234 & 0x00ff = 0x34.
    EXPECT_EQ(server.requests(),
              std::vector<std::string>{expected_get(
                  port, with_time("id=52&type=7&time={T}&value=1%2E5&signal=0", served[0].time))});
}

// A reading stamped 40 s before now is only traced; the recent one served
// with it in the same reply (the first rule-kind row's record) is sent.
TEST_F(GatewayEndToEnd, OldReadingsAreNeglected)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(
        run, scripted_options(rules_for(port), kEmptyReply + "record 9 4a11 0535 -40\n"
                                                     "record 10 1234 398c 0 77\n")));
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stdoutText;
    expect_clean_stop(run, true);

    std::vector<TraceRecord> served = trace_records(gateway_trace(run));
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1].time - served[0].time, 40u);
    const std::string& out = run.child.stdoutText;
    EXPECT_NE(out.find("NEGLECT [1] time " + std::to_string(served[0].time + 946684800)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("RECENT [10] time "), std::string::npos) << out;
    EXPECT_EQ(server.requests(),
              std::vector<std::string>{expected_get(
                  port, with_time(kKinds[0].text, served[1].time))});
}

// ---------------------------------------------------------------- servers that fail

struct ServerFault {
    const char* name;
    bool listening;  // false: nothing listens on the port
    CaptureBehaviour behaviour;
    const char* trace;  // the request's verbose failure line
    const char* why;
};

const ServerFault kServerFaults[] = {
    {"Refused", false, CaptureBehaviour::closeAtOnce(), "no connect\n",
     "nothing listens: the connection is refused"},
    {"Hold", true, CaptureBehaviour::hold(), "no receive\n",
     "the server neither answers nor closes: the answer's bound ends the wait"},
    {"Reset", true, CaptureBehaviour::reset(), "no receive\n",
     "the server resets the connection after reading the request"},
};

void PrintTo(const ServerFault& fault, std::ostream* os) { *os << fault.name; }

class ServerFaults : public GatewayEndToEnd,
                     public ::testing::WithParamInterface<ServerFault> {};

// Two readings to a failing server: each costs at most its bound, nothing
// is retried, and the gateway goes on polling the receiver afterwards.
TEST_P(ServerFaults, GatewayKeepsPolling)
{
    const ServerFault& fault = GetParam();
    SCOPED_TRACE(fault.why);
    CaptureServer server;
    RefusingPort nowhere;
    int port = fault.listening ? server.start(fault.behaviour) : nowhere.port();
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    double started = monotonic_seconds();
    ASSERT_TRUE(gateway_start(run, scripted_options(rules_for(port), kEmptyReply +
                                                                 "record 9 1234 398c 0\n"
                                                                 "record 9 1234 398d 0\n")));

    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, fault.trace) >= 2; }, 40))
        << run.child.stdoutText;
    // Start-up, a 2 s pause, then two readings of at most 5 s each, with
    // generous room for a loaded machine.
    EXPECT_LT(monotonic_seconds() - started, 2 + 2 * 5 + 10.0);
    size_t reads = trace_frames(gateway_trace(run), "OUT").size();
    EXPECT_TRUE(gateway_wait(
        run, [&] { return trace_frames(gateway_trace(run), "OUT").size() >= reads + 2; },
        kWaitSeconds))
        << "no polling after the failed requests";
    expect_clean_stop(run, true);

    EXPECT_EQ(count_of(run.child.stdoutText, fault.trace), 2u) << run.child.stdoutText;
    EXPECT_EQ(count_of(run.child.stdoutText, "request to 127.0.0.1"), 2u);
    if (fault.listening) {
        EXPECT_EQ(server.accepted(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Server, ServerFaults, ::testing::ValuesIn(kServerFaults),
                         [](const ::testing::TestParamInfo<ServerFault>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
