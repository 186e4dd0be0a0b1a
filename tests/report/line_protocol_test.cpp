// A reading as a line-protocol point, and the measurement's escaping.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/hostclock.h"
#include "report/line_protocol.h"

namespace {

TEST(LineProtocol, Points)
{
    // The third field of a context counts seconds from this global, so 10 in the first row is
    // written as 946684810. It has to be set before a point is built.
    basetime = 946684800;
    struct Row {
        const char* why;
        const char* measurement;
        // In order: type, id, seconds, value, signal. The low byte of the type is the quantity and
        // 0x8000 says that a signal was received, so 0x8009 is written as type 9 with a signal.
        // The value is written with one decimal, while the signal loses its fraction: -100.5
        // becomes -100.
        context c;
        const char* point;
    };
    const Row rows[] = {
        {"temperature with a signal byte", "tavrix", {0x8001, 4660, 10, 21.5f, -90.0f},
         "tavrix,id=4660,quantity=temperature,type=1 value=21.5,signal=-90 946684810\n"},
        {"humidity without", "tavrix", {3, 7, 0, 55.0f, 0.0f},
         "tavrix,id=7,quantity=humidity,type=3 value=55.0 946684800\n"},
        {"CO2 under its short name", "m", {5, 65535, 1, 412.0f, 0.0f},
         "m,id=65535,quantity=co2,type=5 value=412.0 946684801\n"},
        {"a code the catalogue lacks", "m", {0x8009, 1, 2, -3.24f, -100.5f},
         "m,id=1,quantity=9,type=9 value=-3.2,signal=-100 946684802\n"},
        {"blanks and commas escaped", "my room,1", {1, 1, 0, 1.0f, 0.0f},
         "my\\ room\\,1,id=1,quantity=temperature,type=1 value=1.0 946684800\n"},
        {"'=' needs no escape in a measurement", "a=b", {1, 1, 0, 1.0f, 0.0f},
         "a=b,id=1,quantity=temperature,type=1 value=1.0 946684800\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        char out[256] = "";
        // Starts at the opposite of the expected answer, so the call itself has to clear it.
        bool refused = true;
        ASSERT_NE(line_protocol_point(out, out + sizeof out, row.measurement, row.c, refused),
                  nullptr);
        EXPECT_FALSE(refused);
        EXPECT_STREQ(out, row.point);
    }
}

TEST(LineProtocol, NoNumberNoPoint)
{
    // The format has no way to write these two as a field value, so the whole point is refused and
    // the flag has to turn from false to true.
    for (float value : {NAN, INFINITY}) {
        char out[256] = "";
        bool refused = false;
        context c{1, 1, 0, value, 0.0f};
        EXPECT_EQ(line_protocol_point(out, out + sizeof out, "m", c, refused), nullptr);
        EXPECT_TRUE(refused);
    }
}

TEST(LineProtocol, MeasurementEscaping)
{
    struct Row {
        const char* name;
        const char* written;
    };
    // Only a blank and a comma gain a backslash: the three characters ", ," become six.
    const Row rows[] = {
        {"plain", "plain"}, {"a b", "a\\ b"},          {"a,b", "a\\,b"},
        {", ,", "\\,\\ \\,"},  {"caf\xc3\xa9", "caf\xc3\xa9"}, {"a=b\"c", "a=b\"c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char out[64] = "";
        ASSERT_NE(line_protocol_measurement(out, out + sizeof out, row.name), nullptr);
        EXPECT_STREQ(out, row.written);
    }
    // A backslash in the name is refused, not doubled, and so are control characters, DEL
    // included.
    for (const char* refused : {"a\nb", "a\\b", "tab\t", "del\x7f"}) {
        SCOPED_TRACE(refused);
        char out[64] = "";
        EXPECT_EQ(line_protocol_measurement(out, out + sizeof out, refused), nullptr);
    }
}

}  // namespace
