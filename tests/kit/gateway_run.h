#pragma once
// End-to-end runs: the real gateway binary, with the real libusb, inside
// tavrix_sim's testbed, in a private working directory, reporting to a
// capture server on loopback.
//
//   testkit::CaptureServer server;
//   int port = server.start(testkit::CaptureBehaviour::answer(kOk));
//   GatewayRun run;
//   ASSERT_TRUE(gateway_start(run, {.rules = rules_for(port)}));
//   ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(20)));
//   EXPECT_TRUE(gateway_stop(run, 20));   // Enter, then a bounded wait
//   EXPECT_EQ(run.child.status, 0);
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "kit/net.h"
#include "kit/process.h"

struct GatewayOptions {
    std::vector<std::string> simArgs;  // before "--"; "$DIR" stands for the run's directory
    std::string rules;                 // rules.txt content
    bool verbose = true;               // pass -v to the gateway
    std::vector<std::pair<std::string, std::string>> files;  // written into the directory
    bool insideSim = true;             // false: the gateway alone on this machine's real bus
    // A command the whole run is started under (e.g. a namespace wrapper
    // that ends by exec'ing its arguments); empty: none.
    std::vector<std::string> wrapper;
};

struct GatewayRun {
    std::string dir;  // working directory: rules.txt, trace.txt and the given files
    ChildProcess child;
};

// A plain answer that lets the gateway's request end at once.
extern const char* const kHttpOk;

// A rule file sending GET (or POST) to 127.0.0.1:port/store with every tag.
std::string rules_for(int port, bool post = false);

bool gateway_start(GatewayRun& run, const GatewayOptions& options);
// Presses Enter and waits up to `seconds` for the exit; kills it otherwise.
bool gateway_stop(GatewayRun& run, double seconds);
// Lines of the simulator's trace file so far.
std::vector<std::string> gateway_trace(const GatewayRun& run);
// Kills what still runs and removes the directory.
void gateway_cleanup(GatewayRun& run);

std::vector<std::string> split_lines(const std::string& text);
size_t count_of(const std::string& text, const std::string& what);

// ---------------------------------------------------------------- trace frames
//
// The frames of the trace: "OUT <128 hex digits>" for a frame the first
// receiver took, "IN <128 hex digits>" for a reply it served.

using TraceFrame = std::vector<unsigned char>;

// The 64 bytes of a trace line whose first word is `kind` ("OUT", "IN");
// empty for any other line or a malformed one.
TraceFrame trace_frame(const std::string& line, const std::string& kind);
// Every frame of that kind, in trace order.
std::vector<TraceFrame> trace_frames(const std::vector<std::string>& trace,
                                     const std::string& kind);

// One measurement record of a reply, read by the record layout:
// length byte, sensor code (little-endian), raw value (big-endian), device
// time (little-endian), and the signal byte of a record of length 10.
struct TraceRecord {
    int length = 0;
    unsigned code = 0;
    unsigned raw = 0;
    unsigned long time = 0;
    int signal = -1;  // -1 without a signal byte
};
// The records of a reply with status 0, from byte 1 up to the first length
// byte that is not 8..10 or a record that would not fit.
std::vector<TraceRecord> reply_records(const TraceFrame& reply);
// The records of every reply in the trace, in the order they were served.
std::vector<TraceRecord> trace_records(const std::vector<std::string>& trace);

// TraceFrame tests by command code: set clock (4) and the plain read of a pass
// (3 with bytes 1..63 zero).
bool is_set_clock(const TraceFrame& out);
bool is_plain_read(const TraceFrame& out);
// Bytes 1..4 of a command, least significant first.
unsigned long frame_time(const TraceFrame& out);

// ---------------------------------------------------------------- helpers

// Seconds since 2000-01-01 00:00:00 UTC by this machine's clock.
unsigned long device_time_now();

// Collects the gateway's output while waiting for `done`, for at most
// `seconds`. True when `done` held, false when the time ran out. A run that
// has ended is waited on all the same, for files others write.
template <typename Done>
bool gateway_wait(GatewayRun& run, Done done, double seconds);
// Monotonic seconds, for loose upper bounds on how long something took.
double monotonic_seconds();

template <typename Done>
bool gateway_wait(GatewayRun& run, Done done, double seconds)
{
    double deadline = monotonic_seconds() + seconds;
    for (;;) {
        if (done())
            return true;
        if (monotonic_seconds() >= deadline)
            return false;
        if (child_wait(run.child, 0.05))  // it has ended: nothing left to collect
            usleep(50 * 1000);
    }
}

// ---------------------------------------------------------------- expected requests
//
// A conversion rule as the tests see it, to work out independently what
// the gateway must send for a record.
struct RuleModel {
    unsigned codeMask = 0xFFFF;
    unsigned codeMatch = 0;
    int type = 0;
    unsigned idMask = 0xFFFF;
    float low = 0;
    float high = 0;
    bool isSigned = false;
    int scale = 0;
    std::vector<float> coefficients;
};

// The six rules of the built-in catalogue, in catalogue order.
const std::vector<RuleModel>& builtin_rules();
// The first rule whose code test takes `code` (value range not checked).
const RuleModel* rule_for(const std::vector<RuleModel>& rules, unsigned code);
// The value: coefficients widened from float, Horner in double, the scale
// function, rounded to float.
float converted_value(const RuleModel& rule, unsigned raw);
// The signal level of a signal byte, rounded to float at each step.
float signal_level(int signalByte);
// The value with one decimal as fcvt gives it, '-' and '.' percent-encoded.
std::string encoded_value(float value);
// The text of rules_for's template for this record converted by `rule`.
std::string expected_text(const TraceRecord& record, const RuleModel& rule);
// The exact bytes of the two request formats to 127.0.0.1:port/store.
std::string expected_get(int port, const std::string& text);
std::string expected_post(int port, const std::string& text);

// ---------------------------------------------------------------- ending a run

// Presses Enter and checks that the run ends well within `seconds`: exit
// status 0 (a sanitizer report would make it non-zero), the simulator's
// last trace line "STATS ... outstanding=0", and for a verbose run "close
// usb" twice as the last lines of output.
void expect_clean_stop(GatewayRun& run, bool verbose, double seconds = 30);

// A script line for a whole reply, and the empty reply that ends a pass.
std::string frame_line(const std::string& hexStart);
