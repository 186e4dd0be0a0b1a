// Running unattended, end to end: the real gateway and the real libusb
// inside tavrix_sim, a capture server on loopback, and a manager socket of
// the test's own in NOTIFY_SOCKET. Readiness, the heartbeat, stop by Enter
// and by signal (also under a receiver that never stops sending), reload
// on SIGHUP, and the choice of a receiver by its port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/notify_socket.h"
#include "kit/paths.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;
using testkit::NotifySocket;

// Bounds for a hung run, never a speed check.
const double kWaitSeconds = 25;

class ServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
        managerDir = make_temp_dir();
        ASSERT_FALSE(managerDir.empty());
        ASSERT_TRUE(manager.start(managerDir));
    }
    void TearDown() override
    {
        manager.stop();
        remove_tree(managerDir);
    }
    GatewayOptions options(const std::vector<std::string>& simArgs, const std::string& rules,
                           bool verbose = true)
    {
        GatewayOptions o;
        o.simArgs = simArgs;
        o.rules = rules;
        o.verbose = verbose;
        o.env = {manager.env()};
        return o;
    }
    std::string managerDir;
    NotifySocket manager;
};

// How a test asks the gateway to stop.
enum class Stop { Enter, Term, Int };

const char* stop_name(Stop how)
{
    return how == Stop::Enter ? "Enter" : how == Stop::Term ? "SIGTERM" : "SIGINT";
}

// Asks for the stop and returns the seconds until the run ended (the
// bound when it did not).
double stop_and_time(GatewayRun& run, Stop how, double bound)
{
    double start = monotonic_seconds();
    if (how == Stop::Enter)
        child_write(run.child, "\n");
    else
        child_signal(run.child, how == Stop::Term ? SIGTERM : SIGINT);
    if (!child_wait(run.child, bound))
        return bound;
    return monotonic_seconds() - start;
}


size_t count_prefix(const std::vector<std::string>& trace, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& line : trace)
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------- readiness

// READY=1 once start-up is done: after the catalogue is loaded, before the
// first request. The first pass's reply is held back (a time-out), so the
// first reading comes a pause later and cannot overtake the message.
TEST_F(ServiceEndToEnd, ReadyAfterTheCatalogueAndBeforeTheFirstRequest)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    manager.set_mark([&] { return static_cast<int>(server.accepted()); });
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options({"--stall-in", "1@2"}, rules_for(port))));
    ASSERT_TRUE(manager.wait_for("READY=1", kWaitSeconds));
    child_wait(run.child, 0.3);  // what the gateway wrote before READY=1 is in the pipe
    EXPECT_NE(run.child.stdoutText.find("success (6 types)\n"), std::string::npos)
        << run.child.stdoutText;
    ASSERT_TRUE(gateway_wait(
        run, [&] { return server.wait_for_requests(1, std::chrono::milliseconds(0)); },
        kWaitSeconds));
    EXPECT_EQ(stop_and_time(run, Stop::Enter, kWaitSeconds) < kWaitSeconds, true);
    expect_clean_end(run, true);

    std::vector<testkit::NotifyMessage> messages = manager.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].text, "READY=1") << "the first message";
    EXPECT_EQ(messages[0].mark, 0) << "no request before READY=1";
    EXPECT_EQ(manager.with_line("READY=1").size(), 1u);
    EXPECT_EQ(manager.with_line("STOPPING=1").size(), 1u);
    EXPECT_FALSE(manager.with_line("WATCHDOG=1").empty());
}

// libsystemd is opened only when a manager listens: a run in a terminal
// does not carry the library and those it needs.
TEST_F(ServiceEndToEnd, LibsystemdIsOpenedUnderAManagerOnly)
{
    for (bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "NOTIFY_SOCKET set" : "no NOTIFY_SOCKET");
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answer(kHttpOk));
        ASSERT_NE(port, 0);
        GatewayOptions o = options({}, rules_for(port));
        if (!managed)
            o.env.clear();
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, o));
        ASSERT_TRUE(gateway_wait(
            run, [&] { return server.wait_for_requests(1, std::chrono::milliseconds(0)); },
            kWaitSeconds));
        std::string maps = gateway_maps(run);
        ASSERT_FALSE(maps.empty());
        EXPECT_EQ(maps.find("libsystemd.so") != std::string::npos, managed);
        expect_clean_stop(run, true);
    }
    EXPECT_EQ(manager.with_line("READY=1").size(), 1u);
}

// ---------------------------------------------------------------- stopping

