// The delivery queue in process: a scripted sender stands in for the
// server and the monotonic clock is pinned, so the 60-second rate limits
// and the waits after failures are checked without waiting.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "platform/hostclock.h"
#include "platform/results.h"

namespace {

const char* const URL = "http://127.0.0.1:8080/s";
const char* const DEST = "127.0.0.1:8080";

int64_t clockMs = 1000000;
int64_t pinnedMs() { return clockMs; }

struct Answer {
    int result;
    int code;
    const char* reason;
    const char* location = "";
};
std::deque<Answer> script;          // what the next sends give; empty: 200
std::vector<std::string> sent;      // request texts, in order
std::vector<int64_t> sentAt;        // and when

int scriptedSend(const char* url, const char* request, AnswerStatus& status)
{
    EXPECT_STREQ(url, URL);
    sent.push_back(request);
    sentAt.push_back(clockMs);
    Answer a{HTTP_OK, 200, "OK"};
    if (!script.empty()) {
        a = script.front();
        script.pop_front();
    }
    status.code = a.code;
    strncpy(status.reason, a.reason, sizeof status.reason - 1);
    status.reason[sizeof status.reason - 1] = '\0';
    strncpy(status.location, a.location, sizeof status.location - 1);
    status.location[sizeof status.location - 1] = '\0';
    return a.result;
}

context reading(int id) { return context{1, id, 600, 21.5f, 0.0f}; }

// The queue under test, and the rule its output reads when it builds.
DeliveryQueue queue;
RuleLines rule;

void resetQueue()
{
    memset(rule, 0, sizeof rule);
    delivery_init(queue, rule);
    delivery_set_sender(queue, scriptedSend);
}

// Queues a reading with `url` and `tmpl` as the rule in force.
int enqueueRule(const char* url, const char* tmpl, const context& c)
{
    rule[RULE_E][0] = '\0';
    rule[RULE_Z][0] = '\0';
    strncat(rule[RULE_E], url, RULE_SLOT_SIZE - 1);
    strncat(rule[RULE_Z], tmpl, RULE_SLOT_SIZE - 1);
    return delivery_enqueue(queue, c);
}

std::string requestFor(int id)
{
    return "GET /s?" + std::to_string(id) + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
           "Connection: close\r\n\r\n";
}

class Delivery : public testing::Test {
protected:
    void SetUp() override
    {
        clockMs = 1000000;
        script.clear();
        sent.clear();
        sentAt.clear();
        hostclock_set_monotonic_source(pinnedMs);
        resetQueue();
        delivery_configure(queue, 0, "");
        testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        (void)testing::internal::GetCapturedStderr();
        resetQueue();
        hostclock_set_monotonic_source(nullptr);
    }
    // The stderr lines since the last call.
    std::string lines()
    {
        std::string text = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return text;
    }
    void enqueue(int id) { ASSERT_EQ(enqueueRule(URL, "$i", reading(id)), HTTP_OK); }
    // Sends everything due now, at most `n`.
    void sendDue(int n = 100)
    {
        for (int i = 0; i < n && delivery_next_due_ms(queue) >= 0 && delivery_next_due_ms(queue) <= clockMs;
             ++i)
            (void)delivery_send_next(queue);
    }
};

TEST_F(Delivery, SendsOldestFirstWithTheBytesBuilt)
{
    for (int id : {1, 2, 3})
        enqueue(id);
    EXPECT_EQ(delivery_stats(queue).kept, 3u);
    sendDue();
    EXPECT_EQ(sent, (std::vector<std::string>{requestFor(1), requestFor(2), requestFor(3)}));
    EXPECT_EQ(delivery_stats(queue).delivered, 3u);
    EXPECT_EQ(delivery_stats(queue).kept, 0u);
    EXPECT_EQ(delivery_send_next(queue), DELIVERY_NOTHING);
    EXPECT_EQ(lines(), "") << "deliveries are quiet";
}

// Decoding alone sends nothing; a pass that reads on for 2 s without the
// main loop's turn gives the queue one of its own, for 1 s at most.
TEST_F(Delivery, APassThatNeverEndsGivesTheQueueTurns)
{
    enqueue(1);
    clockMs += 10000;
    enqueue(2);
    EXPECT_TRUE(sent.empty()) << "no turn before the main loop's first";
    delivery_tick(queue);
    clockMs += DELIVERY_PASS_TURN_EVERY_MS - 1;
    enqueue(3);
    EXPECT_TRUE(sent.empty()) << "not yet 2 s";
    clockMs += 1;
    enqueue(4);
    EXPECT_EQ(sent.size(), 3u) << "all that waited, within the turn; then the new one queued";
    enqueue(5);
    EXPECT_EQ(sent.size(), 3u) << "the next turn comes 2 s later";
    clockMs += DELIVERY_PASS_TURN_EVERY_MS;
    enqueue(6);
    EXPECT_EQ(sent, (std::vector<std::string>{requestFor(1), requestFor(2), requestFor(3),
                                              requestFor(4), requestFor(5)}));
    EXPECT_EQ(delivery_stats(queue).kept, 1u);
}

// A full queue gives the server a turn before it drops the oldest.
TEST_F(Delivery, AFullQueueWaitsForAServerThatTakesIt)
{
    for (int id = 1; id <= DELIVERY_QUEUE_CAP; ++id)
        enqueue(id);
    delivery_tick(queue);  // the main loop runs
    enqueue(DELIVERY_QUEUE_CAP + 1);
    EXPECT_EQ(delivery_stats(queue).dropped, 0u);
    EXPECT_EQ(delivery_stats(queue).delivered, static_cast<uint64_t>(DELIVERY_QUEUE_CAP))
        << "the clock stands still, so the whole turn is spent sending";
    EXPECT_EQ(lines(), "");
}

// A refusal (a 4xx, a redirect, which is not followed) is told once, by
// its refusal line alone: no "failed" and no "works again" line, and the
// reading is dropped whether readings are kept or not.
TEST_F(Delivery, RefusalsAreToldOnceByTheirOwnLine)
{
    struct Row {
        Answer answer;
        const char* line;
    };
    const Row rows[] = {
        {{HTTP_STATUS, 404, "Not Found"},
         "delivery: 1 reading refused by the server (HTTP 404 Not Found)\n"},
        {{HTTP_STATUS, 301, "Moved Permanently", "https://example.org/s"},
         "delivery to 127.0.0.1:8080 refused: HTTP 301 Moved Permanently, to https://example.org/s\n"},
        {{HTTP_STATUS, 302, "Found"}, "delivery to 127.0.0.1:8080 refused: HTTP 302 Found\n"},
    };
    for (int64_t keepMs : {int64_t{0}, int64_t{3600 * 1000}}) {
        delivery_configure(queue, keepMs, keepMs ? "1h" : "");
        for (const Row& row : rows) {
            SCOPED_TRACE(row.line);
            clockMs += DELIVERY_LINE_EVERY_MS;
            script = {row.answer, {HTTP_OK, 200, "OK"}};
            sent.clear();
            enqueue(1);
            enqueue(2);
            sendDue();
            clockMs += 60 * 1000;
            sendDue();
            EXPECT_EQ(lines(), row.line);
            EXPECT_EQ(sent, (std::vector<std::string>{requestFor(1), requestFor(2)}))
                << "the refused reading is not sent again";
        }
    }
}

TEST_F(Delivery, EachReasonHasItsWords)
{
    struct Row {
        Answer answer;
        const char* reason;
        const char* more = "";  // a line of its own for this answer
    };
    const Row rows[] = {
        {{HTTP_NO_SOCKET, 0, ""}, "no connection"},
        {{HTTP_NO_CONNECT, 0, ""}, "no connection"},
        {{HTTP_NO_SEND, 0, ""}, "cannot send"},
        {{HTTP_NO_RECEIVE, 0, ""}, "no answer"},
        {{HTTP_STATUS, 500, ""}, "HTTP 500"},
        {{HTTP_NOT_HTTP, 0, ""}, "not an HTTP answer"},
        {{HTTP_CLOSED_EMPTY, 0, ""}, "closed without an answer"},
        {{HTTP_NO_NAME, 0, ""}, "name not found"},
        {{HTTP_NAME_TIMEOUT, 0, ""}, "name lookup timed out"},
        {{HTTP_NAME_FAILED, 0, ""}, "name lookup failed"},
        {{HTTP_BAD_URL, 0, ""}, "bad URL"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        clockMs += DELIVERY_LINE_EVERY_MS;  // a new line period: a new pair of lines
        script = {row.answer, {HTTP_OK, 200, "OK"}};
        enqueue(1);
        enqueue(2);
        sendDue();
        EXPECT_EQ(lines(), std::string("delivery to ") + DEST + " failed: " + row.reason + "\n" +
                               row.more + "delivery to " + DEST +
                               " works again after 1 reading not delivered\n");
    }
    EXPECT_EQ(delivery_stats(queue).notDelivered, 11u);
    EXPECT_EQ(delivery_stats(queue).delivered, 11u);
}

// A URL that cannot be used is named by its host as written, never by
// the parts a parse of it would make up (":0", ":80").
TEST_F(Delivery, AnUnusableUrlIsNamedByItsHost)
{
    struct Row {
        const char* url;
        const char* named;
    };
    const Row rows[] = {
        {"http://example.org:99999/s", "example.org:99999"},
        {"ftp://user:secret@files.example.org/s", "files.example.org"},
        {"http://[::1/s", "[::1"},
        {"http:///s", "http:///s"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        clockMs += DELIVERY_LINE_EVERY_MS;
        resetQueue();
        EXPECT_EQ(enqueueRule(row.url, "$i", reading(1)), HTTP_BAD_URL);
        EXPECT_EQ(lines(), std::string("delivery to ") + row.named + " failed: bad URL\n");
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(Delivery, TooLongIsToldAtOnce)
{
    // A Z line holds 254 characters: 127 x "$S" of a ten-digit time stamp
    // is 1270 characters.
    std::string tmpl;
    for (int i = 0; i < 127; ++i)
        tmpl += "$S";
    const context late{1, 1, 2147483647, 21.5f, 0.0f};
    EXPECT_EQ(enqueueRule(URL, tmpl.c_str(), late), HTTP_TOO_LONG);
    EXPECT_EQ(lines(), std::string("reading not sent: its text is longer than 1023 characters\n"
                                   "delivery to ") +
                           DEST + " failed: text too long\n");
    EXPECT_EQ(delivery_stats(queue).kept, 0u);
    EXPECT_EQ(delivery_stats(queue).notDelivered, 1u);
}

// Without a keep duration every reading has one attempt; the failures are
// told once, then at most once a minute, then the recovery.
TEST_F(Delivery, FailuresAreToldWithoutFlooding)
{
    struct Step {
        int64_t atSeconds;  // since the start
        Answer answer;
        std::string told;
    };
    const std::string d = DEST;
    const Step steps[] = {
        {0, {HTTP_OK, 200, "OK"}, ""},
        {2, {HTTP_NO_CONNECT, 0, ""}, "delivery to " + d + " failed: no connection\n"},
        {4, {HTTP_NO_CONNECT, 0, ""}, ""},
        {30, {HTTP_STATUS, 503, "Busy"}, ""},
        {61, {HTTP_NO_CONNECT, 0, ""}, ""},
        {62, {HTTP_NO_RECEIVE, 0, ""},
         "delivery to " + d +
             " still failing: 5 readings not delivered in the last 60 s (no answer)\n"},
        {100, {HTTP_NO_RECEIVE, 0, ""}, ""},
        {121, {HTTP_NO_RECEIVE, 0, ""}, ""},
        {190, {HTTP_NO_CONNECT, 0, ""},
         "delivery to " + d +
             " still failing: 3 readings not delivered in the last 128 s (no connection)\n"},
        {191, {HTTP_OK, 200, "OK"},
         "delivery to " + d + " works again after 8 readings not delivered\n"},
        {192, {HTTP_OK, 200, "OK"}, ""},
        {193, {HTTP_NOT_HTTP, 0, ""}, "delivery to " + d + " failed: not an HTTP answer\n"},
    };
    const int64_t start = clockMs;
    int id = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atSeconds);
        clockMs = start + step.atSeconds * 1000;
        script = {step.answer};
        enqueue(++id);
        sendDue();
        EXPECT_EQ(lines(), step.told);
    }
    clockMs += 5000;
    script = {{HTTP_NO_CONNECT, 0, ""}};
    enqueue(++id);
    sendDue();
    delivery_finish(queue);
    EXPECT_EQ(lines(), "delivery: 1 reading not delivered since the last line\n")
        << "the end tells the failures not yet told, in its closing line within a minute";
    EXPECT_EQ(sent.size(), 13u) << "one attempt each";
    EXPECT_EQ(delivery_stats(queue).delivered, 3u);
    EXPECT_EQ(delivery_stats(queue).notDelivered, 10u);
    EXPECT_EQ(delivery_stats(queue).failures, 10u);
    EXPECT_EQ(delivery_stats(queue).kept, 0u);
}

// A server that refuses every other reading gives one "failed" and
// "works again" pair a minute; the failures in between are summed into the
// next minute's "still failing" line, which stands for that minute's
// "failed" one: at most two lines a minute however often it flaps.
TEST_F(Delivery, AFlappingServerGivesAtMostTwoLinesAMinute)
{
    const std::string d = DEST;
    const int64_t start = clockMs;
    std::vector<std::pair<int64_t, std::string>> told;  // second, line
    for (int second = 0; second < 180; ++second) {
        clockMs = start + second * 1000;
        if (second % 2 == 0)
            script = {{HTTP_STATUS, 503, "Busy"}};
        enqueue(second + 1);
        sendDue();
        std::string text = lines();
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            told.emplace_back(second, text.substr(at, end - at + 1));
    }
    for (int minute = 0; minute < 3; ++minute) {
        size_t n = 0;
        for (const auto& line : told)
            n += line.first / 60 == minute;
        EXPECT_EQ(n, 2u) << "minute " << minute;
    }
    ASSERT_GE(told.size(), 4u);
    EXPECT_EQ(told[0].second, "delivery to " + d + " failed: HTTP 503 Busy\n");
    EXPECT_EQ(told[1].second, "delivery to " + d + " works again after 1 reading not delivered\n");
    // The even seconds 0 to 60: 31 readings.
    EXPECT_EQ(told[2], std::make_pair(int64_t{60}, "delivery to " + d +
                                                       " still failing: 31 readings not delivered "
                                                       "in the last 60 s (HTTP 503 Busy)\n"));
    EXPECT_EQ(told[3].second, "delivery to " + d + " works again after 1 reading not delivered\n");
    EXPECT_EQ(delivery_stats(queue).notDelivered, 90u);
    EXPECT_EQ(delivery_stats(queue).delivered, 90u);
}

// With a keep duration the reading stays at the head; the waits after
// failures double from 2 s to 60 s and start again after a delivery.
TEST_F(Delivery, KeptReadingWaitsLongerAfterEachFailure)
{
    delivery_configure(queue, 3600 * 1000, "1h");
    const int failures = 8;
    for (int i = 0; i < failures; ++i)
        script.push_back({HTTP_NO_CONNECT, 0, ""});
    enqueue(1);
    enqueue(2);
    std::vector<int64_t> waits;
    for (int attempt = 0; attempt < failures + 2; ++attempt) {
        int64_t due = delivery_next_due_ms(queue);
        ASSERT_GE(due, 0);
        if (due > clockMs) {
            waits.push_back(due - clockMs);
            clockMs = due;
        }
        (void)delivery_send_next(queue);
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    ASSERT_EQ(sent.size(), static_cast<size_t>(failures + 2));
    for (int i = 0; i <= failures; ++i)
        EXPECT_EQ(sent[i], requestFor(1)) << "a resend carries the bytes first built";
    EXPECT_EQ(sent.back(), requestFor(2));
    EXPECT_EQ(delivery_send_next(queue), DELIVERY_NOTHING);
    EXPECT_EQ(delivery_stats(queue).delivered, 2u);
    EXPECT_EQ(delivery_stats(queue).notDelivered, 0u);
    EXPECT_EQ(delivery_stats(queue).failures, 8u);

    // After a delivery the first wait is 2 s again.
    script = {{HTTP_STATUS, 500, "Oops"}};
    enqueue(3);
    (void)delivery_send_next(queue);
    EXPECT_EQ(delivery_next_due_ms(queue) - clockMs, 2000);
}

TEST_F(Delivery, KeptReadingsAreToldWhileTheyWaitAndWhenSent)
{
    delivery_configure(queue, 3600 * 1000, "1h");
    const int64_t start = clockMs;
    const std::string d = DEST;
    script = {{HTTP_NO_CONNECT, 0, ""}, {HTTP_NO_CONNECT, 0, ""}};
    enqueue(1);
    sendDue();
    EXPECT_EQ(lines(), "delivery to " + d + " failed: no connection\n");
    clockMs = start + 30000;
    enqueue(2);
    delivery_tick(queue);
    EXPECT_EQ(lines(), "") << "not yet a minute";
    sendDue();  // the second failure
    clockMs = start + 60000;
    delivery_tick(queue);
    EXPECT_EQ(lines(), "delivery: 2 readings kept, the oldest from 60 s ago\n");
    clockMs = start + 90000;
    delivery_tick(queue);
    EXPECT_EQ(lines(), "") << "at most once a minute";
    sendDue();  // the server is back
    EXPECT_EQ(lines(), "delivery to " + d + " works again; 2 kept readings sent\n")
        << "nothing was lost: the line says what came of the kept readings";
    EXPECT_EQ(sent, (std::vector<std::string>{requestFor(1), requestFor(1), requestFor(1),
                                              requestFor(2)}));
}

TEST_F(Delivery, KeptReadingsOlderThanTheDurationAreDropped)
{
    delivery_configure(queue, 60 * 1000, "1m");
    const int64_t start = clockMs;
    script = {{HTTP_NO_CONNECT, 0, ""}, {HTTP_NO_CONNECT, 0, ""}, {HTTP_NO_CONNECT, 0, ""}};
    enqueue(1);
    sendDue();
    clockMs = start + 10000;
    enqueue(2);
    enqueue(3);
    (void)lines();
    clockMs = start + 60001;
    delivery_tick(queue);
    EXPECT_EQ(lines(), "delivery: 1 kept reading dropped (older than 1m)\n"
                       "delivery: 2 readings kept, the oldest from 50 s ago\n");
    clockMs = start + 70001;
    delivery_tick(queue);
    EXPECT_EQ(lines(), "") << "the second drop waits for the minute";
    clockMs = start + 120001;
    delivery_tick(queue);
    EXPECT_EQ(lines(), "delivery: 2 kept readings dropped (older than 1m)\n")
        << "and no line of readings sent: none was";
    EXPECT_EQ(delivery_stats(queue).dropped, 3u);
    EXPECT_EQ(delivery_stats(queue).notDelivered, 3u);
    EXPECT_EQ(delivery_stats(queue).kept, 0u);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Delivery, AtMostTenThousandWaitTheOldestGoFirst)
{
    struct Row {
        int64_t keepMs;
        const char* line;
    };
    const Row rows[] = {
        {0, "delivery: 1 reading dropped (more than 10000 waiting)\n"},
        {3600 * 1000, "delivery: 1 kept reading dropped (more than 10000 kept)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        resetQueue();
        delivery_configure(queue, row.keepMs, "1h");
        sent.clear();
        for (int id = 1; id <= DELIVERY_QUEUE_CAP; ++id)
            enqueue(id);
        EXPECT_EQ(lines(), "");
        enqueue(DELIVERY_QUEUE_CAP + 1);
        EXPECT_EQ(lines(), row.line);
        enqueue(DELIVERY_QUEUE_CAP + 2);
        EXPECT_EQ(lines(), "") << "told at most once a minute";
        EXPECT_EQ(delivery_stats(queue).kept, static_cast<uint32_t>(DELIVERY_QUEUE_CAP));
        EXPECT_EQ(delivery_stats(queue).dropped, 2u);
        (void)delivery_send_next(queue);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], requestFor(3)) << "the two oldest were dropped";
        delivery_finish(queue);
        std::string told = lines();
        EXPECT_NE(told.find("dropped (more than 10000"), std::string::npos) << told;
        EXPECT_NE(told.find(" 9999 "), std::string::npos) << "the end tells what was not sent";
    }
}

TEST_F(Delivery, TheEndTellsWhatWasNotSent)
{
    struct Row {
        int64_t keepMs;
        const char* line;
    };
    const Row rows[] = {
        {3600 * 1000, "delivery: 2 kept readings not sent\n"},
        {0, "delivery: 2 readings not sent\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        resetQueue();
        delivery_configure(queue, row.keepMs, "1h");
        enqueue(1);
        enqueue(2);
        delivery_finish(queue);
        EXPECT_EQ(lines(), row.line);
        EXPECT_EQ(delivery_stats(queue).kept, 0u);
        delivery_finish(queue);
        EXPECT_EQ(lines(), "") << "once";
    }
}

}  // namespace
