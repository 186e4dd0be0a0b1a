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

#include "kit/capture_server.h"
#include "kit/net.h"
#include "kit/process.h"
#include "kit/time_scale.h"

struct GatewayOptions {
    std::vector<std::string> simArgs;  // before "--"; "$DIR" stands for the run's directory
    std::string rules;                 // rules.txt content
    bool verbose = true;               // pass -v to the gateway
    std::vector<std::string> gatewayArgs;  // options after -v, before the rule file
    std::vector<std::pair<std::string, std::string>> files;  // written into the directory
    bool insideSim = true;             // false: the gateway alone on this machine's real bus
    std::vector<std::string> env;          // "NAME=value" added to the environment
    // A command the whole run is started under (e.g. a namespace wrapper
    // that ends by exec'ing its arguments); empty: none.
    std::vector<std::string> wrapper;
    // With the clock shim preloaded into the gateway alone: its calendar
    // clock runs this many seconds off the machine's, until
    // gateway_set_clock_offset moves it.
    bool clockShim = false;
    long long clockOffset = 0;
    // Libraries preloaded into the gateway alone (e.g. kit/ioshim), with
    // their settings in `env`.
    std::vector<std::string> preload;
};

struct GatewayRun {
    std::string dir;  // working directory: rules.txt, trace.txt and the given files
    ChildProcess child;
};

// A plain answer that lets the gateway's request end at once.
extern const char* const kHttpOk;

// A rule file sending GET (or POST) to 127.0.0.1:port/store with every tag.
std::string rules_for(int port, bool post = false);

// Options for a run whose simulator has no nodes and serves the replies of
// `script` (written into the run's directory as script.txt), with `rules`
// as the rule file and `gatewayArgs` passed to the gateway.
GatewayOptions scripted_options(const std::string& rules, const std::string& script,
                                std::vector<std::string> gatewayArgs = {});

bool gateway_start(GatewayRun& run, const GatewayOptions& options);
// Steps the calendar clock of a gateway started with clockShim: from now on
// it runs `seconds` off the machine's clock.
void gateway_set_clock_offset(const GatewayRun& run, long long seconds);
// Presses Enter and waits up to `seconds` (scaled, kit/time_scale.h) for
// the exit; kills it otherwise.
bool gateway_stop(GatewayRun& run, double seconds);
// Lines of the simulator's trace file so far.
std::vector<std::string> gateway_trace(const GatewayRun& run);
// Kills what still runs and removes the directory.
void gateway_cleanup(GatewayRun& run);

// Cleans a run up when the test ends, by a failed assertion too.
struct RunGuard {
    GatewayRun& run;
    ~RunGuard() { gateway_cleanup(run); }
};
// The process id of the gateway the simulator of `run` started; -1 when it
// cannot be found.
pid_t gateway_pid(const GatewayRun& run);
// The process named `name` (as /proc/PID/stat gives it) whose parent is
// `parent`, or -1.
pid_t child_named(pid_t parent, const std::string& name);
// The memory map (/proc/<pid>/maps) of the gateway the simulator of `run`
// started; empty when that process cannot be found.
std::string gateway_maps(const GatewayRun& run);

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

// The stretch of a run within which the gateway or the simulator reads the
// host clock for a device time (seconds since 2000-01-01 00:00:00 UTC). At
// each end the test reads the calendar clock together with the monotonic
// clock. A device time read in between lies within the stretch's monotonic
// length after the first calendar reading, or before the last one: the
// second form holds when the calendar clock was stepped (by NTP, say)
// before the reading, the first when it was stepped after it, so a step
// during the run cannot fail the check.
class DeviceClockWindow {
public:
    DeviceClockWindow();  // reads the start
    void close();         // reads the end

    // True when `deviceTime` fits the stretch, give or take `slackSeconds`
    // (whole-second clocks on both sides).
    bool holds(unsigned long deviceTime, long slackSeconds = 2) const;
    std::string describe() const;

private:
    long long startCalendar_ = 0, endCalendar_ = 0;  // device seconds
    double startMonotonic_ = 0, endMonotonic_ = 0;
};

// Collects the gateway's output while waiting for `done`, for at most
// `seconds` (scaled for a slow machine, kit/time_scale.h). True when `done`
// held, false when the time ran out. A run that has ended is waited on all
// the same, for files others write.
template <typename Done>
bool gateway_wait(GatewayRun& run, Done done, double seconds);
// gateway_wait until `server` has received `n` requests.
bool gateway_wait_requests(GatewayRun& run, const testkit::CaptureServer& server, size_t n,
                           double seconds);
// Monotonic seconds, for loose upper bounds on how long something took.
double monotonic_seconds();
// The machine's calendar clock as a device time (seconds since
// 2000-01-01 00:00:00 UTC), read by the test itself: the reference for a
// gateway whose clock the shim has moved.
unsigned long device_time_now();

template <typename Done>
bool gateway_wait(GatewayRun& run, Done done, double seconds)
{
    double deadline = monotonic_seconds() + scaled_seconds(seconds);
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
// What the gateway must send is written out in the tests as literal text,
// worked out once from the catalogue's figures, never computed by a second
// copy of the conversion. Only the device time is known at run time: a
// literal request text holds "{T}" where the record's time goes.

// The text with "{T}" replaced by the device time.
std::string with_time(const std::string& text, unsigned long time);
// The exact bytes of the two request formats to 127.0.0.1:port/store.
std::string expected_get(int port, const std::string& text);
std::string expected_post(int port, const std::string& text);

// ---------------------------------------------------------------- ending a run

// Presses Enter and checks that the run ends well within `seconds`: exit
// status 0 (a sanitizer report would make it non-zero), the simulator's
// last trace line "STATS ... outstanding=0", and for a verbose run "close
// usb" twice as the last lines of output.
void expect_clean_stop(GatewayRun& run, bool verbose, double seconds = 30);
// The same checks for a run that has already ended (by a signal, say).
void expect_clean_end(GatewayRun& run, bool verbose);

// A script line for a whole reply, and the empty reply that ends a pass.
std::string frame_line(const std::string& hexStart);

// Sensor 1234's temperatures for a script: raw 398c, 3991, 3996, ... (a
// step of 5). The temperature rule, -273.15 + 0.02 x, reads raw 0x398c
// (14732) as 21.49, sent as 21.5, and each step adds 0.1: every value lies
// 0.04 from a rounding boundary, and each request is told apart.
constexpr unsigned kScriptFirstRaw = 0x398c;
constexpr unsigned kScriptRawStep = 5;
// `n` of them: all in one reply of the second pass, or one a pass; with a
// `firstSignal` byte (hex, "77" is -100 dBm) the first carries it.
enum class ScriptPasses { OneReply, OneAPass };
std::string readings_script(int n, ScriptPasses passes = ScriptPasses::OneReply,
                            const char* firstSignal = nullptr);
// The GET requests to 127.0.0.1:port that rules_for(port) makes of those
// readings, for the records the run's trace shows served, in order.
std::vector<std::string> expected_requests(const GatewayRun& run, int port);