// SIGTERM and SIGINT stop the gateway as Enter does: the loop ends, the
// receiver is closed, exit status 0, and the manager hears STOPPING=1.
// Sent during the pause (a receiver without sensors makes each pass one
// quick exchange), the stop comes at once, not after the pause.
//
// The first heartbeat comes before the first pass, so a pause that did not
// wake would end at least 1.7 s after the signal; the bound of 1 s lies
// between. It is met by the gateway's last line, not by the reaping of its
// processes: after that line only the sanitizers' exit scan and the
// simulator's teardown remain, which a starved CPU stretches to seconds
// (BENCHMARKS.md, "Stop in the pause").
TEST_F(ServiceEndToEnd, StopSignalDuringThePauseEndsTheRunAtOnce)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    for (Stop how : {Stop::Term, Stop::Int, Stop::Enter}) {
        SCOPED_TRACE(stop_name(how));
        NotifySocket own;
        std::string dir = make_temp_dir();
        ASSERT_TRUE(own.start(dir));
        GatewayOptions o = options({"--no-nodes"}, rules_for(port));
        o.env = {own.env()};
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, o));
        ASSERT_TRUE(own.wait_for("WATCHDOG=1", kWaitSeconds));
        usleep(300 * 1000);
        double signalled = monotonic_seconds();
        ASSERT_LT(stop_and_time(run, how, kWaitSeconds), kWaitSeconds) << "the run never ended";
        expect_clean_end(run, true);
        // On failure, where the time went: the gateway's stop (STOPPING=1),
        // its last line, and the processes' end (reaped).
        std::vector<testkit::NotifyMessage> stopping = own.with_line("STOPPING=1");
        std::string stopped = stopping.empty()
                                  ? std::string("never came")
                                  : std::to_string(stopping.back().at - signalled) + " s";
        EXPECT_LT(run.child.outputAt - signalled, 1.0)
            << "the pause did not wake for the stop: after the signal STOPPING=1 " << stopped
            << ", the last line " << run.child.outputAt - signalled << " s, reaped "
            << run.child.exitedAt - signalled << " s";
        EXPECT_EQ(own.with_line("STOPPING=1").size(), 1u);
        own.stop();
        remove_tree(dir);
    }
}

// A receiver that never stops sending (byte 1 between 8 and 62 on every
// reply) keeps a pass reading for ever; Enter and the stop signals are
// looked for between its exchanges.
TEST_F(ServiceEndToEnd, StormDoesNotMakeTheGatewayUnstoppable)
{
    for (Stop how : {Stop::Enter, Stop::Term, Stop::Int}) {
        SCOPED_TRACE(stop_name(how));
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answer(kHttpOk));
        ASSERT_NE(port, 0);
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, options({"--storm", "--no-nodes"}, rules_for(port), false)));
        ASSERT_TRUE(server.wait_for_requests(20, std::chrono::seconds(60)));
        if (how == Stop::Enter) {
            // A pass that keeps reading is alive, not stalled.
            size_t before = manager.with_line("WATCHDOG=1").size();
            child_wait(run.child, 3.5);
            EXPECT_GE(manager.with_line("WATCHDOG=1").size(), before + 2);
        }
        double took = stop_and_time(run, how, kWaitSeconds);
        // The storm never ends by itself, so any bound tells a gateway that
        // looks for the stop between exchanges from one that does not; a
        // slow machine gets a longer one for the exit (kit/time_scale.h).
        EXPECT_LT(took, scaled_seconds(2.0));
        expect_clean_end(run, false);
    }
}

// A second SIGINT while the first is being acted on ends the run at once.
TEST_F(ServiceEndToEnd, SecondStopSignalEndsAtOnce)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::hold());
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options({}, rules_for(port))));
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
    child_signal(run.child, SIGINT);
    usleep(100 * 1000);
    child_signal(run.child, SIGINT);
    ASSERT_TRUE(child_wait(run.child, kWaitSeconds));
    EXPECT_EQ(run.child.status, 128 + SIGINT);
}

