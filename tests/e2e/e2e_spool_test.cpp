// --spool end to end: the real tavrix_http with the real libusb inside
// tavrix_sim's testbed, its sensor nodes producing all the while, against
// a capture server that goes away and comes back. The gateway is killed
// with SIGKILL at random moments, frozen with SIGSTOP to copy its files as
// a power cut leaves them, refused at the start, and starved of disk.
//
// What a run committed is read from its verbose output: each reading is a
// "RECENT" line, and each spool transaction that returned is a "spool: <n>
// readings written" or "spool: <n> readings removed" line, printed after
// its COMMIT.
//
// The crash tests' length is scaled by the environment, so that the suite
// runs a short version and scripts/spool-crash.sh the long one:
// TAVRIX_SPOOL_CRASH_SECONDS (default 24), TAVRIX_SPOOL_CRASH_KILLS
// (default 6), TAVRIX_SPOOL_CRASH_SEED (default 25).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "delivery/spool.h"
#include "e2e/e2e_fixtures.h"
#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/paths.h"
#include "kit/tmpfs.h"
#include "platform/results.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;
using testkit::Presence;

const double kWaitSeconds = 60;  // bounds for a hung run, never a speed check

double env_number(const char* name, double fallback)
{
    const char* text = getenv(name);
    return text && *text ? atof(text) : fallback;
}

using SpoolEndToEnd = e2etest::SpoolRunTest;

int start_switchable(CaptureServer& server, Presence presence, int delayMs = 0)
{
    CaptureBehaviour behaviour = CaptureBehaviour::answer(kHttpOk);
    behaviour.switchable = true;
    behaviour.delayMs = delayMs;
    int port = server.start(behaviour);
    return port != 0 && server.setPresence(presence) ? port : 0;
}

// Sensor nodes reporting once a second, the gateway verbose with --spool.
GatewayOptions producing(int port, const std::string& spool, std::vector<std::string> more = {})
{
    GatewayOptions options;
    options.rules = rules_for(port);
    options.simArgs = {"--period", "1"};
    options.gatewayArgs = {"--spool=" + spool};
    options.gatewayArgs.insert(options.gatewayArgs.end(), more.begin(), more.end());
    return options;
}

// What one run's output says: readings decoded, readings decoded before
// the last write that returned, the rows written, and the requests begun
// after the last removal that returned, with the one that may have been in
// flight across it (sent, maybe answered, but still in the spool: the
// at-least-once window).
struct Tally {
    size_t recent = 0;
    size_t committed = 0;
    size_t written = 0;
    size_t sentSinceRemoval = 0;
};

Tally tally(const std::string& out)
{
    Tally t;
    const std::string written = " readings written";
    for (const std::string& line : split_lines(out)) {
        if (line.rfind("RECENT ", 0) == 0)
            ++t.recent;
        if (line.rfind("request to ", 0) == 0)
            ++t.sentSinceRemoval;
        if (line.rfind("spool: ", 0) != 0)
            continue;
        size_t n = strtoul(line.c_str() + 7, nullptr, 10);
        if (line.size() > written.size() &&
            line.compare(line.size() - written.size(), written.size(), written) == 0) {
            t.committed = t.recent;
            t.written += n;
        } else if (line.find(" readings removed") != std::string::npos) {
            // The one request in flight across the commit (one at a time)
            // is not in it.
            t.sentSinceRemoval = t.sentSinceRemoval > 0 ? 1 : 0;
        }
    }
    return t;
}

bool wait_pid(GatewayRun& run, pid_t& pid)
{
    return gateway_wait(run, [&] { return (pid = gateway_pid(run)) > 0; }, kWaitSeconds);
}

// Runs the gateway for a random stretch and kills it with SIGKILL.
Tally run_and_kill(const GatewayOptions& options, double seconds)
{
    GatewayRun run;
    RunGuard guard{run};
    pid_t pid = -1;
    EXPECT_TRUE(gateway_start(run, options));
    EXPECT_TRUE(wait_pid(run, pid));
    double until = monotonic_seconds() + seconds;
    (void)gateway_wait(run, [&] { return monotonic_seconds() >= until; }, seconds + 1);
    if (pid > 0)
        kill(pid, SIGKILL);
    EXPECT_TRUE(child_wait(run.child, kWaitSeconds));
    EXPECT_EQ(run.child.status, 128 + SIGKILL) << "the simulator ends as its command did";
    return tally(run.child.stdoutText);
}

