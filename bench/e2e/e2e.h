#pragma once
// What the modes of e2e_bench share: the options, clocks and figures,
// the /proc readers, the child runs against the sink, the floor; and each
// mode's entry point. Each mode's file opens with what it measures.
#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/process.h"

namespace e2e {

// The lean sink's answer to every request.
inline constexpr char kAnswer[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// ---------------------------------------------------------------- options (options.cpp)

struct Options {
    std::string mode, standin, gateway, sim, scripts, baseline, self, request, caFile, pattern;
    std::string oldStandin;  // the stand-in of an older commit, run beside this one's
    std::string timeTool = "/usr/bin/time";
    std::string python = "/usr/bin/python3";
    long readings = 10000;
    long scriptReadings = 2000;
    long curlReadings = 500;
    long count = 0;
    int port = 0;
    int secondPort = 0;  // the floor: each reading to --port, then to this one
    int rounds = 5;
    double seconds = 300;
};

// False on an unknown option, or when a mode other than the floor has no
// --standin.
bool parse_options(int argc, char** argv, Options& o);

// ---------------------------------------------------------------- figures (figures.cpp)

double monotonic_seconds();
void sleep_seconds(double s);
double median(std::vector<double> v);
double usage_cpu_seconds(const rusage& u);
double per_reading_us(double seconds, long readings);

struct Figures {
    bool ok = false;
    long readings = 0;     // what was asked for
    long requests = 0;     // what the sink counted
    double rate = 0.0;     // requests per second at the sink, first to last
    double cpuSeconds = 0.0;
    double userSeconds = 0.0;  // of cpuSeconds, in user mode
    long maxRssKib = 0;
    long switches = 0;         // context switches, voluntary and not
    // The stand-in's own line: the readings' pass by itself.
    double passWall = 0.0, passCpu = 0.0;
    double firstReply = 0.0;  // monotonic seconds of the first reply with records
    // Readings per second from the first reply with records (the stand-in)
    // or the gateway's start (the testbed) to the last request at the sink.
    double endToEndRate = 0.0;
    // With a second output (StandinRun::also): what its sink counted.
    long alsoRequests = 0;
    double alsoRate = 0.0;
};

// A finished child's CPU, resident set and switches, into `f`.
void take_usage(Figures& f, const ChildProcess& c);

// The figures of the rounds of one kind, per reading, for their medians.
struct Series {
    std::vector<double> rate, cpuUs, userUs, rssKib, passUs, passCpuUs, switches, endToEnd;

    void add(const Figures& f);
    bool empty() const { return rate.empty(); }
};

void print_round(const char* what, const Figures& f);
// `rss`: a process of ours, measured by wait4, so more is known of it.
void print_series(const char* key, const Series& s, bool rss);

// ---------------------------------------------------------------- /proc and tools (proc.cpp)

struct ProcStat {
    bool ok = false;
    pid_t ppid = 0;
    std::string comm;
    double cpuSeconds = 0.0;  // utime + stime, all threads, in clock ticks
};

ProcStat read_stat(pid_t pid);
// CPU seconds of the threads of `pid` alive now, to the nanosecond; -1
// when they cannot be read.
double live_threads_cpu(pid_t pid);
// The first process below `root` (any depth up to 4) whose name is `comm`.
pid_t find_descendant(pid_t root, const std::string& comm);
pid_t wait_for_descendant(pid_t root, const std::string& comm, double seconds);
std::string base_name(const std::string& path);
// System calls by name from the table of `strace -c`.
std::map<std::string, double> strace_calls(const std::string& text);

// ---------------------------------------------------------------- child runs (runs.cpp)

// Waits until the sink has counted `want` requests, none came for `quiet`
// seconds, or `limit` seconds passed, draining the child's output meanwhile.
void wait_for_requests(ChildProcess& c, const testkit::CaptureServer& sink, long want,
                       double quiet, double limit);

struct StandinRun {
    long readings = 0;
    int perReply = 6;
    long age = 0;           // -3600: too old to send
    std::string catalogue;  // device.xml text; empty: the built-in one
    bool receiver = true;   // false: the stand-in's bus is empty
    std::string rules;      // rules.txt text; empty: GET to the sink
    std::vector<std::string> options;  // the gateway's, before the rule file
    long perPass = 0;       // readings in one pass at most; 0: all at once
    std::string standin;    // another stand-in than --standin (an older commit's)
    testkit::CaptureServer* also = nullptr;  // a second output, --also to this sink
};

// The stand-in gateway over `run` to its end, the sink counting.
Figures run_standin(const Options& o, testkit::CaptureServer& sink, const StandinRun& run);
// Runs a command that sends `readings` requests to the sink and ends.
Figures run_sender(testkit::CaptureServer& sink, const std::vector<std::string>& argv,
                   long readings, const std::string& cwd, const char* what);
// The real gateway inside the testbed, a burst of `readings`, under
// `wrapper` (a command it is started under) when one is given.
Figures run_testbed(const Options& o, testkit::CaptureServer& sink, long readings,
                    const std::vector<std::string>& wrapper = {});
// `readings` kept by the stand-in (--keep=1h, and `more`) while the sink is
// away, then drained once it is back.
Figures run_kept(const Options& o, testkit::CaptureServer& sink, long readings,
                 const std::vector<std::string>& more = {});
// A lean sink that can go away, and the request text of a warm-up run.
bool switchable_sink(const Options& o, testkit::CaptureServer& sink, std::string& text);

// ---------------------------------------------------------------- the floor (floor.cpp)

// The floor client run as a child of ours, sending `text` `readings` times
// to `port` (0: the sink's); `extra`: more options of the floor mode
// (--pattern gateway, --ca FILE).
Figures run_floor(const Options& o, testkit::CaptureServer& sink, const std::string& text,
                  long readings, const std::vector<std::string>& extra = {}, int port = 0);

// ---------------------------------------------------------------- the modes

int floor_mode(const Options& o);
int throughput_mode(const Options& o);
int growth_mode(const Options& o);
int rss_mode(const Options& o);
int idle_mode(const Options& o);
int profile_mode(const Options& o);
int keep_mode(const Options& o);
int https_mode(const Options& o);
int spool_mode(const Options& o);
int parallel_mode(const Options& o);
int loopgap_mode(const Options& o);
int influx_mode(const Options& o);
int outputs_mode(const Options& o);

}  // namespace e2e