// Ctrl-C in a terminal: the terminal sends SIGINT to the simulator and the
// gateway alike; the simulator must not pass its own on, or the gateway
// would see two and end at once. script(1) provides the terminal; its
// shell execs the simulator, as a user's shell runs it in the foreground,
// since a shell left waiting (dash) ends itself on the same Ctrl-C.
TEST_F(ServiceEndToEnd, CtrlCInATerminalIsACleanStop)
{
    const char* script = "/usr/bin/script";
    if (access(script, X_OK) != 0)
        GTEST_SKIP() << "no script(1) to provide a terminal";
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    write_file(dir + "/rules.txt", "Ehttp://127.0.0.1:9/\nZid==$i\n");
    std::string command = "exec " + std::string(sim_path()) + " --no-nodes --trace " + dir +
                          "/trace.txt -- " + gateway_path() + " -v rules.txt";
    ChildProcess c;
    ASSERT_TRUE(child_start(c, {script, "-qfec", command, "/dev/null"}, {manager.env()}, dir));
    ASSERT_TRUE(manager.wait_for("READY=1", kWaitSeconds));
    child_write(c, "\x03");
    ASSERT_TRUE(child_wait(c, kWaitSeconds));
    EXPECT_EQ(c.status, 0) << c.stdoutText;
    EXPECT_NE(c.stdoutText.find("close usb\r\nclose usb\r\n"), std::string::npos) << c.stdoutText;
    EXPECT_EQ(manager.with_line("STOPPING=1").size(), 1u);
    remove_tree(dir);
}

// ---------------------------------------------------------------- reload

std::string rules_to(int port, const char* path)
{
    return "B1\nEhttp://127.0.0.1:" + std::to_string(port) + path +
           "\nZid==$i&&type==$q&&value==$v\n";
}

// After SIGHUP the next readings go to the server the new E line names.
TEST_F(ServiceEndToEnd, ReloadSendsTheNextReadingsToTheNewServer)
{
    CaptureServer before, after;
    int portBefore = before.start(CaptureBehaviour::answer(kHttpOk));
    int portAfter = after.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(portBefore, 0);
    ASSERT_NE(portAfter, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options({}, rules_to(portBefore, "/old"))));
    ASSERT_TRUE(before.wait_for_requests(2, std::chrono::seconds(30)));
    write_file(run.dir + "/rules.txt", rules_to(portAfter, "/new"));
    child_signal(run.child, SIGHUP);
    ASSERT_TRUE(after.wait_for_requests(2, std::chrono::seconds(30)));
    size_t oldCount = before.requests().size();
    ASSERT_TRUE(after.wait_for_requests(4, std::chrono::seconds(30)));
    EXPECT_EQ(before.requests().size(), oldCount) << "nothing more to the old server";
    EXPECT_LT(stop_and_time(run, Stop::Term, kWaitSeconds), kWaitSeconds);
    expect_clean_end(run, true);
    for (const std::string& request : after.requests())
        EXPECT_EQ(request.rfind("GET /new?id=", 0), 0u) << request;
    EXPECT_EQ(count_of(run.child.stdoutText, "read rulefile rules.txt\n"), 2u);
    EXPECT_EQ(manager.with_line("RELOADING=1").size(), 1u);
    EXPECT_EQ(manager.with_line("READY=1").size(), 2u);
    EXPECT_EQ(run.child.stderrText.find("reload:"), std::string::npos);
}

// A SIGHUP that comes while a pass is under way waits for its end. A
// receiver that never stops sending keeps the first pass going, its
// readings sent in the queue's turns within it: the new rule file is not
// read while it lasts, so every reading of the pass goes by the old one.
TEST_F(ServiceEndToEnd, ReloadWaitsForThePassUnderWay)
{
    CaptureServer before, after;
    int portBefore = before.start(CaptureBehaviour::answer(kHttpOk));
    int portAfter = after.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(portBefore, 0);
    ASSERT_NE(portAfter, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(
        run, options({"--storm", "--no-nodes"}, rules_to(portBefore, "/old"), false)));
    ASSERT_TRUE(before.wait_for_requests(1, std::chrono::seconds(30)));  // a turn in the pass
    write_file(run.dir + "/rules.txt", rules_to(portAfter, "/new"));
    child_signal(run.child, SIGHUP);
    // Three heartbeats of the same pass (one a second), the SIGHUP long
    // taken from its pipe, then a turn's requests after them.
    size_t beats = manager.with_line("WATCHDOG=1").size();
    ASSERT_TRUE(gateway_wait(
        run, [&] { return manager.with_line("WATCHDOG=1").size() >= beats + 3; }, kWaitSeconds));
    size_t later = before.requests().size();
    ASSERT_TRUE(before.wait_for_requests(later + 1, std::chrono::seconds(30)));
    EXPECT_LT(stop_and_time(run, Stop::Term, kWaitSeconds), kWaitSeconds);
    expect_clean_end(run, false);
    EXPECT_EQ(after.requests().size(), 0u);
    for (const std::string& request : before.requests())
        EXPECT_EQ(request.rfind("GET /old?id=", 0), 0u) << request;
    // The queue is deep behind a storm, so a reload inside the pass would
    // show first to the manager, before any request to the new server.
    EXPECT_EQ(manager.with_line("RELOADING=1").size(), 0u);
    EXPECT_EQ(manager.with_line("READY=1").size(), 1u);
}

