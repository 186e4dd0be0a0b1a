// What becomes of a reading after each kind of answer, with the queue in
// process: a scripted sender (or an output that never ends an attempt by
// itself) stands in for the server and the monotonic clock is pinned.
// The figures below are worked out from the README's rules, not read from
// the code: a kept reading waits 2 s after its first failure, a
// Retry-After of a 429 or 503 (already cut to at most 3600 s by the
// answer's reader) wins when it is longer.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "delivery/spool.h"
#include "http/url.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/results.h"
#include "report/rulefile.h"

namespace {

const char* const URL = "http://127.0.0.1:8080/s";
const char* const HOUR = "1h";
const int64_t HOUR_MS = 3600 * 1000;

int64_t clockMs = 1000000;
int64_t pinnedMs() { return clockMs; }

// The queue under test, its one output's rule, and the loop it is on.
DeliveryQueue queue;
RuleLines rule;
Loop loop;

struct Answer {
    int result;
    int code;
    int retryAfterS;
};
std::deque<Answer> script;  // what the next sends give; empty: 200
std::vector<std::string> sent;

// With a spool open, every request must be in it when it goes out.
bool spoolChecked = false;
struct Found {
    const char* request;
    bool found;
};
std::string requestFor(int id);
// The spool keeps readings, not requests: a row is the request's when its
// reading's id is the one the request names.
bool findRow(void* arg, int64_t, const SpoolRow& row)
{
    Found& f = *static_cast<Found*>(arg);
    f.found = f.found || (row.isReading && requestFor(row.reading.id) == f.request);
    return !f.found;
}

int scriptedSend(const char*, const char* request, AnswerStatus& status)
{
    if (spoolChecked) {
        Found f{request, false};
        EXPECT_EQ(spool_load(0, 100000, findRow, &f), SPOOL_OK);
        EXPECT_TRUE(f.found) << "sent before its row was written: " << request;
    }
    sent.push_back(request);
    Answer a{HTTP_OK, 200, 0};
    if (!script.empty()) {
        a = script.front();
        script.pop_front();
    }
    status = AnswerStatus{};
    status.code = a.code;
    status.retryAfterS = a.retryAfterS;
    return a.result;
}

context reading(int id) { return context{1, id, 600, 21.5f, 0.0f}; }

std::string requestFor(int id)
{
    return "GET /s?" + std::to_string(id) + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
           "Connection: close\r\n\r\n";
}

// An output that begins every attempt and never ends one: requests in
// flight when the stop comes.
int beganCount = 0;
int abandonedCount = 0;
int neverEndingBegin(Loop&, const char*, const char*, size_t, uint64_t, DeliveryDoneFn)
{
    ++beganCount;
    return DELIVERY_BEGUN;
}

// An output that takes every request (checked against the spool as the
// sender does) and is answered 200 when the test says.
struct Pending {
    uint64_t token;
    DeliveryDoneFn done;
};
std::vector<Pending> pending;
int recordingBegin(Loop&, const char*, const char* request, size_t, uint64_t token,
                   DeliveryDoneFn done)
{
    AnswerStatus none{};
    (void)scriptedSend(URL, request, none);
    pending.push_back({token, done});
    return DELIVERY_BEGUN;
}
void answerPending()
{
    AnswerStatus ok{};
    ok.code = 200;
    std::vector<Pending> now;
    now.swap(pending);
    for (const Pending& p : now)
        p.done(p.token, HTTP_OK, ok);
}
void countAbandon(uint64_t) { ++abandonedCount; }

// A fresh queue on the loop, its one output sending to URL with "$i",
// through `sender` (nullptr: the outputs on the loop).
void resetQueue(DeliverySendFn sender)
{
    memset(rule, 0, sizeof rule);
    strncat(rule[RULE_E], URL, RULE_SLOT_SIZE - 1);
    strncat(rule[RULE_Z], "$i", RULE_SLOT_SIZE - 1);
    delivery_init(queue, rule);
    delivery_set_sender(queue, sender);
    delivery_use_loop(queue, loop);
}

class Outcome : public testing::Test {
protected:
    void SetUp() override
    {
        clockMs = 1000000;
        script.clear();
        sent.clear();
        spoolChecked = false;
        hostclock_set_monotonic_source(pinnedMs);
        loop_init(loop);
        resetQueue(scriptedSend);
        delivery_configure(queue, HOUR_MS, HOUR);
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        (void)testing::internal::GetCapturedStderr();
        resetQueue(nullptr);
        if (spool_is_open())
            spool_close();
        hostclock_set_monotonic_source(nullptr);
    }
    std::string lines()
    {
        std::string text = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return text;
    }
    void enqueue(int id) { ASSERT_EQ(delivery_enqueue(queue, reading(id)), HTTP_OK); }
    // One round of the event loop, without waiting: the queue's timer, when
    // it is due, begins what may begin now.
    void round() { ASSERT_EQ(loop_round(loop, clockMs), LOOP_OK); }
};

// One answer to a kept reading: dropped for good, or kept and tried again
// after the wait given.
TEST_F(Outcome, EachAnswerDropsOrKeepsWithItsWait)
{
    struct Row {
        Answer answer;
        bool kept;
        int64_t nextMs;  // the wait before the next attempt, when kept
    };
    const Row rows[] = {
        // Redirects are not followed: final, like a 4xx refusal.
        {{HTTP_STATUS, 301, 0}, false, 0},
        {{HTTP_STATUS, 302, 0}, false, 0},
        {{HTTP_STATUS, 404, 0}, false, 0},
        {{HTTP_STATUS, 400, 0}, false, 0},
        {{HTTP_STATUS, 499, 0}, false, 0},
        {{HTTP_STATUS, 408, 0}, true, 2000},
        {{HTTP_STATUS, 425, 0}, true, 2000},
        {{HTTP_STATUS, 429, 0}, true, 2000},
        {{HTTP_STATUS, 429, 1}, true, 2000},  // shorter than the wait: the wait wins
        {{HTTP_STATUS, 429, 2}, true, 2000},
        {{HTTP_STATUS, 429, 3}, true, 3000},
        {{HTTP_STATUS, 429, 3600}, true, 3600000},
        {{HTTP_STATUS, 500, 0}, true, 2000},
        {{HTTP_STATUS, 503, 0}, true, 2000},
        {{HTTP_STATUS, 503, 3600}, true, 3600000},
        {{HTTP_NO_CONNECT, 0, 0}, true, 2000},
        {{HTTP_NO_RECEIVE, 0, 0}, true, 2000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.answer.code) + " Retry-After " +
                     std::to_string(row.answer.retryAfterS));
        resetQueue(scriptedSend);
        delivery_configure(queue, HOUR_MS, HOUR);
        sent.clear();
        script = {row.answer};
        enqueue(1);
        EXPECT_EQ(delivery_send_next(queue), row.answer.result);
        EXPECT_EQ(delivery_stats(queue).kept, row.kept ? 1u : 0u);
        EXPECT_EQ(delivery_stats(queue).dropped + delivery_stats(queue).notDelivered > 0, !row.kept);
        if (row.kept)
            EXPECT_EQ(delivery_next_due_ms(queue) - clockMs, row.nextMs);
        else
            EXPECT_EQ(delivery_next_due_ms(queue), -1);
        (void)lines();
    }
}

