// The spool's side of the disk, end to end: the real gateway with the
// kit's I/O shim preloaded (kit/ioshim/ioshim.c), which counts the syncs
// that reached the disk and makes the spool's reads fail with EIO.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/spool.h"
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

// Every spool transaction that returned (its verbose line is printed after
// the COMMIT) was synced first: a commit that only reached the page cache
// is lost by a power cut. In WAL mode a commit's sync is the WAL's.
TEST_F(DiskEndToEnd, EveryCommitIsSynced)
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
        if (line.rfind("spool: ", 0) == 0 && (line.find(" written") != std::string::npos ||
                                              line.find(" removed") != std::string::npos))
            ++commits;
    ASSERT_GE(commits, 2u) << run.child.stdoutText;
    EXPECT_GE(syncs_in(counts), static_cast<long>(commits));
    printf("figures spool_syncs: %ld syncs of the WAL for %zu commits\n", syncs_in(counts),
           commits);
}

bool corrupt_copy_in(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d))
        found = found || std::string(e->d_name).find(".corrupt-") != std::string::npos;
    closedir(d);
    return found;
}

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

}  // namespace
