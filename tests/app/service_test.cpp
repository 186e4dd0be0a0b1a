// Running as a service, unit by unit: the messages to the service manager,
// the status line, the signal flags and the wait they cut short, the pause
// between passes, and the reload of the rule file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "kit/gateway_run.h"
#include "kit/notify_socket.h"
#include "kit/process.h"
#include "platform/notify.h"
#include "platform/results.h"
#include "platform/signals.h"
#include "report/rulefile.h"

namespace {

using testkit::NotifySocket;

// A directory and a manager socket in it, named in NOTIFY_SOCKET while the
// test runs.
class WithManager : public ::testing::Test {
protected:
    // A fixture that overrides SetUp or TearDown has to call this pair as well, as Pause does;
    // otherwise it has neither directory nor manager.
    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(manager.start(dir));
        std::string env = manager.env();
        // env() gives the whole assignment while setenv wants the bare value, so the pointer skips
        // the name and the equals sign.
        setenv("NOTIFY_SOCKET", env.c_str() + strlen("NOTIFY_SOCKET="), 1);
    }
    void TearDown() override
    {
        unsetenv("NOTIFY_SOCKET");
        manager.stop();
        remove_tree(dir);
    }
    // The texts that arrived, once `count` have (or a few seconds passed).
    std::vector<std::string> texts(size_t count)
    {
        // Polls every 20 ms, 2 s at most, as messages arrive in their own time. The result may
        // hold fewer or more than count, so callers check the size before they index.
        for (int i = 0; i < 100 && manager.messages().size() < count; ++i)
            usleep(20 * 1000);
        std::vector<std::string> out;
        for (const testkit::NotifyMessage& m : manager.messages())
            out.push_back(m.text);
        return out;
    }
    std::string dir;
    NotifySocket manager;
};

// Standard error of `body`, whole.
std::string stderr_of(const std::function<void()>& body)
{
    // Flushed before and after descriptor 2 is swapped, so text buffered earlier stays out of the
    // file and the body's own text gets in.
    fflush(stderr);
    char path[] = "/tmp/tavrix_test_stderr.XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    body();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[512];
    // fd shares its file offset with the descriptor 2 that body wrote through, so it stands at the
    // end and has to be rewound before reading.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return text;
}

TEST(Notify, WithoutNotifySocketNothingIsSent)
{
    // The test run may itself have inherited a NOTIFY_SOCKET, for instance under systemd.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(notify_ready(), NOTIFY_NONE);
    EXPECT_EQ(notify_watchdog(), NOTIFY_NONE);
    EXPECT_EQ(notify_status("no receiver"), NOTIFY_NONE);
    EXPECT_EQ(notify_reloading(), NOTIFY_NONE);
    EXPECT_EQ(notify_stopping(), NOTIFY_NONE);
}

using NotifyTest = WithManager;

TEST_F(NotifyTest, EachCallSendsItsOneMessage)
{
    EXPECT_EQ(notify_ready(), NOTIFY_SENT);
    EXPECT_EQ(notify_watchdog(), NOTIFY_SENT);
    EXPECT_EQ(notify_status("receiver bus 1 device 2"), NOTIFY_SENT);
    EXPECT_EQ(notify_reloading(), NOTIFY_SENT);
    EXPECT_EQ(notify_stopping(), NOTIFY_SENT);
    std::vector<std::string> got = texts(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "READY=1");
    EXPECT_EQ(got[1], "WATCHDOG=1");
    EXPECT_EQ(got[2], "STATUS=receiver bus 1 device 2");
    // The time stamp differs from run to run, so only the text up to it is compared; the rest must
    // be digits, at least one of them.
    const std::string reload = "RELOADING=1\nMONOTONIC_USEC=";
    ASSERT_EQ(got[3].compare(0, reload.size(), reload), 0) << got[3];
    EXPECT_GT(got[3].size(), reload.size());
    EXPECT_EQ(got[3].find_first_not_of("0123456789", reload.size()), std::string::npos);
    EXPECT_EQ(got[4], "STOPPING=1");
}

TEST_F(NotifyTest, StatusThatWouldNotFitOrSpansLinesIsNotSent)
{
    struct Row {
        std::string text;
        int expected;
        const char* why;
    };
    const Row rows[] = {
        {std::string(NOTIFY_STATUS_MAX, 'x'), NOTIFY_SENT, "exactly the longest"},
        {std::string(NOTIFY_STATUS_MAX + 1, 'x'), NOTIFY_FAILED, "one over"},
        {"ok\nREADY=1", NOTIFY_FAILED, "a second assignment smuggled in"},
        {"", NOTIFY_SENT, "empty: clears the status"},
    };
    // Counts the rows that should get through, here 2. As the messages come in order, finding the
    // empty status at index 1 shows that neither refused text was sent between them.
    size_t sent = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(notify_status(row.text.c_str()), row.expected);
        sent += row.expected == NOTIFY_SENT ? 1 : 0;
    }
    std::vector<std::string> got = texts(sent);
    ASSERT_EQ(got.size(), sent);
    EXPECT_EQ(got[0], "STATUS=" + std::string(NOTIFY_STATUS_MAX, 'x'));
    EXPECT_EQ(got[1], "STATUS=");
}

