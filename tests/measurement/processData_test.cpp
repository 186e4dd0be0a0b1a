// Record decoding and the recency filter, through the delivery queue and
// the real HTTP request against a capture server on loopback. The host
// clock is pinned.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "kit/capture_server.h"
#include "measurement/deviceMeasurementConvertor.h"
#include "measurement/processData.h"
#include "platform/hostclock.h"
#include "platform/trace.h"
#include "receiver/usb_loop.h"
#include "report/rulefile.h"

namespace {

// The queue the decoded readings go to.
DeliveryQueue queue;
// Installed by SetUp as the reporter of processData, so each reading the decoder reports lands in
// the queue and goes out only when run() sends it.
int enqueue(const context& c) { return delivery_enqueue(queue, c); }

// Device time of "now": its top byte is 9, so a record of length 8 (whose
// timestamp ends in the next record's length byte 9) is recent too.
constexpr uint32_t NOW_TS = 0x09ABCDEF;
// Both build_reply and pinned_clock read this variable, so a test that moves it must do so before
// it builds its reply. SetUp puts it back to NOW_TS.
uint32_t nowTs = NOW_TS;
// Host time is device time plus basetime, so a record with offset 0 has an age of exactly 0 s.
time_t pinned_clock() { return basetime + nowTs; }

struct Rec {
    int length;
    uint16_t code;
    uint16_t raw;
    int64_t offset;  // seconds from now
    int signal = 0;
};

// Lays records out from byte 1, each after the previous one's length.
std::vector<unsigned char> build_reply(const std::vector<Rec>& recs)
{
    // Writing past index 63 is allowed here and cut off below. A length-10 record at index 55
    // covers 55 to 64, so its last byte is lost, as the boundary cases need.
    std::vector<unsigned char> reply(64 + 16, 0);  // slack for a cut-off record
    size_t p = 1;
    for (const Rec& r : recs) {
        uint32_t ts = static_cast<uint32_t>(nowTs + r.offset);
        // The code and the timestamp go low byte first, the raw value high byte first: code 0x1234
        // becomes 34 12, raw 300 (0x012C) becomes 01 2C.
        unsigned char bytes[10] = {
            static_cast<unsigned char>(r.length), static_cast<unsigned char>(r.code & 0xFF),
            static_cast<unsigned char>(r.code >> 8), static_cast<unsigned char>(r.raw >> 8),
            static_cast<unsigned char>(r.raw & 0xFF), static_cast<unsigned char>(ts),
            static_cast<unsigned char>(ts >> 8), static_cast<unsigned char>(ts >> 16),
            static_cast<unsigned char>(ts >> 24), static_cast<unsigned char>(r.signal)};
        // The step equals the stated length, so a length-8 record writes only the low three
        // timestamp bytes and the next record's length lands where the top byte belongs. A length
        // of 11 steps 11 bytes but fills ten, leaving the last one 0.
        size_t n = r.length < 8 ? 1 : static_cast<size_t>(r.length);  // a stray byte: 1
        for (size_t k = 0; k < n && k < sizeof bytes && p + k < reply.size(); ++k)
            reply[p + k] = bytes[k];
        p += n;
    }
    reply.resize(64);
    return reply;
}

// Builds a rule that looks only at the top four bits of the code: 0x1234 & 0xF000 is 0x1000 and
// matches 0x1000, while 0x2234 gives 0x2000 and does not.
CDeviceMeasurementConvertor identity_rule(uint16_t match, int type, float lo, float hi)
{
    CDeviceMeasurementConvertor rule;
    rule.wCodeMask = 0xF000;
    rule.wCodeMatch = match;
    rule.nType = type;
    rule.coefficients = {0.0f, 1.0f};  // value = raw
    rule.fLowLimit = lo;
    rule.fHighLimit = hi;
    return rule;
}

// Must give the same fields in the same order as the RULE_Z text set in SetUp, because whole
// strings are compared. The caller passes v already percent-encoded, so 100.0 is written 100%2E0.
// r stays 0 for records without a signal byte.
std::string query(uint32_t ts, int id, int q, const char* v, int r = 0)
{
    return "t=" + std::to_string(ts) + "&i=" + std::to_string(id) + "&q=" + std::to_string(q) +
           "&v=" + v + "&r=" + std::to_string(r);
}

// The text a request carried: the query of a GET or the body of a POST.
std::string carried_text(const std::string& request)
{
    // The 7 is the length of "GET /s?"; the text runs from there up to the protocol version.
    if (request.rfind("GET /s?", 0) == 0)
        return request.substr(7, request.find(" HTTP/1.1") - 7);
    // The body starts after the blank line that ends the headers. The POST: mark lets a test tell
    // the two methods apart, and it stands alone if no blank line is found.
    size_t body = request.find("\r\n\r\n");
    return "POST:" + (body == std::string::npos ? "" : request.substr(body + 4));
}

class Decode : public testing::Test {
protected:
    void SetUp() override
    {
        port = server.start(testkit::CaptureBehaviour::answer(
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
        ASSERT_NE(port, 0);
        // pinned_clock adds to basetime, so this has to be set before a decode asks for the time.
        basetime = compute_basetime();
        nowTs = NOW_TS;
        hostclock_set_source(pinned_clock);
        // Clears what an earlier test wrote, such as the RULE_B text. With that slot empty the
        // readings go out as GET.
        memset(lines, 0, sizeof lines);
        snprintf(lines[RULE_E], RULE_SLOT_SIZE, "http://127.0.0.1:%d/s", port);
        strcpy(lines[RULE_Z], "t==$S&&i==$i&&q==$q&&v==$v&&r==$r");
        // One rule for all codes from 0x1000 to 0x1FFF. Its limits span the whole 16-bit raw
        // range, so a test that keeps it never loses a reading to the limits.
        deviceMeasurementConvertors = {identity_rule(0x1000, 1, 0, 65535)};
        trace_set(false);
        delivery_init(queue, lines);
        processData_set_reporter(enqueue);
    }
    void TearDown() override
    {
        // The reporter, the clock source and the catalogue outlive the fixture object, so they are
        // undone here and do not leak into the next test.
        delivery_init(queue, lines);
        processData_set_reporter(nullptr);
        hostclock_set_source(nullptr);
        deviceMeasurementConvertors.clear();
        trace_set(false);
    }

    // Decodes the reply and returns what each request carried, in order.
    std::vector<std::string> run(const std::vector<unsigned char>& reply)
    {
        // The server keeps the requests of earlier runs in the same test, so only those from this
        // index on belong to this reply.
        size_t before = server.requests().size();
        std::vector<unsigned char> copy = reply;
        ahead = processData(copy.data());
        // The send loop after this check stops once the queue reports nothing to send. The bound
        // of 100 keeps a queue that never empties from hanging the test.
        EXPECT_EQ(copy, reply) << "the reply must not be changed";
        // Decoding only queues; the requests go out when the queue is sent.
        for (int i = 0; i < 100 && delivery_send_next(queue) != DELIVERY_NOTHING; ++i) {
        }
        std::vector<std::string> all = server.requests();
        std::vector<std::string> texts;
        for (size_t i = before; i < all.size(); ++i)
            texts.push_back(carried_text(all[i]));
        return texts;
    }

    testkit::CaptureServer server;
    int port = 0;
    int ahead = 0;  // what the last decode counted ahead of the host clock
};

TEST_F(Decode, WalksTheRecordsOfAReply)
{
    const uint32_t t = NOW_TS;
    struct {
        const char* why;
        std::vector<Rec> recs;
        std::vector<std::string> sent;
    } cases[] = {
        {"lengths 9, 10, 9, then a 0 byte ends the walk",
         {{9, 0x1234, 100, 0}, {10, 0x1235, 200, -1, 128}, {9, 0x1236, 300, -2}, {0, 0, 0, 0},
          {9, 0x1237, 400, 0}},
         {query(t, 0x1234, 1, "100%2E0"), query(t - 1, 0x1235, 1, "200%2E0", -133),
          query(t - 2, 0x1236, 1, "300%2E0")}},
        {"a length-8 record takes the next length byte into its timestamp",
         {{8, 0x1234, 7, 0}, {9, 0x1235, 8, 0}},
         {query(t, 0x1234, 1, "7%2E0"), query(t, 0x1235, 1, "8%2E0")}},
        {"signal bytes 0 and 255",
         {{10, 0x1001, 1, 0, 0}, {10, 0x1002, 2, 0, 255}},
         {query(t, 0x1001, 1, "1%2E0", -49), query(t, 0x1002, 1, "2%2E0", -217)}},
        {"a length byte of 11 ends the walk", {{9, 0x1234, 1, 0}, {11, 0x1235, 2, 0}},
         {query(t, 0x1234, 1, "1%2E0")}},
        {"a record no rule accepts is skipped",
         {{9, 0x2234, 1, 0}, {9, 0x1234, 2, 0}}, {query(t, 0x1234, 1, "2%2E0")}},
    };
    // Whole lists are compared, so a missing, extra or reordered request fails the case. The cases
    // share one queue, which run() drains each time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run(build_reply(c.recs)), c.sent);
    }
}

TEST_F(Decode, RecordsMustLieWithinTheReply)
{
    // Records start at byte 1, so six of length 9 put the next one at 1 + 54 = 55. Length 9 there
    // ends at index 63, the last byte of the reply; length 10 would need index 64.
    const std::vector<Rec> nines(6, Rec{9, 0x1234, 1, 0});
    auto with = [](std::vector<Rec> head, Rec last) {
        head.push_back(last);
        return head;
    };
    // Swapping one 9 for an 8 moves the last record to 1 + 8 + 45 = 54, where a length of 10 just
    // fits.
    std::vector<Rec> eightThenNines = {{8, 0x1234, 1, 0}};
    eightThenNines.insert(eightThenNines.end(), 5, Rec{9, 0x1234, 1, 0});
    // With a 10 in front the last record starts at 1 + 10 + 45 = 56, one byte too late for a
    // length of 9.
    std::vector<Rec> tenThenNines = {{10, 0x1234, 1, 0}};
    tenThenNines.insert(tenThenNines.end(), 5, Rec{9, 0x1234, 1, 0});
    struct {
        const char* why;
        std::vector<Rec> recs;
        size_t sent;
    } cases[] = {
        {"length 9 at index 55 is the last that fits", with(nines, {9, 0x1234, 1, 0}), 7},
        {"length 10 at index 55 does not fit", with(nines, {10, 0x1234, 1, 0}), 6},
        {"length 10 at index 54 fits", with(eightThenNines, {10, 0x1234, 1, 0}), 7},
        {"length 9 at index 56 does not fit", with(tenThenNines, {9, 0x1234, 1, 0}), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run(build_reply(c.recs)).size(), c.sent);
    }
}

// A second record, always recent, follows the tested one and shows whether the walk went on: 30 s
// old still sends one, but 61 s ahead sends none, so the reply is dropped from there.
TEST_F(Decode, HostClockDecidesWhatIsSent)
{
    trace_set(true);
    struct {
        const char* why;
        int64_t offset;
        size_t sent;  // of the record and a recent one after it
        int counted;
        bool predicting;
    } cases[] = {
        {"29 s old is recent", -29, 2, 0, false},
        {"30 s old is neglected", -30, 1, 0, false},
        {"5 s ahead is sent without a trace", 5, 2, 0, false},
        {"6 s ahead is counted and sent", 6, 2, 1, true},
        {"60 s ahead is counted and sent", 60, 2, 1, true},
        {"61 s ahead is counted and ends the reply", 61, 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        testing::internal::CaptureStdout();
        size_t sent = run(build_reply({{9, 0x1234, 1, c.offset}, {9, 0x1235, 2, 0}})).size();
        // Taken before the checks, so the capture has ended whatever they find and the trace can
        // be shown with a failure.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(ahead, c.counted);
        const long long t = static_cast<long long>(basetime) + NOW_TS + c.offset;
        const long long now = static_cast<long long>(basetime) + NOW_TS;
        const std::string predicting = "1: Predicting!: time = " + std::to_string(t) +
                                       ", before last ( " + std::to_string(now) +
                                       " now,  d= " + std::to_string(c.offset) + " sec)\n";
        // Checked both ways: the line must be absent for 5 s ahead as well as present for 6 s.
        EXPECT_EQ(out.find(predicting) != std::string::npos, c.predicting) << out;
        if (c.offset == -30) {
            EXPECT_NE(out.find("NEGLECT [1] time " + std::to_string(t) + " (" +
                               std::to_string(now) + "), type 1, id 4660, value 1\n"),
                      std::string::npos)
                << out;
        }
    }
}

TEST_F(Decode, HostTimesDoNotWrapIn2038)
{
    trace_set(true);
    // Set before build_reply runs, so the record and the host clock move together and the record
    // stays recent.
    nowTs = 0x50000000;  // 2042 on the host clock, past 32-bit time_t
    testing::internal::CaptureStdout();
    std::vector<std::string> sent = run(build_reply({{10, 0x1234, 1, 0, 0}}));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent, std::vector<std::string>{query(0x50000000u, 0x1234, 1, "1%2E0", -49)});
    // 0x50000000 is 1342177280, and with a basetime of 946684800 the sum is 2288862080, above the
    // signed 32-bit limit of 2147483647. A wrapped time would print as another number.
    EXPECT_NE(out.find("RECENT [1] time 2288862080, type 8001, id 4660, value 1\n"),
              std::string::npos)
        << out;
}

TEST_F(Decode, CatalogueOrderAndEmptyCatalogue)
{
    trace_set(true);
    // The two ranges meet at 50 and both rules accept it, so the expected type 7 shows that the
    // first match in catalogue order wins. 70 fits only the second rule, and 101 fits neither and
    // is not sent.
    deviceMeasurementConvertors = {identity_rule(0x7000, 7, 0, 50),
                                   identity_rule(0x7000, 8, 50, 100)};
    const uint32_t t = NOW_TS;
    EXPECT_EQ(run(build_reply({{9, 0x7001, 70, 0}, {9, 0x7002, 50, 0}, {9, 0x7003, 101, 0}})),
              (std::vector<std::string>{query(t, 0x7001, 8, "70%2E0"),
                                        query(t, 0x7002, 7, "50%2E0")}));

    deviceMeasurementConvertors.clear();
    testing::internal::CaptureStdout();
    // Seven records of length 9 fill bytes 1 to 63 exactly, so one trace line per record proves
    // that a rejected record does not stop the walk.
    EXPECT_TRUE(run(build_reply(std::vector<Rec>(7, Rec{9, 0x1234, 1, 0}))).empty());
    std::string out = testing::internal::GetCapturedStdout();
    size_t notValid = 0;
    for (size_t at = out.find("not valid\n"); at != std::string::npos;
         at = out.find("not valid\n", at + 1))
        ++notValid;
    EXPECT_EQ(notValid, 7u) << "the whole reply is still walked";
}

TEST_F(Decode, BTextSelectsPost)
{
    struct {
        const char* b;
        bool post;
    } cases[] = {{"2", true},  {" 2", true}, {"2x", true}, {"2\r", true},
                 {"x2", false}, {"1", false}, {"", false}};
    // The expected results are those of reading a leading number: blanks before the 2 and text
    // after it do not matter, but a letter in front does.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("B text '") + c.b + "'");
        // Written after SetUp has called delivery_init, so the cases also depend on the B text
        // being read later than that call.
        strcpy(lines[RULE_B], c.b);
        std::vector<std::string> sent = run(build_reply({{9, 0x1234, 5, 0}}));
        // Stops the test before sent[0] is read from an empty list.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].rfind("POST:", 0) == 0, c.post) << sent[0];
    }
}

TEST_F(Decode, StatusByteNotZeroDecodesNothing)
{
    std::vector<unsigned char> reply = build_reply({{9, 0x1234, 5, 0}});
    // build_reply leaves byte 0 at zero, and the same kind of record is sent in the other tests,
    // so this byte alone accounts for the empty result.
    reply[0] = 1;
    EXPECT_TRUE(run(reply).empty());
}

}  // namespace
