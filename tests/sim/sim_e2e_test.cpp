// tavrix_sim end to end: the real libusb in a probe that does what the
// gateway's transport does, against the emulated receiver.
#include "kit/gateway_run.h"
#include "kit/paths.h"
#include "kit/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

const char* probe_path() { return kit_path("TAVRIX_PROBE", TAVRIX_PROBE_PATH); }

const double kRunSeconds = 60;  // a bound for a hung run, never a speed check

// What one simulator run leaves for the checks: the process result and both texts split into
// lines. The directory they came from is gone by then.
struct SimRun {
    ChildProcess child;
    std::vector<std::string> out;    // stdout lines
    std::vector<std::string> trace;  // trace file lines
};

// Runs tavrix_sim with a trace file in a private directory. `files` are
// written there first; "$DIR" in any argument stands for that directory.
SimRun runSim(const std::vector<std::string>& simArgs, const std::vector<std::string>& command,
              const std::vector<std::pair<std::string, std::string>>& files = {},
              const std::string& input = "")
{
    SimRun run;
    std::string dir = make_temp_dir();
    // EXPECT and not ASSERT, because gtest's fatal checks return without a value and this function
    // returns one.
    EXPECT_FALSE(dir.empty());
    for (const auto& file : files)
        write_file(dir + "/" + file.first, file.second);
    // Replaces every "$DIR", in shell scripts too, before the shell sees it. The search restarts
    // from the beginning after each replacement, so it ends only because the directory name does
    // not itself contain "$DIR".
    auto expand = [&dir](std::string arg) {
        for (size_t at; (at = arg.find("$DIR")) != std::string::npos;)
            arg.replace(at, 4, dir);
        return arg;
    };
    // The default --trace comes first, so a test can name another one in simArgs: the
    // unwritable-trace row below relies on the later option winning.
    std::vector<std::string> argv = {sim_path(), "--trace", dir + "/trace.txt"};
    for (const std::string& a : simArgs)
        argv.push_back(expand(a));
    argv.push_back("--");
    for (const std::string& a : command)
        argv.push_back(expand(a));
    run.child = child_run(argv, input, kRunSeconds);
    run.out = split_lines(run.child.stdoutText);
    // The trace has to be read before the directory is removed.
    run.trace = split_lines(read_file(dir + "/trace.txt"));
    remove_tree(dir);
    return run;
}

std::vector<std::string> probe(const std::vector<std::string>& steps)
{
    std::vector<std::string> command = {probe_path()};
    command.insert(command.end(), steps.begin(), steps.end());
    return command;
}

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Lines that start with prefix, with the prefix removed.
std::vector<std::string> linesFrom(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (startsWith(line, prefix))
            found.push_back(line.substr(prefix.size()));
    return found;
}

// Cuts each exchange line before its timing, which differs from run to run, so that results can be
// compared as text. A line without " in_ms" is kept whole, since substr takes npos as the rest.
std::vector<std::string> exchangeResults(const SimRun& run)
{
    std::vector<std::string> results;
    for (const std::string& line : run.out)
        if (startsWith(line, "exchange "))
            results.push_back(line.substr(0, line.find(" in_ms")));
    return results;
}

const std::string kZeroFrame(128, '0');

