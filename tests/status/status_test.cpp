// The status page's pure parts through tables: the --status address, the
// escaping writers, the store of readings and history, the three outputs
// of a fixed view (each also through its format's own checker), the plot
// and the request routes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/format_check.h"
#include "platform/hostclock.h"
#include "status/status_address.h"
#include "status/status_deadline.h"
#include "status/status_health.h"
#include "status/status_host.h"
#include "status/status_plot.h"
#include "status/status_render.h"
#include "status/status_route.h"
#include "status/status_store.h"
#include "status/status_text.h"

namespace {

// Each search starts one character past the last hit, so the loop moves on and ends at npos. The
// match is on the bare text "<link" in lower case, whatever attributes follow, so a stylesheet or
// preload link added to the page raises the count as the icon does.
size_t count_links(const std::string& html)
{
    size_t n = 0;
    for (size_t at = html.find("<link"); at != std::string::npos; at = html.find("<link", at + 1))
        ++n;
    return n;
}

// ---------------------------------------------------------------- --status

TEST(StatusAddress, Table)
{
    // The checks below run for refused rows too, so a refused text must leave an empty host, port
    // 0 and both flags false. A good row with an empty host is a DNS name: it is well formed, but
    // has no address yet.
    struct Row {
        const char* text;
        bool good;
        const char* host;
        int port;
        bool ipv6;
        bool loopback;
    };
    const Row rows[] = {
        {"8080", true, "127.0.0.1", 8080, false, true},
        {"0", true, "127.0.0.1", 0, false, true},
        {"65535", true, "127.0.0.1", 65535, false, true},
        {"127.0.0.2:80", true, "127.0.0.2", 80, false, true},
        {"0.0.0.0:9100", true, "0.0.0.0", 9100, false, false},
        {"192.168.1.5:1", true, "192.168.1.5", 1, false, false},
        {"[::1]:9100", true, "::1", 9100, true, true},
        {"[::]:9100", true, "::", 9100, true, false},
        {"[fe80::1:2]:7", true, "fe80::1:2", 7, true, false},
        {"", false, "", 0, false, false},
        {"65536", false, "", 0, false, false},
        {"080", false, "", 0, false, false},
        {"00", false, "", 0, false, false},
        {"-1", false, "", 0, false, false},
        {"+80", false, "", 0, false, false},
        {"80 ", false, "", 0, false, false},
        {"123456", false, "", 0, false, false},
        {":80", false, "", 0, false, false},
        {"127.0.0.1:", false, "", 0, false, false},
        {"localhost:80", true, "", 80, false, false},
        {"gateway.lan:9100", true, "", 9100, false, false},
        {"-bad.lan:80", false, "", 0, false, false},
        {"a..b:80", false, "", 0, false, false},
        {"under_score:80", false, "", 0, false, false},
        {"1.2.3:80", false, "", 0, false, false},
        {"1.2.3.4.5:80", false, "", 0, false, false},
        {"::1:80", false, "", 0, false, false},
        {"[::1]", false, "", 0, false, false},
        {"[::1]:", false, "", 0, false, false},
        {"[::1]x:80", false, "", 0, false, false},
        {"[]:80", false, "", 0, false, false},
        {"[1.2.3.4]:80", false, "", 0, false, false},
        {"[::1%lo]:80", false, "", 0, false, false},
        {"[0000:0000:0000:0000:0000:0000:0000:0001]:65535", true, "0000:0000:0000:0000:0000:0000:0000:0001", 65535, true, true},
        {"[0000:0000:0000:0000:0000:0000:0000:0000:0001]:1", false, "", 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        StatusAddress a;
        int result = status_address_parse(row.text, a);
        EXPECT_EQ(result, row.good ? STATUS_ADDRESS_OK : STATUS_ADDRESS_BAD);
        EXPECT_STREQ(a.host, row.host);
        EXPECT_EQ(a.port, row.port);
        EXPECT_EQ(a.ipv6, row.ipv6);
        EXPECT_EQ(a.loopback, row.loopback);
        // A name is looked up only at the start (status_address_resolve).
        EXPECT_EQ(a.name[0] != '\0', row.good && !row.host[0]);
        // The socket address is looked at for numeric rows alone. A name such as
        // "gateway.lan:9100" parses well but gets its family and length at the lookup, so checking
        // them here would fail on a good row.
        if (row.good && row.host[0]) {
            EXPECT_EQ(a.socket.ss_family, row.ipv6 ? AF_INET6 : AF_INET);
            EXPECT_EQ(a.length, row.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        }
    }
}

// ---------------------------------------------------------------- escaping

TEST(StatusText, EscapingTable)
{
    // One input goes through three writers with different needs: HTML text, a JSON string with its
    // quotes, and a Prometheus label value without them. The label writer escapes the backslash,
    // the quote and the newline, and lets a tab, a carriage return and other control bytes through
    // as they are.
    struct Row {
        const char* in;
        const char* html;
        const char* json;
        const char* label;
    };
    const Row rows[] = {
        {"plain", "plain", "\"plain\"", "plain"},
        {"", "", "\"\"", ""},
        {"<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&#39;",
         "\"<a href=\\\"x\\\">&'\"", "<a href=\\\"x\\\">&'"},
        {"back\\slash", "back\\slash", "\"back\\\\slash\"", "back\\\\slash"},
        {"line\nbreak\ttab\r", "line\nbreak\ttab\xEF\xBF\xBD", "\"line\\nbreak\\ttab\\r\"",
         "line\\nbreak\ttab\r"},
        {"\x01\x1f", "\xEF\xBF\xBD\xEF\xBF\xBD", "\"\\u0001\\u001f\"", "\x01\x1f"},
        {"\xC2\xB0" "C", "\xC2\xB0" "C", "\"\xC2\xB0" "C\"", "\xC2\xB0" "C"},
        {"\xF0\x9F\x8C\xA1", "\xF0\x9F\x8C\xA1", "\"\xF0\x9F\x8C\xA1\"", "\xF0\x9F\x8C\xA1"},
        // Not UTF-8: a lone continuation, a cut sequence, an overlong form,
        // a surrogate and a byte no sequence starts with.
        {"a\x80" "b", "a\xEF\xBF\xBD" "b", "\"a\xEF\xBF\xBD" "b\"", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"",
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xFF", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        char out[128];
        // The writers return nullptr when the text does not fit, hence the ASSERT: past it, out
        // holds the whole text and its NUL, and the comparison is not made on a cut one.
        ASSERT_NE(status_html(out, out + sizeof out, row.in), nullptr);
        EXPECT_STREQ(out, row.html);
        ASSERT_NE(status_json_string(out, out + sizeof out, row.in), nullptr);
        EXPECT_STREQ(out, row.json);
        ASSERT_NE(status_label(out, out + sizeof out, row.in), nullptr);
        EXPECT_STREQ(out, row.label);
    }
}

TEST(StatusText, OverflowIsSeen)
{
    // "&amp;" needs 5 bytes and the NUL: a buffer of 6 fits it, 5 does not.
    char out[6];
    EXPECT_NE(status_html(out, out + 6, "&"), nullptr);
    // The call before left ';' in out[4], so the NUL found there next was put by this failing
    // call: a text that did not fit is still terminated inside the 5 bytes it was given.
    EXPECT_EQ(status_html(out, out + 5, "&"), nullptr);
    EXPECT_EQ(out[4], '\0');
    // The string "a" with its quotes and NUL takes 4 bytes, so 2 are refused.
    EXPECT_EQ(status_json_string(out, out + 2, "a"), nullptr);
    // A nullptr start comes back as nullptr although there is room. Writers can therefore be
    // chained, each starting where the last one ended, with a single check after the last.
    EXPECT_EQ(status_html(nullptr, out + 6, "a"), nullptr);
}

TEST(StatusText, NumberTable)
{
    struct Row {
        double value;
        int digits;
        const char* text;
    };
    // A value that rounds to zero loses its sign: -0.004 at 2 digits is "0.00", while -0.5 keeps
    // its minus. The float 44.8f is not exactly 44.8, but the rounding hides that. Rounding
    // 99999.995 carries through every digit and makes the number one longer. Infinity and 1e15,
    // though the latter is finite, are written as "NaN" like a real NaN.
    const Row rows[] = {
        {21.49, 2, "21.49"},   {22.0, 2, "22.00"},      {-0.5, 2, "-0.50"},
        {0.004, 2, "0.00"},    {-0.004, 2, "0.00"},     {0.005, 2, "0.01"},
        {44.8f, 2, "44.80"},   {-89.54f, 2, "-89.54"},  {672.7266, 2, "672.73"},
        {3.0, 0, "3"},         {1e15, 2, "NaN"},        {1.0 / 0.0, 2, "NaN"},
        {0.0 / 0.0, 2, "NaN"}, {99999.995, 2, "100000.00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        char out[32];
        ASSERT_NE(status_number(out, out + sizeof out, row.value, row.digits), nullptr);
        EXPECT_STREQ(out, row.text);
    }
}

TEST(StatusText, AgeAndTimeTable)
{
    struct Row {
        int64_t seconds;
        const char* text;
    };
    // The age is given in its largest whole unit and cut, not rounded: 3599 s is 59 min, and
    // 200000 s, about 2.3 days, is "2 d". A negative age, which a calendar clock set back can
    // give, is written as 0 s.
    const Row rows[] = {{-3, "0 s"},      {0, "0 s"},     {59, "59 s"},   {60, "1 min"},
                        {3599, "59 min"}, {3600, "1 h"}, {86399, "23 h"}, {86400, "1 d"},
                        {200000, "2 d"}};
    for (const Row& row : rows) {
        char out[32];
        ASSERT_NE(status_age(out, out + sizeof out, row.seconds), nullptr);
        EXPECT_STREQ(out, row.text);
    }
    char out[32];
    ASSERT_NE(status_utc(out, out + sizeof out, 1797649770), nullptr);
    EXPECT_STREQ(out, "2026-12-19 03:09:30 UTC");
    ASSERT_NE(status_utc(out, out + sizeof out, 0), nullptr);
    EXPECT_STREQ(out, "1970-01-01 00:00:00 UTC");
}

// ---------------------------------------------------------------- store

// Minute 100000 of the monotonic clock, 30 s into it.
constexpr int64_t kNowMs = 100000LL * 60000 + 30000;
// Like kNowMs, this is 30 s into its minute, so the minutes of both clocks begin together:
// monotonic minute 100000 is 03:09 on the calendar. The plot's time labels and hover texts below
// are worked out from that pairing; a change to one constant needs the same change to the other.
constexpr time_t kNowTime = 1797649770;  // 2026-12-19 03:09:30 UTC
// The fixture and the tests move this to place readings in time. The calendar stays at kNowTime
// meanwhile, so a reading recorded for an earlier minute still has kNowTime as its last time.
int64_t monotonicMs = kNowMs;
int64_t pinnedMonotonic() { return monotonicMs; }
time_t pinnedCalendar() { return kNowTime; }

// The store and the clock sources belong to the whole process, not to an object, so each test must
// start from an empty store and pinned clocks and leave nothing behind. Derived fixtures have to
// call this SetUp before they record a reading.
class StatusStore : public testing::Test {
protected:
    void SetUp() override
    {
        // The plots' ticks and the health line are in local time.
        setenv("TZ", "UTC", 1);
        // setenv alone changes the environment; tzset makes the C library take the new zone over.
        // localtime_r, unlike localtime, is not bound to look at TZ by itself.
        tzset();
        status_store_reset();
        // A test may leave the clock moved, as TheLastHourAndTheDayPass does by two days, so it is
        // put back here and not left to its initial value.
        monotonicMs = kNowMs;
        hostclock_set_monotonic_source(pinnedMonotonic);
        hostclock_set_source(pinnedCalendar);
    }
    // A failed ASSERT returns from the test's body, but TearDown still runs. The pinned clocks and
    // the readings are therefore dropped here, not at the end of each test, where a failure would
    // skip it.
    void TearDown() override
    {
        hostclock_set_monotonic_source(nullptr);
        hostclock_set_source(nullptr);
        status_store_reset();
    }
    // A reading at `minutesAgo` before kNowMs.
    static void reading(int32_t id, int32_t type, float value, int64_t minutesAgo,
                        float signal = 0)
    {
        // The clock is moved for this one call and then put back, so the test's own calls see
        // kNowMs again. A test that wants a later present sets monotonicMs itself and records
        // directly. The tests here give a series its readings oldest first, as a running clock
        // would.
        monotonicMs = kNowMs - minutesAgo * 60000;
        (void)status_record_reading(context{type, id, 0, value, signal});
        monotonicMs = kNowMs;
    }
};

// The minute's number is the monotonic time divided by 60000, so kNowMs falls in 100000 and 2
// minutes earlier in 99998. A point keeps the minimum, maximum, sum and count; the mean is the sum
// over the count, here 44.5 / 2 = 22.25 for the newest minute.
TEST_F(StatusStore, MinutesHoldMinMeanMax)
{
    reading(7, 1, 21.0f, 2);
    reading(7, 1, 23.0f, 2);
    reading(7, 1, 22.5f, 0);
    reading(7, 0x8001, 22.0f, 0, -80.5f);  // the signal bit makes no series of its own
    ASSERT_EQ(status_series_count(), 1);
    const StatusSeries& s = status_series(0);
    EXPECT_EQ(s.id, 7);
    EXPECT_EQ(s.quantity, 1);
    EXPECT_EQ(s.total, 4u);
    EXPECT_EQ(s.value, 22.0f);
    EXPECT_TRUE(s.hasSignal);
    EXPECT_EQ(s.signalLevel, -80.5f);
    EXPECT_EQ(s.lastTime, kNowTime);
    struct Row {
        int64_t minute;
        bool present;
        float min, max, sum;
        uint32_t count;
    };
    // Minute 99999 lies between two minutes with readings and 100001 is still to come. Both must
    // give nullptr and not a point with a count of 0, since the plot tells a gap from a value by
    // that.
    const Row rows[] = {
        {100000, true, 22.0f, 22.5f, 44.5f, 2},
        {99999, false, 0, 0, 0, 0},
        {99998, true, 21.0f, 23.0f, 44.0f, 2},
        {100001, false, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.minute);
        const StatusPoint* p = status_point(s, row.minute);
        ASSERT_EQ(p != nullptr, row.present);
        if (!p)
            continue;
        // Exact comparison of floats holds here because 21, 22, 22.5, 23 and their sums have exact
        // binary forms. A row with a value such as 21.7 would need EXPECT_FLOAT_EQ for its sum.
        EXPECT_EQ(p->min, row.min);
        EXPECT_EQ(p->max, row.max);
        EXPECT_EQ(p->sum, row.sum);
        EXPECT_EQ(p->count, row.count);
    }
    EXPECT_EQ(status_readings_last_hour(s, kNowMs), 4u);
}

TEST_F(StatusStore, TheLastHourAndTheDayPass)
{
    reading(7, 1, 20.0f, 60);  // minute 99940: 61 minutes back counting the current one
    reading(7, 1, 20.0f, 59);
    reading(7, 1, 20.0f, 0);
    const StatusSeries& s = status_series(0);
    // The last hour is 60 minutes with the current one among them: at minute 100000 it begins at
    // 99941, so two readings count. A minute later it begins at 99942 and the reading in 99941
    // drops out with nothing new recorded, so the count depends on the time passed in.
    EXPECT_EQ(status_readings_last_hour(s, kNowMs), 2u);
    EXPECT_EQ(status_readings_last_hour(s, kNowMs + 60000), 1u);
    // Out of the last hour is not out of the history: 99940 is still well within the day.
    EXPECT_NE(status_point(s, 99940), nullptr);
    // A day and a minute later the old minutes are gone, though their slots
    // of the ring are the ones the new minutes use.
    monotonicMs = kNowMs + (24 * 60 - 59) * 60000LL;  // minute 100000 + 1381
    (void)status_record_reading(context{1, 7, 0, 30.0f, 0});
    // The newest minute is now 101381, and a history of 1440 minutes counting it begins at 99942.
    // Minute 99941 is exactly 1440 back and so the first to be gone, with 99940 before it, while
    // 100000 is 1381 back and stays.
    EXPECT_EQ(status_point(s, 99940), nullptr);
    EXPECT_EQ(status_point(s, 99941), nullptr);
    EXPECT_NE(status_point(s, 100000), nullptr);
    // Two whole days on, the newest minute is 102880. It is 2 x 1440 after minute 100000, so a
    // ring of a day's minutes puts both in the same slot, and nothing was recorded a day after
    // 100000 to clear it on the way.
    monotonicMs = kNowMs + 2 * 24 * 60 * 60000LL;
    (void)status_record_reading(context{1, 7, 0, 31.0f, 0});
    EXPECT_EQ(status_point(s, 100000), nullptr);
    EXPECT_EQ(status_point(s, 100000 + 1381), nullptr);
    const StatusPoint* p = status_point(s, 100000 + 2 * 24 * 60);
    ASSERT_NE(p, nullptr);
    // A count of 1 shows that the reused slot was started afresh. Had the new reading been added
    // to the old point, the count would be 2 and the minimum and sum would mix two days.
    EXPECT_EQ(p->count, 1u);
    EXPECT_EQ(status_readings_last_hour(s, monotonicMs), 1u);
}

TEST_F(StatusStore, AtMost256Series)
{
    // Ids 0 to 255 take all the places, and the index follows the order of arrival, so series 255
    // below is id 255.
    for (int id = 0; id < 256; ++id)
        reading(id, 5, 400.0f, 0);
    reading(255, 5, 401.0f, 0);  // a known one still counts
    reading(256, 5, 400.0f, 0);
    reading(1, 3, 50.0f, 0);     // a new quantity of a known id is a new series
    EXPECT_EQ(status_series_count(), 256);
    // This counts readings turned away, not ids: one for id 256 and one for quantity 3 of id 1, as
    // a series is an id together with a quantity. A full table does not stop the known ones:
    // series 255 still gets its second reading.
    EXPECT_EQ(status_series_refused(), 2u);
    EXPECT_EQ(status_series(255).total, 2u);
}

// ---------------------------------------------------------------- outputs

class StatusOutputs : public StatusStore {
protected:
    // The base SetUp comes first, because it empties the store and pins the clocks; after it, the
    // three readings make series 0 (temperature) and series 1 (humidity). The view is then filled
    // by hand, so the expected texts depend on these values and not on a running gateway.
    void SetUp() override
    {
        StatusStore::SetUp();
        reading(4660, 0x8001, 21.5f, 2, -88.0f);
        reading(4660, 0x8001, 22.0f, 0, -89.54f);
        reading(18960, 3, 44.8f, 0);
        // Zeroed so that what a test does not set has a known value: no spool, no outputs and
        // failingSince at 0, which stands for not failing.
        memset(&view, 0, sizeof view);
        // Three seconds after the readings: every age comes out as 3 s, while 33 s into the minute
        // is still minute 100000, so the last hour and the history are the same as at kNowMs.
        view.nowMs = kNowMs + 3000;
        view.nowTime = kNowTime + 3;
        view.receiverFound = true;
        strcpy(view.receiverPort, "1-2");
        view.bus = 1;
        view.device = 2;
        view.clockSetAt = 1797649000;
        view.clockSettings = 2;
        view.passes = 40;
        strcpy(view.destination, "127.0.0.1:8080");
        view.delivery.delivered = 5;
        // The losses add up: 3 not delivered are 1 refused, 1 dropped and 1 failed. The last has
        // no field of its own here; the metrics get reason="failed" as 3 - 1 - 1 = 1, so a test
        // that changes one of these numbers must keep the total at least as large as the other two
        // together.
        view.delivery.notDelivered = 3;
        view.delivery.failures = 4;
        view.delivery.dropped = 1;
        view.delivery.refused = 1;
        view.delivery.kept = 2;
        strcpy(view.lastFailure, "HTTP 503 Service Unavailable");
        // The failure is a minute older than the success, so the view is that of a delivery that
        // has recovered. At nowTime 1797649773 the success is 13 s old, the "13 s ago" in the
        // texts below.
        view.health.lastFailureAt = 1797649700;
        view.health.lastSuccessAt = 1797649760;
        view.startTime = 1797648000;
        // The view points into the store and holds no copy of the series. After
        // status_store_reset, or when a test adds a series, the count and the pointers have to be
        // filled again before the next render.
        view.seriesCount = status_series_count();
        for (int i = 0; i < view.seriesCount; ++i)
            view.series[i] = &status_series(i);
    }
    // The three renderers share this signature, so one helper serves them all. The result is
    // copied out of the static buffer up to the returned end, so a text already rendered survives
    // the next call, which writes over the same buffer. On overflow the test is marked failed and
    // the text is empty, which lets the caller go on without a null pointer.
    std::string render(char* (*fn)(char*, const char*, const StatusView&))
    {
        static char buffer[STATUS_RENDER_SIZE];
        char* end = fn(buffer, buffer + sizeof buffer, view);
        EXPECT_NE(end, nullptr);
        return end ? std::string(buffer, static_cast<size_t>(end - buffer)) : "";
    }
    StatusView view;
};

// The whole text in its order, so a family added, moved or reworded has to be changed here too.
// The signal -89.54 appears as -89: it is cut towards zero, not rounded to -90. The humidity node
// has no signal and so no sample of it. The spool and the per-output families are absent because
// the view has neither.
const char* const kMetrics =
    "# HELP tavrix_readings_total Readings decoded since the start, by sensor id and quantity.\n"
    "# TYPE tavrix_readings_total counter\n"
    "tavrix_readings_total{id=\"4660\",type=\"temperature\"} 2\n"
    "tavrix_readings_total{id=\"18960\",type=\"humidity\"} 1\n"
    "# HELP tavrix_temperature_celsius Last value of the sensor node.\n"
    "# TYPE tavrix_temperature_celsius gauge\n"
    "tavrix_temperature_celsius{id=\"4660\",type=\"temperature\"} 22.0\n"
    "# HELP tavrix_humidity_percent Last value of the sensor node.\n"
    "# TYPE tavrix_humidity_percent gauge\n"
    "tavrix_humidity_percent{id=\"18960\",type=\"humidity\"} 44.8\n"
    "# HELP tavrix_signal_dbm Signal level of the last record that carried one, in whole dBm.\n"
    "# TYPE tavrix_signal_dbm gauge\n"
    "tavrix_signal_dbm{id=\"4660\",type=\"temperature\"} -89\n"
    "# HELP tavrix_last_reading_timestamp_seconds Calendar time of the last reading, seconds "
    "since 1970.\n"
    "# TYPE tavrix_last_reading_timestamp_seconds gauge\n"
    "tavrix_last_reading_timestamp_seconds{id=\"4660\",type=\"temperature\"} 1797649770\n"
    "tavrix_last_reading_timestamp_seconds{id=\"18960\",type=\"humidity\"} 1797649770\n"
    "# HELP tavrix_readings_delivered_total Readings the server took with a 2xx answer.\n"
    "# TYPE tavrix_readings_delivered_total counter\n"
    "tavrix_readings_delivered_total 5\n"
    "# HELP tavrix_readings_not_delivered_total Readings lost: failed without a keep duration, "
    "refused for good by the server, or dropped from the queue.\n"
    "# TYPE tavrix_readings_not_delivered_total counter\n"
    "tavrix_readings_not_delivered_total{reason=\"failed\"} 1\n"
    "tavrix_readings_not_delivered_total{reason=\"refused\"} 1\n"
    "tavrix_readings_not_delivered_total{reason=\"dropped\"} 1\n"
    "# HELP tavrix_delivery_failures_total Requests that failed, the repeats of kept readings "
    "included.\n"
    "# TYPE tavrix_delivery_failures_total counter\n"
    "tavrix_delivery_failures_total 4\n"
    "# HELP tavrix_queue_readings Readings waiting in the delivery queue.\n"
    "# TYPE tavrix_queue_readings gauge\n"
    "tavrix_queue_readings 2\n"
    "# HELP tavrix_delivery_last_success_timestamp_seconds Calendar time a reading was last "
    "delivered to the output; 0 before any.\n"
    "# TYPE tavrix_delivery_last_success_timestamp_seconds gauge\n"
    "tavrix_delivery_last_success_timestamp_seconds{output=\"127.0.0.1:8080\"} 1797649760\n"
    "# HELP tavrix_last_delivery_failure_timestamp_seconds Calendar time of the last failed "
    "request; 0 before any.\n"
    "# TYPE tavrix_last_delivery_failure_timestamp_seconds gauge\n"
    "tavrix_last_delivery_failure_timestamp_seconds 1797649700\n"
    "# HELP tavrix_receiver_present 1 while the receiver is open, 0 while it is looked for.\n"
    "# TYPE tavrix_receiver_present gauge\n"
    "tavrix_receiver_present 1\n"
    "# HELP tavrix_clock_settings_total Times the receiver's clock was set.\n"
    "# TYPE tavrix_clock_settings_total counter\n"
    "tavrix_clock_settings_total 2\n"
    "# HELP tavrix_clock_set_timestamp_seconds Calendar time the receiver's clock was last set; "
    "0 before any.\n"
    "# TYPE tavrix_clock_set_timestamp_seconds gauge\n"
    "tavrix_clock_set_timestamp_seconds 1797649000\n"
    "# HELP tavrix_passes_total Polling passes of the receiver.\n"
    "# TYPE tavrix_passes_total counter\n"
    "tavrix_passes_total 40\n"
    "# HELP tavrix_status_readings_unshown_total Readings of nodes beyond the 256 series the "
    "status keeps.\n"
    "# TYPE tavrix_status_readings_unshown_total counter\n"
    "tavrix_status_readings_unshown_total 0\n"
    "# HELP tavrix_build_info The gateway's version; always 1.\n"
    "# TYPE tavrix_build_info gauge\n"
    "tavrix_build_info{version=\"" TAVRIX_VERSION "\"} 1\n"
    "# HELP tavrix_start_time_seconds Calendar time the gateway started, seconds since 1970.\n"
    "# TYPE tavrix_start_time_seconds gauge\n"
    "tavrix_start_time_seconds 1797648000\n";

TEST_F(StatusOutputs, MetricsOfAFixedView)
{
    std::string text = render(status_render_metrics);
    EXPECT_EQ(text, kMetrics);
    std::string report;
    // The comparison above pins the text; this asks a checker of the format itself, so an expected
    // text that is wrong in the same way as the renderer would still be caught. The report is
    // printed when it refuses.
    EXPECT_TRUE(promtool_accepts(text, report)) << report;
}

TEST_F(StatusOutputs, MetricsOfTheSpool)
{
    view.spoolOn = true;
    view.spoolReadings = 120;
    view.spoolBytes = 81920;
    std::string text = render(status_render_metrics);
    // The searched text starts with the last line before the spool's families, which pins their
    // place as well as their content. In kMetrics the receiver's family follows that same line, so
    // with spoolOn false both spool families are left out, headings included.
    EXPECT_NE(text.find("tavrix_last_delivery_failure_timestamp_seconds 1797649700\n"
                        "# HELP tavrix_spool_readings Readings kept in the spool.\n"
                        "# TYPE tavrix_spool_readings gauge\n"
                        "tavrix_spool_readings 120\n"
                        "# HELP tavrix_spool_bytes Bytes the spool's database and WAL take on "
                        "the disk.\n"
                        "# TYPE tavrix_spool_bytes gauge\n"
                        "tavrix_spool_bytes 81920\n"),
              std::string::npos)
        << text;
    std::string report;
    EXPECT_TRUE(promtool_accepts(text, report)) << report;
}

// With several outputs each has its last-success sample and its health
// line under the sums' line; an output ended at a reload has neither.
TEST_F(StatusOutputs, SeveralOutputsEachHaveTheirHealthAndLastSuccess)
{
    // The count takes in the ended output, as outputs keep their places in the array; it is the on
    // flag that decides whether one is shown.
    view.outputCount = 3;
    StatusOutput& works = view.outputs[0];
    works.on = true;
    strcpy(works.destination, "127.0.0.1:8080");
    works.health.lastSuccessAt = 1797649760;
    StatusOutput& fails = view.outputs[1];
    fails.on = true;
    // The angle brackets tell the two formats apart: the metrics have them as they are in the
    // label, the page as &lt; and &gt;.
    strcpy(fails.destination, "b<x>:81");
    fails.delivery.kept = 7;
    fails.health.lastSuccessAt = 1797649000;
    fails.health.failingSince = 1797649700;
    StatusOutput& ended = view.outputs[2];
    ended.on = false;
    strcpy(ended.destination, "gone:82");
    ended.health.lastSuccessAt = 1797640000;

    std::string metrics = render(status_render_metrics);
    // The search runs from the TYPE line to the next family's HELP line, so there is no room for a
    // third sample: gone:82 has a last success set and must still not appear. The page's text
    // below is closed the same way by its </div>.
    EXPECT_NE(metrics.find("# TYPE tavrix_delivery_last_success_timestamp_seconds gauge\n"
                           "tavrix_delivery_last_success_timestamp_seconds"
                           "{output=\"127.0.0.1:8080\"} 1797649760\n"
                           "tavrix_delivery_last_success_timestamp_seconds"
                           "{output=\"b<x>:81\"} 1797649000\n"
                           "# HELP tavrix_last_delivery_failure_timestamp_seconds"),
              std::string::npos)
        << metrics;
    std::string report;
    EXPECT_TRUE(promtool_accepts(metrics, report)) << report;

    std::string html = render(status_render_html);
    EXPECT_NE(html.find("<div id=\"health\"><p class=\"ok\">delivering \xC2\xB7 last success "
                        "13 s ago \xC2\xB7 receiver found</p>"
                        "<p class=\"ok\">127.0.0.1:8080: delivering \xC2\xB7 last success 13 s "
                        "ago</p>"
                        "<p class=\"bad\">b&lt;x&gt;:81: failing since 03:08 \xC2\xB7 7 kept</p>"
                        "</div>"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("gone:82"), std::string::npos);
}

// Each output's figures: in the JSON's outputs (the ended one too, so its
// end is seen), in metrics of their own labelled by destination (the sums
// as they were), and in a block of the page each, the failing one red.
TEST_F(StatusOutputs, EachOutputHasItsFiguresInEveryOutput)
{
    view.outputCount = 3;
    StatusOutput& works = view.outputs[0];
    works.on = true;
    strcpy(works.destination, "127.0.0.1:8080");
    works.delivery.delivered = 5;
    works.health.lastSuccessAt = 1797649760;
    StatusOutput& fails = view.outputs[1];
    fails.on = true;
    strcpy(fails.destination, "b\"x:81");
    fails.delivery.delivered = 2;
    // As in the sums, the remainder is the failed ones: 3 - 1 refused - 1 dropped = 1. The kept
    // readings are not lost and so not part of the 3.
    fails.delivery.notDelivered = 3;
    fails.delivery.refused = 1;
    fails.delivery.dropped = 1;
    fails.delivery.failures = 4;
    fails.delivery.kept = 7;
    strcpy(fails.lastFailure, "no connection");
    fails.health.lastSuccessAt = 1797649000;
    fails.health.lastFailureAt = 1797649700;
    fails.health.failingSince = 1797649700;
    StatusOutput& ended = view.outputs[2];
    ended.on = false;
    strcpy(ended.destination, "gone:82");
    ended.delivery.dropped = 2;
    ended.delivery.notDelivered = 2;

    std::string json = render(status_render_json);
    // The text begins with the last key of the delivery sums and ends with the key after the list,
    // so the list holds exactly these three. A time of 0 and an empty reason become null, not 0 or
    // "". The ended output stays in with its own state, unlike in the page and the metrics.
    EXPECT_NE(json.find(
                  "\"failing_since\":null},\"outputs\":["
                  "{\"destination\":\"127.0.0.1:8080\",\"state\":\"delivering\",\"delivered\":5,"
                  "\"not_delivered\":0,\"kept\":0,\"dropped\":0,\"refused\":0,\"failures\":0,"
                  "\"last_failure\":null,\"last_failure_time\":null,"
                  "\"last_success_time\":1797649760,\"failing_since\":null},"
                  "{\"destination\":\"b\\\"x:81\",\"state\":\"failing\",\"delivered\":2,"
                  "\"not_delivered\":3,\"kept\":7,\"dropped\":1,\"refused\":1,\"failures\":4,"
                  "\"last_failure\":\"no connection\",\"last_failure_time\":1797649700,"
                  "\"last_success_time\":1797649000,\"failing_since\":1797649700},"
                  "{\"destination\":\"gone:82\",\"state\":\"ended\",\"delivered\":0,"
                  "\"not_delivered\":2,\"kept\":0,\"dropped\":2,\"refused\":0,\"failures\":0,"
                  "\"last_failure\":null,\"last_failure_time\":null,"
                  "\"last_success_time\":null,\"failing_since\":null}"
                  "],\"history_bucket_minutes\":10,"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(",\"outputs-info\":\"<h3>127.0.0.1:8080</h3>"), std::string::npos);
    std::string report;
    EXPECT_TRUE(json_accepts(json, report)) << report;

    std::string metrics = render(status_render_metrics);
    // The outputs have 5 + 2 delivered and the sums say 5: the renderer takes the totals from
    // view.delivery and does not add the outputs up itself. Whoever fills the view has to keep the
    // two in step.
    EXPECT_NE(metrics.find("tavrix_readings_delivered_total 5\n"), std::string::npos)
        << "the sums stay as they were";
    EXPECT_NE(metrics.find(
                  "# TYPE tavrix_output_readings_delivered_total counter\n"
                  "tavrix_output_readings_delivered_total{output=\"127.0.0.1:8080\"} 5\n"
                  "tavrix_output_readings_delivered_total{output=\"b\\\"x:81\"} 2\n"
                  "# HELP tavrix_output_readings_not_delivered_total "),
              std::string::npos)
        << metrics;
    // Strings of several lines check the order too: within the not-delivered family the reasons
    // are the outer loop and the outputs the inner one, so the failed samples end before the
    // refused ones begin. An output without a failure still gets its sample, with the value 0.
    const char* samples[] = {
        "tavrix_output_readings_not_delivered_total{output=\"b\\\"x:81\",reason=\"failed\"} 1\n"
        "tavrix_output_readings_not_delivered_total{output=\"127.0.0.1:8080\",reason=\"refused\"} 0\n"
        "tavrix_output_readings_not_delivered_total{output=\"b\\\"x:81\",reason=\"refused\"} 1\n",
        "tavrix_output_readings_not_delivered_total{output=\"b\\\"x:81\",reason=\"dropped\"} 1\n",
        "tavrix_output_delivery_failures_total{output=\"b\\\"x:81\"} 4\n",
        "tavrix_output_readings_kept{output=\"b\\\"x:81\"} 7\n",
        "tavrix_output_last_failure_timestamp_seconds{output=\"127.0.0.1:8080\"} 0\n"
        "tavrix_output_last_failure_timestamp_seconds{output=\"b\\\"x:81\"} 1797649700\n",
    };
    for (const char* sample : samples)
        EXPECT_NE(metrics.find(sample), std::string::npos) << sample << metrics;
    EXPECT_EQ(metrics.find("gone:82"), std::string::npos) << "an ended output has no samples";
    EXPECT_TRUE(promtool_accepts(metrics, report)) << report;

    std::string html = render(status_render_html);
    // At 1797649773 the last success is 773 s old and the last failure 73 s, cut to 12 min and 1
    // min. The quote in the destination becomes &quot; here, where JSON and the metrics write a
    // backslash before it.
    EXPECT_NE(html.find("<h3>b&quot;x:81</h3>\n<dl><dt>state</dt><dd class=\"bad\">failing</dd>"
                        "<dt>delivered</dt><dd>2</dd>"
                        "<dt>not delivered</dt><dd>3 (refused 1, dropped 1)</dd>"
                        "<dt>kept</dt><dd>7</dd>"
                        "<dt>last success</dt><dd>2026-12-19 02:56:40 UTC (12 min ago)</dd>"
                        "<dt>last failure</dt><dd>no connection, 2026-12-19 03:08:20 UTC "
                        "(1 min ago)</dd></dl>\n"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("gone:82"), std::string::npos);
    EXPECT_TRUE(tidy_accepts(html, report)) << report;

    // The arrays are left as they are; lowering the count is enough to hide the other two. The
    // page drops the per-output blocks at one output, but the JSON keeps its list, so a reader of
    // it needs no special case.
    view.outputCount = 1;  // one output: its figures are the sums, shown once on the page
    html = render(status_render_html);
    EXPECT_EQ(html.find("<h3>"), std::string::npos);
    json = render(status_render_json);
    EXPECT_NE(json.find(",\"outputs\":[{\"destination\":\"127.0.0.1:8080\""), std::string::npos);
}

TEST_F(StatusOutputs, MetricsBeforeAnyReadingAndWithAnotherQuantity)
{
    view.seriesCount = 0;
    std::string empty = render(status_render_metrics);
    // rfind with position 0 can match at the very start and nowhere else, so this says that the
    // text begins with the delivery family: without series, the sensor families leave out their
    // HELP and TYPE lines as well.
    EXPECT_EQ(empty.rfind("# HELP tavrix_readings_delivered_total", 0), 0u) << empty;
    reading(99, 7, 1.5f, 0);
    view.seriesCount = status_series_count();
    // The fixture's two series hold places 0 and 1, so the new one is at index 2 and its pointer
    // has to be added by hand. Quantity 7 has no name: its label is the bare number, and its value
    // goes into the general family without a unit in its name.
    view.series[2] = &status_series(2);
    std::string other = render(status_render_metrics);
    EXPECT_NE(other.find("# TYPE tavrix_reading_value gauge\n"
                         "tavrix_reading_value{id=\"99\",type=\"7\"} 1.5\n"),
              std::string::npos)
        << other;
    for (const std::string& text : {empty, other}) {
        std::string report;
        EXPECT_TRUE(promtool_accepts(text, report)) << report << text;
    }
}

TEST_F(StatusOutputs, JsonOfAFixedView)
{
    std::string text = render(status_render_json);
    const std::string data =
        "{\"time\":1797649773,"
        "\"receiver\":{\"found\":true,\"port\":\"1-2\",\"bus\":1,\"device\":2,"
        "\"clock_set_time\":1797649000,\"clock_settings\":2,\"passes\":40},"
        "\"delivery\":{\"destination\":\"127.0.0.1:8080\",\"delivered\":5,"
        "\"not_delivered\":3,\"kept\":2,\"dropped\":1,\"refused\":1,\"failures\":4,"
        "\"last_failure\":\"HTTP 503 Service Unavailable\","
        "\"last_failure_time\":1797649700,\"last_success_time\":1797649760,"
        "\"failing_since\":null},"
        "\"history_bucket_minutes\":10,"
        "\"nodes\":["
        "{\"id\":4660,\"type\":1,\"quantity\":\"temperature\",\"unit\":\"\xC2\xB0" "C\","
        "\"value\":22.0,\"age_seconds\":3,\"last_time\":1797649770,\"signal\":-89,"
        "\"readings_last_hour\":2,\"readings\":2,\"history\":[[143,21.5,21.8,22.0]]},"
        "{\"id\":18960,\"type\":3,\"quantity\":\"humidity\",\"unit\":\"%\","
        "\"value\":44.8,\"age_seconds\":3,\"last_time\":1797649770,\"signal\":null,"
        "\"readings_last_hour\":1,\"readings\":1,\"history\":[[143,44.8,44.8,44.8]]}"
        "],\"html\":{";
    // The part before the html object is compared whole. In the history, 10-minute buckets make
    // 144 in a day, so 143 is the newest; it holds 21.5 from two minutes ago and 22.0 from now as
    // minimum, mean and maximum, the mean 21.75 written as 21.8.
    EXPECT_EQ(text.substr(0, data.size()), data);
    // The page's changing parts, for its script, each as the page has it.
    const char* parts[] = {
        "{\"title\":\"delivering \xC2\xB7 last success 13 s ago \xC2\xB7 receiver found - "
        "tavrix_http\",",
        ",\"health\":\"<p class=\\\"ok\\\">delivering \xC2\xB7 last success 13 s ago "
        "\xC2\xB7 receiver found</p>\",",
        ",\"as-of\":\"As of 2026-12-19 03:09:33 UTC\",",
        ",\"receiver-info\":\"<dl>\\n<dt>receiver</dt>",
        ",\"delivery-info\":\"<dl>\\n<dt>to</dt><dd>127.0.0.1:8080</dd>",
        ",\"nodes-info\":\"<nav aria-label=\\\"plot window\\\">",
        "<tr class=\\\"node\\\" id=\\\"n18960-3\\\">",
    };
    for (const char* part : parts)
        EXPECT_NE(text.find(part), std::string::npos) << part;
    // The two braces close the html object and the whole document, so nothing was cut off or
    // written after them.
    EXPECT_EQ(text.substr(text.size() - 3), "}}\n");
    std::string report;
    EXPECT_TRUE(json_accepts(text, report)) << report;
}

// A server's reason phrase is the one text from outside: whatever it
// holds, every output stays well formed.
TEST_F(StatusOutputs, AHostileReasonLeavesEveryOutputWellFormed)
{
    // Each text strikes at a different rule: markup; the quote, backslash and newline of a JSON
    // string; bytes that are not UTF-8 with a control byte; and an entity that a writer might take
    // for escaped already and pass through.
    const char* reasons[] = {"<script>alert(1)</script>", "\"quoted\" \\ back\nline",
                             "\xFF\xFE bytes \x01", "&amp; </dd></dl>"};
    for (const char* reason : reasons) {
        SCOPED_TRACE(reason);
        strcpy(view.lastFailure, reason);
        std::string report;
        std::string json = render(status_render_json);
        EXPECT_TRUE(json_accepts(json, report)) << report << json;
        std::string html = render(status_render_html);
        EXPECT_TRUE(tidy_accepts(html, report)) << report;
        // This holds because each of the four has at least one character that HTML must change:
        // '<', a quote, the byte FF or '&'. A reason of plain letters added to the list would
        // rightly stand in the page as it came and fail here.
        EXPECT_EQ(html.find(reason), std::string::npos) << "written as it came";
        std::string metrics = render(status_render_metrics);
        EXPECT_TRUE(promtool_accepts(metrics, report)) << report;
    }
}

TEST_F(StatusOutputs, ThePageShowsTheViewAndNeedsNothingElse)
{
    std::string html = render(status_render_html);
    std::string report;
    EXPECT_TRUE(tidy_accepts(html, report)) << report;
    // A row's id is the sensor id and the quantity, n4660-1, because one sensor may send several
    // quantities and the ids of a page have to be unique. The cells add a suffix to it. The signal
    // bit of 0x8001 is not in it, and a series without a signal shows "-".
    const char* shown[] = {
        "<dt>receiver</dt><dd><span class=\"ok\">found</span> on port 1-2 (bus 1, device 2)</dd>",
        "<dt>clock last set</dt><dd>2026-12-19 02:56:40 UTC (12 min ago)</dd>",
        "<dt>to</dt><dd>127.0.0.1:8080</dd>",
        "<dt>delivered</dt><dd id=\"delivered\">5</dd>",
        "<dt>not delivered</dt><dd id=\"not-delivered\">3</dd>",
        "<dt>kept</dt><dd id=\"kept\">2</dd>",
        "<dt>last success</dt><dd>2026-12-19 03:09:20 UTC (13 s ago)</dd>",
        // Recovered since: the last failure is history, not red.
        "<dt>last failure</dt><dd><span>HTTP 503 Service Unavailable</span>, "
        "2026-12-19 03:08:20 UTC (1 min ago)</dd>",
        "<title>delivering \xC2\xB7 last success 13 s ago \xC2\xB7 receiver found - "
        "tavrix_http</title>",
        "<div id=\"health\"><p class=\"ok\">delivering \xC2\xB7 last success 13 s ago \xC2\xB7 "
        "receiver found</p></div>",
        "<p><span id=\"as-of\">As of 2026-12-19 03:09:33 UTC</span><span id=\"refresh\">"
        "</span></p>\n<noscript><p>These figures are as of loading the page: reload it to see "
        "new ones.</p></noscript>",
        "<nav aria-label=\"plot window\">plots: <strong>auto</strong> <a href=\"/?window=1h\">"
        "1 h</a> <a href=\"/?window=6h\">6 h</a> <a href=\"/?window=24h\">24 h</a> </nav>",
        "<tr class=\"node\" id=\"n4660-1\"><td class=\"id\">4660</td>"
        "<td class=\"q\">temperature</td>"
        "<td class=\"v n\" id=\"n4660-1-value\">22.0 \xC2\xB0" "C</td>"
        "<td class=\"n\" id=\"n4660-1-age\" data-label=\"age\">3 s</td>"
        "<td class=\"n\" id=\"n4660-1-signal\" data-label=\"signal\">-89 dBm</td>"
        "<td class=\"n\" id=\"n4660-1-hour\" data-label=\"last hour\">2</td></tr>",
        "<tr class=\"node\" id=\"n18960-3\"><td class=\"id\">18960</td>"
        "<td class=\"q\">humidity</td>"
        "<td class=\"v n\" id=\"n18960-3-value\">44.8 %</td>"
        "<td class=\"n\" id=\"n18960-3-age\" data-label=\"age\">3 s</td>"
        "<td class=\"n\" id=\"n18960-3-signal\" data-label=\"signal\">-</td>"
        "<td class=\"n\" id=\"n18960-3-hour\" data-label=\"last hour\">1</td></tr>",
    };
    for (const char* part : shown)
        EXPECT_NE(html.find(part), std::string::npos) << part;
    // Nothing from elsewhere: no src attribute, no link but the empty icon.
    EXPECT_EQ(html.find("src="), std::string::npos);
    // The one link allowed is an icon with an empty data URL. It keeps the browser from asking
    // this server for /favicon.ico, a path that is not among its routes.
    EXPECT_EQ(count_links(html), 1u);
    EXPECT_NE(html.find("<link rel=\"icon\" href=\"data:,\">"), std::string::npos);
    EXPECT_EQ(html.find("://"), std::string::npos) << "no address of any server";
}

TEST_F(StatusOutputs, NoReceiverNoServerNoReading)
{
    // The bus and device of the view are still 1 and 2. The JSON below must write them as 0 once
    // the receiver is not found, while the port is kept, so the renderer goes by this flag and not
    // by the fields.
    view.receiverFound = false;
    view.clockSetAt = 0;
    view.destination[0] = '\0';
    view.lastFailure[0] = '\0';
    view.health = StatusHealthWatch{};
    // The store still holds the fixture's two series. That no node is shown proves that the
    // renderers read the view and not the store.
    view.seriesCount = 0;
    std::string html = render(status_render_html);
    const char* shown[] = {
        "<dt>receiver</dt><dd><span class=\"bad\">not found</span></dd>",
        "<dt>clock last set</dt><dd>not yet</dd>",
        "<dt>to</dt><dd>no server</dd>",
        "<dt>last failure</dt><dd>none</dd>",
        "<p>No reading yet.</p>",
        "<div id=\"health\"><p class=\"bad\">no server \xC2\xB7 receiver not found</p></div>",
    };
    for (const char* part : shown)
        EXPECT_NE(html.find(part), std::string::npos) << part;
    std::string report;
    EXPECT_TRUE(tidy_accepts(html, report)) << report;
    std::string json = render(status_render_json);
    EXPECT_NE(json.find("\"receiver\":{\"found\":false,\"port\":\"1-2\",\"bus\":0,\"device\":0,"
                        "\"clock_set_time\":null,"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"destination\":null,"), std::string::npos);
    EXPECT_NE(json.find("\"last_failure\":null,\"last_failure_time\":null,"
                        "\"last_success_time\":null,\"failing_since\":null},"),
              std::string::npos);
    EXPECT_NE(json.find("\"nodes\":[],"), std::string::npos);
    EXPECT_TRUE(json_accepts(json, report)) << report;
}

// 256 series with a reading in every minute of the day: the largest page
// fits the buffer derived from the limits.
TEST_F(StatusOutputs, TheFullestOutputsFit)
{
    // The fixture's two series would take two of the 256 places, and the last two ids would be
    // refused. The reset also leaves the view's pointers stale, which is why they are filled again
    // after the loop.
    status_store_reset();
    // Minutes from the oldest to the newest, with all ids in each, make 1440 x 256 = 368640
    // readings. The values run from about -12346 to -2018, so each has a sign and four or five
    // digits before the point, and they change from minute to minute, which keeps the plots from
    // being flat.
    for (int64_t minute = 24 * 60 - 1; minute >= 0; --minute)
        for (int id = 0; id < 256; ++id)
            reading(60000 + id, 0x8005, static_cast<float>(-12345.678 + minute * 7.0 + id), minute,
                    -99.99f);
    view.seriesCount = status_series_count();
    ASSERT_EQ(view.seriesCount, 256);
    for (int i = 0; i < view.seriesCount; ++i)
        view.series[i] = &status_series(i);
    // The quote is chosen for its growth: one byte becomes the 6 of &quot; in the page. The reason
    // is filled to its size less the NUL, so the escaped text is as long as this character can
    // make it.
    strcpy(view.lastFailure, std::string(STATUS_REASON_SIZE - 1, '"').c_str());
    view.outputCount = DELIVERY_OUTPUTS_MAX;
    // Every place for an output is in use, failing and with the largest count kept, so each has
    // its long health line and its block; '<' grows to 4 bytes in the page.
    for (StatusOutput& o : view.outputs) {
        o.on = true;
        strcpy(o.destination, std::string(HTTP_DEST_SIZE - 1, '<').c_str());
        o.health.failingSince = 1797649700;
        o.delivery.kept = UINT32_MAX;
    }
    // Every series is in each output: its last line or its history.
    for (auto fn : {status_render_html, status_render_json, status_render_metrics}) {
        std::string text = render(fn);
        // render has already checked that the text fitted. Id 60255 is the last of the 256, so
        // finding it shows that the output goes through to the last series.
        EXPECT_NE(text.find("60255"), std::string::npos);
    }
}

// ---------------------------------------------------------------- plot

TEST_F(StatusStore, TheWindowGrowsWithTheData)
{
    struct Row {
        int64_t oldestMinutesAgo;
        int chosen;
        int minutes;
    };
    // The window has to hold the oldest reading and the current minute: 59 minutes back needs 60,
    // and 60 back needs 61 and so takes the next step, 120. It is never under 2 minutes, even for
    // a single reading. A choice other than 0 wins over the data, whether it is wider or narrower
    // than they are.
    const Row rows[] = {
        {0, 0, 2},      {1, 0, 2},      {2, 0, 3},       {3, 0, 4},   {4, 0, 5},
        {5, 0, 10},     {9, 0, 10},     {10, 0, 15},
        {59, 0, 60},    {60, 0, 120},   {1000, 0, 1440}, {1439, 0, 1440},
        {0, 360, 360},  {1439, 60, 60},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.oldestMinutesAgo) + " " + std::to_string(row.chosen));
        status_store_reset();
        reading(1, 1, 20.0f, row.oldestMinutesAgo);
        reading(1, 1, 20.0f, 0);
        EXPECT_EQ(status_window_minutes(status_series(0), kNowMs, row.chosen), row.minutes);
    }
    // The texts must match exactly, case included; whatever else arrives, nullptr among it, gives
    // 0, the automatic window, and not an error.
    const std::pair<const char*, int> choices[] = {
        {"1h", 60}, {"6h", 360}, {"24h", 1440}, {"2h", 0}, {"1H", 0}, {"", 0}, {nullptr, 0}};
    for (const auto& c : choices)
        EXPECT_EQ(status_window_parse(c.first), c.second) << (c.first ? c.first : "nullptr");
}

// The plot's data in its picture: a column is 2 units wide, y runs 0 (top)
// to 200; each path worked out from the readings, the window and the
// quantity's narrowest range.
TEST_F(StatusStore, PlotTable)
{
    struct Row {
        const char* why;
        int32_t type;
        std::vector<std::pair<float, int64_t>> readings;  // value, minutes ago
        int chosen;
        const char* band;  // "" when the plot has no path
        const char* mean;
    };
    // Take 20 a minute ago and 30 now: two columns at x 0-2 and 2-4, with 30 at y 0 and 20 at y
    // 200. The band goes right along the maxima and back along the minima; the mean joins the
    // column centres 1 and 3. The h0 is a line of no length, as a path with a move alone draws
    // nothing. Over 24 h the last column is at 286-288, so there are 144 of 10 minutes each.
    const Row rows[] = {
        {"one reading: 1 degree around it, 2 minutes", 1, {{21.5f, 0}}, 0,
         "M2 100L4 100L4 100L2 100Z", "M3 100h0"},
        {"humidity is at least 5 % high", 3, {{50.0f, 0}}, 0, "M2 100L4 100L4 100L2 100Z",
         "M3 100h0"},
        {"two columns in a run", 1, {{20.0f, 1}, {30.0f, 0}}, 0,
         "M0 200L2 200L2 0L4 0L4 0L2 0L2 200L0 200Z", "M1 200h0L3 0"},
        {"minutes without readings are a gap", 1, {{20.0f, 4}, {30.0f, 0}}, 0,
         "M0 200L2 200L2 200L0 200ZM8 0L10 0L10 0L8 0Z", "M1 200h0M9 0h0"},
        {"24 h chosen: the oldest and the newest column", 1, {{1.0f, 1439}, {2.0f, 0}}, 1440,
         "M0 200L2 200L2 200L0 200ZM286 0L288 0L288 0L286 0Z", "M1 200h0M287 0h0"},
        {"older than the day", 1, {{1.0f, 1440}}, 1440, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        status_store_reset();
        for (const auto& r : row.readings)
            reading(1, row.type, r.first, r.second);
        // The string is made at full size first because status_plot writes into raw memory up to
        // an end. It is cut to the returned end afterwards, as the rest is still filled with NULs.
        std::string svg(STATUS_PLOT_TEXT_MAX, '\0');
        char* end = status_plot(&svg[0], svg.data() + svg.size(), status_series(0),
                                status_plot_clock(kNowMs, kNowTime), row.chosen);
        ASSERT_NE(end, nullptr);
        svg.resize(static_cast<size_t>(end - svg.data()));
        if (!row.band[0]) {
            // With no reading in the window there is a sentence in place of the paths. The last
            // row gets here: 1440 minutes back is one too many for a day that counts the current
            // minute.
            EXPECT_EQ(svg.find("class=\"band\""), std::string::npos) << svg;
            EXPECT_NE(svg.find("no reading in this window"), std::string::npos) << svg;
            continue;
        }
        EXPECT_NE(svg.find(std::string("<path class=\"band\" d=\"") + row.band + "\"/>"),
                  std::string::npos)
            << svg;
        EXPECT_NE(svg.find(std::string("<path class=\"mean\" d=\"") + row.mean + "\"/>"),
                  std::string::npos)
            << svg;
    }
}

// The axes of one plot: 20 and 30 degrees over 5 minutes ending 03:09 UTC.
TEST_F(StatusStore, PlotAxesAndHover)
{
    reading(1, 1, 20.0f, 4);
    reading(1, 1, 30.0f, 0);
    char out[STATUS_PLOT_TEXT_MAX];
    ASSERT_NE(status_plot(out, out + sizeof out, status_series(0),
                          status_plot_clock(kNowMs, kNowTime), STATUS_WINDOW_AUTO),
              nullptr);
    std::string svg = out;
    // Five columns of 2 units make the viewBox 10 wide. The range 20 to 30 over 200 units puts a
    // line every 2 degrees 40 units apart. The labels are outside the picture, with their height
    // in pixels (20 for the top, 130 for the bottom) and their place across in percent, 20 for
    // each minute.
    const char* shown[] = {
        "<span class=\"w\">last 5 min</span>",
        "aria-label=\"temperature of node 1, last 5 min\" viewBox=\"0 0 10 200\"",
        // Gridlines every 2 degrees, and a minute apart.
        "<path class=\"grid\" d=\"M0 200H10M0 160H10M0 120H10M0 80H10M0 40H10M0 0H10"
        "M0 0V200M2 0V200M4 0V200M6 0V200M8 0V200\"/>",
        "<span class=\"y\" style=\"top:130.0px\">20 \xC2\xB0" "C</span>",
        "<span class=\"y\" style=\"top:20.0px\">30 \xC2\xB0" "C</span>",
        // The first minute's label would be cut by the edge.
        "</span><span class=\"x\" style=\"left:20.0%\">03:06</span>"
        "<span class=\"x\" style=\"left:40.0%\">03:07</span>",
        "<span class=\"x\" style=\"left:80.0%\">03:09</span></div>",
        "<rect class=\"h\" x=\"0\" width=\"2\" height=\"200\"><title>03:05 20.0 \xC2\xB0"
        "C</title></rect>",
    };
    for (const char* part : shown)
        EXPECT_NE(svg.find(part), std::string::npos) << part << "\n" << svg;
    // The closing tag in the searched text matters: 03:05 does occur in the hover title of the
    // first column, and only the axis label must be missing.
    EXPECT_EQ(svg.find(">03:05</span>"), std::string::npos) << svg;
}

// ---------------------------------------------------------------- health

TEST(StatusHealth, Table)
{
    // This test has no fixture, and the line "failing since 05:32" is in local time, so the zone
    // is set here as well.
    setenv("TZ", "UTC", 1);
    tzset();
    // The counts are running totals, as the delivery keeps them, not what happened in the step.
    // The watch compares them with those of the step before: a total that has grown since is a
    // success or a failure at that time.
    struct Step {
        uint64_t delivered;
        uint64_t failures;
        time_t at;
    };
    struct Row {
        const char* why;
        std::vector<Step> steps;
        const char* destination;
        uint32_t kept;
        time_t now;
        const char* line;
    };
    // In the failing row the failures grow at 19920 and again at 19980. The second must not move
    // the start, so the line has 19920 s = 5 h 32 min. When both totals grow in one step, the
    // success decides. In the third row the watch starts from zeros, so a first total of 3 already
    // counts as a success at 997.
    const Row rows[] = {
        {"no server", {}, "", 0, 1000, "no server"},
        {"nothing yet", {{0, 0, 900}}, "h:80", 0, 1000, "no reading sent yet"},
        {"delivering", {{3, 0, 997}}, "h:80", 0, 1000,
         "delivering \xC2\xB7 last success 3 s ago"},
        {"failing since its first failure after the last success",
         {{3, 0, 900}, {3, 1, 19920}, {3, 5, 19980}}, "h:80", 97, 20000,
         "failing since 05:32 \xC2\xB7 97 kept"},
        {"a success ends the failing", {{3, 1, 900}, {4, 1, 950}}, "h:80", 0, 1000,
         "delivering \xC2\xB7 last success 50 s ago"},
        {"a round with both counts as working", {{0, 1, 900}, {1, 2, 950}}, "h:80", 0, 1000,
         "delivering \xC2\xB7 last success 50 s ago"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // A new watch for each row, since it carries the last totals and times from step to step.
        StatusHealthWatch w{};
        for (const Step& step : row.steps)
            status_health_watch(w, step.delivered, step.failures, step.at);
        DeliveryStats d{};
        d.kept = row.kept;
        char out[128];
        ASSERT_NE(status_health_text(out, out + sizeof out, row.destination, d, w, row.now),
                  nullptr);
        EXPECT_STREQ(out, row.line);
    }
}

// ---------------------------------------------------------------- the server's checks

TEST(StatusHost, Table)
{
    struct Row {
        const char* host;
        const char* name;
        bool served;
    };
    const Row rows[] = {
        {nullptr, "", true},  // HTTP/1.0 without a Host header
        {"127.0.0.1", "", true},
        {"127.0.0.1:9100", "", true},
        {"192.168.1.5:80", "", true},
        {"[::1]:9100", "", true},
        {"[::1]", "", true},
        {"localhost", "", true},
        {"LocalHost:9100", "", true},
        {"localhost.:9100", "", true},
        {"gateway.lan:9100", "gateway.lan", true},
        {"GATEWAY.LAN", "gateway.lan", true},
        {"gateway.lan:9100", "", false},
        {"evil.example", "gateway.lan", false},
        {"evil.example:9100", "", false},
        {"", "", false},
        {"127.0.0.1.evil.example", "", false},
        {"localhost.evil.example", "", false},
        {"gateway.lan.evil", "gateway.lan", false},
        {"[::1", "", false},
        {"[::1]x", "", false},
        {"[evil]:80", "", false},
        {"127.0.0.1:", "", false},
        {"127.0.0.1:123456", "", false},
        {"127.0.0.1:80:80", "", false},
        {"::1", "", false},
        {"1.2.3", "", false},
        {"localhost:9100\r\nX: y", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host ? row.host : "no Host");
        EXPECT_EQ(status_host_allowed(row.host, row.name), row.served);
    }
}

// A trickling client: the headers must be in 5 s after the request began,
// the whole exchange in 10; a request that ends starts the next.
TEST(StatusDeadline, Table)
{
    // The addresses of a, b and c are the keys of the connections and their values are never read;
    // 10, 11 and 12 are the descriptors handed back when one is overdue. Times are in
    // milliseconds. Opening starts the 5 s for the headers, so a, opened at 1000, has until 6000.
    StatusDeadlines d{};
    int a = 0, b = 0, c = 0;
    ASSERT_TRUE(status_deadline_open(d, &a, 10, 1000));
    ASSERT_TRUE(status_deadline_open(d, &b, 11, 2000));
    ASSERT_TRUE(status_deadline_open(d, &c, 12, 3000));
    status_deadline_headers(d, &b);                // b: 10 s from 2000
    status_deadline_headers(d, &c);
    status_deadline_done(d, &c, 4000);             // c's next request: headers by 9000
    // The earliest of the three: a at 6000, c at 9000 and b at 12000, its 10 s counted from the
    // opening and not from the arrival of its headers.
    EXPECT_EQ(status_deadline_next(d), 6000);      // a's headers
    struct Step {
        int64_t now;
        std::vector<int> overdue;
    };
    // A deadline is over at its very millisecond, and each connection is reported once: a at 6000
    // and no longer at 6001. The steps share one table, so their order matters and the times have
    // to rise.
    const Step steps[] = {
        {5999, {}}, {6000, {10}}, {6001, {}}, {8999, {}}, {9000, {12}}, {11999, {}}, {12000, {11}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.now);
        int fds[STATUS_DEADLINE_SLOTS];
        int n = status_deadline_overdue(d, step.now, fds, STATUS_DEADLINE_SLOTS);
        EXPECT_EQ(std::vector<int>(fds, fds + n), step.overdue);
    }
    // INT64_MAX means that there is nothing to wait for: all three have been reported, though not
    // closed yet.
    EXPECT_EQ(status_deadline_next(d), INT64_MAX);
    // Closed before the table is filled below, so that the loop can count on finding all its slots
    // free.
    status_deadline_close(d, &a);
    status_deadline_close(d, &b);
    status_deadline_close(d, &c);
    // A full table refuses the next connection, which is then closed at once.
    int many[STATUS_DEADLINE_SLOTS + 1];
    // Each connection needs a key of its own, hence an array with one element more than there are
    // slots; the last is for the connection that must be refused.
    for (int i = 0; i < STATUS_DEADLINE_SLOTS; ++i)
        EXPECT_TRUE(status_deadline_open(d, &many[i], i, 0));
    EXPECT_FALSE(status_deadline_open(d, &many[STATUS_DEADLINE_SLOTS], 99, 0));
}

// ---------------------------------------------------------------- routes

TEST(StatusRoute, Table)
{
    struct Row {
        const char* method;
        const char* path;
        int resource;
        int status;
    };
    // The method is judged before the path: "*" is 405 with OPTIONS but 404 with GET. Both are
    // compared exactly, so "get" and "GETS" are not GET. Paths are neither decoded nor tidied up:
    // "/api/../metrics" and "/%2e%2e/" are not found instead of being resolved to a resource, and
    // a trailing slash makes another path.
    const Row rows[] = {
        {"GET", "/", STATUS_ROUTE_PAGE, 200},
        {"HEAD", "/", STATUS_ROUTE_PAGE, 200},
        {"GET", "/metrics", STATUS_ROUTE_METRICS, 200},
        {"HEAD", "/metrics", STATUS_ROUTE_METRICS, 200},
        {"GET", "/api/state.json", STATUS_ROUTE_JSON, 200},
        {"GET", "/metrics/", STATUS_ROUTE_NOT_FOUND, 404},
        {"GET", "//", STATUS_ROUTE_NOT_FOUND, 404},
        {"GET", "/%00", STATUS_ROUTE_NOT_FOUND, 404},
        {"GET", "/../etc/passwd", STATUS_ROUTE_NOT_FOUND, 404},
        {"GET", "/api/../metrics", STATUS_ROUTE_NOT_FOUND, 404},
        {"GET", "/%2e%2e/", STATUS_ROUTE_NOT_FOUND, 404},
        {"GET", "", STATUS_ROUTE_NOT_FOUND, 404},
        {"GET", "*", STATUS_ROUTE_NOT_FOUND, 404},
        {"get", "/", STATUS_ROUTE_BAD_METHOD, 405},
        {"POST", "/", STATUS_ROUTE_BAD_METHOD, 405},
        {"PUT", "/metrics", STATUS_ROUTE_BAD_METHOD, 405},
        {"DELETE", "/", STATUS_ROUTE_BAD_METHOD, 405},
        {"OPTIONS", "*", STATUS_ROUTE_BAD_METHOD, 405},
        {"TRACE", "/", STATUS_ROUTE_BAD_METHOD, 405},
        {"GETS", "/", STATUS_ROUTE_BAD_METHOD, 405},
        {"", "/", STATUS_ROUTE_BAD_METHOD, 405},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        StatusRoute r = status_route(row.method, row.path);
        EXPECT_EQ(r.resource, row.resource);
        EXPECT_EQ(r.httpStatus, row.status);
    }
    // The version in this type is that of the Prometheus text format, not of the gateway; a
    // scraper picks its parser by it, so it must not follow the program's releases.
    EXPECT_STREQ(status_route_type(STATUS_ROUTE_METRICS),
                 "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_STREQ(status_route_type(STATUS_ROUTE_JSON), "application/json");
    EXPECT_STREQ(status_route_type(STATUS_ROUTE_PAGE), "text/html; charset=utf-8");
}

}  // namespace
