// The gateway under faults, end to end: the real binary inside tavrix_sim,
// with the receiver failing in each way the simulator can make it fail and
// the web server misbehaving in each way the capture server can. Every row
// is its own test, so that ctest runs them side by side.
//
// What every row checks, whatever the fault:
// - the gateway keeps polling: between two OUT frames of the simulator's
//   trace (and from the start and to the end of the watch) no more time
//   passes than the pause and the requests started meanwhile explain, each
//   request allowed its three bounded phases;
// - every request ends within its bound, and the answer read is capped;
// - the fault was met (its trace line, its message) and reporting went on;
// - for the rows that say so: no reading grew too old while the server was
//   slow or away, and every reading not delivered was counted on stderr;
// - Enter stops it with exit status 0, the simulator saw every transfer
//   reaped, and no sanitizer spoke.
// Times are only ever checked against generous upper bounds.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <thread>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/http_fetch.h"
#include "kit/net.h"
#include "kit/tls_pki.h"
#include "kit/tls_server.h"
#include "kit/fault_servers.h"
#include "soak_sink.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;
using testkit::TlsTestServer;

constexpr double kPhaseSeconds = 5;     // connect, send and the answer are each bounded so
constexpr double kPauseSeconds = 2;     // the main loop's pause between passes
constexpr double kSlack = 10;           // start-up, scheduling, a loaded machine
constexpr double kSampleSeconds = 0.1;  // how often the run is looked at
constexpr double kStopSeconds = 15;     // Enter to exit, for a gateway between passes
constexpr double kRequestBound = 3 * kPhaseSeconds + 3;  // connect, send, answer
constexpr int kAnswerCap = 130;         // 100 bytes read at least, in pieces of at most 31

double nowSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool endsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---------------------------------------------------------------- servers

using Server = testkit::FaultServer;
using ServerUnderTest = testkit::FaultServerUnderTest;
bool floods(Server kind) { return testkit::fault_server_floods(kind); }
bool speaksTls(Server kind) { return testkit::fault_server_speaks_tls(kind); }

// The test CA and certificates of the https rows, made once per process.
const TestPki* testPki()
{
    const TestPki& pki = test_pki();
    return pki.error.empty() ? &pki : nullptr;
}

// ---------------------------------------------------------------- watching a run

// New complete lines of a file that another process appends to.
class FileTail {
public:
    explicit FileTail(std::string path) : path_(std::move(path)) {}
    ~FileTail()
    {
        if (file_)
            fclose(file_);
    }
    FileTail(const FileTail&) = delete;
    FileTail& operator=(const FileTail&) = delete;

    std::vector<std::string> newLines()
    {
        std::vector<std::string> lines;
        if (!file_ && !(file_ = fopen(path_.c_str(), "r")))
            return lines;
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            partial_.append(buf, n);
        clearerr(file_);  // keep reading as the file grows
        size_t start = 0;
        for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(partial_.substr(start, end - start));
        partial_.erase(0, start);
        return lines;
    }

private:
    std::string path_;
    FILE* file_ = nullptr;
    std::string partial_;
};

struct TimedLine {
    double at;  // seconds since the watch began, when the line was first seen
    std::string text;
};

// What was seen of a run, each line stamped with when it was first seen.
struct Watch {
    double length = 0;
    std::vector<double> outFrames;   // OUT lines of the trace
    std::vector<TimedLine> trace;    // every trace line
    std::vector<TimedLine> output;   // the gateway's standard output
    std::vector<std::pair<double, uint64_t>> served;  // requests a counting sink had taken
};

class Watcher {
public:
    Watcher(GatewayRun& run, Watch& watch)
        : run_(run), watch_(watch), trace_(run.dir + "/trace.txt"), start_(nowSeconds())
    {
    }

    double elapsed() const { return nowSeconds() - start_; }

    // Looks at the run every sample period until `seconds` have passed since
    // the watch began or the run ended. False if it ended.
    bool until(double seconds, const SoakSink* sink = nullptr)
    {
        while (elapsed() < seconds) {
            (void)child_wait_output(run_.child, "\x01never printed", kSampleSeconds);
            take(sink);
            if (run_.child.exited)
                return false;
        }
        watch_.length = elapsed();
        return true;
    }

private:
    void take(const SoakSink* sink)
    {
        double at = elapsed();
        for (std::string& line : trace_.newLines()) {
            if (startsWith(line, "OUT "))
                watch_.outFrames.push_back(at);
            watch_.trace.push_back({at, std::move(line)});
        }
        const std::string& out = run_.child.stdoutText;
        for (size_t end; (end = out.find('\n', outputSeen_)) != std::string::npos;) {
            watch_.output.push_back({at, out.substr(outputSeen_, end - outputSeen_)});
            outputSeen_ = end + 1;
        }
        if (sink)
            watch_.served.push_back({at, sink->count()});
    }

    GatewayRun& run_;
    Watch& watch_;
    FileTail trace_;
    double start_;
    size_t outputSeen_ = 0;
};

// ---------------------------------------------------------------- reading the output

bool isRequestStart(const std::string& line) { return startsWith(line, "request to "); }

// The last line a request prints; the answer's own bytes may precede the
// message on the same line.
bool isRequestEnd(const std::string& line)
{
    return startsWith(line, "received ") || startsWith(line, "TLS: ") ||
           endsWith(line, "no connect") ||
           endsWith(line, "no send") || endsWith(line, "no receive") ||
           endsWith(line, "no socket") || endsWith(line, "abandoned");
}

