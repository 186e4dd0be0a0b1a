// What an InfluxDB server's refusal says about a batch: the texts 1.x and
// 2.x servers send (the first as the kit's influxd answers a field type
// conflict), and broken ones.
#include <gtest/gtest.h>

#include <string>

#include "http/influx_answer.h"

namespace {

// Feeds answer bodies to influx_read_refusal and compares its return value and every field of the
// InfluxRefusal it fills. The table covers well-formed refusals, odd but readable ones and broken
// ones; a second test covers text longer than the reason area. A readable refusal yields its
// message, and a partial write also loses its prefix and, where one can be read, its trailing
// count.
TEST(InfluxAnswer, PartialWritesAndOtherRefusals)
{
    // The field read is the expected return value. The others are checked for unreadable bodies
    // too, which must leave no partial mark, no count and an empty reason.
    struct Row {
        const char* name;
        std::string body;
        bool read;
        bool partial;
        bool countKnown;
        uint64_t dropped;
        std::string reason;
    };
    const Row rows[] = {
        {"field_type_conflict",
         "{\"error\":\"partial write: field type conflict: input field \\\"value\\\" on "
         "measurement \\\"t\\\" is type float, already exists as type string dropped=2\"}",
         true, true, true, 2,
         "field type conflict: input field \"value\" on measurement \"t\" is type float, "
         "already exists as type string"},
        {"beyond_retention", "{\"error\":\"partial write: points beyond retention policy dropped=5\"}",
         true, true, true, 5, "points beyond retention policy"},
        {"blanks_around_colon", "{ \"error\" : \"partial write: x dropped=1\" }", true, true, true, 1,
         "x"},
        {"second_dropped_counts",
         "{\"error\":\"partial write: a dropped=1 b dropped=3\"}", true, true, true, 3,
         "a dropped=1 b"},
        {"v2_message_no_count",
         "{\"code\":\"invalid\",\"message\":\"partial write has occurred, errors encountered on "
         "line(s): line 2: no field\"}",
         true, true, false, 0, "has occurred, errors encountered on line(s): line 2: no field"},
        {"not_partial", "{\"error\":\"unable to parse 'x': missing fields\"}", true, false, false, 0,
         "unable to parse 'x': missing fields"},
        {"escapes", "{\"error\":\"a\\u0041\\u00e9\\n\\/\\\\\"}", true, false, false, 0, "aA? /\\"},
        {"dropped_not_a_number", "{\"error\":\"partial write: x dropped=2a\"}", true, true, false, 0,
         "x dropped=2a"},
        {"dropped_too_long", "{\"error\":\"partial write: x dropped=12345678901234567890\"}", true,
         true, false, 0, "x dropped=12345678901234567890"},
        {"chunked_marks", "25  {\"error\":\"partial write: y dropped=1\"}  0    ", true, true, true, 1,
         "y"},
        {"unended", "{\"error\":\"partial write: x dropped=1", false, false, false, 0, ""},
        {"broken_escape", "{\"error\":\"a\\qb\"}", false, false, false, 0, ""},
        {"no_string", "{\"error\":42}", false, false, false, 0, ""},
        {"key_alone", "\"error\"", false, false, false, 0, ""},
        {"empty", "", false, false, false, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InfluxRefusal r;
        // Fatal, so a wrong return value ends the test here and the remaining rows are not tried.
        ASSERT_EQ(influx_read_refusal(row.body.c_str(), r), row.read);
        EXPECT_EQ(r.partial, row.partial);
        EXPECT_EQ(r.countKnown, row.countKnown);
        EXPECT_EQ(r.dropped, row.dropped);
        EXPECT_EQ(std::string(r.reason), row.reason);
    }
}

// A reason longer than the area is cut, still ended.
TEST(InfluxAnswer, ALongReasonIsCut)
{
    // The full message is 15 + 400 + 10 = 425 characters. If INFLUX_REASON_SIZE grows beyond 416,
    // the run of 'r' must grow with it, or the kept text reaches past it.
    std::string body = "{\"error\":\"partial write: " + std::string(400, 'r') + " dropped=7\"}";
    InfluxRefusal r;
    ASSERT_TRUE(influx_read_refusal(body.c_str(), r));
    EXPECT_TRUE(r.partial);
    EXPECT_FALSE(r.countKnown) << "the count was cut off with the text";
    // One byte goes to the ending NUL and 15 to "partial write: ", which uses up room before it is
    // removed. An area of 200 would thus leave 184 times 'r'.
    EXPECT_EQ(std::string(r.reason), std::string(INFLUX_REASON_SIZE - 1 - 15, 'r'));
}

}  // namespace
