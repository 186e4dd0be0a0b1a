// Readings to a file (file:///path), end to end: one JSON object a line,
// each line accepted by a JSON parser, the file created 0600, a rename and
// SIGHUP followed with nothing lost or written twice, and a path that
// cannot be opened keeping the readings until it can.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit/format_check.h"
#include "kit/gateway_run.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/time_scale.h"
#include "kit/tmpfs.h"

namespace {

// Bounds for a hung run, never a speed check.
const double kWaitSeconds = 25;
const long long kDeviceEpoch = 946684800;  // the receiver's stamps count from 2000

class FileEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
};


// The line of each served record, worked out by hand: code 0x1234 is a
// temperature node of type 1, without a signal byte.
std::vector<std::string> expected_lines(const GatewayRun& run)
{
    std::vector<std::string> lines;
    for (const TraceRecord& r : trace_records(gateway_trace(run))) {
        unsigned tenths = 215 + (r.raw - 0x398c) / 5;
        lines.push_back("{\"id\":4660,\"type\":1,\"time\":" +
                        std::to_string(kDeviceEpoch + static_cast<long long>(r.time)) +
                        ",\"value\":" + std::to_string(tenths / 10) + "." +
                        std::to_string(tenths % 10) +
                        ",\"unit\":\"\xC2\xB0" "C\",\"quantity\":\"temperature\"}");
    }
    return lines;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t lf = text.find('\n', at);
        if (lf == std::string::npos) {
            lines.push_back(text.substr(at) + "(no line end)");
            break;
        }
        lines.push_back(text.substr(at, lf - at));
        at = lf + 1;
    }
    return lines;
}

size_t lines_in(const std::string& path) { return split_lines(read_file(path)).size(); }

std::string rules_to(const std::string& path) { return "B1\nEfile://" + path + "\n"; }

// The file is renamed after its first line and the gateway told by SIGHUP:
// the lines go on in a new file, the two hold every reading once, in
// order, each a JSON object, and both files are 0600.
TEST_F(FileEndToEnd, JsonLinesFollowARotation)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/readings.jsonl";
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(rules_to(path), readings_script(5, ScriptPasses::OneAPass))));
    ASSERT_TRUE(gateway_wait(run, [&] { return lines_in(path) >= 1; }, kWaitSeconds))
        << run.child.stderrText;
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    child_signal(run.child, SIGHUP);
    ASSERT_TRUE(gateway_wait(run, [&] { return lines_in(path) >= 1; }, kWaitSeconds))
        << run.child.stderrText;
    ASSERT_TRUE(gateway_wait(
        run, [&] { return lines_in(path) + lines_in(path + ".1") >= 5; }, kWaitSeconds * 2))
        << run.child.stderrText;
    expect_clean_stop(run, true);

    std::vector<std::string> got = split_lines(read_file(path + ".1"));
    for (const std::string& line : split_lines(read_file(path)))
        got.push_back(line);
    EXPECT_EQ(got, expected_lines(run));
    for (const std::string& line : got) {
        std::string report;
        EXPECT_TRUE(json_accepts(line, report)) << line << ": " << report;
    }
    for (const std::string& file : {path, path + ".1"}) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    EXPECT_EQ(run.child.stderrText.find("failed"), std::string::npos) << run.child.stderrText;
    remove_tree(dir);
}

// A path whose directory is missing fails as a server that is away: one
// line with the reason, the readings kept with --keep, and all of them
// written once the directory is there.
TEST_F(FileEndToEnd, AMissingDirectoryKeepsTheReadings)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/later/readings.jsonl";
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(
        run, scripted_options(rules_to(path), readings_script(3, ScriptPasses::OneAPass), {"--keep=1h"})));
    const std::string failed =
        "delivery to " + path + " failed: cannot open: No such file or directory\n";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(failed) != std::string::npos; },
        kWaitSeconds))
        << run.child.stderrText;
    ASSERT_TRUE(gateway_wait(
        run, [&] { return trace_records(gateway_trace(run)).size() >= 3; }, kWaitSeconds * 2));
    ASSERT_EQ(mkdir((dir + "/later").c_str(), 0700), 0);
    ASSERT_TRUE(gateway_wait(run, [&] { return lines_in(path) >= 3; }, kWaitSeconds * 3))
        << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(split_lines(read_file(path)), expected_lines(run));
    remove_tree(dir);
}

// A FIFO hands the lines to a pipeline: each arrives whole, once, and
// nothing fails (a FIFO has nothing to sync).
TEST_F(FileEndToEnd, AFifoFeedsAPipeline)
{
    TempDir dir;
    std::string fifo = dir.path + "/readings";
    std::string out = dir.path + "/out.jsonl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess reader;
    ASSERT_TRUE(child_start(reader, {"/bin/sh", "-c", "exec cat < \"$0\" > \"$1\"", fifo, out}));
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(rules_to(fifo), readings_script(2, ScriptPasses::OneAPass))));
    ASSERT_TRUE(gateway_wait(run, [&] { return lines_in(out) >= 2; }, kWaitSeconds * 2))
        << run.child.stderrText;
    expect_clean_stop(run, true);
    ASSERT_TRUE(child_wait(reader, scaled_seconds(kWaitSeconds)));  // the writer closed
    EXPECT_EQ(split_lines(read_file(out)), expected_lines(run));
    EXPECT_EQ(run.child.stderrText.find("failed"), std::string::npos) << run.child.stderrText;
}

// A full file system: the write fails with its reason, told once, and no
// cut line stays; once there is room every kept reading is written once.
TEST_F(FileEndToEnd, AFullDiskKeepsTheReadings)
{
    Tmpfs disk(64 * 1024);
    if (disk.path.empty())
        GTEST_SKIP() << disk.why;
    std::string path = disk.path + "/readings.jsonl";
    std::string filler = disk.path + "/filler";
    write_file(path, "");
    FILE* f = fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'x');
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    fclose(f);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(
        run, scripted_options(rules_to(path), readings_script(3, ScriptPasses::OneAPass), {"--keep=1h"})));
    const std::string failed =
        "delivery to " + path + " failed: cannot write: No space left on device\n";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return trace_records(gateway_trace(run)).size() >= 3; }, kWaitSeconds * 2))
        << run.child.stderrText;
    EXPECT_EQ(count_of(run.child.stderrText, failed), 1u) << run.child.stderrText;
    EXPECT_EQ(read_file(path), "");
    ASSERT_EQ(unlink(filler.c_str()), 0);
    ASSERT_TRUE(gateway_wait(run, [&] { return lines_in(path) >= 3; }, kWaitSeconds * 3))
        << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(split_lines(read_file(path)), expected_lines(run));
}

}  // namespace