// A rule file that would be refused at start is refused on reload too;
// the previous one stays in use.
TEST_F(ServiceEndToEnd, RefusedReloadKeepsThePreviousRuleFile)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options({}, rules_to(port, "/kept"))));
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
    write_file(run.dir + "/rules.txt", "Ehttp://127.0.0.1:1/never\n");
    child_signal(run.child, SIGHUP);
    const std::string line = "reload: no Z line; keeping the previous rule file\n";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(line) != std::string::npos; },
        kWaitSeconds))
        << run.child.stderrText;
    size_t atRefusal = server.requests().size();
    ASSERT_TRUE(server.wait_for_requests(atRefusal + 2, std::chrono::seconds(30)));
    EXPECT_LT(stop_and_time(run, Stop::Term, kWaitSeconds), kWaitSeconds);
    expect_clean_end(run, true);
    for (const std::string& request : server.requests())
        EXPECT_EQ(request.rfind("GET /kept?id=", 0), 0u) << request;
    EXPECT_EQ(count_of(run.child.stderrText, "reload:"), 1u);
}

// SIGHUP loads ./device.xml again: readings after it are converted by
// the new catalogue.
TEST_F(ServiceEndToEnd, ReloadUsesTheChangedDeviceCatalogue)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options({}, rules_to(port, "/x"))));
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
    // One rule for every code: type 7, the constant value 42.
    write_file(run.dir + "/device.xml",
               "<deviceinfo><version>constant</version><devicetypes><devicetype>"
               "<m1>0000</m1><m2>0000</m2><type>7</type><dm>ffff</dm><vLo>-1000</vLo>"
               "<vUp>1000</vUp><p>42</p><p>0</p></devicetype></devicetypes></deviceinfo>\n");
    child_signal(run.child, SIGHUP);
    ASSERT_TRUE(gateway_wait(
        run,
        [&] {
            for (const std::string& request : server.requests())
                if (request.find("&type=7&value=42%2E0 ") != std::string::npos)
                    return true;
            return false;
        },
        kWaitSeconds));
    EXPECT_LT(stop_and_time(run, Stop::Term, kWaitSeconds), kWaitSeconds);
    expect_clean_end(run, true);
    EXPECT_NE(run.child.stdoutText.find("version = constant\nsuccess (1 types)\n"),
              std::string::npos);
    EXPECT_EQ(server.requests()[0].find("&type=7&"), std::string::npos)
        << "the first reading was converted by the built-in catalogue";
}

// ---------------------------------------------------------------- delivery and the manager

// The numbers of a status line: "... <n> delivered, <m> not delivered, <k>
// kept, ...". False when the text is not one.
bool status_counts(const std::string& text, unsigned long* delivered,
                   unsigned long* notDelivered, unsigned long* kept)
{
    const std::string prefix = "STATUS=";
    if (text.rfind(prefix, 0) != 0)
        return false;
    size_t comma = text.find(", ");
    if (comma == std::string::npos)
        return false;
    return sscanf(text.c_str() + comma, ", %lu delivered, %lu not delivered, %lu kept,",
                  delivered, notDelivered, kept) == 3;
}

// While a server never answers, each request takes its whole answer bound;
// the heartbeat after every request keeps the gaps short.
TEST_F(ServiceEndToEnd, HeartbeatKeepsComingWhileTheServerNeverAnswers)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::hold());
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options({}, rules_for(port))));
    ASSERT_TRUE(manager.wait_for("READY=1", kWaitSeconds));
    child_wait(run.child, 22);
    EXPECT_GE(server.accepted(), 3u) << "requests were made meanwhile";
    EXPECT_LT(stop_and_time(run, Stop::Term, kWaitSeconds), kWaitSeconds);
    expect_clean_end(run, true);

    double last = -1;
    double widest = 0;
    for (const testkit::NotifyMessage& m : manager.with_line("WATCHDOG=1")) {
        if (last >= 0 && m.at - last > widest)
            widest = m.at - last;
        last = m.at;
    }
    EXPECT_GE(manager.with_line("WATCHDOG=1").size(), 5u);
    EXPECT_LT(widest, 10.0) << "a gap in the heartbeat";
}