// A server that is not reached holds every reading, however many may be
// in flight; one that answers holds only the reading it turned away.
TEST_F(Outcome, AServerAwayHoldsEveryReading)
{
    struct Row {
        Answer first;
        std::vector<std::string> sentAtOnce;
        const char* why;
    };
    const Row rows[] = {
        {{HTTP_NO_CONNECT, 0, 0}, {requestFor(1)}, "no connection"},
        {{HTTP_NO_NAME, 0, 0}, {requestFor(1)}, "name not found"},
        {{HTTP_STATUS, 500, 0}, {requestFor(1), requestFor(2), requestFor(3)}, "HTTP 500"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        resetQueue(scriptedSend);
        delivery_configure(queue, HOUR_MS, HOUR);
        delivery_set_parallel(queue, 4);
        sent.clear();
        script = {row.first};
        for (int id : {1, 2, 3})
            enqueue(id);
        round();
        EXPECT_EQ(sent, row.sentAtOnce);
        clockMs += 1999;
        round();
        EXPECT_EQ(sent, row.sentAtOnce) << "nothing before the wait is over";
        clockMs += 1;
        round();
        EXPECT_EQ(sent.size(), 4u) << "then the first again, and the rest";
        EXPECT_EQ(delivery_stats(queue).kept, 0u);
        (void)lines();
    }
}

// While nothing else happens, the queue's timer on the loop wakes it when
// a kept reading's next attempt is due: a round just before sends
// nothing, a round at that time sends it.
TEST_F(Outcome, AWaitingAttemptWakesTheLoop)
{
    struct Row {
        Answer answer;
        int64_t wakeInMs;
    };
    const Row rows[] = {
        {{HTTP_NO_CONNECT, 0, 0}, 2000},
        {{HTTP_STATUS, 503, 7}, 7000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.wakeInMs);
        resetQueue(scriptedSend);
        delivery_configure(queue, HOUR_MS, HOUR);
        sent.clear();
        script = {row.answer};
        enqueue(1);
        round();
        ASSERT_EQ(sent.size(), 1u);
        const int64_t failedAt = clockMs;
        clockMs = failedAt + row.wakeInMs - 1;
        round();
        EXPECT_EQ(sent.size(), 1u);
        clockMs = failedAt + row.wakeInMs;
        round();
        EXPECT_EQ(sent.size(), 2u);
        (void)lines();
    }
}

// A stop gives up the requests in flight: no failure of the server's, and
// the closing line counts them as not sent.
TEST_F(Outcome, RequestsGivenUpAtTheStopAreNotSentNotFailed)
{
    const DeliveryTransport never = {neverEndingBegin, countAbandon};
    struct Row {
        int64_t keepMs;
        const char* closing;
    };
    const Row rows[] = {
        {HOUR_MS, "delivery: 3 kept readings not sent\n"},
        {0, "delivery: 3 readings not sent\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.closing);
        resetQueue(nullptr);
        delivery_set_transport(queue, URL_HTTP, never);
        delivery_configure(queue, row.keepMs, HOUR);
        delivery_set_parallel(queue, 4);
        beganCount = abandonedCount = 0;
        for (int id : {1, 2, 3})
            enqueue(id);
        round();
        ASSERT_EQ(beganCount, 3);
        EXPECT_EQ(delivery_in_flight(queue), 3);
        delivery_stop_beginning(queue);
        clockMs += 1000;
        delivery_abandon_all(queue);
        EXPECT_EQ(abandonedCount, 3);
        EXPECT_EQ(delivery_stats(queue).failures, 0u);
        delivery_finish(queue);
        EXPECT_EQ(lines(), row.closing);
    }
}

// With a spool, a pass that reads on gives the queue turns, but a reading
// goes out only once its row has been written: through a sender that
// waits and through an output on the event loop.
TEST_F(Outcome, AReadingIsSentOnlyOnceItsRowIsWritten)
{
    const DeliveryTransport recording = {recordingBegin, countAbandon};
    for (bool onTheLoop : {false, true}) {
        SCOPED_TRACE(onTheLoop ? "an output on the loop" : "a sender that waits");
        char path[] = "/tmp/tavrix_outcome_XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        unlink(path);
        resetQueue(onTheLoop ? nullptr : scriptedSend);
        delivery_configure(queue, HOUR_MS, HOUR);
        delivery_set_transport(queue, URL_HTTP, recording);
        sent.clear();
        pending.clear();
        char why[SPOOL_REASON_SIZE];
        ASSERT_EQ(spool_open(path, 64 << 20, why, why + sizeof why), SPOOL_OK) << why;
        delivery_use_spool(queue, "64M");
        spoolChecked = true;
        delivery_tick(queue);  // the main loop's turn, as before each pass
        delivery_pass(queue, true);
        enqueue(1);
        clockMs += DELIVERY_PASS_TURN_EVERY_MS;
        enqueue(2);  // a turn of the long pass
        clockMs += DELIVERY_PASS_TURN_EVERY_MS;
        enqueue(3);
        EXPECT_TRUE(sent.empty()) << "the pass has written nothing yet";
        delivery_pass(queue, false);
        for (int i = 0; i < 3; ++i) {
            round();
            answerPending();
        }
        EXPECT_EQ(sent, (std::vector<std::string>{requestFor(1), requestFor(2), requestFor(3)}));
        spoolChecked = false;
        resetQueue(nullptr);
        spool_close();
        for (const char* suffix : {"", "-wal", "-shm"})
            unlink((std::string(path) + suffix).c_str());
    }
}

}  // namespace
