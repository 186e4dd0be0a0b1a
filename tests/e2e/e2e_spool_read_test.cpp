// The spool's read side end to end, on the real gateway inside tavrix_sim
// against a capture server: a row changed on the disk is left out and
// the others are sent; the rows of a damaged file that can still be read
// are sent from the new spool; and read faults injected by strace at
// points of the open and of the first load are never taken for damage.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "delivery/spool.h"
#include "e2e/e2e_fixtures.h"
#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/paths.h"
#include "platform/results.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

const double kWaitSeconds = 60;  // bounds for a hung run, never a speed check
const std::string kEmptyReply = frame_line("");

using SpoolReadEndToEnd = e2etest::SpoolRunTest;

// A spool of `n` readings made by the spool's own calls: reading i (1..n)
// is sensor 4660, type 1, device time 800000000 + i, value 21.5, signal 0,
// first queued now.
void make_spool(const std::string& path, int n)
{
    char why[SPOOL_REASON_SIZE];
    ASSERT_EQ(spool_open(path.c_str(), 64LL << 20, why, why + sizeof why), SPOOL_OK) << why;
    std::vector<SpoolRow> rows(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        SpoolRow& r = rows[static_cast<size_t>(i)];
        r.isReading = true;
        r.owed = 1;
        r.firstMs = static_cast<int64_t>(time(nullptr)) * 1000;
        r.reading = context{1, 4660, 800000000 + i + 1, 21.5f, 0.0f};
    }
    std::vector<int64_t> ids(rows.size());
    ASSERT_EQ(spool_add_batch(rows.data(), rows.size(), ids.data()), SPOOL_OK);
    spool_close();
}

// The request for reading i of make_spool.
std::string request_of(int port, int i)
{
    return expected_get(port, "id=4660&type=1&time=" + std::to_string(800000000 + i) +
                                  "&value=21%2E5&signal=0");
}

std::vector<std::string> requests_of(int port, int first, int last)
{
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i)
        out.push_back(request_of(port, i));
    return out;
}

using e2etest::corrupt_copy_in;

// The stderr lines but the start's "delivery: N kept readings in the
// spool, the oldest from S s ago", whose age depends on the run.
std::string without_kept_line(const std::string& err, std::string& kept)
{
    std::string out;
    for (const std::string& line : split_lines(err)) {
        if (line.rfind("delivery: ", 0) == 0 && line.find(" in the spool, the oldest from ") !=
                                                    std::string::npos)
            kept = line.substr(0, line.find(", the oldest"));
        else
            out += line + "\n";
    }
    return out;
}

// Starts the gateway on the spool with nothing new to report, waits for
// `want` requests and stops it.
void run_until(GatewayRun& run, CaptureServer& server, const std::string& spool, size_t want,
               std::vector<std::string> wrapper = {})
{
    GatewayOptions options = scripted_options(rules_for(server.port()), kEmptyReply,
                                              {"--spool=" + spool});
    options.wrapper = std::move(wrapper);
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait_requests(run, server, want, kWaitSeconds))
        << server.requests().size() << " of " << want << "\n"
        << run.child.stderrText;
    expect_clean_stop(run, true);
}

// ---------------------------------------------------------------- a row changed on the disk

// The sqlite3 shell changes one reading's value in place: that row is
// left out and told, the four others are sent, exactly, oldest first.
TEST_F(SpoolReadEndToEnd, ARowChangedOnTheDiskIsLeftOutAndTheOthersAreSent)
{
    make_spool(spool, 5);
    ChildProcess shell = child_run(
        {"/usr/bin/sqlite3", spool, "UPDATE reading SET value = 95.5 WHERE id = 3"}, "",
        kWaitSeconds);
    ASSERT_EQ(shell.status, 0) << shell.stderrText;
    CaptureServer server;
    ASSERT_NE(server.start(CaptureBehaviour::answer(kHttpOk)), 0);
    GatewayRun run;
    RunGuard guard{run};
    run_until(run, server, spool, 4);
    std::vector<std::string> want = {request_of(server.port(), 1), request_of(server.port(), 2),
                                     request_of(server.port(), 4), request_of(server.port(), 5)};
    EXPECT_EQ(server.requests(), want);
    std::string kept;
    EXPECT_EQ(without_kept_line(run.child.stderrText, kept),
              "spool " + spool + ": 1 reading failed its checksum and is left out\n"
              "delivery: 4 kept readings sent\n");
    EXPECT_EQ(kept, "delivery: 4 kept readings in the spool");
}

// ---------------------------------------------------------------- a damaged file

