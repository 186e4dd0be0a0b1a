/*
 * Runs the gateway end to end as a child process and reads back what it did. gateway_start
 * prepares a private directory, assembles one command line from wrapper, simulator and gateway,
 * and starts it; gateway_stop ends it and gateway_cleanup removes the directory. The simulator
 * writes trace.txt there, and the trace functions turn its lines into frames and then into
 * records. readings_script and expected_requests are the two ends of one test: the first scripts
 * sensor values, the second derives from the served records the requests that must arrive.
 * Anything that reads the trace has to run before gateway_cleanup.
 */
#include "kit/gateway_run.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <gtest/gtest.h>

#include "kit/paths.h"
#include "sim/hex.h"

const char* const kHttpOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The Z line and the /store path decide the request text that expected_get, expected_post and
// expected_requests spell out (id=4660&type=1&...), so a change here has to be made there too.
std::string rules_for(int port, bool post)
{
    return std::string("# end-to-end test rules\n") + (post ? "B2\n" : "B1\n") +
           "Ehttp://127.0.0.1:" + std::to_string(port) +
           "/store\nZid==$i&&type==$q&&time==$S&&value==$v&&signal==$r\n";
}

namespace {

// The command line that starts the gateway with the test's preload
// libraries (the clock shim, kit/ioshim) added to the list the simulator
// hands it, so that only the gateway is touched, never the simulator.
std::vector<std::string> shimmed(const std::vector<std::string>& gateway)
{
    // The gateway's path becomes $0 and its options "$@", so arguments with spaces survive the
    // shell. An inherited LD_PRELOAD stays in front: "a" and "b" give "a:b", an unset one gives
    // just "b". The exec matters: the gateway takes over the shell's process id and stays a direct
    // child of the simulator, which is how gateway_pid finds it.
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "LD_PRELOAD=\"${LD_PRELOAD:+$LD_PRELOAD:}$TAVRIX_GATEWAY_PRELOAD\" exec \"$0\" \"$@\""};
    argv.insert(argv.end(), gateway.begin(), gateway.end());
    return argv;
}

std::string clock_offset_path(const GatewayRun& run) { return run.dir + "/clock_offset"; }

}  // namespace

void gateway_set_clock_offset(const GatewayRun& run, long long seconds)
{
    // A new file renamed over the old: the shim never reads half a number.
    std::string path = clock_offset_path(run);
    write_file(path + ".new", std::to_string(seconds) + "\n");
    EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0) << path;
}

GatewayOptions scripted_options(const std::string& rules, const std::string& script,
                                std::vector<std::string> gatewayArgs)
{
    GatewayOptions options;
    options.rules = rules;
    // "$DIR" stays literal here, as the directory does not exist until gateway_start creates it
    // and fills in the name.
    options.simArgs = {"--no-nodes", "--script", "$DIR/script.txt"};
    options.files = {{"script.txt", script}};
    options.gatewayArgs = std::move(gatewayArgs);
    return options;
}

// The order on the command line is wrapper, simulator with its options, "--", gateway with its
// options, rules.txt. With insideSim false the simulator part and the "--" drop out. False means
// that no directory could be made or the child did not start; in the second case the directory
// remains for gateway_cleanup.
bool gateway_start(GatewayRun& run, const GatewayOptions& options)
{
    run.dir = make_temp_dir();
    if (run.dir.empty())
        return false;
    write_file(run.dir + "/rules.txt", options.rules);
    for (const auto& file : options.files)
        write_file(run.dir + "/" + file.first, file.second);

    std::vector<std::string> argv = options.wrapper;
    if (options.insideSim) {
        for (std::string arg : {std::string(sim_path()), std::string("--trace"),
                                run.dir + "/trace.txt"})
            argv.push_back(arg);
        for (std::string arg : options.simArgs) {
            for (size_t at; (at = arg.find("$DIR")) != std::string::npos;)
                arg.replace(at, 4, run.dir);
            argv.push_back(arg);
        }
        argv.push_back("--");
    }
    std::vector<std::string> gateway = {gateway_path()};
    if (options.verbose)
        gateway.push_back("-v");
    gateway.insert(gateway.end(), options.gatewayArgs.begin(), options.gatewayArgs.end());
    // A relative name works because the child is started with run.dir as its working directory.
    gateway.push_back("rules.txt");
    std::vector<std::string> env = options.env;
    std::string preload;
    for (const std::string& library : options.preload)
        preload += (preload.empty() ? "" : ":") + library;
    if (options.clockShim) {
        // The offset file is written before the child starts, so the shim finds it from its first
        // look.
        gateway_set_clock_offset(run, options.clockOffset);
        preload += (preload.empty() ? "" : ":") + std::string(clockshim_path());
        env.push_back("TAVRIX_CLOCKSHIM_FILE=" + clock_offset_path(run));
    }
    // With nothing to preload the gateway is started directly, without a shell in between.
    if (!preload.empty()) {
        gateway = shimmed(gateway);
        env.push_back("TAVRIX_GATEWAY_PRELOAD=" + preload);
    }
    argv.insert(argv.end(), gateway.begin(), gateway.end());
    return child_start(run.child, argv, env, run.dir);
}