std::vector<double> requestStarts(const Watch& w)
{
    std::vector<double> at;
    for (const TimedLine& line : w.output)
        if (isRequestStart(line.text))
            at.push_back(line.at);
    return at;
}

size_t countBetween(const std::vector<double>& times, double from, double to)
{
    size_t n = 0;
    for (double t : times)
        n += t >= from && t <= to;
    return n;
}

// The longest the gateway may go without an OUT frame: the pause and
// slack, however many requests are under way (none holds up polling).
double allowedGap(size_t)
{
    return kPauseSeconds + kSlack;
}

void expectCadence(const Watch& w)
{
    ASSERT_FALSE(w.outFrames.empty()) << "the gateway never polled the receiver";
    std::vector<double> starts = requestStarts(w);
    std::vector<double> edges = {0};
    edges.insert(edges.end(), w.outFrames.begin(), w.outFrames.end());
    edges.push_back(w.length);
    for (size_t i = 1; i < edges.size(); ++i) {
        size_t requests = countBetween(starts, edges[i - 1], edges[i]);
        EXPECT_LE(edges[i] - edges[i - 1], allowedGap(requests))
            << "no OUT frame from " << edges[i - 1] << " s to " << edges[i] << " s with "
            << requests << " requests started meanwhile";
    }
}

// Each request ends within its phases' bound and reads no more than the cap.
// With requests in parallel their lines interleave: only the caps are read.
void expectRequestsBounded(const Watch& w, int answerMin, bool oneAtATime = true)
{
    if (!oneAtATime) {
        for (const TimedLine& line : w.output) {
            int bytes = -1;
            if (sscanf(line.text.c_str(), "received %d bytes", &bytes) == 1) {
                EXPECT_LE(bytes, kAnswerCap) << line.text;
                EXPECT_GE(bytes, answerMin) << line.text;
            }
        }
        return;
    }
    double startedAt = -1;
    for (const TimedLine& line : w.output) {
        if (isRequestStart(line.text)) {
            EXPECT_LT(startedAt, 0) << "a request began before the last one ended";
            startedAt = line.at;
            continue;
        }
        if (!isRequestEnd(line.text) || startedAt < 0)
            continue;
        EXPECT_LE(line.at - startedAt, kRequestBound) << line.text;
        int bytes = -1;
        if (sscanf(line.text.c_str(), "received %d bytes", &bytes) == 1) {
            EXPECT_LE(bytes, kAnswerCap) << line.text;
            EXPECT_GE(bytes, answerMin) << line.text;
        }
        startedAt = -1;
    }
    if (startedAt >= 0) {
        EXPECT_LE(w.length - startedAt, kRequestBound) << "a request still under way";
    }
}

const TimedLine* findTrace(const Watch& w, const std::string& prefix)
{
    for (const TimedLine& line : w.trace)
        if (startsWith(line.text, prefix.c_str()))
            return &line;
    return nullptr;
}

size_t outputCount(const Watch& w, const std::string& needle)
{
    size_t n = 0;
    for (const TimedLine& line : w.output)
        n += line.text.find(needle) != std::string::npos;
    return n;
}

void expectNoSanitizerReport(const ChildProcess& child)
{
    EXPECT_EQ(child.stderrText.find("Sanitizer"), std::string::npos) << child.stderrText;
    EXPECT_EQ(child.stderrText.find("runtime error"), std::string::npos) << child.stderrText;
}

// One line of figures for the record: polls, longest gap between OUT
// frames, requests and the longest one, time from Enter to exit.
void printFigures(const char* name, const Watch& w, double stopSeconds)
{
    double longestGap = 0, previous = 0, longestRequest = 0, startedAt = -1;
    for (double t : w.outFrames) {
        longestGap = std::max(longestGap, t - previous);
        previous = t;
    }
    longestGap = std::max(longestGap, w.length - previous);
    size_t requests = 0;
    for (const TimedLine& line : w.output) {
        if (isRequestStart(line.text)) {
            startedAt = line.at;
            ++requests;
        } else if (isRequestEnd(line.text) && startedAt >= 0) {
            longestRequest = std::max(longestRequest, line.at - startedAt);
            startedAt = -1;
        }
    }
    printf("figures %s: watched %.1f s, %zu OUT frames, longest gap %.1f s, %zu requests, "
           "longest request %.1f s, stopped in %.1f s\n",
           name, w.length, w.outFrames.size(), longestGap, requests, longestRequest,
           stopSeconds);
}

// ---------------------------------------------------------------- the matrix

enum class Reopen { Never, Again };  // whether the fault makes the gateway open the receiver anew

// A client of the status page (--status) that misbehaves during the watch.
enum class PageClient {
    None,       // no --status
    Flood,      // 1,000 connections at once, held
    Slowloris,  // 32 connections that send a header line a second and never end
    LongLine,   // requests with a 1-MiB request line, one after the other
    Garbage,    // bytes that are no request, "%00" and "../" paths, one after the other
    Post,       // POSTs with a 64-KiB body, one after the other
};