// The same words for one reading: "1 kept reading stays in the spool".
std::string singular(std::string rest)
{
    for (const auto& [many, one] : {std::pair<std::string, std::string>{" readings", " reading"},
                                    {" stay ", " stays "}}) {
        size_t at = rest.find(many);
        if (at != std::string::npos)
            rest.replace(at, many.size(), one);
    }
    return rest;
}

// The number a stderr line "<prefix><n><rest>" gives (rest in the plural,
// or in the singular for 1); 0 without one.
unsigned long count_in(const std::string& err, const std::string& prefix, const std::string& rest)
{
    const std::string one = singular(rest);
    for (const std::string& line : split_lines(err)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        size_t end = line.find_first_not_of("0123456789", prefix.size());
        if (end == std::string::npos)
            continue;
        unsigned long n = std::stoul(line.substr(prefix.size(), end - prefix.size()));
        const std::string& words = n == 1 ? one : rest;
        if (line.compare(end, words.size(), words) == 0)
            return n;
    }
    return 0;
}

// Brings the server back and runs the gateway until every one of `want`
// readings has arrived, then stops it with Enter. Its tally; `left` gets
// what stays in the spool at the stop.
Tally drain(CaptureServer& server, const GatewayOptions& options, size_t want,
            unsigned long& left)
{
    GatewayRun run;
    RunGuard guard{run};
    EXPECT_TRUE(gateway_start(run, options));
    EXPECT_TRUE(gateway_wait_requests(run, server, want, 3 * kWaitSeconds))
        << server.requests().size() << " of " << want << "\n"
        << run.child.stderrText;
    expect_clean_stop(run, true);
    left = count_in(run.child.stderrText, "delivery: ", " kept readings stay in the spool");
    return tally(run.child.stdoutText);
}

size_t distinct(const std::vector<std::string>& requests)
{
    return std::set<std::string>(requests.begin(), requests.end()).size();
}

// ---------------------------------------------------------------- kill -9

// The server is away; the gateway is killed at random moments while the
// nodes go on producing. Once the server is back every reading whose
// write had returned arrives, once; only those decoded after the last
// write before a kill may be missing.
TEST_F(SpoolEndToEnd, KillNineDuringAnOutageLosesNoCommittedReading)
{
    const double seconds = env_number("TAVRIX_SPOOL_CRASH_SECONDS", 24);
    const int kills = static_cast<int>(env_number("TAVRIX_SPOOL_CRASH_KILLS", 6));
    std::mt19937 random(static_cast<unsigned>(env_number("TAVRIX_SPOOL_CRASH_SEED", 25)));
    std::uniform_real_distribution<double> stretch(0.3, 2 * seconds / kills - 0.3);
    CaptureServer server;
    int port = start_switchable(server, Presence::Away);
    ASSERT_NE(port, 0);
    GatewayOptions options = producing(port, spool);

    size_t committed = 0, decoded = 0, written = 0;
    for (int k = 0; k < kills; ++k) {
        Tally t = run_and_kill(options, stretch(random));
        committed += t.committed;
        decoded += t.recent;
        written += t.written;
    }
    EXPECT_EQ(committed, written) << "every reading decoded before a write is in it";
    ASSERT_GT(committed, 0u);
    ASSERT_TRUE(server.setPresence(Presence::Serving));
    unsigned long left = 0;
    Tally last = drain(server, options, committed, left);

    std::vector<std::string> got = server.requests();
    printf("figures spool_crash: %d kills in %.0f s, %zu readings decoded, %zu committed, %zu "
           "decoded after the last write before a kill\n",
           kills, seconds, decoded, committed, decoded - committed);
    EXPECT_EQ(distinct(got), got.size()) << "a reading arrived twice";
    EXPECT_GE(got.size() + left, committed + last.committed);
    EXPECT_LE(got.size() + left, decoded + last.recent);
    for (const std::string& request : got)
        EXPECT_EQ(request.rfind("GET /store?id=", 0), 0u) << request;
}