// The result is that of the wait, so a gateway that had to be killed still gives false.
// child_finish runs in both cases, before the callers look at the exit status and the output.
bool gateway_stop(GatewayRun& run, double seconds)
{
    child_write(run.child, "\n");
    bool exited = child_wait(run.child, scaled_seconds(seconds));
    child_finish(run.child);
    return exited;
}

std::vector<std::string> gateway_trace(const GatewayRun& run)
{
    return split_lines(read_file(run.dir + "/trace.txt"));
}

void gateway_cleanup(GatewayRun& run)
{
    // The processes are ended first, so that they do not write into the directory while it is
    // being removed.
    child_finish(run.child);
    remove_tree(run.dir);
    run.dir.clear();
}

// If several processes match, the last one listed wins. The kernel cuts the name in stat to 15
// characters, so a longer `name` finds nothing. A gateway started through shimmed() is not found
// until the shell has exec'd it, as the name is still that of the shell.
pid_t child_named(pid_t parent, const std::string& name)
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return -1;
    pid_t found = -1;
    while (dirent* e = readdir(proc)) {
        // atoi gives 0 for entries such as "self" or "meminfo", which are skipped.
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // The process name may itself hold spaces or parentheses, so the fields are counted from
        // the last ')': in "12 (a) b) S 7" what follows it is the state, skipped by %*c, and the
        // parent 7.
        size_t close = stat.rfind(')');
        int ppid = 0;
        if (close != std::string::npos && stat.find("(" + name + ")") != std::string::npos &&
            sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == parent)
            found = pid;
    }
    closedir(proc);
    return found;
}

// The tavrix_http process whose parent is the simulator of `run`, or -1.
pid_t gateway_pid(const GatewayRun& run) { return child_named(run.child.pid, "tavrix_http"); }