TEST(ServiceStatusText, SaysWhetherDataFlows)
{
    struct Row {
        ServiceStatus status;
        const char* text;
    };
    ServiceStatus running;
    running.bReceiver = true;
    running.bus = 1;
    running.device = 2;
    running.delivered = 5;
    running.bAnyReading = true;
    running.lastReadingAgo = 3;
    ServiceStatus failing = running;
    failing.bus = 255;
    failing.device = 127;
    failing.delivered = 0;
    // The largest uint64_t, 20 digits, stretches the line toward its limit together with the other
    // long values; spooling inherits it and adds one more part.
    failing.notDelivered = 18446744073709551615u;
    failing.kept = 10000;
    failing.lastReadingAgo = 86400;
    ServiceStatus noReceiver;
    ServiceStatus clockStepped = running;
    // A last reading that seems to lie in the future, as after the clock was set back, has to
    // print as 0 s and not as -5 s.
    clockStepped.lastReadingAgo = -5;
    ServiceStatus spooling = failing;
    spooling.bSpool = true;
    spooling.spooled = 104000;
    spooling.kept = 104000;
    ServiceStatus spoolEmpty = noReceiver;
    // An open but empty spool still prints "0 spooled", while noReceiver, without a spool, leaves
    // that part out.
    spoolEmpty.bSpool = true;
    const Row rows[] = {
        {running, "receiver bus 1 device 2, 5 delivered, 0 not delivered, 0 kept, "
                  "last reading 3 s ago"},
        {failing, "receiver bus 255 device 127, 0 delivered, 18446744073709551615 not "
                  "delivered, 10000 kept, last reading 86400 s ago"},
        {noReceiver, "no receiver, 0 delivered, 0 not delivered, 0 kept, no reading yet"},
        {clockStepped, "receiver bus 1 device 2, 5 delivered, 0 not delivered, 0 kept, "
                       "last reading 0 s ago"},
        {spooling, "receiver bus 255 device 127, 0 delivered, 18446744073709551615 not "
                   "delivered, 104000 kept, 104000 spooled, last reading 86400 s ago"},
        {spoolEmpty, "no receiver, 0 delivered, 0 not delivered, 0 kept, 0 spooled, no reading yet"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Sized for the longest status plus its terminator, so a result that is not null also
        // shows that the line is short enough for notify_status.
        char text[NOTIFY_STATUS_MAX + 1];
        text[0] = '\0';
        ASSERT_NE(service_status_text(text, text + sizeof text, row.status), nullptr);
        EXPECT_STREQ(text, row.text);
    }
}

class Signals : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(signals_install(), SIGNALS_OK);
        // The flags belong to the whole process; a request left by an earlier test would wake the
        // first wait of this one.
        signals_clear();
    }
    void TearDown() override { signals_clear(); }
};