TEST(SimEndToEnd, ProbeFindsTheReceiverAndEveryFrameIsTraced)
{
    // Without nodes the scripted record is the only thing the receiver can deliver, so the whole
    // trace is predictable.
    SimRun run = runSim({"--no-nodes", "--script", "$DIR/script.txt"},
                        probe({"open", "clock", "300", "read", "close"}),
                        {{"script.txt", "# one record\nrecord 10 1234 3988 -5 77\n"}});
    ASSERT_TRUE(run.child.exited);
    EXPECT_EQ(run.child.status, 0) << run.child.stderrText;
    ASSERT_EQ(run.out.size(), 5u) << run.child.stdoutText;
    EXPECT_EQ(run.out[0], "found bus 1 device 2");
    EXPECT_EQ(run.out[4], "closed");

    // Set clock to 300 = 0x12C, LSB first; then the read that repeats the
    // time, which only confirms it; then a plain read, answered with the
    // scripted record stamped 300 - 5.
    const std::string setClock = "042c0100" + std::string(120, '0');
    const std::string readAfterClock = "032c0100" + std::string(120, '0');
    // The model's clock runs in real time from the set: a busy machine may
    // let it pass a second boundary before the read, stamping 301 - 5.
    const std::string record = "000a3412398827010000" "4d";
    // Both strings read: status 00, length 0a, code 34 12 for 1234, raw value 39 88, four stamp
    // bytes, signal 4d for 77. The stamp above is 0x127 = 295, that is 300 - 5; this one is 0x128
    // = 296.
    const std::string recordNextSecond = "000a3412398828010000" "4d";
    // The complete trace, with the record padded by zeros to 128 digits. The first two exchanges
    // bring zero frames: the record waits for the plain read.
    auto expectedWith = [&](const std::string& r) {
        return std::vector<std::string>{
            "PLUG 1 2",
            "OUT " + setClock,
            "IN " + kZeroFrame,
            "OUT " + readAfterClock,
            "IN " + kZeroFrame,
            "OUT 03" + std::string(126, '0'),
            "IN " + r + std::string(128 - r.size(), '0'),
            "STATS exchanges=3 outstanding=0",
        };
    };
    // Only a trace that fully matches the later stamp selects it; any other trace is reported
    // against the usual one.
    const std::string& stamped = run.trace == expectedWith(recordNextSecond) ? recordNextSecond : record;
    EXPECT_EQ(run.trace, expectedWith(stamped));
    EXPECT_EQ(linesFrom(run.out, "exchange out=0 in=0 in_ms=").size(), 3u);
    EXPECT_NE(run.child.stdoutText.find("reply=" + stamped), std::string::npos);
}

