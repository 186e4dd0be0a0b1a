// The spool's side of the disk, end to end: the real gateway with the
// kit's I/O shim preloaded (kit/ioshim/ioshim.c), which counts the syncs
// that reached the disk and makes the spool's reads fail with EIO.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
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

class DiskEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
        if (!*ioshim_path())
            GTEST_SKIP() << "the I/O shim is not built here";
        spool = dir.file("spool.db");
    }
    TempDir dir;
    std::string spool;
};

long syncs_in(const std::string& path)
{
    std::string text = read_file(path);
    return text.empty() ? 0 : strtol(text.c_str(), nullptr, 10);
}

// Every write of readings that returned (its verbose line is printed after
// the COMMIT) was synced first: a commit that only reached the page cache
// is lost by a power cut. In WAL mode a commit's sync is the WAL's. The
// removals alone are not synced: the next write's sync takes them along.
TEST_F(DiskEndToEnd, EveryWriteOfReadingsIsSynced)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    const std::string counts = dir.file("syncs");
    GatewayOptions options;
    options.rules = rules_for(port);
    options.simArgs = {"--period", "1"};
    options.gatewayArgs = {"--spool=" + spool};
    options.preload = {ioshim_path()};
    options.env = {"TAVRIX_IOSHIM_SYNC_FILE=" + counts, "TAVRIX_IOSHIM_SYNC_PATH=" + spool + "-wal"};
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stderrText;
    EXPECT_GE(syncs_in(counts), 1) << "a reading went out before its row was on the disk";
    ASSERT_TRUE(gateway_wait_requests(run, server, 6, kWaitSeconds)) << run.child.stderrText;
    expect_clean_stop(run, true);
    size_t commits = 0;
    for (const std::string& line : split_lines(run.child.stdoutText))
        if (line.rfind("spool: ", 0) == 0 && line.find(" written") != std::string::npos)
            ++commits;
    ASSERT_GE(commits, 2u) << run.child.stdoutText;
    EXPECT_GE(syncs_in(counts), static_cast<long>(commits));
    printf("figures spool_syncs: %ld syncs of the WAL for %zu writes of readings\n", syncs_in(counts),
           commits);
}

using e2etest::corrupt_copy_in;

// A disk that fails to read the spool at the start is no reason to move
// the readings aside: the start is refused and the file stays as it was.
// `from` is the first byte offset whose reads fail.
void expect_refused_and_untouched(const std::string& dir, const std::string& spool,
                                  const char* from)
{
    {
        char why[SPOOL_REASON_SIZE];
        ASSERT_EQ(spool_open(spool.c_str(), 64 << 20, why, why + sizeof why), SPOOL_OK) << why;
        const char request[] = "GET /store?id=1 HTTP/1.1\r\n\r\n";
        SpoolRow row{"http://127.0.0.1:1/store", request, sizeof request - 1, 1000, 0};
        int64_t id = 0;
        ASSERT_EQ(spool_add_batch(&row, 1, &id), SPOOL_OK);
        spool_close();
    }
    const std::string before = read_file(spool);
    ASSERT_FALSE(before.empty());
    GatewayOptions options;
    options.rules = rules_for(1);
    options.gatewayArgs = {"--spool=" + spool};
    options.preload = {ioshim_path()};
    options.env = {"TAVRIX_IOSHIM_EIO_PATH=" + spool, std::string("TAVRIX_IOSHIM_EIO_FROM=") + from};
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(child_wait(run.child, scaled_seconds(kWaitSeconds))) << run.child.stderrText;
    EXPECT_EQ(run.child.status, 1) << run.child.stderrText;
    EXPECT_NE(run.child.stderrText.find("spool " + spool + ": disk I/O error\n"),
              std::string::npos)
        << run.child.stderrText;
    EXPECT_EQ(run.child.stderrText.find("renamed"), std::string::npos) << run.child.stderrText;
    EXPECT_FALSE(corrupt_copy_in(dir));
    EXPECT_EQ(read_file(spool), before) << "the spool was changed";
}

// The very first read fails: the open itself.
TEST_F(DiskEndToEnd, AnIoErrorAtTheFirstReadLeavesTheSpoolAlone)
{
    expect_refused_and_untouched(dir.path, spool, "0");
}

// The first page reads, the rest fails: the open's checks.
TEST_F(DiskEndToEnd, AnIoErrorPastTheFirstPageLeavesTheSpoolAlone)
{
    expect_refused_and_untouched(dir.path, spool, "1024");
}