// The status line's counts are what the server took: a server that
// answers every third request with 500.
TEST_F(ServiceEndToEnd, StatusCountsAreWhatTheServerGot)
{
    CaptureBehaviour behaviour = CaptureBehaviour::answer(kHttpOk);
    behaviour.otherEvery = 3;
    behaviour.otherText = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    CaptureServer server;
    int port = server.start(behaviour);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options({}, rules_for(port))));
    ASSERT_TRUE(server.wait_for_requests(7, std::chrono::seconds(40)));
    EXPECT_LT(stop_and_time(run, Stop::Enter, kWaitSeconds), kWaitSeconds);
    expect_clean_end(run, true);

    std::vector<testkit::NotifyMessage> messages = manager.messages();
    std::string lastStatus;
    for (const testkit::NotifyMessage& m : messages)
        if (m.text.rfind("STATUS=", 0) == 0)
            lastStatus = m.text;
    unsigned long delivered = 0, notDelivered = 0, kept = 0;
    ASSERT_TRUE(status_counts(lastStatus, &delivered, &notDelivered, &kept)) << lastStatus;
    size_t got = server.requests().size();
    EXPECT_EQ(delivered + notDelivered, got);
    EXPECT_EQ(notDelivered, got / 3) << lastStatus;
    EXPECT_EQ(kept, 0u);
    EXPECT_EQ(lastStatus.rfind("STATUS=receiver bus 1 device 2, ", 0), 0u) << lastStatus;
    EXPECT_NE(lastStatus.find(" kept, last reading "), std::string::npos) << lastStatus;
    // At most once a pass (and once more at the stop); every pass begins
    // with a plain read.
    size_t statuses = 0;
    for (const testkit::NotifyMessage& m : messages)
        statuses += m.text.rfind("STATUS=", 0) == 0 ? 1 : 0;
    size_t passes = 0;
    for (const TraceFrame& out : trace_frames(gateway_trace(run), "OUT"))
        passes += is_plain_read(out) ? 1 : 0;
    EXPECT_GE(statuses, 2u);
    EXPECT_LE(statuses, passes + 1);
    printf("last status: %s (%zu statuses, %zu passes)\n", lastStatus.c_str(), statuses, passes);
}

// SIGTERM or SIGINT while a request waits for a server that never
// answers: that request runs to its bound, then the run ends cleanly.
TEST_F(ServiceEndToEnd, StopSignalDuringARequestEndsWithinItsBound)
{
    const double requestBound = 5;  // the answer's time limit
    for (Stop how : {Stop::Term, Stop::Int}) {
        SCOPED_TRACE(stop_name(how));
        CaptureServer server;
        int port = server.start(CaptureBehaviour::hold());
        ASSERT_NE(port, 0);
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, options({}, rules_for(port))));
        ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
        double signalled = monotonic_seconds();
        ASSERT_LT(stop_and_time(run, how, kWaitSeconds), kWaitSeconds) << "the run never ended";
        // Up to the gateway's last line: what its processes do after it
        // (the sanitizers' exit scan) is no part of its stop.
        double took = run.child.outputAt - signalled;
        // The request's own limit, never scaled, and a second for the rest
        // of the stop, which a slow machine stretches (kit/time_scale.h),
        // but never to the length of a second request's limit. When it
        // fails, the time STOPPING=1 came tells the loop's part from the
        // closing's.
        std::vector<testkit::NotifyMessage> stopping = manager.with_line("STOPPING=1");
        EXPECT_LT(took, requestBound + std::min(scaled_seconds(1), requestBound - 1))
            << "STOPPING=1 "
            << (stopping.empty() ? std::string("never came")
                                 : std::to_string(stopping.back().at - signalled) + " s after the signal")
            << "; output:\n"
            << run.child.stdoutText << run.child.stderrText;
        expect_clean_end(run, true);
        EXPECT_EQ(server.accepted(), 1u) << "no request begun after the signal";
        EXPECT_EQ(manager.with_line("STOPPING=1").size() >= 1, true);
    }
}

// ---------------------------------------------------------------- the chosen receiver

