// Template expansion and the number format of the measured value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "http/client.h"
#include "report/number_format.h"
#include "report/reading.h"
#include "report/template.h"

namespace {

// The reading of the worked example: id 12, time 600, value 21.45,
// signal level 57.9, type with low byte 3 (and the signal-byte flag).
context example()
{
    return context{0x8003, 12, 600, 21.45f, 57.9f};
}

std::string expand(const char* tmpl, const context& c, bool encode)
{
    std::vector<char> area(HTTP_TEXT_SIZE, 'G');
    char* end = strcatReplaceTags1(area.data(), area.data() + area.size(), tmpl, c, encode);
    EXPECT_NE(end, nullptr);
    return std::string(area.data());
}

std::string rounded(float value, int digits, bool encode)
{
    char area[64];
    char* end = getRoundedFloatEnc(value, digits, area, area + sizeof area, encode);
    EXPECT_NE(end, nullptr);
    return std::string(area);
}

TEST(TemplateExpansion, WorkedExample)
{
    struct Row {
        const char* tmpl;
        const char* encoded;
        const char* plain;
    };
    const Row rows[] = {
        {"id==$i&&v==$v&&t==$S", "id=12&v=21%2E5&t=600", "id==12&&v==21.5&&t==600"},
        {"level=$r q$q", "level%3D57%20q3", "level=57 q3"},
        {"a===b&c", "a=%3Db%26c", "a===b&c"},
        {"cost 5$$", "cost%205$", "cost 5$"},
        {"x-y.z", "x%2dy%2ez", "x-y.z"},
        {"$s$V$v", "21%2E5", "21.5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tmpl);
        EXPECT_EQ(expand(row.tmpl, example(), true), row.encoded);
        EXPECT_EQ(expand(row.tmpl, example(), false), row.plain);
    }
}

TEST(TemplateExpansion, EdgeCases)
{
    context c = example();
    context negative{3, 7, -5, -1.0f, -3.7f};
    context weak{3, 7, 0, 0.0f, 0.99f};
    context weakNegative{3, 7, 0, 0.0f, -0.99f};
    context huge{3, 7, 0, 0.0f, 1e20f};
    context notNumber{3, 7, 0, 0.0f, std::numeric_limits<float>::quiet_NaN()};
    struct Row {
        const char* tmpl;
        const context& c;
        bool encode;
        const char* expected;
        const char* why;
    };
    const Row rows[] = {
        {"", c, true, "", "empty template"},
        {"ab$", c, true, "ab", "'$' at the end writes nothing"},
        {"a$xb$Vc$sd", c, true, "abcd", "unknown tags are dropped with their letter"},
        {"a$", c, false, "a", "'$' at the end, encoding off"},
        {"v=$v\r", c, false, "v=21.5", "a CR at the end changes nothing"},
        {"v=$v\r", c, true, "v%3D21%2E5", "a CR at the end changes nothing, encoded"},
        {"ab\r\ncd", c, true, "ab", "CR LF ends the text"},
        {"a\nb", c, true, "a", "LF ends the text"},
        {"a$\rb", c, true, "a", "'$' then CR ends the text"},
        {"a$\nb", c, true, "a", "'$' then LF ends the text"},
        {"a\r$ib", c, true, "a%24ib", "'$' after a CR starts no tag"},
        {"a\r$ib", c, false, "a$ib", "'$' after a CR is copied, encoding off"},
        {"a\r\rb", c, true, "a%0db", "a second CR after a CR is an ordinary byte"},
        {"a\r==b", c, true, "a=b", "a doubled '=' after a CR still writes one '='"},
        {"\t", c, true, "%09", "tab"},
        {"\xC3\xA9", c, true, "%c3%a9", "bytes above 0x7F, lower-case hex"},
        {" ", c, true, "%20", "blank"},
        {"%-._~", c, true, "%25%2d%2e%5f%7e", "none of these is left plain"},
        {"a=", c, true, "a%3D", "'=' at the very end"},
        {"a&&", c, true, "a&", "'&&' at the very end"},
        {"a&", c, true, "a%26", "'&' at the very end"},
        {"$$$", c, true, "$", "'$$' then a '$' at the end"},
        {"$q", c, true, "3", "the flag bit 0x8000 of type never shows"},
        {"$S/$w", negative, true, "4294967291%2f4294967291",
         "a time with the top bit set is unsigned, as the receiver sends it"},
        {"$v", negative, true, "%2D1%2E0", "negative value: encoded minus"},
        {"$r", negative, true, "-3", "signal level truncated toward zero"},
        {"$r", weak, true, "0", "0.99 truncates to 0"},
        {"$r", weakNegative, true, "0", "-0.99 truncates to 0"},
        {"$r", huge, true, "2147483647", "a level beyond int32 saturates"},
        {"$r", notNumber, true, "0", "a level that is not a number gives 0"},
        {"$i", c, false, "12", "id"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(expand(row.tmpl, row.c, row.encode), row.expected);
    }
}

TEST(TemplateExpansion, NullTemplateLeavesTheOutputUntouched)
{
    char area[8] = "keep";
    EXPECT_EQ(strcatReplaceTags1(area, area + sizeof area, nullptr, example(), true), area);
    EXPECT_STREQ(area, "keep");
}

std::string repeat(const char* piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST(TemplateExpansion, NeverWritesPastTheArea)
{
    context big{3, 7, 0, std::numeric_limits<float>::max(), 0.0f};
    struct Row {
        std::string tmpl;
        size_t length;  // characters written
        bool fits;
        const char* why;
    };
    const Row rows[] = {
        {repeat("a", 1023), 1023, true, "1023 plain characters: exact fit"},
        {repeat("a", 1024), 1023, false, "1024 plain characters: one over"},
        {repeat("-", 341), 1023, true, "341 encoded bytes of 3 characters: exact fit"},
        {repeat("-", 342), 1023, false, "342 encoded bytes: cut inside an escape"},
        {repeat("$v", 126), 1023, false, "253-character template of the largest values"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<char> area(HTTP_TEXT_SIZE + 16, 'G');
        char* begin = area.data();
        char* end = strcatReplaceTags1(begin, begin + HTTP_TEXT_SIZE, row.tmpl.c_str(), big, true);
        EXPECT_EQ(end != nullptr, row.fits);
        EXPECT_EQ(strlen(begin), row.length);
        for (size_t i = HTTP_TEXT_SIZE; i < area.size(); ++i)
            ASSERT_EQ(area[i], 'G') << "written past the area at " << i;
    }
}

TEST(NumberFormat, OneDigitAfterThePoint)
{
    struct Row {
        float value;
        const char* encoded;
        const char* plain;
        const char* why;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Row rows[] = {
        {21.45f, "21%2E5", "21.5", "held as slightly more than 21.45"},
        {-12.3f, "%2D12%2E3", "-12.3", "negative"},
        {0.5f, "0%2E5", "0.5", "no digits before the point"},
        {0.0f, "0%2E0", "0.0", "zero"},
        {0.04f, "0", "0", "rounds to nothing: no point"},
        {-0.04f, "%2D0", "-0", "rounds to nothing, negative"},
        {99.96f, "100%2E0", "100.0", "rounding carries into a new digit"},
        {125.0f, "125%2E0", "125.0", "whole number"},
        {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440%2E0",
         "340282346638528859811704183484516925440.0", "largest float: 39 digits"},
        {std::nanf(""), "nan", "nan", "not a number"},
        {inf, "inf", "inf", "infinity"},
        {-inf, "%2Dinf", "-inf", "negative infinity"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(rounded(row.value, 1, true), row.encoded);
        EXPECT_EQ(rounded(row.value, 1, false), row.plain);
        char area[64];
        ASSERT_NE(getRoundedFloat(row.value, 1, area, area + sizeof area), nullptr);
        EXPECT_STREQ(area, row.plain);
    }
}

TEST(NumberFormat, OtherDigitCounts)
{
    struct Row {
        float value;
        int digits;
        const char* plain;
        const char* why;
    };
    const Row rows[] = {
        {21.45f, 0, "21", "no digits after the point: no point"},
        {-0.5f, 3, "-0.500", "three digits"},
        {0.004f, 3, "0.004", "zeros between the point and the first digit are kept"},
        {0.0004f, 3, "0", "rounds to nothing at three places"},
        {-0.05f, 2, "-0.05", "negative below the first place"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(rounded(row.value, row.digits, false), row.plain);
    }
}

TEST(NumberFormat, ReportsOverflow)
{
    struct Row {
        size_t size;
        bool encode;
        const char* written;
        bool fits;
        const char* why;
    };
    const Row rows[] = {
        {5, false, "21.5", true, "exact fit"},
        {4, false, "21.", false, "one over"},
        {7, true, "21%2E5", true, "encoded exact fit"},
        {6, true, "21%2E", false, "encoded one over: the point fits, the digit does not"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<char> area(row.size + 4, 'G');
        char* end = getRoundedFloatEnc(21.45f, 1, area.data(), area.data() + row.size, row.encode);
        EXPECT_EQ(end != nullptr, row.fits);
        EXPECT_STREQ(area.data(), row.written);
        EXPECT_EQ(area[row.size], 'G');
    }
}

// The receiver's time is an unsigned 32-bit count: from 2068 on its top bit
// is set, and the number must not turn negative.
TEST(TemplateExpansion, TimeTagsAreUnsigned32Bit)
{
    struct Row {
        uint32_t time;
        const char* expected;
        const char* why;
    };
    const Row rows[] = {
        {0, "0/0", "the device epoch"},
        {0x7FFFFFFFu, "2147483647/2147483647", "the last time below 2^31"},
        {0x80000000u, "2147483648/2147483648", "2^31, in 2068"},
        {0xFFFFFFFFu, "4294967295/4294967295", "the last time the receiver can hold"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        context c = example();
        c.time = static_cast<int32_t>(row.time);
        EXPECT_EQ(expand("$S/$w", c, false), row.expected);
    }
}

}  // namespace