// The server is back and slow, with a backlog in the spool; kills during
// the drain. A reading arrives twice only when the gateway was killed
// after sending it and before its removal had returned. Each run lasts
// longer than a send window, so a removal missing from a window shows.
TEST_F(SpoolEndToEnd, KillNineDuringTheDrainSendsAgainOnlyInTheWindow)
{
    const int kills = static_cast<int>(env_number("TAVRIX_SPOOL_CRASH_KILLS", 6));
    std::mt19937 random(static_cast<unsigned>(env_number("TAVRIX_SPOOL_CRASH_SEED", 25)) + 1);
    std::uniform_real_distribution<double> stretch(4.0, 6.0);
    // The removals are committed a second after the first answer among
    // them. The server takes 100 ms an answer, one request at a time, so a
    // kill can catch at most 10 answered readings of its window, one more
    // answered while the commit is made, and the one in flight.
    const int serverMs = 100;
    const size_t perKill = 1000 / serverMs + 2;
    CaptureServer server;
    int port = start_switchable(server, Presence::Away, serverMs);
    ASSERT_NE(port, 0);
    GatewayOptions options = producing(port, spool);
    size_t written = 0;
    {
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, options));
        ASSERT_TRUE(gateway_wait(
            run, [&] { return count_of(run.child.stdoutText, "RECENT ") >= 40; }, kWaitSeconds));
        expect_clean_stop(run, true);
        written += tally(run.child.stdoutText).written;
    }
    ASSERT_TRUE(server.setPresence(Presence::Serving));
    size_t window = 0;
    for (int k = 0; k < kills; ++k) {
        Tally t = run_and_kill(options, stretch(random));
        window += t.sentSinceRemoval;
        written += t.written;
    }
    // Every reading whose write returned arrives.
    unsigned long left = 0;
    {
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, options));
        ASSERT_TRUE(gateway_wait(
            run, [&] { return distinct(server.requests()) >= written; }, 3 * kWaitSeconds))
            << distinct(server.requests()) << " of " << written << "\n"
            << run.child.stderrText;
        expect_clean_stop(run, true);
        left = count_in(run.child.stderrText, "delivery: ", " kept readings stay in the spool");
    }
    std::vector<std::string> got = server.requests();
    size_t twice = got.size() - distinct(got);
    printf("figures spool_drain_kills: %d kills, %zu written before the last run, %zu requests, "
           "%zu sent twice, %zu in the at-least-once windows, %lu left\n",
           kills, written, got.size(), twice, window, left);
    EXPECT_LE(twice, window) << "sent again after its removal had returned";
    EXPECT_LE(twice, kills * perKill) << "more sent again than the send windows hold";
}

// A crash loop: the gateway killed again and again early in the drain of a
// backlog, each time soon after its first removal returned. What a run
// sent and had removed is never sent again, and what it sent after is
// sent by the next run before anything newer, and removed in its first
// commit: no reading arrives more than twice.
TEST_F(SpoolEndToEnd, ACrashLoopSendsAReadingAtMostOnceMore)
{
    const int kills = static_cast<int>(env_number("TAVRIX_SPOOL_CRASH_LOOP_KILLS", 20));
    std::mt19937 random(static_cast<unsigned>(env_number("TAVRIX_SPOOL_CRASH_SEED", 25)) + 2);
    std::uniform_real_distribution<double> after(0.0, 0.4);
    CaptureServer server;
    int port = start_switchable(server, Presence::Away, 200);
    ASSERT_NE(port, 0);
    GatewayOptions options = producing(port, spool);
    {
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, options));
        ASSERT_TRUE(gateway_wait(
            run, [&] { return count_of(run.child.stdoutText, "RECENT ") >= 40; }, kWaitSeconds));
        expect_clean_stop(run, true);
    }
    ASSERT_TRUE(server.setPresence(Presence::Serving));
    for (int k = 0; k < kills; ++k) {
        GatewayRun run;
        RunGuard guard{run};
        pid_t pid = -1;
        ASSERT_TRUE(gateway_start(run, options));
        ASSERT_TRUE(wait_pid(run, pid));
        ASSERT_TRUE(gateway_wait(
            run,
            [&] { return run.child.stdoutText.find(" readings removed\n") != std::string::npos; },
            kWaitSeconds))
            << run.child.stderrText;
        double until = monotonic_seconds() + after(random);
        (void)gateway_wait(run, [&] { return monotonic_seconds() >= until; }, 2);
        kill(pid, SIGKILL);
        ASSERT_TRUE(child_wait(run.child, kWaitSeconds));
    }
    std::map<std::string, int> times;
    for (const std::string& request : server.requests())
        ++times[request];
    int most = 0;
    for (const auto& [request, n] : times) {
        EXPECT_LE(n, 2) << request;
        most = n > most ? n : most;
    }
    printf("figures spool_crash_loop: %d kills, %zu requests, %zu readings, at most %d each\n",
           kills, server.requests().size(), times.size(), most);
}

