// Bounded append routines: exact fit, one over, empty, and chained overflow.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/str.h"

namespace {

// Fills the whole buffer at the start, not just the guard, so a zero byte found in it later was
// written by the routine under test.
constexpr char GUARD = 'G';
constexpr size_t GUARD_BYTES = 8;

// A buffer of `size` bytes followed by guard bytes that no append may touch.
struct Area {
    // In the initializers size means the parameter, so bytes gets its full length although the
    // member size is declared, and therefore set, after it.
    explicit Area(size_t size) : bytes(size + GUARD_BYTES, GUARD), size(size) {}
    char* begin() { return bytes.data(); }
    // One past the last byte an append may write, which is also the first guard byte.
    const char* end() { return bytes.data() + size; }
    // Reads up to the first zero byte, so something must have written a terminator before this is
    // called.
    std::string text() const { return std::string(bytes.data()); }
    bool guardIntact() const
    {
        for (size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != GUARD)
                return false;
        return true;
    }
    std::vector<char> bytes;
    size_t size;
};

using Append = std::function<char*(char* pos, const char* end)>;

// One call on a fresh Area. The size includes the terminator, so "abc" fits exactly in 4 bytes.
struct Row {
    const char* why;
    size_t size;
    // May nest several calls. Only the outermost result is checked, so an overflow has to show
    // there.
    Append append;
    const char* expected;  // text in the buffer afterwards
    bool fits;             // false: the call must report overflow (nullptr)
};

// Holds the appenders to one contract. On a fit the result points at the terminator, which is
// where the next append in a chain starts writing. On overflow the result is null, yet the buffer
// still holds the cut text with its terminator, and the guard bytes are unchanged in both cases.
void checkRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Area area(row.size);
        char* result = row.append(area.begin(), area.end());
        EXPECT_EQ(area.text(), row.expected);
        EXPECT_TRUE(area.guardIntact());
        if (row.fits) {
            // An assertion, not an expectation, because the lines below use the pointer; a null
            // here ends checkRows and skips the remaining rows.
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result, area.begin() + strlen(row.expected));
            EXPECT_EQ(*result, '\0');
        } else {
            EXPECT_EQ(result, nullptr);
        }
    }
}

// The row with 3 bytes shows a cut that adds nothing: "ab" leaves the position at end - 1, where
// there is room for the terminator alone, so "c" is dropped and "ab" stays.
TEST(Strcat1, CopiesWithinTheEnd)
{
    checkRows({
        {"exact fit", 4, [](char* p, const char* e) { return strcat1(p, e, "abc"); }, "abc", true},
        {"one over is cut and terminated at end - 1", 4,
         [](char* p, const char* e) { return strcat1(p, e, "abcd"); }, "abc", false},
        {"empty text into a one-byte area", 1,
         [](char* p, const char* e) { return strcat1(p, e, ""); }, "", true},
        {"null text writes nothing but the terminator", 1,
         [](char* p, const char* e) { return strcat1(p, e, nullptr); }, "", true},
        {"a full area takes nothing", 1,
         [](char* p, const char* e) { return strcat1(p, e, "a"); }, "", false},
        {"only the terminator fits: cut to nothing", 3,
         [](char* p, const char* e) { return strcat1(strcat1(p, e, "ab"), e, "c"); }, "ab",
         false},
        {"chains", 7,
         [](char* p, const char* e) { return strcat1(strcat1(p, e, "abc"), e, "def"); },
         "abcdef", true},
    });
}

TEST(Strcatch, AppendsOneByte)
{
    checkRows({
        {"exact fit", 2, [](char* p, const char* e) { return strcatch(p, e, 'x'); }, "x", true},
        {"one over", 1, [](char* p, const char* e) { return strcatch(p, e, 'x'); }, "", false},
        {"a byte above 0x7F is copied", 2,
         [](char* p, const char* e) { return strcatch(p, e, '\xC3'); }, "\xC3", true},
    });
}

// INT32_MIN needs 11 characters and a terminator, hence 12 bytes. With 11 the digits are kept from
// the front and the final 8 is lost. Its magnitude, 2147483648, is one more than an int32_t can
// hold, so negating it in that type would overflow.
TEST(Strcarlong, WritesDecimal)
{
    checkRows({
        {"zero", 2, [](char* p, const char* e) { return strcarlong(p, e, 0); }, "0", true},
        {"negative: minus sign, no padding", 4,
         [](char* p, const char* e) { return strcarlong(p, e, -42); }, "-42", true},
        {"most negative, exact fit", 12,
         [](char* p, const char* e) { return strcarlong(p, e, INT32_MIN); }, "-2147483648", true},
        {"most negative, one over", 11,
         [](char* p, const char* e) { return strcarlong(p, e, INT32_MIN); }, "-214748364", false},
        {"largest", 11, [](char* p, const char* e) { return strcarlong(p, e, INT32_MAX); },
         "2147483647", true},
        {"inner zeros kept", 11, [](char* p, const char* e) { return strcarlong(p, e, 1000000007); },
         "1000000007", true},
        {"one digit more at a power of ten", 3,
         [](char* p, const char* e) { return strcarlong(p, e, 10); }, "10", true},
        {"minus one", 3, [](char* p, const char* e) { return strcarlong(p, e, -1); }, "-1", true},
    });
}