// One leaf of three broken. Each row is a record of 41 bytes (a header of
// 13; first_ms 6, sensor 2, time 4, value 8 and sum 8; attempts 0, owed
// 1, type 1 and signal 0 take none), a cell of 43 with its length and id
// varints, 45 with its pointer: a leaf of 1024 bytes (8 of header) holds
// 22. The 60 rows fill pages 7 (ids 1..22), 8 (23..44) and 9 (45..60);
// page 8's type byte zeroed costs its 22 rows, the 38 others are sent
// from the new spool.
TEST_F(SpoolReadEndToEnd, TheRowsOfADamagedFileThatStillReadAreSent)
{
    make_spool(spool, 60);
    std::string bytes = read_file(spool);
    ASSERT_EQ(bytes.size(), 9u * 1024);
    ASSERT_EQ(bytes[7 * 1024], '\x0d') << "page 8 is a leaf of the table";
    bytes[7 * 1024] = '\0';
    write_file(spool, bytes);
    CaptureServer server;
    ASSERT_NE(server.start(CaptureBehaviour::answer(kHttpOk)), 0);
    GatewayRun run;
    RunGuard guard{run};
    run_until(run, server, spool, 38);
    std::vector<std::string> want = requests_of(server.port(), 1, 22);
    for (const std::string& request : requests_of(server.port(), 45, 60))
        want.push_back(request);
    EXPECT_EQ(server.requests(), want);
    std::string kept;
    std::string err = without_kept_line(run.child.stderrText, kept);
    const std::string head = "spool " + spool + ": database disk image is malformed; renamed to " +
                             spool + ".corrupt-";
    const std::string tail =
        ", starting a new spool with 38 readings saved from it, 22 lost\n"
        "delivery: 38 kept readings sent\n";
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
    EXPECT_EQ(err.size(), head.size() + std::string("20261219T031500Z").size() + tail.size())
        << "one line: " << err;
    EXPECT_EQ(kept, "delivery: 38 kept readings in the spool");
}

// ---------------------------------------------------------------- read faults

bool have_strace() { return access("/usr/bin/strace", X_OK) == 0; }


// A run under strace that fails midway: killing strace (the kit's clean-up)
// leaves its tracees running, so the simulator and the gateway it started
// are ended first, by their pids. Declared after the run's RunGuard.
struct TraceesGuard {
    GatewayRun& run;
    ~TraceesGuard()
    {
        if (run.child.exited || run.child.pid <= 0)
            return;
        pid_t sim = child_named(run.child.pid, "tavrix_sim");
        pid_t gateway = sim > 0 ? child_named(sim, "tavrix_http") : -1;
        for (pid_t pid : {gateway, sim})
            if (pid > 0)
                kill(pid, SIGKILL);
    }
};

// strace on the whole run, watching the spool's own reads alone (-P), and
// failing those from the `when`-th on with EIO; its own output to `log`.
// A sanitized build's leak check cannot run under ptrace: it is left out.
std::vector<std::string> strace_eio(const std::string& spool, const std::string& log,
                                    const std::string& when)
{
    const char* asan = getenv("ASAN_OPTIONS");
    std::string options = std::string(asan ? asan : "verify_asan_link_order=0") + ":detect_leaks=0";
    std::vector<std::string> argv = {"/usr/bin/env", "ASAN_OPTIONS=" + options,
                                     "/usr/bin/strace", "-f", "-qq", "-o", log,
                                     "-P", spool, "-e", "trace=pread64"};
    if (!when.empty()) {
        argv.push_back("-e");
        argv.push_back("inject=pread64:error=EIO:when=" + when);
    }
    return argv;
}

size_t reads_in(const std::string& log)
{
    size_t n = 0;
    for (const std::string& line : split_lines(read_file(log)))
        n += line.find("pread64(") != std::string::npos ? 1 : 0;
    return n;
}

// The place among the reads of the log of the last read of the page at
// byte `offset`; 0 when there is none.
size_t last_read_of(const std::string& log, long offset)
{
    const std::string at = ", 1024, " + std::to_string(offset) + ")";
    size_t n = 0, last = 0;
    for (const std::string& line : split_lines(read_file(log))) {
        if (line.find("pread64(") == std::string::npos)
            continue;
        ++n;
        if (line.find(at) != std::string::npos)
            last = n;
    }
    return last;
}

// The spool's reads of a start whose server is away (port 1), so that
// every row stays: those of the open and of the first load.
size_t reads_of_a_start(const std::string& spool, const std::string& log)
{
    GatewayRun run;
    RunGuard guard{run};
    TraceesGuard tracees{run};
    GatewayOptions options = scripted_options(rules_for(1), kEmptyReply, {"--spool=" + spool});
    options.wrapper = strace_eio(spool, log, "");
    EXPECT_TRUE(gateway_start(run, options));
    EXPECT_TRUE(gateway_wait(
        run,
        [&] { return run.child.stderrText.find(" kept readings in the spool") != std::string::npos; },
        kWaitSeconds))
        << run.child.stderrText;
    expect_clean_stop(run, true);
    return reads_in(log);
}