// ---------------------------------------------------------------- power cut

struct Copy {
    std::string path;
    size_t written;  // rows whose write had returned before the copy
};

bool copy_file(const std::string& from, const std::string& to)
{
    if (access(from.c_str(), F_OK) != 0)
        return true;  // no WAL at that moment
    write_file(to, read_file(from));
    return true;
}

// While the gateway writes, it is frozen at random moments and its
// database and WAL copied, as a power cut leaves the disk with
// synchronous=FULL. A gateway started on each copy opens it and finds
// every row whose write had returned before the copy.
TEST_F(SpoolEndToEnd, PowerCutCopiesHoldEveryCommittedWrite)
{
    const int cuts = static_cast<int>(env_number("TAVRIX_SPOOL_CRASH_KILLS", 6));
    std::mt19937 random(static_cast<unsigned>(env_number("TAVRIX_SPOOL_CRASH_SEED", 25)) + 2);
    std::uniform_real_distribution<double> stretch(0.2, 2.0);
    CaptureServer server;
    int port = start_switchable(server, Presence::Away);
    ASSERT_NE(port, 0);
    std::vector<Copy> copies;
    {
        GatewayRun run;
        RunGuard guard{run};
        pid_t pid = -1;
        ASSERT_TRUE(gateway_start(run, producing(port, spool)));
        ASSERT_TRUE(wait_pid(run, pid));
        for (int c = 0; c < cuts; ++c) {
            double until = monotonic_seconds() + stretch(random);
            (void)gateway_wait(run, [&] { return monotonic_seconds() >= until; }, 5);
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
            // What it printed before it stopped is in the pipe: take it all.
            (void)child_wait(run.child, 0.3);  // a fixed stretch, not a wait for an event
            Copy copy{dir.file("cut" + std::to_string(c) + ".db"),
                      tally(run.child.stdoutText).written};
            EXPECT_TRUE(copy_file(spool, copy.path));
            EXPECT_TRUE(copy_file(spool + "-wal", copy.path + "-wal"));
            ASSERT_EQ(kill(pid, SIGCONT), 0);
            copies.push_back(copy);
        }
        expect_clean_stop(run, true);
    }
    write_file(dir.file("rules.txt"), rules_for(port));
    for (const Copy& copy : copies) {
        SCOPED_TRACE(copy.path);
        ChildProcess p = child_run({gateway_path(), "--spool=" + copy.path, "rules.txt"}, "\n", 30,
                                   {}, dir.path);
        EXPECT_EQ(p.status, 0) << p.stderrText;
        EXPECT_EQ(p.stderrText.find("renamed"), std::string::npos) << p.stderrText;
        unsigned long found =
            count_in(p.stderrText, "delivery: ", " kept readings in the spool, the oldest from ");
        EXPECT_GE(found, copy.written) << p.stderrText;
        // A write that returned between the last line and the stop may be
        // there too: at most one pass more.
        EXPECT_LE(found, copy.written + 40) << p.stderrText;
        EXPECT_EQ(count_in(p.stderrText, "delivery: ", " kept readings stay in the spool"), found);
    }
}

