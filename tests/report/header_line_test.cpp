// The H line of a rule file: what is sent for each text, and why a text
// is refused.
#include <gtest/gtest.h>

#include <string>

#include "report/header_line.h"

namespace {

// Exactly one of sent and reason is set in a row, and the test branches on sent alone, so a row
// with neither would count as a refusal and compare its reason with nullptr.
struct Row {
    const char* text;      // after the H
    const char* sent;      // the header line, or nullptr when refused
    const char* reason;    // when refused
};

// One CR at the end is taken as the rest of a CR LF line end and dropped. Of two, the first stays
// in the value and is refused, as "a\r\r" shows.
const Row kRows[] = {
    {"X-Key: abc", "X-Key: abc\r\n", nullptr},
    {"X-Key:abc", "X-Key: abc\r\n", nullptr},
    {"Authorization: Token a b=\r", "Authorization: Token a b=\r\n", nullptr},
    {"X-Key: \t padded \t", "X-Key: padded\r\n", nullptr},
    {"X-Empty:", "X-Empty: \r\n", nullptr},
    {"x!#$%&'*+-.^_`|~9: v:w", "x!#$%&'*+-.^_`|~9: v:w\r\n", nullptr},
    {"X-Utf8: caf\xc3\xa9", "X-Utf8: caf\xc3\xa9\r\n", nullptr},
    {"", nullptr, "no header name"},
    {": v", nullptr, "no header name"},
    {"X Key: v", nullptr, "the header name is not a token followed by ':'"},
    {"X-Key v", nullptr, "the header name is not a token followed by ':'"},
    {"X-Key", nullptr, "the header name is not a token followed by ':'"},
    {"X(Key): v", nullptr, "the header name is not a token followed by ':'"},
    {"HOST: a", nullptr, "Host, Content-Length and Connection cannot be set"},
    {"content-length: 3", nullptr, "Host, Content-Length and Connection cannot be set"},
    {"Connection: keep-alive", nullptr, "Host, Content-Length and Connection cannot be set"},
    {"X-Key: a\rb", nullptr, "the value holds a CR or LF"},
    {"X-Key: a\r\r", nullptr, "the value holds a CR or LF"},
    {"X-Key: a\x01", nullptr, "the value holds a control character"},
    {"X-Key: a\x7f", nullptr, "the value holds a control character"},
};

TEST(HeaderLine, SentOrRefused)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.text);
        // The text already there is six characters, so out + 6 is its terminating NUL. Appending
        // starts on it, which shows that earlier headers survive.
        char out[64] = "A: b\r\n";
        const char* reason = "";
        char* end = header_line_append(out + 6, out + sizeof out, row.text, reason);
        if (row.sent) {
            ASSERT_NE(end, nullptr) << reason;
            EXPECT_EQ(std::string(out), std::string("A: b\r\n") + row.sent);
            // The returned pointer must be the new NUL, so that the next append can start there.
            EXPECT_EQ(end, out + strlen(out));
        } else {
            EXPECT_EQ(end, nullptr);
            EXPECT_STREQ(reason, row.reason);
        }
    }
}

// A header that does not fit the area is refused, never cut.
TEST(HeaderLine, NoRoomIsARefusal)
{
    // The full line takes 13 characters, a CR LF and a NUL: 16 bytes against 12.
    char out[12] = "";
    const char* reason = "";
    EXPECT_EQ(header_line_append(out, out + sizeof out, "X-Key: abcdef", reason), nullptr);
    EXPECT_STREQ(reason, "no room for the header");
}

}  // namespace
