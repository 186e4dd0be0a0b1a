// Two outputs over one queue in process: the main one's server is away,
// the other's takes every reading (a scripted sender by URL, the clock
// pinned). What each output is counted and told is its own: drops of the
// readings it still owed, and the readings it still owes on disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "delivery/spool.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "report/rulefile.h"

namespace {

const char* const AWAY_URL = "http://127.0.0.1:8081/s";
const char* const LIVE_URL = "http://127.0.0.1:8082/s";
const std::string AWAY = "127.0.0.1:8081";
const std::string LIVE = "127.0.0.1:8082";

int64_t clockMs = 1000000;
int64_t pinnedMs() { return clockMs; }

int liveTaken = 0;
bool awayBack = false;                // the main output's server takes readings too
std::vector<std::string> awayGot;     // the requests it took, in order

int byUrl(const char* url, const char* request, AnswerStatus& status)
{
    status = AnswerStatus{};
    bool away = strcmp(url, AWAY_URL) == 0;
    if (away && !awayBack)
        return HTTP_NO_CONNECT;
    status.code = 200;
    if (away)
        awayGot.push_back(request);
    else
        ++liveTaken;
    return HTTP_OK;
}

context reading(int id) { return context{1, id, 600, 21.5f, 0.0f}; }

DeliveryQueue queue;
RuleLines mainRule;
RuleLines liveRule;

void setRule(RuleLines& r, const char* url)
{
    memset(r, 0, sizeof r);
    strncat(r[RULE_E], url, RULE_SLOT_SIZE - 1);
    strncat(r[RULE_Z], "$i", RULE_SLOT_SIZE - 1);
}

class TwoOutputs : public testing::Test {
protected:
    void SetUp() override
    {
        fresh();
        testing::internal::CaptureStderr();
    }
    // The two outputs, nothing queued, no keep duration.
    void fresh()
    {
        clockMs = 1000000;
        liveTaken = 0;
        awayBack = false;
        awayGot.clear();
        hostclock_set_monotonic_source(pinnedMs);
        setRule(mainRule, AWAY_URL);
        setRule(liveRule, LIVE_URL);
        delivery_init(queue, mainRule);
        delivery_set_sender(queue, byUrl);
        char why[128] = "";
        ASSERT_EQ(delivery_add_output(queue, liveRule, "live.txt", why, why + sizeof why), 1)
            << why;
    }
    void TearDown() override
    {
        (void)testing::internal::GetCapturedStderr();
        delivery_init(queue, mainRule);
        if (spool_is_open())
            spool_close();
        if (spoolMade) {
            for (const char* suffix : {"", "-wal", "-shm"})
                unlink((std::string(spoolPath) + suffix).c_str());
        }
        hostclock_set_monotonic_source(nullptr);
    }
    // A spool of the test's own under the queue, of at most `max` bytes
    // (`maxText` as written), readings kept for an hour; its files go
    // with the test.
    void useSpool(int64_t max, const char* maxText)
    {
        int fd = mkstemp(spoolPath);
        ASSERT_GE(fd, 0);
        close(fd);
        unlink(spoolPath);
        spoolMade = true;
        char why[SPOOL_REASON_SIZE];
        ASSERT_EQ(spool_open(spoolPath, max, why, why + sizeof why), SPOOL_OK) << why;
        delivery_configure(queue, 3600 * 1000, "1h");
        delivery_use_spool(queue, maxText);
    }
    char spoolPath[32] = "/tmp/tavrix_outputs_XXXXXX";
    bool spoolMade = false;
    std::string lines()
    {
        std::string text = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return text;
    }
    void enqueue(int id) { ASSERT_EQ(delivery_enqueue(queue, reading(id)), HTTP_OK); }
    void sendDue()
    {
        for (int i = 0; i < 20000 && delivery_next_due_ms(queue) >= 0 &&
                        delivery_next_due_ms(queue) <= clockMs;
             ++i)
            (void)delivery_send_next(queue);
    }
    const DeliveryStats& of(int output) { return delivery_output(queue, output).stats; }
};

// A reading dropped is counted, and told, for the outputs that still owed
// it: here the main one alone, as the other had delivered it.
TEST_F(TwoOutputs, ADropIsCountedForTheOutputsThatStillOwedIt)
{
    struct Row {
        const char* why;
        int64_t keepMs;
        int fill;         // readings queued after the first ones were sent
        int64_t laterMs;  // then the clock moves on, and the queue ticks
        std::string line;
    };
    const Row rows[] = {
        {"too old", 60 * 1000, 0, 60001,
         "delivery to " + AWAY + ": 2 kept readings dropped (older than 1m)\n"},
        {"too many", 3600 * 1000, DELIVERY_QUEUE_CAP - 2, 0,
         "delivery to " + AWAY + ": 1 kept reading dropped (more than 10000 kept)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fresh();
        delivery_configure(queue, row.keepMs, row.keepMs == 60000 ? "1m" : "1h");
        enqueue(1);
        enqueue(2);
        sendDue();
        ASSERT_EQ(liveTaken, 2);
        for (int id = 3; id < 3 + row.fill; ++id)
            enqueue(id);  // then the queue is full
        (void)lines();
        if (row.fill > 0)
            enqueue(3 + row.fill);
        clockMs += row.laterMs;
        delivery_tick(queue);
        std::string told = lines();
        EXPECT_EQ(told.substr(0, told.find('\n') + 1), row.line) << told;
        EXPECT_EQ(told.find("delivery to " + LIVE), std::string::npos) << told;
        const uint64_t drops = row.fill > 0 ? 1 : 2;
        EXPECT_EQ(of(0).dropped, drops);
        EXPECT_EQ(of(0).notDelivered, drops);
        EXPECT_EQ(of(1).dropped, 0u);
        EXPECT_EQ(of(1).notDelivered, 0u);
        EXPECT_EQ(of(1).delivered, 2u);
        EXPECT_EQ(delivery_stats(queue).dropped, drops) << "the sum over the outputs";
    }
}

// With a spool, the readings beyond the ring's window wait on disk: each
// output's kept count is what it owes there and in memory, and the drops
// --spool-max makes are counted for the outputs that owed them.
TEST_F(TwoOutputs, TheSpoolsRowsAreCountedForTheOutputsThatOweThem)
{
    ASSERT_NO_FATAL_FAILURE(useSpool(48 << 10, "48K"));
    delivery_pass(queue, true);
    const int first = DELIVERY_SPOOL_WINDOW + 100;
    for (int id = 1; id <= first; ++id)
        enqueue(id);
    delivery_pass(queue, false);  // written; the newest 100 wait on disk only
    sendDue();
    // Within this turn the live output has the ring's window; the rows
    // beyond it are loaded for it at the queue's next tick (the test of
    // an away output below), which this test does not run.
    EXPECT_EQ(liveTaken, DELIVERY_SPOOL_WINDOW) << "the ring's window, in this turn";
    EXPECT_EQ(of(0).kept, static_cast<uint32_t>(first));
    EXPECT_EQ(of(1).kept, 100u) << "only the rows on disk";
    EXPECT_EQ(delivery_stats(queue).kept, static_cast<uint32_t>(first)) << "readings, once each";
    (void)lines();
    // More passes until the spool outgrows its bound: the oldest rows, owed
    // by the main output alone, go.
    int next = first + 1;
    for (int pass = 0; pass < 40 && of(0).dropped == 0; ++pass) {
        delivery_pass(queue, true);
        for (int i = 0; i < 50; ++i)
            enqueue(next++);
        delivery_pass(queue, false);
    }
    const uint64_t dropped = of(0).dropped;
    ASSERT_GT(dropped, 0u) << "the bound was never reached";
    ASSERT_LT(dropped, static_cast<uint64_t>(DELIVERY_SPOOL_WINDOW)) << "the drop stays in the ring";
    EXPECT_EQ(of(1).dropped, 0u) << "it had delivered every one of them";
    EXPECT_EQ(delivery_stats(queue).dropped, dropped);
    const uint64_t queued = static_cast<uint64_t>(next - 1);
    EXPECT_EQ(of(0).kept, queued - dropped);
    EXPECT_EQ(of(1).kept, queued - DELIVERY_SPOOL_WINDOW);
    EXPECT_EQ(lines(), "delivery to " + AWAY + ": " + std::to_string(dropped) +
                           " kept readings dropped (spool larger than 48K)\n");
}

// With a spool, 1200 readings while the main output's server is away:
// the other output gets every one although memory holds 500 of them, the
// counts staying true on the way; once the server is back it gets every
// one, oldest first, and the spool ends empty.
TEST_F(TwoOutputs, AnOutputThatIsAwayLetsTheOtherGoBeyondTheRing)
{
    ASSERT_NO_FATAL_FAILURE(useSpool(64 << 20, "64M"));
    const int n = 1200;
    delivery_pass(queue, true);
    for (int id = 1; id <= n; ++id)
        enqueue(id);
    delivery_pass(queue, false);
    // Each round: what is due, then a minute on (past any wait) and a tick.
    auto rounds = [&](auto done) {
        for (int round = 0; round < 100 && !done(); ++round) {
            sendDue();
            clockMs += 60000;
            delivery_tick(queue);
        }
    };
    rounds([] { return liveTaken == n; });
    EXPECT_EQ(liveTaken, n);
    EXPECT_EQ(of(1).kept, 0u);
    EXPECT_EQ(of(0).kept, static_cast<uint32_t>(n));
    EXPECT_EQ(delivery_stats(queue).kept, static_cast<uint32_t>(n)) << "readings, once each";
    EXPECT_EQ(of(0).dropped + of(1).dropped, 0u);
    awayBack = true;
    rounds([] { return awayGot.size() >= static_cast<size_t>(n); });
    ASSERT_EQ(awayGot.size(), static_cast<size_t>(n));
    for (int id = 1; id <= n; ++id) {
        const std::string line = "GET /s?" + std::to_string(id) + " HTTP/1.1\r\n";
        ASSERT_EQ(awayGot[static_cast<size_t>(id - 1)].rfind(line, 0), 0u)
            << "reading " << id << ": " << awayGot[static_cast<size_t>(id - 1)];
    }
    EXPECT_EQ(liveTaken, n) << "none twice";
    EXPECT_EQ(of(0).kept, 0u);
    EXPECT_EQ(of(0).delivered, static_cast<uint64_t>(n));
    EXPECT_EQ(of(1).delivered, static_cast<uint64_t>(n));
    delivery_finish(queue);
    EXPECT_EQ(spool_count(), 0u);
}

}  // namespace