struct FaultRow {
    const char* name;
    std::vector<std::string> simArgs;
    Server server;
    std::vector<std::string> traceMarks;  // trace lines (prefixes) the fault leaves, in order
    const char* outputMark;               // gateway output that shows the fault was met
    Reopen reopen;
    int minRequests;       // requests started during the watch, at least
    int exactRequests;     // or exactly (a fixed burst), -1 for no exact count
    int minAfterLastMark;  // requests started after the last trace mark was seen
    int answerMin;         // answer bytes every completed request reports, at least
    double watchSeconds;
    const char* why;
    bool accounted = false;  // no reading neglected as old, every one not delivered told
    int parallel = 1;        // --parallel
    PageClient page = PageClient::None;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

// Sensor nodes report about four readings each 5 s, a steady flow of
// requests; a burst of three readings with nodes off keeps a slow server's
// work (5 s a reading) within the pauses, so Enter is still seen.
const std::vector<std::string> kSlowContent = {"--no-nodes", "--burst", "3:0"};

std::vector<FaultRow> faultRows()
{
    return {
        {"unplugged_during_burst", {"--no-nodes", "--burst", "30:0", "--unplug-after", "4"},
         Server::Ok, {"UNPLUG", "PLUG 1 3"}, "SendMsg error -4", Reopen::Again, 30, 30, 18, 0,
         16, "unplugged after the second reply of a burst, back 3 s later at a new address: "
             "every reading still reported once"},
        {"pipe_out_once", {"--pipe-out", "1@3"}, Server::Ok, {"PIPE OUT"}, "SendMsg error -9",
         Reopen::Again, 4, -1, 3, 0, 16, "one OUT transfer fails: the link is reopened"},
        {"pipe_in_once", {"--pipe-in", "1@3"}, Server::Ok, {"PIPE IN"}, "SendMsg error -9",
         Reopen::Again, 4, -1, 3, 0, 16, "one IN transfer fails: its reply is lost, the link reopened"},
        {"stall_out_once", {"--stall-out", "1@3"}, Server::Ok, {"STALL OUT"}, "", Reopen::Never,
         4, -1, 3, 0, 16, "one OUT transfer times out: no data this pass, the link stays open"},
        {"stall_in_once", {"--stall-in", "1@3"}, Server::Ok, {"STALL IN"}, "", Reopen::Never, 4,
         -1, 3, 0, 16, "one IN transfer times out: no data this pass, the link stays open"},
        {"pipe_out_every_5th", {"--pipe-out-every", "5"}, Server::Ok, {"PIPE OUT"},
         "SendMsg error -9", Reopen::Again, 4, -1, 3, 0, 16,
         "repeated OUT failures: reopened each time, readings keep coming"},
        {"pipe_in_every_5th", {"--pipe-in-every", "5"}, Server::Ok, {"PIPE IN"},
         "SendMsg error -9", Reopen::Again, 4, -1, 3, 0, 16,
         "repeated IN failures: reopened each time, readings keep coming"},
        {"stall_out_every_5th", {"--stall-out-every", "5"}, Server::Ok, {"STALL OUT"}, "",
         Reopen::Never, 4, -1, 3, 0, 16, "repeated OUT time-outs cost 200 ms each, nothing more"},
        {"stall_in_every_5th", {"--stall-in-every", "5"}, Server::Ok, {"STALL IN"}, "",
         Reopen::Never, 4, -1, 3, 0, 16, "repeated IN time-outs cost 200 ms each, nothing more"},
        {"random_replies_seed_1", {"--random", "1"}, Server::Ok, {}, "", Reopen::Never, 0, -1, 0,
         0, 14, "replies of random bytes decode to nothing harmful"},
        {"random_replies_seed_2", {"--random", "2"}, Server::Ok, {}, "", Reopen::Never, 0, -1, 0,
         0, 14, "another random sequence"},
        {"random_replies_seed_77", {"--random", "77"}, Server::Ok, {}, "", Reopen::Never, 0, -1,
         0, 0, 14, "another random sequence"},
        {"random_replies_seed_2_pow_62", {"--random", "4611686018427387904"}, Server::Ok, {}, "",
         Reopen::Never, 0, -1, 0, 0, 14, "a seed of 2^62"},
        // Random records the decoder reads (the raw random rows above almost
        // never get past the status byte): any length, code, value, signal
        // and stamp, recent, old, ahead and far ahead, and clock settings
        // when too many are ahead. Some are reported, none does harm.
        {"random_records_seed_1", {"--random-records", "1"}, Server::Ok, {}, "RECENT [",
         Reopen::Never, 3, -1, 0, 0, 16, "random records the decoder reads"},
        {"random_records_seed_2", {"--random-records", "2"}, Server::Ok, {}, "RECENT [",
         Reopen::Never, 3, -1, 0, 0, 16, "another sequence of random records"},
        {"random_records_seed_77", {"--random-records", "77"}, Server::Ok, {}, "RECENT [",
         Reopen::Never, 3, -1, 0, 0, 16, "another sequence of random records"},
        {"random_records_seed_2_pow_62", {"--random-records", "4611686018427387904"}, Server::Ok,
         {}, "RECENT [", Reopen::Never, 3, -1, 0, 0, 16, "random records of a seed of 2^62"},
        {"server_refuses", {}, Server::Refuse, {}, "no connect", Reopen::Never, 5, -1, 0, 0, 16,
         "connection refused at once: each reading fails fast, polling goes on"},
        {"server_never_accepts", kSlowContent, Server::Stall, {}, "no connect", Reopen::Never, 3,
         3, 0, 0, 22, "connect neither succeeds nor fails: each gives up at its 5 s bound"},
        {"server_never_answers", kSlowContent, Server::Hold, {}, "no receive", Reopen::Never, 3,
         3, 0, 0, 22, "accepted, never answered: each request gives up at its 5 s bound"},
        {"server_one_byte_a_second", kSlowContent, Server::Trickle, {}, "no receive",
         Reopen::Never, 3, 3, 0, 0, 22,
         "an answer that never ends: the bound is on the whole answer, not on each byte"},
        {"server_endless_interim", kSlowContent, Server::EndlessInterim, {}, "100 Continue",
         Reopen::Never, 3, 3, 0, 100, 22,
         "interim answers as fast as the socket takes them: no answer, at the 5 s bound"},
        {"server_endless_header_line", kSlowContent, Server::EndlessHeaderLine, {},
         "X-Pad: padding-", Reopen::Never, 3, 3, 0, 100, 22,
         "a header line that never ends, sent as fast as possible: read to the 5 s bound"},
        {"server_floods_before_head", kSlowContent, Server::FloodBeforeHead, {},
         "garbage-garbage-", Reopen::Never, 3, 3, 0, 100, 22,
         "bytes with no line end as fast as possible: not HTTP, read to the 5 s bound"},
        {"server_floods_after_head", kSlowContent, Server::FloodAfterHead, {}, "body-body-",
         Reopen::Never, 3, 3, 0, 100, 22,
         "a 200 head, then a body without end as fast as possible: read to the 5 s bound"},
        {"server_resets", {}, Server::Reset, {}, "no receive", Reopen::Never, 5, -1, 0, 0, 16,
         "the connection is reset after the request: fails fast"},
        {"server_closes_without_answer", {}, Server::CloseEarly, {}, "received 0 bytes",
         Reopen::Never, 5, -1, 0, 0, 16, "an empty answer is no delivery, and fails fast"},
        {"server_sends_a_megabyte", {}, Server::Megabyte, {}, "received ", Reopen::Never, 5, -1,
         0, 100, 16, "a huge answer: 100 bytes shown, the rest read out within the bound"},
        {"server_answers_in_1_5_s", {}, Server::Slow, {}, "received ", Reopen::Never, 5, -1, 0,
         50, 22, "sensor nodes on, 1.5 s an answer: delivery lags, decoding does not", true},
        {"server_never_answers_nodes_on", {}, Server::Hold, {}, "no receive", Reopen::Never, 3,
         -1, 0, 0, 22, "sensor nodes on, nothing answered: readings wait in the queue", true},
        {"black_hole_nodes_on", {}, Server::Stall, {}, "no connect", Reopen::Never, 3, -1, 0, 0,
         22, "sensor nodes on, connect never completes: readings wait in the queue", true},
        {"tls_stalls_in_handshake", kSlowContent, Server::TlsSilent, {},
         "TLS: handshake timed out", Reopen::Never, 3, 3, 0, 0, 22,
         "an https server that takes the ClientHello and never answers: each reading gives up "
         "at the 5 s connect bound"},
        {"tls_resets_in_handshake", {}, Server::TlsReset, {}, "TLS: connection reset",
         Reopen::Never, 5, -1, 0, 0, 16, "an https server that resets mid-handshake: fails fast"},
        {"tls_closes_without_close_notify", {}, Server::TlsNoCloseNotify, {}, "received 57 bytes",
         Reopen::Never, 5, -1, 0, 57, 16,
         "an https server that closes TCP after its answer without close_notify: an answer"},
        {"page_flood_1000_connections", {}, Server::Ok, {}, "", Reopen::Never, 5, -1, 0, 0, 16,
         "1,000 connections to the status page at once: polling and reporting go on", false, 1,
         PageClient::Flood},
        {"page_slowloris", {}, Server::Ok, {}, "", Reopen::Never, 5, -1, 0, 0, 16,
         "status page clients that never finish their headers are let go after 2 s", false, 1,
         PageClient::Slowloris},
        {"page_1_mib_request_line", {}, Server::Ok, {}, "", Reopen::Never, 5, -1, 0, 0, 16,
         "1-MiB request lines to the status page are refused within its 8 KiB", false, 1,
         PageClient::LongLine},
        {"page_garbage_and_odd_paths", {}, Server::Ok, {}, "", Reopen::Never, 5, -1, 0, 0, 16,
         "bytes that are no HTTP, %00 and ../ paths: 4xx or a close", false, 1,
         PageClient::Garbage},
        {"page_posts", {}, Server::Ok, {}, "", Reopen::Never, 5, -1, 0, 0, 16,
         "POSTs with bodies: 405 without the body being waited for", false, 1, PageClient::Post},
    };
}

class FaultMatrix : public testing::TestWithParam<FaultRow> {};

void expectFaultMet(const FaultRow& row, const Watch& w)
{
    double markedAt = 0;
    for (const std::string& mark : row.traceMarks) {
        const TimedLine* line = findTrace(w, mark);
        ASSERT_NE(line, nullptr) << "the trace never shows " << mark;
        EXPECT_GE(line->at, markedAt) << mark << " came before the mark ahead of it";
        markedAt = line->at;
    }
    if (*row.outputMark) {
        EXPECT_GT(outputCount(w, row.outputMark), 0u) << "no \"" << row.outputMark << "\"";
    }
    std::vector<double> starts = requestStarts(w);
    size_t after = 0;
    for (double t : starts)
        after += t > markedAt;
    EXPECT_GE(after, static_cast<size_t>(row.minAfterLastMark))
        << "reporting did not go on after the fault";
    if (row.exactRequests >= 0) {
        EXPECT_EQ(starts.size(), static_cast<size_t>(row.exactRequests));
    } else {
        EXPECT_GE(starts.size(), static_cast<size_t>(row.minRequests));
    }
    size_t opened = outputCount(w, "Found tavrix");
    if (row.reopen == Reopen::Never) {
        EXPECT_EQ(opened, 1u) << "the receiver was opened anew";
    } else {
        EXPECT_GE(opened, 2u) << "the receiver was never opened anew";
    }
}

// The count before " reading(s) <what>" or " kept reading(s) <what>" at
// `at`, when the words that follow are one of the losses; 0 otherwise.
unsigned long lossAt(const std::string& line, size_t at, size_t digitsEnd)
{
    std::string rest = line.substr(digitsEnd);
    for (const char* kind : {" reading", " kept reading"}) {
        if (rest.rfind(kind, 0) != 0)
            continue;
        std::string after = rest.substr(strlen(kind));
        if (!after.empty() && after[0] == 's')
            after = after.substr(1);
        for (const char* what : {" not sent", " dropped", " not delivered since the last line"})
            if (after.rfind(what, 0) == 0)
                return std::stoul(line.substr(at, digitsEnd - at));
    }
    return 0;
}

// The readings a "delivery" stderr line counts as not delivered: 1 for the
// first failure, n for the later lines ("1 reading", "n readings", each
// part of the closing line).
size_t toldNotDelivered(const std::string& err)
{
    size_t n = 0;
    for (const std::string& line : split_lines(err)) {
        unsigned long count = 0;
        if (line.find(" failed: ") != std::string::npos) {
            n += 1;
        } else if (sscanf(line.c_str(), "delivery to %*s still failing: %lu reading", &count) ==
                   1) {
            n += count;
        } else if (line.rfind("delivery: ", 0) == 0) {
            for (size_t i = 0; i < line.size(); ++i) {
                if (!isdigit(static_cast<unsigned char>(line[i])) ||
                    (i > 0 && isdigit(static_cast<unsigned char>(line[i - 1]))))
                    continue;
                size_t j = i;
                while (j < line.size() && isdigit(static_cast<unsigned char>(line[j])))
                    ++j;
                n += lossAt(line, i, j);
            }
        }
    }
    return n;
}

// A slow or absent server costs no reading its recency: every decoded
// reading was either delivered or told on stderr as not delivered.
void expectAccounted(const FaultRow& row, const ChildProcess& child)
{
    const std::string& out = child.stdoutText;
    EXPECT_EQ(count_of(out, "NEGLECT "), 0u) << "a reading grew old waiting for the server";
    size_t decoded = count_of(out, "RECENT ");
    size_t delivered = row.server == Server::Slow ? count_of(out, "received 57 bytes") : 0;
    EXPECT_GT(decoded, 5u);
    EXPECT_EQ(delivered + toldNotDelivered(child.stderrText), decoded) << child.stderrText;
}

// Presses Enter and checks the end of the run; returns how long the stop took.
double expectCleanEnd(GatewayRun& run)
{
    double pressed = nowSeconds();
    bool stopped = gateway_stop(run, kStopSeconds);
    double took = nowSeconds() - pressed;
    EXPECT_TRUE(stopped) << "Enter did not stop the gateway";
    if (!stopped)
        return took;
    EXPECT_EQ(run.child.status, 0) << run.child.stderrText;
    expectNoSanitizerReport(run.child);
    // Every request that began has ended by now.
    size_t starts = 0, ends = 0;
    for (const std::string& line : split_lines(run.child.stdoutText)) {
        starts += isRequestStart(line);
        ends += isRequestEnd(line);
    }
    EXPECT_EQ(starts, ends);
    std::vector<std::string> trace = gateway_trace(run);
    EXPECT_FALSE(trace.empty());
    if (trace.empty())
        return took;
    EXPECT_TRUE(startsWith(trace.back(), "STATS ") && endsWith(trace.back(), " outstanding=0"))
        << trace.back();
    return took;
}

// ---------------------------------------------------------------- status page clients

// Runs the row's misbehaving client against the page until `stop`.
class PageAbuser {
public:
    PageAbuser(PageClient kind, int port) : kind_(kind), port_(port)
    {
        if (kind_ != PageClient::None)
            thread_ = std::thread([this] { run(); });
    }
    ~PageAbuser() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    size_t rounds() const { return rounds_; }
    size_t unexpected() const { return unexpected_; }

private:
    void run()
    {
        std::vector<int> held;
        while (!stop_) {
            switch (kind_) {
            case PageClient::Flood:
                while (held.size() < 1000) {
                    int fd = http_connect_later(port_);
                    if (fd < 0)
                        break;
                    held.push_back(fd);
                }
                usleep(100 * 1000);
                break;
            case PageClient::Slowloris: slowloris(held); break;
            case PageClient::LongLine:
                answered(http_exchange("127.0.0.1", port_,
                                       "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n",
                                       10));
                break;
            case PageClient::Garbage:
                for (const char* request :
                     {"\x16\x03\x01\x02garbage\r\n\r\n", "GET /%00 HTTP/1.1\r\nHost: x\r\n\r\n",
                      "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n\r\n\r\n"})
                    answered(http_exchange("127.0.0.1", port_, request, 10));
                break;
            case PageClient::Post:
                answered(http_exchange("127.0.0.1", port_,
                                       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
                                           std::string(65536, 'p'),
                                       10));
                break;
            case PageClient::None: return;
            }
            ++rounds_;
        }
        for (int fd : held)
            close(fd);
    }
    // Keeps 32 connections that each send one more header line a second.
    void slowloris(std::vector<int>& held)
    {
        while (held.size() < 32) {
            int fd = http_open_stalled("127.0.0.1", port_, "GET / HTTP/1.1\r\n");
            if (fd < 0)
                break;
            held.push_back(fd);
        }
        for (int& fd : held) {
            if (send(fd, "X-a: b\r\n", 8, MSG_NOSIGNAL) != 8) {  // let go by the server
                close(fd);
                fd = -1;
            }
        }
        held.erase(std::remove(held.begin(), held.end(), -1), held.end());
        for (int i = 0; i < 10 && !stop_; ++i)
            usleep(100 * 1000);
    }
    // A 4xx (or 505) answer, or a close without one, is what is expected.
    void answered(const HttpReply& r)
    {
        bool ok = (r.status >= 400 && r.status < 500) || r.status == 505 ||
                  (r.status == 0 && r.closed);
        unexpected_ += ok ? 0 : 1;
    }