// Two receivers; --receiver names the port of the one libusb lists second.
// It alone is used, also after it is unplugged and comes back at a new
// device address; without --receiver the first listed is used.
TEST_F(ServiceEndToEnd, ReceiverOnTheNamedPortIsUsedAcrossAReplug)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    const std::vector<std::string> twoReceivers = {"--port", "1-1.2", "--second-port", "1-3"};

    GatewayRun plain;
    RunGuard plainGuard{plain};
    ASSERT_TRUE(gateway_start(plain, options(twoReceivers, rules_for(port))));
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
    EXPECT_LT(stop_and_time(plain, Stop::Enter, kWaitSeconds), kWaitSeconds);
    expect_clean_end(plain, true);
    std::vector<std::string> trace = gateway_trace(plain);
    EXPECT_EQ(count_prefix(trace, "OUT "), 0u) << "without --receiver the first listed";
    EXPECT_GT(count_prefix(trace, "OUT2 "), 0u);
    EXPECT_NE(plain.child.stdoutText.find("Found tavrix (bus 1, device 3).\ntavrix on port 1-3\n"),
              std::string::npos);

    std::vector<std::string> replugged = twoReceivers;
    replugged.insert(replugged.end(), {"--unplug-after", "4", "--replug-delay", "1000"});
    GatewayOptions o = options(replugged, rules_for(port));
    o.gatewayArgs = {"--receiver=1-1.2"};
    GatewayRun chosen;
    RunGuard chosenGuard{chosen};
    ASSERT_TRUE(gateway_start(chosen, o));
    const std::string& out = chosen.child.stdoutText;
    const std::string again = "Found tavrix (bus 1, device 4).\ntavrix on port 1-1.2\n";
    ASSERT_TRUE(gateway_wait(chosen, [&] { return out.find(again) != std::string::npos; },
                             kWaitSeconds))
        << out;
    size_t before = server.requests().size();
    ASSERT_TRUE(server.wait_for_requests(before + 1, std::chrono::seconds(30)));
    EXPECT_LT(stop_and_time(chosen, Stop::Enter, kWaitSeconds), kWaitSeconds);
    expect_clean_end(chosen, true);
    trace = gateway_trace(chosen);
    EXPECT_EQ(count_prefix(trace, "OUT2 "), 0u) << "the other receiver is never spoken to";
    EXPECT_EQ(count_prefix(trace, "UNPLUG"), 1u);
    EXPECT_NE(out.find("Found tavrix (bus 1, device 2).\ntavrix on port 1-1.2\n"),
              std::string::npos);
    EXPECT_EQ(out.find("device 3"), std::string::npos);
}

// A port with no receiver on it: every pass looks and says so, and no
// receiver is spoken to.
TEST_F(ServiceEndToEnd, PortWithoutAReceiverIsLookedAtEveryPass)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayOptions o = options({"--second-receiver"}, rules_for(port));
    o.gatewayArgs = {"--receiver=1-4"};
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, o));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stderrText, "No tavrix found.\n") >= 3; },
        kWaitSeconds));
    EXPECT_LT(stop_and_time(run, Stop::Enter, kWaitSeconds), kWaitSeconds);
    expect_clean_end(run, true);
    EXPECT_EQ(run.child.stderrText.find_first_not_of("No tavrix found.\n"), std::string::npos)
        << run.child.stderrText;
    EXPECT_EQ(run.child.stdoutText.find("Found tavrix"), std::string::npos);
    std::vector<std::string> trace = gateway_trace(run);
    EXPECT_EQ(count_prefix(trace, "OUT"), 0u);
    EXPECT_EQ(server.requests().size(), 0u);
}

// A --receiver text that names no port is refused at start, before the
// rule file is read or the receiver touched.
TEST(ServiceCommandLine, MalformedReceiverPortIsRefused)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    write_file(dir + "/rules.txt", "Ehttp://127.0.0.1:9/\nZid==$i\n");
    const std::string form = "<bus>-<port>[.<port>]..., as in 1-1.2";
    struct Row {
        const char* arg;
        std::string err;
    };
    const Row rows[] = {
        {"--receiver=", "bad value for --receiver: \"\" (give " + form + ")\n"},
        {"--receiver=1", "bad value for --receiver: \"1\" (give " + form + ")\n"},
        {"--receiver=1-1.", "bad value for --receiver: \"1-1.\" (give " + form + ")\n"},
        {"--receiver=x-1", "bad value for --receiver: \"x-1\" (give " + form + ")\n"},
        {"--receiver", "--receiver needs a value: --receiver=PORT (" + form + ")\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arg);
        ChildProcess c = child_run({gateway_path(), row.arg, "rules.txt"}, "", 10, {}, dir);
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.stderrText, row.err);
        EXPECT_EQ(c.stdoutText, "");
    }
    remove_tree(dir);
}

}  // namespace