// The disk fails the reads of a spool that is being drained: the
// readings in memory still go, and stderr tells the fault once, as the I/O
// error it is, however often the spool is read in vain.
TEST_F(DiskEndToEnd, ReadFaultsDuringTheDrainAreToldOnceAsWhatTheyAre)
{
    const size_t kBacklog = 20000;
    {
        char why[SPOOL_REASON_SIZE];
        ASSERT_EQ(spool_open(spool.c_str(), 64 << 20, why, why + sizeof why), SPOOL_OK) << why;
        // More than SQLite's page cache holds, so that the drain reads the disk.
        std::vector<SpoolRow> rows(kBacklog);
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i].isReading = true;
            rows[i].owed = 1;
            rows[i].firstMs = static_cast<int64_t>(time(nullptr)) * 1000;
            rows[i].reading.id = static_cast<int32_t>(1 + i);
            rows[i].reading.type = 1;
            rows[i].reading.value = 20.5f;
        }
        std::vector<int64_t> ids(rows.size());
        ASSERT_EQ(spool_add_batch(rows.data(), rows.size(), ids.data()), SPOOL_OK);
        spool_close();
    }
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    const std::string broken = dir.file("broken");
    GatewayOptions options;
    options.rules = rules_for(port);
    options.simArgs = {"--period", "1"};
    options.gatewayArgs = {"--spool=" + spool};
    options.preload = {ioshim_path()};
    options.env = {"TAVRIX_IOSHIM_EIO_PATH=" + spool, "TAVRIX_IOSHIM_EIO_WHILE=" + broken};
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stderrText;
    write_file(broken, "");
    // The 500 held in memory go; the rest wait on a disk that fails.
    ASSERT_TRUE(gateway_wait_requests(run, server, 500, kWaitSeconds)) << run.child.stderrText;
    const std::string line = "spool " + spool + ": disk I/O error; cannot read it\n";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(line) != std::string::npos; }, kWaitSeconds))
        << run.child.stderrText;
    // A few more polling passes, each of which tries the spool again.
    size_t passes = count_of(run.child.stdoutText, "RECENT ");
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, "RECENT ") >= passes + 6; },
        kWaitSeconds));
    EXPECT_EQ(count_of(run.child.stderrText, "; cannot read it"), 1u) << run.child.stderrText;
    EXPECT_EQ(run.child.stderrText.find("malformed"), std::string::npos) << run.child.stderrText;
    // Once the disk reads again, the drain goes on.
    (void)unlink(broken.c_str());
    ASSERT_TRUE(gateway_wait_requests(run, server, kBacklog, 3 * kWaitSeconds))
        << run.child.stderrText;
    expect_clean_stop(run, true);
}

// Faults of the disk at a few points of the write path, put in by strace
// on the spool's WAL alone (the n-th to m-th call of that file): each is
// told once, as what it is, and no reading is lost or sent twice; the
// spool is left empty for the next run, since every reading was
// delivered. A write that fails keeps its readings in memory; they are
// sent from there.
struct WriteFault {
    const char* name;
    const char* inject;  // strace's syscall and tampering
    const char* line;    // what stderr tells, after "spool FILE: "
};

// The WAL's calls: its header (1), the schema's commit (2 to 18) and the
// outputs' (19 to 27), then a pass's write (28 to 36), its removal (37,
// 38), and so on; a synced commit is padded with copies of its last frame
// to the end of a page (two calls a frame, and one more for the part of
// the last copy past the page, written after the sync).
const WriteFault kWriteFaults[] = {
    {"a_pass_write_on_a_full_disk", "pwrite64:error=ENOSPC:when=28..29",
     "database or disk is full; keeping readings in memory"},
    {"a_removal_on_a_full_disk", "pwrite64:error=ENOSPC:when=37..38",
     "database or disk is full; their removal is tried again at the next pass"},
    {"a_later_pass_on_a_full_disk", "pwrite64:error=ENOSPC:when=84..87",
     "database or disk is full; keeping readings in memory"},
    {"a_failed_sync_of_a_pass", "fdatasync:error=EIO:when=6",
     "disk I/O error; keeping readings in memory"},
};

class WriteFaults : public DiskEndToEnd, public ::testing::WithParamInterface<WriteFault> {};

TEST_P(WriteFaults, AreToldOnceAndLoseNoReading)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "no strace here";
    const WriteFault& c = GetParam();
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    std::string call(c.inject, strchr(c.inject, ':'));
    GatewayOptions options;
    options.rules = rules_for(port);
    options.simArgs = {"--period", "1"};
    options.gatewayArgs = {"--spool=" + spool};
    // A sanitized build's leak check cannot run under ptrace: it is off here.
    options.wrapper = {"/usr/bin/strace", "-f", "-o", "/dev/null", "-P", spool + "-wal",
                       "-E", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:halt_on_error=1",
                       "-e", "trace=" + call, "-e", std::string("inject=") + c.inject};
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    const std::string line = "spool " + spool + ": " + c.line + "\n";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(line) != std::string::npos; }, kWaitSeconds))
        << run.child.stderrText;
    // Some passes more, written again.
    size_t written = count_of(run.child.stdoutText, " readings written\n");
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, " readings written\n") >= written + 3; },
        kWaitSeconds))
        << run.child.stdoutText;
    size_t decoded = count_of(run.child.stdoutText, "RECENT ");
    ASSERT_TRUE(gateway_wait_requests(run, server, decoded, kWaitSeconds)) << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(count_of(run.child.stderrText, "spool " + spool + ": "), 1u) << run.child.stderrText;
    std::vector<std::string> got = server.requests();
    std::set<std::string> once(got.begin(), got.end());
    EXPECT_EQ(once.size(), got.size()) << "a reading arrived twice";
    EXPECT_EQ(got.size(), count_of(run.child.stdoutText, "RECENT ")) << run.child.stderrText;
    EXPECT_EQ(run.child.stderrText.find("in the spool"), std::string::npos) << run.child.stderrText;
    EXPECT_EQ(run.child.stderrText.find("not removed"), std::string::npos) << run.child.stderrText;
    char why[SPOOL_REASON_SIZE];
    ASSERT_EQ(spool_open(spool.c_str(), 64 << 20, why, why + sizeof why), SPOOL_OK) << why;
    EXPECT_EQ(spool_count(), 0u) << "nothing to send again";
    spool_close();
}

INSTANTIATE_TEST_SUITE_P(Disk, WriteFaults, ::testing::ValuesIn(kWriteFaults),
                         [](const ::testing::TestParamInfo<WriteFault>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