// Every read of the spool from the n-th on fails, at a point of the open:
// the open is tried again within a second, then the start is refused with
// the reason, exit status 1; the file is neither moved nor changed.
TEST_F(SpoolReadEndToEnd, AReadFaultAnywhereInTheOpenRefusesTheStartAndLeavesTheFile)
{
    if (!have_strace())
        GTEST_SKIP() << "no strace (scripts/deps.sh installs it)";
    make_spool(spool, 2000);
    const std::string log = dir.file("strace.log");
    // 2,000 rows take 117 pages of 1 KiB, all in the page cache after the
    // open's check: the reads of the start are the open's.
    const size_t reads = reads_of_a_start(spool, log);
    ASSERT_GT(reads, 60u) << "quick_check reads the table's pages";
    const std::string before = read_file(spool);
    struct Point {
        const char* what;
        std::string when;
    };
    const Point points[] = {
        {"the header", "1+"},
        {"the schema", "2+"},
        {"quick_check", "7+"},
        {"quick_check, halfway", "60+"},
        {"the open's last read", std::to_string(reads) + "+"},
    };
    for (const Point& point : points) {
        SCOPED_TRACE(point.what);
        GatewayRun run;
        RunGuard guard{run};
        TraceesGuard tracees{run};
        GatewayOptions options = scripted_options(rules_for(1), kEmptyReply, {"--spool=" + spool});
        options.wrapper = strace_eio(spool, log, point.when);
        ASSERT_TRUE(gateway_start(run, options));
        ASSERT_TRUE(child_wait(run.child, scaled_seconds(kWaitSeconds))) << run.child.stderrText;
        EXPECT_EQ(run.child.status, 1) << run.child.stderrText;
        EXPECT_EQ(run.child.stderrText, "spool " + spool + ": disk I/O error\n");
        EXPECT_FALSE(corrupt_copy_in(dir.path));
        EXPECT_TRUE(read_file(spool) == before) << "the spool was changed";
        // 4 tries in all: each reads up to the fault once.
        EXPECT_GE(reads_in(log), 4u);
    }
}

// A single read that fails, at the same points: the next try passes, and
// every reading is sent, none moved aside.
TEST_F(SpoolReadEndToEnd, ASingleReadFaultInTheOpenIsTriedAgainAndEveryReadingSent)
{
    if (!have_strace())
        GTEST_SKIP() << "no strace (scripts/deps.sh installs it)";
    const std::string log = dir.file("strace.log");
    for (const char* when : {"1", "7", "15"}) {
        SCOPED_TRACE(when);
        const std::string file = dir.file(std::string("spool-") + when + ".db");
        make_spool(file, 200);
        if (HasFatalFailure())
            return;
        CaptureServer server;
        ASSERT_NE(server.start(CaptureBehaviour::answer(kHttpOk)), 0);
        GatewayRun run;
        RunGuard guard{run};
        TraceesGuard tracees{run};
        run_until(run, server, file, 200, strace_eio(file, log, when));
        EXPECT_EQ(server.requests(), requests_of(server.port(), 1, 200));
        std::string kept;
        EXPECT_EQ(without_kept_line(run.child.stderrText, kept),
                  "delivery: 200 kept readings sent\n");
        EXPECT_EQ(kept, "delivery: 200 kept readings in the spool");
        EXPECT_FALSE(corrupt_copy_in(dir.path));
        EXPECT_EQ(read_file(log).find("(INJECTED)") != std::string::npos, true) << "it struck";
    }
}

// The reads fail once the open has passed, in the first load of 20,000
// rows (1,132 pages, more than the page cache's 256): the open's check and
// count, and the drop of the too old, each read the table through (but
// the pages still in the cache); the load then reads its first leaf (page
// 7, at byte 6144) once more, the last read of that page in the start. From there on every read fails:
// the start goes on, the fault is told as the I/O error it is, and the
// rows stay in the file, not moved.
TEST_F(SpoolReadEndToEnd, AReadFaultInTheFirstLoadIsToldAndTheFileStays)
{
    if (!have_strace())
        GTEST_SKIP() << "no strace (scripts/deps.sh installs it)";
    make_spool(spool, 20000);
    const std::string log = dir.file("strace.log");
    ASSERT_GT(reads_of_a_start(spool, log), 2u * 1132);
    const size_t load = last_read_of(log, 6 * 1024);
    ASSERT_GT(load, 2u * 1132);
    GatewayRun run;
    RunGuard guard{run};
    TraceesGuard tracees{run};
    GatewayOptions options = scripted_options(rules_for(1), kEmptyReply, {"--spool=" + spool});
    options.wrapper = strace_eio(spool, log, std::to_string(load) + "+");
    ASSERT_TRUE(gateway_start(run, options));
    const std::string line = "spool " + spool + ": disk I/O error; cannot read it\n";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(line) != std::string::npos; }, kWaitSeconds))
        << run.child.stderrText;
    expect_clean_stop(run, true);
    // Nothing loaded, so nothing tried: the one fault line, then the stop's.
    EXPECT_EQ(run.child.stderrText, line + "delivery: 20000 kept readings stay in the spool\n");
    EXPECT_FALSE(corrupt_copy_in(dir.path));
    ChildProcess shell =
        child_run({"/usr/bin/sqlite3", spool, "SELECT count(*) FROM reading"}, "", kWaitSeconds);
    EXPECT_EQ(shell.stdoutText, "20000\n");
}

}  // namespace