TEST(SimEndToEnd, ReceiversOnTheBus)
{
    // expectedPlugs holds bus and device numbers from the trace. The receiver of --port is device
    // 2 and the second one is device 3 whatever the listing order, so in the first hub row device
    // 3 is listed and opened first.
    struct Row {
        std::vector<std::string> simArgs;
        std::vector<std::string> expectedOut;
        std::vector<std::string> expectedPlugs;
        const char* why;
    };
    const Row rows[] = {
        {{}, {"receiver bus 1 device 2 port 1-2", "found bus 1 device 2"}, {"1 2"},
         "one receiver"},
        {{"--no-receiver"}, {"none"}, {}, "no receiver: an empty list, no error"},
        {{"--second-receiver"},
         {"receiver bus 1 device 2 port 1-2", "receiver bus 1 device 3 port 1-1",
          "found bus 1 device 2"},
         {"1 2", "1 3"},
         "the first receiver stays first in libusb's list"},
        {{"--port", "1-1.2", "--second-port", "1-3"},
         {"receiver bus 1 device 3 port 1-3", "receiver bus 1 device 2 port 1-1.2",
          "found bus 1 device 3"},
         {"1 2", "1 3"},
         "below a hub: the whole port path; the later path is listed first"},
        {{"--port", "1-4.3.2", "--second-port", "1-4.1"},
         {"receiver bus 1 device 2 port 1-4.3.2", "receiver bus 1 device 3 port 1-4.1",
          "found bus 1 device 2"},
         {"1 2", "1 3"},
         "two hubs deep, sharing the first hub"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        SimRun run = runSim(row.simArgs, probe({"list", "open"}));
        EXPECT_EQ(run.child.status, 0) << run.child.stderrText;
        EXPECT_EQ(run.out, row.expectedOut);
        EXPECT_EQ(linesFrom(run.trace, "PLUG "), row.expectedPlugs);
    }
}

TEST(SimEndToEnd, TransferFaultsReachLibusbAndTheNextTransferWorks)
{
    // exchanges counts OUT frames that got through. A failed IN still counts, so three reads give
    // 3; a failed OUT does not, giving 2 and an IN that is skipped.
    struct Row {
        std::vector<std::string> simArgs;
        std::vector<std::string> results;  // of three read exchanges
        const char* traceEvent;
        int exchanges;  // OUT frames the receiver took
        const char* why;
    };
    const std::string ok = "exchange out=0 in=0";
    // The fault argument is count@skip: "1@1" lets one transfer pass and hits the second. With
    // "--pipe-out-every 2" only the second of three OUT transfers is hit.
    const Row rows[] = {
        {{"--stall-in", "1"}, {"exchange out=0 in=-7", ok, ok}, "STALL IN", 3,
         "IN never completes: LIBUSB_ERROR_TIMEOUT"},
        {{"--stall-out", "1"}, {"exchange out=-7 in=skip", ok, ok}, "STALL OUT", 2,
         "OUT never completes: time-out, IN skipped"},
        {{"--pipe-in", "1@1"}, {ok, "exchange out=0 in=-9", ok}, "PIPE IN", 3,
         "-EPIPE on IN after one good one: LIBUSB_ERROR_PIPE"},
        {{"--pipe-out-every", "2"}, {ok, "exchange out=-9 in=skip", ok}, "PIPE OUT", 2,
         "every second OUT fails"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        SimRun run = runSim(row.simArgs, probe({"open", "read", "read", "read", "close"}));
        EXPECT_EQ(run.child.status, 0) << run.child.stderrText;
        EXPECT_EQ(exchangeResults(run), row.results) << run.child.stdoutText;
        EXPECT_EQ(linesFrom(run.trace, row.traceEvent).size(), 1u);
        EXPECT_EQ(run.trace.back(),
                  "STATS exchanges=" + std::to_string(row.exchanges) + " outstanding=0")
            << "a timed-out URB is discarded and reaped";
    }
}

TEST(SimEndToEnd, UnpluggedReceiverComesBackAtANewAddress)
{
    // The wait is only an upper bound in the row where the receiver returns; in the "-1" row the
    // probe has to sit it out before it prints "none".
    struct Row {
        const char* replugDelay;
        const char* waitMs;  // how long the probe looks for it again
        std::vector<std::string> expectedOut;
        const char* why;
    };
    // After two good exchanges the receiver is gone: the third OUT fails with -4 and its IN is
    // skipped. It returns as device 3, so the probe must search again and not reuse the old
    // address; a read with nothing open prints "exchange closed".
    const Row rows[] = {
        {"300", "20000",
         {"found bus 1 device 2", "exchange out=0 in=0", "exchange out=0 in=0",
          "exchange out=-4 in=skip", "closed", "found bus 1 device 3", "exchange out=0 in=0",
          "closed"},
         "the exchange after the second fails with LIBUSB_ERROR_NO_DEVICE"},
        {"-1", "1000",
         {"found bus 1 device 2", "exchange out=0 in=0", "exchange out=0 in=0",
          "exchange out=-4 in=skip", "closed", "none", "exchange closed", "closed"},
         "never back"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        SimRun run = runSim({"--unplug-after", "2", "--replug-delay", row.replugDelay},
                            probe({"open", "read", "read", "read", "close", "wait-open", row.waitMs,
                                   "read", "close"}));
        EXPECT_EQ(run.child.status, 0) << run.child.stderrText;
        // Unlike exchangeResults this keeps every line, so the order of finds, exchanges and
        // closes is checked too.
        std::vector<std::string> out;
        for (const std::string& line : run.out)
            out.push_back(line.substr(0, line.find(" in_ms")));
        EXPECT_EQ(out, row.expectedOut);
        EXPECT_EQ(linesFrom(run.trace, "UNPLUG").size(), 1u);
    }
}

TEST(SimEndToEnd, UrbsOfAClientThatWentAwayAreDropped)
{
    // The first probe is killed while its IN transfer is outstanding; the
    // second must not be handed anything of it.
    const std::string p = probe_path();
    // The shell polls the trace for up to 400 x 0.05 s = 20 s, normally kills the first probe once
    // its IN is known to be stalled, and waits for it so that it is gone before the second opens
    // the device. The script's status is that of the second probe.
    const std::string script =
        "'" + p + "' open read-wait 30000 & pid=$!; i=0; "
        "while [ $i -lt 400 ] && ! grep -q 'STALL IN' \"$TRACE\"; do sleep 0.05; i=$((i+1)); done; "
        "kill -9 $pid; wait $pid; '" + p + "' open read close";
    // A stall count of 1 spends the fault on the first probe, so the second one's IN is answered.
    SimRun run = runSim({"--stall-in", "1", "--no-nodes"},
                        {"/bin/sh", "-c", "TRACE=$DIR/trace.txt; " + script});
    EXPECT_EQ(run.child.status, 0) << run.child.stderrText;
    EXPECT_EQ(exchangeResults(run), std::vector<std::string>{"exchange out=0 in=0"});
    // Both OUT frames were taken; the killed probe's IN was never reaped and stays counted as
    // outstanding.
    EXPECT_EQ(run.trace.back(), "STATS exchanges=2 outstanding=1");
}

TEST(SimEndToEnd, CommandRunsWithItsOwnStreamsAndStatus)
{
    // Only the start of stdout is compared, since the preload variable and the usage text may go
    // on after it; an empty start accepts any output.
    struct Row {
        std::vector<std::string> command;
        std::string input;
        std::string expectedOutStart;
        int expectedStatus;
        const char* why;
    };
    const Row rows[] = {
        {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "", "out\n", 3,
         "exit status passes through; stdout holds only the child's text"},
        {{"/bin/sh", "-c", "kill -KILL $$"}, "", "", 128 + 9, "killed: 128 + signal"},
        {{"/bin/sh", "-c", "read line; echo \"got $line\""}, "enter\n", "got enter\n", 0,
         "standard input reaches the child"},
        {{"/bin/sh", "-c", "test -d \"$UMOCKDEV_DIR\" && echo \"$LD_PRELOAD\""}, "",
         "libumockdev-preload.so.0", 0, "the child runs inside the testbed"},
        {{"no-such-program-tavrix"}, "", "", 127, "a command that cannot run"},
        {{gateway_path()}, "", "tavrix_http version", 1,
         "the gateway starts under the preload (usage, status 1)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        SimRun run = runSim({}, row.command, {}, row.input);
        // Even when the command dies from a signal, the simulator itself must exit normally and
        // report 128 + 9 = 137 as its status.
        ASSERT_TRUE(run.child.exited);
        EXPECT_EQ(run.child.status, row.expectedStatus) << run.child.stderrText;
        EXPECT_TRUE(startsWith(run.child.stdoutText, row.expectedOutStart))
            << run.child.stdoutText;
    }
}

TEST(SimEndToEnd, SetUpProblemsStopTheRunBeforeTheCommand)
{
    struct Row {
        std::vector<std::string> simArgs;
        int expectedStatus;
        const char* stderrPart;
        const char* why;
    };
    // 125 marks a failure of the simulator's own set-up, distinct from 127 for a command that
    // cannot run.
    const Row rows[] = {
        {{"--script", "$DIR/bad.txt"}, 125, "bad.txt:2: record length must be 8, 9 or 10",
         "a malformed script names its line"},
        {{"--script", "$DIR/none.txt"}, 125, "cannot open script", "a missing script"},
        {{"--stall-in", "x"}, 125, "bad value \"x\" for --stall-in", "a bad option value"},
        {{"--trace", "$DIR/no/such/dir/t.txt"}, 125, "cannot write trace", "unwritable trace"},
        {{"--port", "2-1"}, 125, "bad value \"2-1\" for --port", "the simulator has bus 1 only"},
        {{"--port", "1-1.0"}, 125, "bad value \"1-1.0\" for --port", "port 0"},
        {{"--second-port", "1-1.2.3.4.5.6.7.8"}, 125, "bad value", "eight tiers"},
        {{"--port", "1-2", "--second-port", "1-2"}, 125, "cannot share a port",
         "two receivers on one port"},
        {{"--port", "1-2.1", "--second-port", "1-2"}, 125, "cannot share a port",
         "a receiver where the other's hub sits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // bad.txt is written for every row but named only by the first; its good first line shows
        // that the reported number 2 is a true line count.
        SimRun run = runSim(row.simArgs, {"/bin/sh", "-c", "echo ran"},
                            {{"bad.txt", "record 9 1234 10 0\nrecord 5 1234 10 0\n"}});
        EXPECT_EQ(run.child.status, row.expectedStatus);
        EXPECT_EQ(run.child.stdoutText, "") << "the command never ran";
        EXPECT_NE(run.child.stderrText.find(row.stderrPart), std::string::npos)
            << run.child.stderrText;
    }
    // Started directly, because runSim always adds "--" and a command, and help must work without
    // them.
    ChildProcess help = child_run({sim_path(), "--help"}, "", kRunSeconds);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(startsWith(help.stdoutText, "usage: tavrix_sim [options] -- command"));
}

TEST(SimEndToEnd, DiagnosticsOnlyWhenAskedAndNoTestbedLeftBehind)
{
    SimRun quiet = runSim({}, probe({"open"}));
    EXPECT_EQ(quiet.child.stderrText, "");
    SimRun verbose = runSim({"--verbose"}, probe({"open"}));
    EXPECT_EQ(verbose.out, std::vector<std::string>{"found bus 1 device 2"});
    // The testbed path is taken from the diagnostics, which go to stderr and leave the probe's
    // stdout as it was.
    std::vector<std::string> roots =
        linesFrom(split_lines(verbose.child.stderrText), "tavrix_sim: testbed at ");
    ASSERT_EQ(roots.size(), 1u) << verbose.child.stderrText;
    struct stat st;
    EXPECT_NE(stat(roots[0].c_str(), &st), 0) << roots[0] << " is still there";
}

TEST(SimEndToEnd, ContentOptionsShapeTheReplies)
{
    struct Row {
        std::vector<std::string> simArgs;
        const char* why;
    };
    // A burst of 12 records fills two replies of six, which is what the two reads fetch.
    const Row rows[] = {
        {{"--storm", "--no-nodes"}, "storm: byte 1 of every reply in 8..62"},
        {{"--burst", "12:100", "--no-nodes"}, "burst: two full replies of records"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        SimRun run = runSim(row.simArgs, probe({"open", "reads", "2"}));
        std::vector<std::string> replies;
        for (const std::string& line : run.out) {
            // The hex digits start after the six characters of "reply="; byte n of the frame is
            // then at digit 2n.
            size_t at = line.find("reply=");
            if (at != std::string::npos)
                replies.push_back(line.substr(at + 6));
        }
        ASSERT_EQ(replies.size(), 2u) << run.child.stdoutText;
        for (const std::string& reply : replies) {
            int byte1 = std::stoi(reply.substr(2, 2), nullptr, 16);
            EXPECT_EQ(reply.substr(0, 2), "00");
            EXPECT_GE(byte1, 8);
            EXPECT_LE(byte1, 62);
            // Storm replies are checked no further. For a burst, record i starts at byte 1 + 9i,
            // digit 2 + 18i: the second record is at byte 10, digit 20.
            if (row.simArgs[0] != "--burst")
                continue;
            // Six records of length 9: 09, code 1234 LE, raw 398c BE, stamp.
            for (size_t i = 0; i < 6; i++)
                EXPECT_EQ(reply.substr(2 + 18 * i, 10), "093412398c") << reply;
            // Six 9-byte records fill bytes 1 to 54, and the zero length in byte 55 ends the
            // record area.
            EXPECT_EQ(reply.substr(2 + 18 * 6, 2), "00") << reply;
        }
    }
}

}  // namespace