    PageClient kind_;
    int port_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> rounds_{0};
    std::atomic<size_t> unexpected_{0};
    std::thread thread_;
};

// The page's port from the start-up line of a run with --status=0; 0 when
// the line does not come.
int pagePort(GatewayRun& run)
{
    const std::string prefix = "status page on http://127.0.0.1:";
    if (!gateway_wait(
            run, [&] { return run.child.stdoutText.find(prefix) != std::string::npos; }, 30))
        return 0;
    return atoi(run.child.stdoutText.c_str() + run.child.stdoutText.find(prefix) +
                prefix.size());
}

TEST_P(FaultMatrix, KeepsCadenceAndStopsOnEnter)
{
    const FaultRow& row = GetParam();
    SCOPED_TRACE(row.why);
    ServerUnderTest server;
    int port = server.start(row.server);
    ASSERT_GT(port, 0);

    GatewayRun run;
    GatewayOptions options;
    options.simArgs = row.simArgs;
    options.rules = rules_for(port);
    if (speaksTls(row.server)) {
        const TestPki* pki = testPki();
        ASSERT_NE(pki, nullptr);
        options.rules.replace(options.rules.find("Ehttp://"), 8, "Ehttps://");
        options.gatewayArgs = {"--ca-file=" + pki->ca()};
    }
    if (row.parallel > 1)
        options.gatewayArgs.push_back("--parallel=" + std::to_string(row.parallel));
    if (row.page != PageClient::None)
        options.gatewayArgs.push_back("--status=0");
    ASSERT_TRUE(gateway_start(run, options));
    int page = row.page != PageClient::None ? pagePort(run) : 0;
    if (row.page != PageClient::None) {
        ASSERT_NE(page, 0) << run.child.stdoutText;
    }
    PageAbuser abuser(row.page, page);
    Watch w;
    Watcher watcher(run, w);
    bool stillRunning = watcher.until(row.watchSeconds);
    abuser.stop();
    EXPECT_TRUE(stillRunning) << "the gateway ended by itself: " << run.child.stderrText;
    if (stillRunning && row.page != PageClient::None) {
        EXPECT_GT(abuser.rounds(), 0u);
        EXPECT_EQ(abuser.unexpected(), 0u) << "an answer that was not a 4xx nor a close";
        // The library may take a round to see the client's connections
        // close, and until then a new one of the same address can find its
        // share used up: the page must answer again, not at the first try.
        EXPECT_TRUE(gateway_wait(
            run, [&] { return http_fetch("127.0.0.1", page, "/metrics", "GET", 5).status == 200; },
            30))
            << "the page answers again once the client is gone";
    }
    if (stillRunning) {
        expectCadence(w);
        expectRequestsBounded(w, row.answerMin, row.parallel == 1);
        expectFaultMet(row, w);
        if (floods(row.server)) {
            // The answer's bound holds though the socket never runs dry;
            // the test's own scheduling gets the slack.
            for (double held : server.capture.served_seconds())
                EXPECT_LE(held, kPhaseSeconds + scaled_seconds(2)) << "a connection outlived its bound";
        }
        printFigures(row.name, w, expectCleanEnd(run));
        if (row.accounted)
            expectAccounted(row, run.child);
    }
    gateway_cleanup(run);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(faultRows()),
                         [](const testing::TestParamInfo<FaultRow>& info) {
                             return std::string(info.param.name);
                         });

// Every server behaviour again with eight requests in flight at most.
std::vector<FaultRow> parallelRows()
{
    std::vector<FaultRow> rows;
    for (FaultRow row : faultRows()) {
        if (row.server == Server::Ok)
            continue;
        row.parallel = 8;
        rows.push_back(row);
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Parallel8, FaultMatrix, testing::ValuesIn(parallelRows()),
                         [](const testing::TestParamInfo<FaultRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- stop under a flood

struct FloodStopRow {
    const char* name;
    Server server;
    const char* shown;  // the server's bytes in the trace: the flood is being read
};

void PrintTo(const FloodStopRow& row, std::ostream* os) { *os << row.name; }

class FloodStop : public testing::TestWithParam<FloodStopRow> {};

// SIGTERM while a request reads a server that never lets the socket run
// dry: the signal is heard, the request gets its one second and the run
// ends, not only once the answer's 5 s bound has passed.
TEST_P(FloodStop, SigtermEndsTheRunWithinItsSecond)
{
    const FloodStopRow& row = GetParam();
    ServerUnderTest server;
    int port = server.start(row.server);
    ASSERT_GT(port, 0);
    GatewayRun run;
    GatewayOptions options;
    options.simArgs = kSlowContent;
    options.rules = rules_for(port);
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(child_wait_output(run.child, row.shown, scaled_seconds(30)))
        << run.child.stdoutText;
    double sent = nowSeconds();
    child_signal(run.child, SIGTERM);
    bool ended = child_wait(run.child, kStopSeconds);
    double took = nowSeconds() - sent;
    EXPECT_TRUE(ended) << "SIGTERM did not end the run";
    // The second a request in flight is given, and half a second for the
    // exit, which a slow machine stretches (kit/time_scale.h).
    EXPECT_LT(took, 1.0 + std::min(scaled_seconds(0.5), 2.0)) << "the flood held up the stop";
    if (ended) {
        EXPECT_EQ(run.child.status, 0) << run.child.stderrText;
        expectNoSanitizerReport(run.child);
    }
    printf("figures stop_%s: SIGTERM to exit %.2f s\n", row.name, took);
    gateway_cleanup(run);
}

INSTANTIATE_TEST_SUITE_P(Rows, FloodStop,
                         testing::Values(FloodStopRow{"endless_interim", Server::EndlessInterim,
                                                      "100 Continue"},
                                         FloodStopRow{"endless_header_line",
                                                      Server::EndlessHeaderLine, "X-Pad: padding-"},
                                         FloodStopRow{"floods_before_head",
                                                      Server::FloodBeforeHead, "garbage-garbage-"}),
                         [](const testing::TestParamInfo<FloodStopRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- the storm

// Number of requests the sink took in (from, to].
uint64_t servedBetween(const Watch& w, double from, double to)
{
    uint64_t atFrom = 0, atTo = 0;
    for (const auto& sample : w.served) {
        if (sample.first <= from)
            atFrom = sample.second;
        if (sample.first <= to)
            atTo = sample.second;
    }
    return atTo - atFrom;
}

// A receiver that always has more keeps the polling pass going for ever:
// the pass reads again while the reply says more is waiting. The gateway
// must go on reporting at a steady rate, and Enter, looked for between the
// exchanges of such a pass, still ends the run within 2 seconds (scaled on a
// slow machine).
TEST(FaultStorm, KeepsReportingAndEnterStillEndsIt)
{
    // The storm never ends by itself, so any bound tells a gateway that hears
    // Enter between exchanges from one that does not; a slow machine gets
    // a longer one for the exit itself (kit/time_scale.h).
    const double watchSeconds = 20, sliceSeconds = 3, stormStopSeconds = scaled_seconds(2);
    SoakSink sink;
    int port = sink.start();
    ASSERT_GT(port, 0);

    GatewayRun run;
    GatewayOptions options;
    options.simArgs = {"--storm"};
    options.rules = rules_for(port);
    options.verbose = false;  // thousands of requests: the trace would drown the run
    ASSERT_TRUE(gateway_start(run, options));
    Watch w;
    Watcher watcher(run, w);
    ASSERT_TRUE(watcher.until(watchSeconds, &sink)) << run.child.stderrText;

    expectCadence(w);
    uint64_t busiest = 0;
    for (double from = sliceSeconds; from + sliceSeconds <= w.length; from += sliceSeconds)
        busiest = std::max(busiest, servedBetween(w, from, from + sliceSeconds));
    for (double from = sliceSeconds; from + sliceSeconds <= w.length; from += sliceSeconds) {
        uint64_t n = servedBetween(w, from, from + sliceSeconds);
        SCOPED_TRACE("slice from " + std::to_string(from) + " s: " + std::to_string(n) +
                     " requests, busiest " + std::to_string(busiest));
        EXPECT_GT(n, 0u);
        EXPECT_GE(n * 10, busiest) << "the reporting rate fell away";
    }
    EXPECT_EQ(sink.malformed(), 0u);

    printf("figures storm: %llu requests in %.1f s\n",
           static_cast<unsigned long long>(sink.count()), w.length);
    double pressed = nowSeconds();
    child_write(run.child, "\n");
    EXPECT_TRUE(child_wait(run.child, kStopSeconds)) << "Enter did not end the storm";
    double took = nowSeconds() - pressed;
    printFigures("storm", w, took);
    EXPECT_LT(took, stormStopSeconds) << "Enter was not heard between the storm's exchanges";
    EXPECT_EQ(run.child.status, 0);
    expectNoSanitizerReport(run.child);
    gateway_cleanup(run);
}

// ---------------------------------------------------------------- host clock steps

// The gateway's calendar clock (only the gateway's, through the clock shim)
// is stepped while it runs: polling keeps its cadence, the step is seen and
// the receiver's clock set to the new time, and reporting goes on.
struct ClockStepRow {
    const char* name;
    long long startOffset;  // the gateway's clock minus the machine's at start
    long long stepTo;       // and after the step
    double stepAt;          // seconds into the watch
    double watchSeconds;
    const char* why;
};

void PrintTo(const ClockStepRow& row, std::ostream* os) { *os << row.name; }

constexpr long long kTenYears = 315532800;
// The receiver's clock is set to the stepped time, give or take the pass
// that notices the step.
constexpr unsigned long kSetWithinSeconds = 10;

std::vector<ClockStepRow> clockStepRows()
{
    const long long to1970 = -static_cast<long long>(time(nullptr));
    return {
        {"clock_forward_31_s", 0, 31, 6, 18, "readings stamped before would seem 31 s old"},
        {"clock_forward_1_h", 0, 3600, 6, 18, "readings stamped before would seem an hour old"},
        {"clock_back_1_h", 0, -3600, 6, 18, "readings would seem an hour ahead"},
        {"clock_10_years_behind_corrected", -kTenYears, 0, 6, 18,
         "started before the network time arrived"},
        {"clock_at_1970_corrected", to1970, 0, 6, 18, "started with no clock at all"},
    };
}

class ClockStepMatrix : public testing::TestWithParam<ClockStepRow> {};

TEST_P(ClockStepMatrix, KeepsCadenceSetsTheClockAndReportsOn)
{
    const ClockStepRow& row = GetParam();
    SCOPED_TRACE(row.why);
    ServerUnderTest server;
    int port = server.start(Server::Ok);
    ASSERT_GT(port, 0);

    GatewayRun run;
    GatewayOptions options;
    options.rules = rules_for(port);
    options.clockShim = true;
    options.clockOffset = row.startOffset;
    ASSERT_TRUE(gateway_start(run, options));
    Watch w;
    Watcher watcher(run, w);
    bool stillRunning = watcher.until(row.stepAt);
    const double steppedAt = watcher.elapsed();
    gateway_set_clock_offset(run, row.stepTo);
    const unsigned long steppedClock = device_time_now() + static_cast<unsigned long>(row.stepTo);
    stillRunning = stillRunning && watcher.until(row.watchSeconds);
    EXPECT_TRUE(stillRunning) << "the gateway ended by itself: " << run.child.stderrText;
    if (stillRunning) {
        expectCadence(w);
        expectRequestsBounded(w, 0);
        const std::string stepped = "host clock stepped by " +
                                    std::to_string(row.stepTo - row.startOffset) +
                                    " s: setting the receiver's clock";
        EXPECT_EQ(outputCount(w, stepped), 1u) << "no \"" << stepped << "\"";
        size_t settingsAfter = 0;
        for (const TimedLine& line : w.trace) {
            TraceFrame out = trace_frame(line.text, "OUT");
            if (line.at < steppedAt || !is_set_clock(out))
                continue;
            ++settingsAfter;
            EXPECT_LE(frame_time(out), steppedClock + kSetWithinSeconds);
            EXPECT_GE(frame_time(out) + 3, steppedClock);
        }
        EXPECT_EQ(settingsAfter, 1u) << "the receiver's clock was not set once after the step";
        size_t after = 0;
        for (double t : requestStarts(w))
            after += t > steppedAt;
        EXPECT_GE(after, 1u) << "reporting did not go on after the step";
        printFigures(row.name, w, expectCleanEnd(run));
    }
    gateway_cleanup(run);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClockStepMatrix, testing::ValuesIn(clockStepRows()),
                         [](const testing::TestParamInfo<ClockStepRow>& info) {
                             return std::string(info.param.name);
                         });

// A storm with the host clock stepped an hour back: every reading now seems
// an hour ahead, and the pass never ends by itself. The step is seen within
// the pass, which ends to set the receiver's clock, and the storm's readings
// are delivered again.
TEST(FaultStorm, HostClockStepsBackAnHour)
{
    const double stepAt = 6, watchSeconds = 18, sliceSeconds = 3;
    SoakSink sink;
    int port = sink.start();
    ASSERT_GT(port, 0);

    GatewayRun run;
    GatewayOptions options;
    options.simArgs = {"--storm"};
    options.rules = rules_for(port);
    options.verbose = false;
    options.clockShim = true;
    ASSERT_TRUE(gateway_start(run, options));
    Watch w;
    Watcher watcher(run, w);
    ASSERT_TRUE(watcher.until(stepAt, &sink)) << run.child.stderrText;
    const double steppedAt = watcher.elapsed();
    gateway_set_clock_offset(run, -3600);
    const unsigned long steppedClock = device_time_now() - 3600;
    EXPECT_TRUE(watcher.until(watchSeconds, &sink)) << run.child.stderrText;

    expectCadence(w);
    EXPECT_GT(servedBetween(w, 0, steppedAt), 0u) << "no readings before the step";
    size_t settingsAfter = 0;
    for (const TimedLine& line : w.trace) {
        TraceFrame out = trace_frame(line.text, "OUT");
        if (line.at < steppedAt || !is_set_clock(out))
            continue;
        ++settingsAfter;
        EXPECT_LE(frame_time(out), steppedClock + kSetWithinSeconds);
        EXPECT_GE(frame_time(out) + 3, steppedClock);
    }
    EXPECT_EQ(settingsAfter, 1u) << "the receiver's clock was not set once after the step";
    // Delivered again: every slice after the step brings requests.
    for (double from = steppedAt + sliceSeconds; from + sliceSeconds <= w.length;
         from += sliceSeconds) {
        SCOPED_TRACE("slice from " + std::to_string(from) + " s");
        EXPECT_GT(servedBetween(w, from, from + sliceSeconds), 0u);
    }
    EXPECT_EQ(sink.malformed(), 0u);

    ASSERT_EQ(kill(run.child.pid, SIGTERM), 0);
    EXPECT_TRUE(child_wait(run.child, kStopSeconds)) << "SIGTERM did not end the run";
    EXPECT_EQ(run.child.status, 0) << "SIGTERM is a clean stop";
    expectNoSanitizerReport(run.child);
    EXPECT_EQ(count_of(run.child.stderrText,
                       "host clock stepped by -3600 s: setting the receiver's clock\n"),
              1u)
        << run.child.stderrText;
    printf("figures storm_clock_back_1_h: %llu requests in %.1f s\n",
           static_cast<unsigned long long>(sink.count()), w.length);
    gateway_cleanup(run);
}

}  // namespace