std::string gateway_maps(const GatewayRun& run)
{
    pid_t pid = gateway_pid(run);
    return pid > 0 ? read_file("/proc/" + std::to_string(pid) + "/maps") : std::string();
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". An unfinished last line is returned as well, which can happen with the trace of a
// running simulator.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Overlapping matches count, because the search moves on by one character: "aa" occurs twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

namespace {

constexpr size_t FRAME_BYTES = 64;

}  // namespace

// The exact length check rejects a line that is still being written and keeps line[i + 1] in
// range. The digits "3a" become 3 * 16 + 10 = 58.
TraceFrame trace_frame(const std::string& line, const std::string& kind)
{
    std::string prefix = kind + " ";
    if (line.compare(0, prefix.size(), prefix) != 0 ||
        line.size() != prefix.size() + 2 * FRAME_BYTES)
        return {};
    TraceFrame frame;
    for (size_t i = prefix.size(); i < line.size(); i += 2) {
        int high = hex_digit_value(line[i]);
        int low = hex_digit_value(line[i + 1]);
        if (high < 0 || low < 0)
            return {};
        frame.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return frame;
}

std::vector<TraceFrame> trace_frames(const std::vector<std::string>& trace, const std::string& kind)
{
    std::vector<TraceFrame> frames;
    for (const std::string& line : trace) {
        TraceFrame frame = trace_frame(line, kind);
        if (!frame.empty())
            frames.push_back(frame);
    }
    return frames;
}

std::vector<TraceRecord> reply_records(const TraceFrame& reply)
{
    std::vector<TraceRecord> records;
    if (reply.size() != FRAME_BYTES || reply[0] != 0)
        return records;
    size_t p = 1;
    while (p < FRAME_BYTES) {
        int length = reply[p];
        // Lengths 8 and 9 both read up to p + 8, so for 8 the top byte of the time is the byte at
        // which the next record starts. Seven records of length 9 fill a frame exactly: the last
        // starts at 55 and ends at 63. A length of 10 at 55 would need byte 64 and ends the loop.
        size_t last = p + (length == 10 ? 9 : 8);  // the last byte the record reads
        if (length < 8 || length > 10 || last >= FRAME_BYTES)
            break;
        TraceRecord r;
        r.length = length;
        // The two fields have opposite byte orders: 34 12 gives code 0x1234 (4660), while 39 8c
        // gives raw 0x398c (14732).
        r.code = reply[p + 1] | (reply[p + 2] << 8);
        r.raw = (reply[p + 3] << 8) | reply[p + 4];
        // The bytes are widened before the shift, since a byte of 128 or more shifted left by 24
        // does not fit an int.
        r.time = static_cast<unsigned long>(reply[p + 5]) |
                 (static_cast<unsigned long>(reply[p + 6]) << 8) |
                 (static_cast<unsigned long>(reply[p + 7]) << 16) |
                 (static_cast<unsigned long>(reply[p + 8]) << 24);
        if (length == 10)
            r.signal = reply[p + 9];
        records.push_back(r);
        p += static_cast<size_t>(length);
    }
    return records;
}

std::vector<TraceRecord> trace_records(const std::vector<std::string>& trace)
{
    std::vector<TraceRecord> records;
    for (const TraceFrame& reply : trace_frames(trace, "IN")) {
        std::vector<TraceRecord> more = reply_records(reply);
        records.insert(records.end(), more.begin(), more.end());
    }
    return records;
}

bool is_set_clock(const TraceFrame& out)
{
    return out.size() == FRAME_BYTES && out[0] == 4;
}

bool is_plain_read(const TraceFrame& out)
{
    if (out.size() != FRAME_BYTES || out[0] != 3)
        return false;
    for (size_t i = 1; i < FRAME_BYTES; ++i)
        if (out[i] != 0)
            return false;
    return true;
}

// A frame of the wrong size gives 0, the same as a frame whose time bytes are zero.
unsigned long frame_time(const TraceFrame& out)
{
    if (out.size() != FRAME_BYTES)
        return 0;
    return static_cast<unsigned long>(out[1]) | (static_cast<unsigned long>(out[2]) << 8) |
           (static_cast<unsigned long>(out[3]) << 16) |
           (static_cast<unsigned long>(out[4]) << 24);
}

namespace {

// The calendar clock as a device time, and the monotonic clock read with it.
void read_clocks(long long* calendar, double* monotonic)
{
    const long long deviceEpoch = 946684800;  // 2000-01-01 00:00:00 UTC
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *monotonic = monotonic_seconds();
    *calendar = static_cast<long long>(now.tv_sec) - deviceEpoch;
}

}  // namespace

DeviceClockWindow::DeviceClockWindow()
{
    read_clocks(&startCalendar_, &startMonotonic_);
    // Until close() is called the stretch has length zero, so holds() then accepts just the start,
    // give or take the slack.
    endCalendar_ = startCalendar_;
    endMonotonic_ = startMonotonic_;
}

void DeviceClockWindow::close() { read_clocks(&endCalendar_, &endMonotonic_); }

// Say the start reads 1000, 9.4 s pass (rounded up to 10) and the clock is stepped by 3600, so the
// end reads 4609. With a slack of 2, a time of 1004 read before the step fits 998..1012, and 4607
// read after it fits 4597..4611. The arithmetic is signed, so that subtracting near zero cannot
// wrap.
bool DeviceClockWindow::holds(unsigned long deviceTime, long slackSeconds) const
{
    long long t = static_cast<long long>(deviceTime);
    long long length = static_cast<long long>(std::ceil(endMonotonic_ - startMonotonic_));
    bool fromStart = t >= startCalendar_ - slackSeconds &&
                     t <= startCalendar_ + length + slackSeconds;
    bool fromEnd = t >= endCalendar_ - length - slackSeconds && t <= endCalendar_ + slackSeconds;
    return fromStart || fromEnd;
}

std::string DeviceClockWindow::describe() const
{
    return "device clock " + std::to_string(startCalendar_) + " to " +
           std::to_string(endCalendar_) + " over " +
           std::to_string(endMonotonic_ - startMonotonic_) + " s";
}

unsigned long device_time_now()
{
    const time_t deviceEpoch = 946684800;  // 2000-01-01 00:00:00 UTC
    return static_cast<unsigned long>(time(nullptr) - deviceEpoch);
}

bool gateway_wait_requests(GatewayRun& run, const testkit::CaptureServer& server, size_t n,
                           double seconds)
{
    // The zero timeout makes this a mere check of the count. The waiting is left to gateway_wait,
    // which goes on collecting the child's output between checks.
    return gateway_wait(
        run, [&] { return server.wait_for_requests(n, std::chrono::milliseconds(0)); }, seconds);
}

double monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The first "{T}" is replaced; a text without one comes back unchanged.
std::string with_time(const std::string& text, unsigned long time)
{
    std::string out = text;
    const std::string mark = "{T}";
    size_t at = out.find(mark);
    if (at != std::string::npos)
        out.replace(at, mark.size(), std::to_string(time));
    return out;
}

std::string expected_get(int port, const std::string& text)
{
    return "GET /store?" + text + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n\r\n";
}

// Content-Length is taken from `text` as given, so with_time has to be applied before this call,
// not to its result.
std::string expected_post(int port, const std::string& text)
{
    return "POST /store HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

// The child must have been finished already, and its directory must still exist for the trace to
// be read.
void expect_clean_end(GatewayRun& run, bool verbose)
{
    EXPECT_TRUE(run.child.exited);
    EXPECT_EQ(run.child.status, 0) << run.child.stderrText;
    std::vector<std::string> trace = gateway_trace(run);
    // ASSERT returns from the function here, so back() is not called on an empty trace.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().rfind("STATS ", 0), 0u) << trace.back();
    EXPECT_NE(trace.back().find(" outstanding=0"), std::string::npos) << trace.back();
    if (verbose) {
        const std::string closing = "close usb\nclose usb\n";
        const std::string& out = run.child.stdoutText;
        // The size is compared first because the subtraction would wrap for an output shorter than
        // `closing`. On failure the last 300 bytes are shown.
        EXPECT_TRUE(out.size() >= closing.size() &&
                    out.compare(out.size() - closing.size(), closing.size(), closing) == 0)
            << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    }
}

void expect_clean_stop(GatewayRun& run, bool verbose, double seconds)
{
    EXPECT_TRUE(gateway_stop(run, seconds)) << "the gateway did not stop after Enter";
    expect_clean_end(run, verbose);
}

// Zeros fill the frame to 128 digits and longer input is cut there: "04" becomes 04 followed by
// 126 zeros.
std::string frame_line(const std::string& hexStart)
{
    std::string hex = hexStart;
    hex.resize(2 * FRAME_BYTES, '0');
    return "frame " + hex + "\n";
}

// For n = 2, OneReply gives an empty reply and then both records, while OneAPass gives empty,
// record, empty, record. The empty reply in front ends the first pass, so the readings begin in
// the second.
std::string readings_script(int n, ScriptPasses passes, const char* firstSignal)
{
    const std::string emptyReply = frame_line("");
    std::string script = passes == ScriptPasses::OneReply ? emptyReply : "";
    for (int i = 0; i < n; ++i) {
        char raw[16];
        snprintf(raw, sizeof raw, "%04x", kScriptFirstRaw + kScriptRawStep * static_cast<unsigned>(i));
        if (passes == ScriptPasses::OneAPass)
            script += emptyReply;
        if (i == 0 && firstSignal)
            script += std::string("record 10 1234 ") + raw + " 0 " + firstSignal + "\n";
        else
            script += std::string("record 9 1234 ") + raw + " 0\n";
    }
    return script;
}

// Suits traces of readings_script: a raw value below kScriptFirstRaw would wrap the unsigned
// subtraction. Id, type and signal are fixed text, not taken from the record; 4660 is the script's
// sensor 1234 read as hex. A trace without replies gives an empty list.
std::vector<std::string> expected_requests(const GatewayRun& run, int port)
{
    std::vector<std::string> out;
    for (const TraceRecord& r : trace_records(gateway_trace(run))) {
        // Integer tenths avoid floating-point rounding: raw 14742 gives 215 + 10 / 5 = 217, sent
        // as 21%2E7, where %2E is the encoded dot.
        unsigned tenths = 215 + (r.raw - kScriptFirstRaw) / kScriptRawStep;
        std::string value = std::to_string(tenths / 10) + "%2E" + std::to_string(tenths % 10);
        out.push_back(expected_get(
            port, with_time("id=4660&type=1&time={T}&value=" + value + "&signal=0", r.time)));
    }
    return out;
}