// The two middle values lie on either side of the 32-bit sign bit: read as signed, 0x80000000
// would come out as -2147483648.
TEST(Strcarulong, WritesUnsignedDecimal)
{
    checkRows({
        {"zero", 2, [](char* p, const char* e) { return strcarulong(p, e, 0); }, "0", true},
        {"2^31 - 1", 11, [](char* p, const char* e) { return strcarulong(p, e, 0x7FFFFFFFu); },
         "2147483647", true},
        {"2^31: no minus sign", 11,
         [](char* p, const char* e) { return strcarulong(p, e, 0x80000000u); }, "2147483648",
         true},
        {"largest, exact fit", 11,
         [](char* p, const char* e) { return strcarulong(p, e, 0xFFFFFFFFu); }, "4294967295",
         true},
        {"largest, one over", 10,
         [](char* p, const char* e) { return strcarulong(p, e, 0xFFFFFFFFu); }, "429496729",
         false},
    });
}

// 2^32 cut to 32 bits would be 0, so that row shows the upper half is used. UINT64_MAX has 20
// digits and so needs 21 bytes.
TEST(Strcaru64, WritesUnsigned64BitDecimal)
{
    checkRows({
        {"zero", 2, [](char* p, const char* e) { return strcaru64(p, e, 0); }, "0", true},
        {"2^32: past the 32-bit range", 11,
         [](char* p, const char* e) { return strcaru64(p, e, 0x100000000ull); }, "4294967296",
         true},
        {"largest, exact fit", 21,
         [](char* p, const char* e) { return strcaru64(p, e, UINT64_MAX); },
         "18446744073709551615", true},
        {"largest, one over", 20,
         [](char* p, const char* e) { return strcaru64(p, e, UINT64_MAX); },
         "1844674407370955161", false},
    });
}

// Where char is signed, '\xFF' is -1 and has to be taken as 255 to give "ff". In 2 bytes the high
// digit is the one kept, so 0xC3 leaves "c".
TEST(Strcarhex, WritesTwoLowerCaseDigits)
{
    checkRows({
        {"leading zero kept", 3, [](char* p, const char* e) { return strcarhex(p, e, '\n'); },
         "0a", true},
        {"byte above 0x7F is taken unsigned", 3,
         [](char* p, const char* e) { return strcarhex(p, e, '\xFF'); }, "ff", true},
        {"one over", 2, [](char* p, const char* e) { return strcarhex(p, e, '\xC3'); }, "c",
         false},
    });
}

TEST(StrHexValue, ReadsEitherCaseAndRefusesTheRest)
{
    // The refused characters include the direct neighbours of the accepted ranges, where an
    // off-by-one comparison would show: '/' and ':' around the digits, '@' and 'G' around A to F,
    // '`' and 'g' around a to f.
    const struct {
        char c;
        int value;
    } rows[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1},
                {' ', -1}, {'\0', -1}, {'\xFF', -1}};
    // On failure the character is shown as a number, since some rows hold bytes that do not print.
    for (const auto& row : rows)
        EXPECT_EQ(str_hex_value(row.c), row.value) << static_cast<int>(row.c);
}

// In "aaa" the first two letters become "b" and the search goes on behind them, so the single "a"
// left is copied: "ba". A replacement may be cut in the middle, as "a%2" shows. The last row
// starts at end itself and still expects empty text, so a terminator has to be put at end - 1,
// before the given position.
TEST(StrReplace, ReplacesLeftToRightWithoutOverlap)
{
    checkRows({
        {"every occurrence", 16,
         [](char* p, const char* e) { return str_replace(p, e, "a.b.c", ".", "%2E"); },
         "a%2Eb%2Ec", true},
        {"no overlap: aaa with aa gives one replacement", 8,
         [](char* p, const char* e) { return str_replace(p, e, "aaa", "aa", "b"); }, "ba", true},
        {"exact fit", 4, [](char* p, const char* e) { return str_replace(p, e, "a-b", "-", "."); },
         "a.b", true},
        {"one over in the replacement", 4,
         [](char* p, const char* e) { return str_replace(p, e, "a-b", "-", "%2D"); }, "a%2",
         false},
        {"empty source", 1, [](char* p, const char* e) { return str_replace(p, e, "", "x", "y"); },
         "", true},
        {"empty source into a full area", 1,
         [](char* p, const char* e) { return str_replace(p + 1, e, "", "x", "y"); }, "", false},
    });
}

// This is what makes nesting work: a null from an inner call that overflowed passes through the
// outer ones, so a caller can test the final result alone.
TEST(Appenders, NullPositionWritesNothing)
{
    Area area(8);
    // Five bytes: the four letters and their terminator, so text() stops there and any write at
    // the start of the area would change what it returns.
    memcpy(area.begin(), "keep", 5);
    const char* end = area.end();
    EXPECT_EQ(strcat1(nullptr, end, "x"), nullptr);
    EXPECT_EQ(strcatch(nullptr, end, 'x'), nullptr);
    EXPECT_EQ(strcarlong(nullptr, end, 7), nullptr);
    EXPECT_EQ(strcarulong(nullptr, end, 7), nullptr);
    EXPECT_EQ(strcarhex(nullptr, end, 'x'), nullptr);
    EXPECT_EQ(str_replace(nullptr, end, "abc", "b", "x"), nullptr);
    EXPECT_EQ(area.text(), "keep");
    EXPECT_TRUE(area.guardIntact());
}

}  // namespace