TEST_F(Signals, EachSignalSetsItsRequestAndWakesTheWait)
{
    struct Row {
        int signal;
        bool stop;
        bool reload;
    };
    const Row rows[] = {{SIGHUP, false, true}, {SIGTERM, true, false}, {SIGINT, true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(strsignal(row.signal));
        signals_clear();
        // A wait of zero shows that nothing is pending from the row before; otherwise the wake
        // checked below could be an old one.
        EXPECT_EQ(signals_wait(0, -1), SIGNALS_WAKE_TIME);
        // raise returns after the handler has run, so the signal comes before the wait starts. The
        // wait must still end at once, or a signal arriving between two waits would go unnoticed
        // until the time is up.
        raise(row.signal);
        EXPECT_EQ(signals_stop_requested(), row.stop);
        EXPECT_EQ(signals_wait(10000, -1), SIGNALS_WAKE_SIGNAL) << "at once, not after 10 s";
        EXPECT_EQ(signals_take_reload(), row.reload);
        EXPECT_FALSE(signals_take_reload()) << "a reload is taken once";
    }
}

TEST_F(Signals, WaitEndsForTimeInputOrASignalDuringIt)
{
    EXPECT_EQ(signals_wait(50, -1), SIGNALS_WAKE_TIME);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The same pipe is waited on empty and then with a byte in it, so only its readiness separates
    // the two results.
    EXPECT_EQ(signals_wait(50, fds[0]), SIGNALS_WAKE_TIME);
    ASSERT_EQ(write(fds[1], "\n", 1), 1);
    EXPECT_EQ(signals_wait(10000, fds[0]), SIGNALS_WAKE_INPUT);
    close(fds[1]);
    close(fds[0]);

    // The signal comes while the wait sleeps (sent to this process, so
    // whichever thread takes it wakes the wait through the pipe).
    double start = monotonic_seconds();
    // The 200 ms let the wait fall asleep first. Its 20 s against the 10 s checked below leave a
    // slow machine room and still tell a signal from a time-out.
    std::thread sender([] {
        usleep(200 * 1000);
        kill(getpid(), SIGHUP);
    });
    int wake = signals_wait(20000, -1);
    sender.join();
    EXPECT_EQ(wake, SIGNALS_WAKE_SIGNAL);
    EXPECT_LT(monotonic_seconds() - start, 10.0) << "the signal, not the time, ended it";
    EXPECT_TRUE(signals_take_reload());
}

TEST_F(Signals, SecondStopSignalEndsTheProcessAtOnce)
{
    // EXPECT_EXIT runs the block in a child process, so neither the exit nor the flags touch the
    // test run. The expected code is 128 + 15 = 143; a 0 would mean that the second signal did not
    // end the process.
    EXPECT_EXIT(
        {
            raise(SIGTERM);
            raise(SIGTERM);
            _exit(0);  // not reached
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
    // The second signal decides the code: 143 for SIGTERM, not the 130 of the SIGINT that came
    // first.
    EXPECT_EXIT(
        {
            raise(SIGINT);
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
    EXPECT_FALSE(signals_stop_requested()) << "the test process itself saw none";
}

// The pause with a manager listening: a heartbeat every second, and an
// early end for a signal or Enter.
class Pause : public WithManager {
protected:
    void SetUp() override
    {
        // Goes first because the rule file below is written into dir.
        WithManager::SetUp();
        ASSERT_EQ(pipe(input), 0);
        savedStdin = dup(0);
        // A pipe takes the place of standard input, so a test can type through input[1];
        // savedStdin keeps the real one open for TearDown to put back.
        dup2(input[0], 0);
        inputAnswer = SERVICE_INPUT_NONE;
        rules = dir + "/rules.txt";
        write_file(rules, "Ehttp://127.0.0.1:1/first\nZ$v\n");
        ASSERT_EQ(load_rulefile(rules.c_str()), RULEFILE_OK);
        catalogue = dir + "/none.xml";  // absent: the built-in catalogue
        loop_init(loop);
        ASSERT_EQ(service_start(service, loop, fake_input, rules.c_str(), catalogue.c_str()),
                  SERVICE_OK);
        // Comes last, so that no request from before the test ends its first pause early.
        signals_clear();
    }
    void TearDown() override
    {
        dup2(savedStdin, 0);
        close(savedStdin);
        close(input[0]);
        close(input[1]);
        signals_clear();
        WithManager::TearDown();
    }
    // Takes the byte the test wrote and answers as the test said.
    static int fake_input()
    {
        char byte;
        // Reads up to the newline and would block while none has come, so whatever a test writes
        // has to end in one.
        while (read(0, &byte, 1) == 1 && byte != '\n') {
        }
        return inputAnswer;
    }
    // Static because the service is given fake_input as a plain function, which has no fixture
    // object to read from. SetUp resets it, so no test sees the answer of another.
    static int inputAnswer;
    Loop loop;
    ServiceLoop service;
    std::string rules, catalogue;
    int input[2] = {-1, -1};
    int savedStdin = -1;
};
int Pause::inputAnswer = SERVICE_INPUT_NONE;

TEST_F(Pause, TellsTheManagerEverySecondThatAllIsWell)
{
    double start = monotonic_seconds();
    // Three beats fit into 2.5 s only when the first comes within the first half second, as at 0,
    // 1 and 2 s; exactly three are expected.
    service_pause(service, 2500);
    EXPECT_GE(monotonic_seconds() - start, 2.4);
    std::vector<std::string> got = texts(3);
    EXPECT_EQ(got, std::vector<std::string>(3, "WATCHDOG=1"));
    EXPECT_FALSE(service_stop_wanted());
}

// SIGHUP is answered inside the pause, which then goes on to its end.
TEST_F(Pause, ReloadsWithinThePauseAndGoesOn)
{
    // Differs from the file SetUp loaded only in its E line, so the new address in lines[RULE_E]
    // proves that the reload happened during the pause.
    write_file(rules, "Ehttp://127.0.0.1:2/second\nZ$v\n");
    std::thread sender([] {
        usleep(200 * 1000);
        kill(getpid(), SIGHUP);
    });
    double start = monotonic_seconds();
    testing::internal::CaptureStdout();
    service_pause(service, 1500);
    std::string out = testing::internal::GetCapturedStdout();
    sender.join();
    EXPECT_GE(monotonic_seconds() - start, 1.4) << "the pause went on after the reload";
    EXPECT_FALSE(service_stop_wanted());
    EXPECT_STREQ(lines[RULE_E], "http://127.0.0.1:2/second");
    EXPECT_NE(out.find("read rulefile " + rules + "\n"), std::string::npos) << out;
    EXPECT_FALSE(manager.with_line("RELOADING=1").empty());
}

TEST_F(Pause, EndsAtOnceForAStopSignalOrEnter)
{
    std::thread sender([] {
        usleep(200 * 1000);
        kill(getpid(), SIGTERM);
    });
    double begin = monotonic_seconds();
    service_pause(service, 20000);
    sender.join();
    EXPECT_LT(monotonic_seconds() - begin, 10.0);
    EXPECT_TRUE(service_stop_wanted());
    EXPECT_TRUE(service_stop_signalled());
    // Clearing the signal flags also withdraws the stop, so the pauses below start without one.
    signals_clear();
    EXPECT_FALSE(service_stop_signalled());

    // Other characters do not end it; a newline does, and stays seen.
    inputAnswer = SERVICE_INPUT_OTHER;
    // The input is already waiting when the pause starts. Answered with SERVICE_INPUT_OTHER, it
    // must be read without shortening the 600 ms.
    ASSERT_EQ(write(input[1], "x\n", 2), 2);
    double start = monotonic_seconds();
    service_pause(service, 600);
    EXPECT_GE(monotonic_seconds() - start, 0.5);
    EXPECT_FALSE(service_stop_wanted());
    inputAnswer = SERVICE_INPUT_ENTER;
    ASSERT_EQ(write(input[1], "\n", 1), 1);
    start = monotonic_seconds();
    service_pause(service, 20000);
    EXPECT_LT(monotonic_seconds() - start, 10.0);
    EXPECT_TRUE(service_stop_wanted());
    EXPECT_TRUE(service_interrupted());
    EXPECT_FALSE(service_stop_signalled()) << "Enter is no signal";
}

using Reload = WithManager;

TEST_F(Reload, RefusedRuleFileKeepsThePreviousTexts)
{
    const std::string good = dir + "/rules.txt";
    write_file(good, "B1\nEhttp://127.0.0.1:1/old\nZold=$v\n");
    ASSERT_EQ(load_rulefile(good.c_str()), RULEFILE_OK);
    struct Row {
        const char* content;  // nullptr: the file is gone
        const char* err;
        const char* url;
    };
    // The rows build on each other: two refusals must leave the old address in place, and the last
    // row shows that a good file is still accepted afterwards. The first row has an E line of its
    // own, so keeping the old address also shows that a refused file is not taken over in part.
    const Row rows[] = {
        {"Ehttp://127.0.0.1:2/new\n", "reload: no Z line; keeping the previous rule file\n",
         "http://127.0.0.1:1/old"},
        {nullptr, "reload: cannot open the rule file; keeping the previous rule file\n",
         "http://127.0.0.1:1/old"},
        {"Ehttp://127.0.0.1:3/new\nZnew=$v\n", "", "http://127.0.0.1:3/new"},
    };
    const std::string missing = dir + "/device.xml";  // absent: the built-in catalogue
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        // The second row deletes the file, and the third creates it again under the same name.
        if (row.content)
            write_file(good, row.content);
        else
            unlink(good.c_str());
        // Standard output is captured inside, to keep what a reload prints there out of the test's
        // own output.
        std::string err = stderr_of([&] {
            testing::internal::CaptureStdout();
            service_reload(good.c_str(), missing.c_str());
            (void)testing::internal::GetCapturedStdout();
        });
        // Drops whatever was printed before the word "reload". Without that word the start is
        // err.size(), which gives the empty string the accepted row expects.
        EXPECT_EQ(err.substr(err.find("reload") == std::string::npos ? err.size()
                                                                     : err.find("reload")),
                  row.err);
        EXPECT_STREQ(lines[RULE_E], row.url);
    }
    EXPECT_STREQ(lines[RULE_Z], "new=$v");
    // Each reload is bracketed for the manager.
    std::vector<std::string> got = texts(6);
    // Three reloads with two messages each. The refused ones have to end in READY=1 too, or the
    // manager would still take a reload to be under way.
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); i += 2) {
        // rfind with position 0 can match only at the start, which makes it a prefix test and
        // leaves the time stamp behind it open.
        EXPECT_EQ(got[i].rfind("RELOADING=1\n", 0), 0u) << got[i];
        EXPECT_EQ(got[i + 1], "READY=1");
    }
}

}  // namespace