// ---------------------------------------------------------------- faults

struct Refusal {
    std::string path;
    std::string reason;
};

// The start is refused with the reason and exit status 1, before the
// receiver is looked for.
void expect_refused(const TempDir& dir, const Refusal& row)
{
    SCOPED_TRACE(row.path);
    ChildProcess p =
        child_run({gateway_path(), "--spool=" + row.path, "rules.txt"}, "\n", 20, {}, dir.path);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.stderrText, "spool " + row.path + ": " + row.reason + "\n");
    EXPECT_EQ(p.stdoutText, "hit enter to stop\nread rulefile rules.txt\n");
}

// A spool that cannot be made or opened refuses the start.
TEST(SpoolStart, RefusedWithTheReason)
{
    TempDir dir;
    write_file(dir.file("rules.txt"), "Ehttp://127.0.0.1:9/\nZid==$i\n");
    mkdir(dir.file("adir").c_str(), 0700);
    const std::string held = dir.file("held.db");
    char why[SPOOL_REASON_SIZE];
    ASSERT_EQ(spool_open(held.c_str(), 1 << 20, why, why + sizeof why), SPOOL_OK) << why;
    const Refusal rows[] = {
        {dir.file("missing/spool.db"), "unable to open database file"},
        {dir.file("adir"), "not a regular file (a directory)"},
        {held, "database is locked (another process uses it)"},
    };
    for (const Refusal& row : rows)
        expect_refused(dir, row);
    spool_close();
}

TEST(SpoolStart, ReadOnlyFileSystemIsRefused)
{
    Tmpfs fs(1 << 20);
    if (fs.path.empty())
        GTEST_SKIP() << fs.why;
    TempDir dir;
    write_file(dir.file("rules.txt"), "Ehttp://127.0.0.1:9/\nZid==$i\n");
    const std::string there = fs.path + "/spool.db";
    char why[SPOOL_REASON_SIZE];
    ASSERT_EQ(spool_open(there.c_str(), 1 << 20, why, why + sizeof why), SPOOL_OK) << why;
    spool_close();
    ASSERT_TRUE(fs.setReadOnly(true));
    const Refusal rows[] = {
        {there, "read-only file or file system"},
        {fs.path + "/new.db", "unable to open database file"},
    };
    for (const Refusal& row : rows)
        expect_refused(dir, row);
}

// The file system fills up while the server is away: the readings stay in
// memory, stderr says so once, and when there is room and the server is
// back every reading arrives.
TEST_F(SpoolEndToEnd, FullDiskKeepsReadingsInMemory)
{
    Tmpfs fs(1 << 20);  // the spool and the room it keeps past its WAL
    if (fs.path.empty())
        GTEST_SKIP() << fs.why;
    const std::string there = fs.path + "/spool.db";
    CaptureServer server;
    int port = start_switchable(server, Presence::Away);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, producing(port, there)));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stdoutText.find(" readings written\n") != std::string::npos; },
        kWaitSeconds));
    write_file(fs.path + "/filler", std::string(1 << 20, 'f'));
    const std::string line = "spool " + there + ": database or disk is full; keeping readings in memory\n";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(line) != std::string::npos; }, kWaitSeconds))
        << run.child.stderrText;
    size_t decodedWhileFull = count_of(run.child.stdoutText, "RECENT ");
    ASSERT_EQ(unlink((fs.path + "/filler").c_str()), 0);
    ASSERT_TRUE(server.setPresence(Presence::Serving));
    ASSERT_TRUE(gateway_wait_requests(run, server, decodedWhileFull, kWaitSeconds))
        << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(count_of(run.child.stderrText, line), 1u) << "once a line period";
    std::vector<std::string> got = server.requests();
    EXPECT_EQ(distinct(got), got.size());
    unsigned long left = count_in(run.child.stderrText, "delivery: ", " kept readings stay in the spool");
    EXPECT_EQ(got.size() + left, count_of(run.child.stdoutText, "RECENT ")) << run.child.stderrText;
}

// The file system fills up to its last byte while readings wait for a
// server that is away; the server comes back with the disk still full.
// Every reading is delivered, their removals take the room the spool
// keeps, and the next run finds nothing to send again.
TEST_F(SpoolEndToEnd, FullDiskStillRemovesWhatWasDelivered)
{
    Tmpfs fs(1 << 20);
    if (fs.path.empty())
        GTEST_SKIP() << fs.why;
    const std::string there = fs.path + "/spool.db";
    CaptureServer server;
    int port = start_switchable(server, Presence::Away);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, producing(port, there)));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, " readings written\n") >= 3; },
        kWaitSeconds));
    write_file(fs.path + "/filler", std::string(1 << 20, 'f'));  // what fits of it
    const std::string full = "spool " + there + ": database or disk is full; keeping readings in memory\n";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(full) != std::string::npos; }, kWaitSeconds))
        << run.child.stderrText;
    ASSERT_TRUE(server.setPresence(Presence::Serving));
    size_t decoded = count_of(run.child.stdoutText, "RECENT ");
    ASSERT_TRUE(gateway_wait_requests(run, server, decoded, kWaitSeconds)) << run.child.stderrText;
    expect_clean_stop(run, true);
    std::vector<std::string> got = server.requests();
    EXPECT_EQ(distinct(got), got.size());
    EXPECT_EQ(got.size(), count_of(run.child.stdoutText, "RECENT ")) << run.child.stderrText;
    EXPECT_EQ(run.child.stderrText.find("their removal"), std::string::npos) << run.child.stderrText;
    EXPECT_EQ(run.child.stderrText.find("in the spool"), std::string::npos) << run.child.stderrText;
    EXPECT_EQ(run.child.stderrText.find("not removed"), std::string::npos) << run.child.stderrText;
    char why[SPOOL_REASON_SIZE];
    ASSERT_EQ(spool_open(there.c_str(), 64 << 20, why, why + sizeof why), SPOOL_OK) << why;
    EXPECT_EQ(spool_count(), 0u) << "nothing to send again after the restart";
    spool_close();
}

// The sum of N over every "delivery: N <rest>" line.
unsigned long sum_in(const std::string& err, const std::string& rest)
{
    unsigned long sum = 0;
    for (const std::string& line : split_lines(err))
        sum += count_in(line + "\n", "delivery: ", rest);
    return sum;
}

long long spool_files(const std::string& spool)
{
    long long total = 0;
    struct stat st {};
    for (const std::string& path : {spool, spool + "-wal"})
        if (stat(path.c_str(), &st) == 0)
            total += st.st_size;
    return total;
}

// A long outage against the least bound: 40,000 readings at once, written
// in parts of 1,000 while the server is away. The files on disk, database
// and WAL, stay within 1 MiB whenever they are looked at, and every
// reading is either kept or told as dropped.
TEST_F(SpoolEndToEnd, SpoolMaxBoundsTheFilesOnDisk)
{
    const long long bound = 1 << 20;
    const unsigned long readings = 40000;
    const std::string spool = dir.file("spool.db");
    GatewayOptions options = producing(1, spool, {"--spool-max=1M"});
    options.simArgs = {"--no-nodes", "--burst", std::to_string(readings) + ":0"};
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    long long most = 0;
    ASSERT_TRUE(gateway_wait(
        run,
        [&] {
            most = std::max(most, spool_files(spool));
            return count_of(run.child.stdoutText, "RECENT ") >= readings &&
                   run.child.stderrText.find(" kept readings dropped (spool larger than 1M)") !=
                       std::string::npos;
        },
        3 * kWaitSeconds))
        << run.child.stderrText;
    most = std::max(most, spool_files(spool));
    expect_clean_stop(run, true);
    EXPECT_LE(most, bound);
    unsigned long dropped = sum_in(run.child.stderrText, " kept readings dropped (spool larger than 1M)");
    unsigned long kept = count_in(run.child.stderrText, "delivery: ", " kept readings stay in the spool");
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(dropped + kept, readings) << run.child.stderrText;
    printf("figures spool_max: files at most %lld bytes against %lld, %lu kept, %lu dropped\n", most,
           bound, kept, dropped);
}

}  // namespace
