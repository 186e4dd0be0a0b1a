// The status decision, the end-of-answer scan and the reader over both, on
// bytes alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/answer.h"
#include "http/answer_reader.h"
#include "http/chunked.h"
#include "platform/results.h"

namespace {

// The shortest accepted head is "HTTP/1.", a digit, a blank and three digits: 9 + 3 = 12 bytes.
// After the code there may be a blank, a line end or nothing. Codes from 200 to 299 give HTTP_OK,
// other codes from 100 up HTTP_STATUS, and a head of another shape HTTP_NOT_HTTP.
TEST(AnswerDecide, StatusLineTable)
{
    struct Row {
        std::string head;
        int result;
        int code;
        const char* reason;
        const char* why;
    };
    // The heads need not end in a line end, because the decision works on whatever has arrived.
    // The last row gives its length, 16, since a string made from the bare literal would stop at
    // the NUL.
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\n", HTTP_OK, 200, "OK", "plain 200"},
        {"HTTP/1.0 201 Created\n", HTTP_OK, 201, "Created", "1.0, bare LF"},
        {"HTTP/1.9 299", HTTP_OK, 299, "", "exactly 12 bytes"},
        {"HTTP/1.1 204\r\n", HTTP_OK, 204, "", "no reason phrase"},
        {"HTTP/1.1 200 ", HTTP_OK, 200, "", "an empty reason phrase"},
        {"HTTP/1.1 199 x\r\n", HTTP_STATUS, 199, "x", "just below 2xx"},
        {"HTTP/1.1 300 y\r\n", HTTP_STATUS, 300, "y", "just above 2xx"},
        {"HTTP/1.1 404 Not Found\r\nServer: x\r\n", HTTP_STATUS, 404, "Not Found",
         "the reason ends at the line end"},
        {"HTTP/1.1 500 a\tb\x01\x7f\xc3\xa9", HTTP_STATUS, 500, "a\\x09b\\x01\\x7f\\xc3\\xa9",
         "unprintable reason bytes escaped"},
        {"HTTP/1.1 20", HTTP_NOT_HTTP, 0, "", "11 bytes"},
        {"HTTP/1.1 000 OK", HTTP_NOT_HTTP, 0, "", "no code below 100"},
        {"HTTP/1.1 099 OK", HTTP_NOT_HTTP, 0, "", "no code below 100, again"},
        {"HTTP/1.1 999 OK", HTTP_STATUS, 999, "OK", "an unknown code is still a code"},
        {"", HTTP_NOT_HTTP, 0, "", "nothing"},
        {"HTTP/1.1 2000", HTTP_NOT_HTTP, 0, "", "four digits"},
        {"HTTP/1.1 20x OK", HTTP_NOT_HTTP, 0, "", "a letter in the code"},
        {"HTTP/1.1  200 OK", HTTP_NOT_HTTP, 0, "", "two blanks"},
        {"HTTP/1.x 200 OK", HTTP_NOT_HTTP, 0, "", "no minor digit"},
        {"HTTP/2.0 200 OK", HTTP_NOT_HTTP, 0, "", "major version 2"},
        {"HTTP/1.1 200\tOK", HTTP_NOT_HTTP, 0, "", "a tab after the code"},
        {" HTTP/1.1 200 OK", HTTP_NOT_HTTP, 0, "", "a blank before"},
        {std::string("HTTP/1.1 200 O\0K", 16), HTTP_OK, 200, "O\\x00K", "a NUL in the reason"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Cleared for each row, so no code or reason carries over from the row before. The 0 and
        // the empty reason of the refused rows also hold if the call leaves the status untouched.
        AnswerStatus status{};
        EXPECT_EQ(answer_decide(row.head.data(), row.head.size(), status), row.result);
        EXPECT_EQ(status.code, row.code);
        EXPECT_STREQ(status.reason, row.reason);
    }
}

TEST(AnswerDecide, LongReasonIsCutWhole)
{
    // Each of the 100 bytes becomes the four characters \x1b. Fifteen take 60; a sixteenth would
    // need 64, one more than fits, and is left out rather than cut in the middle.
    std::string head = "HTTP/1.1 503 " + std::string(100, '\x1b');
    AnswerStatus status{};
    EXPECT_EQ(answer_decide(head.data(), head.size(), status), HTTP_STATUS);
    std::string reason = status.reason;
    EXPECT_EQ(reason.size(), 60u) << "fifteen escapes of four characters fit in 63";
    EXPECT_EQ(reason.substr(0, 8), "\\x1b\\x1b");
}

// Where the scan says the answer has ended, fed whole and byte by byte.
TEST(AnswerScan, EndsAtTheBodyItsLengthGives)
{
    // An answer that is not done by its own framing lasts until the close, so a row with done
    // false has doneAt 0.
    struct Row {
        std::string answer;
        bool done;        // after the whole text
        size_t doneAt;    // bytes after which it is first done, fed one at a time (0: never)
        const char* why;
    };
    // The first row, counted: 17 bytes of status line, 19 of Content-Length line and 2 of blank
    // line make 38, and the body of 2 ends at 40. A length that is unclear (two that differ, a
    // list, empty, too large) counts as none. When the framing breaks, the scan is done as well:
    // in the last row the size is 1, so the "i" at byte 52 stands where a line end must come.
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true, 40, "a body of 2"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 38, "an empty body"},
        {"HTTP/1.1 200 OK\ncontent-length:3\n\nabc", true, 37, "bare LF, lower case, no blank"},
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: \t 1 \t\r\n\r\nx", true, 43, "blanks around"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi", true, 59,
         "repeated, the same"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nh", false, 0, "the body not yet whole"},
        {"HTTP/1.1 200 OK\r\n\r\nbody", false, 0, "no length: to the close"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhij", false, 0,
         "two lengths that differ"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1,1\r\n\r\nx", false, 0, "a list"},
        {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nx", false, 0, "empty"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\nx", false, 0, "two numbers"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nx", false, 0,
         "beyond any real answer"},
        {"HTTP/1.1 200 OK\r\nContent-Lengths: 1\r\n\r\nx", false, 0, "another header"},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 1\r\n\r\nx", false, 0, "a name that ends alike"},
        {"HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\nx", false, 0, "a blank before the colon"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n", false, 0, "the header block not ended"},
        {"Content-Length: 0\r\n\r\n", false, 0, "the first line is never a header"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", true,
         59, "chunked"},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: GZIP , Chunked \r\nContent-Length: 99\r\n\r\n"
         "0\r\n\r\n",
         true, 80, "chunked last of a list, ahead of a Content-Length"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked,\r\n\r\n0\n\n", true, 51,
         "an empty element after chunked, bare LFs"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
         "0\r\n\r\n",
         false, 0, "a later header names another coding last: to the close"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx", false, 0,
         "another coding overrides the length: to the close"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx\r\n\r\n0\r\n\r\n", false, 0,
         "a coding that begins alike"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chun ked\r\n\r\n0\r\n\r\n", false, 0,
         "a blank inside the coding"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encodings: chunked\r\n\r\n0\r\n\r\n", false, 0,
         "a name that begins alike"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n", false, 0,
         "the last chunk not yet come"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nhi\r\n", true, 52,
         "data longer than its size: broken, the answer over"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The last row goes on for two bytes after the break, so this scan also shows that done
        // stays set when more is fed.
        AnswerScan whole;
        answer_scan_start(whole);
        answer_scan_feed(whole, row.answer.data(), row.answer.size());
        EXPECT_EQ(answer_scan_done(whole), row.done);
        AnswerScan bytewise;
        answer_scan_start(bytewise);
        size_t doneAt = 0;
        // Stops at the first byte that makes the scan done. Zero can stand for never, since the
        // earliest possible end is 1.
        for (size_t i = 0; i < row.answer.size() && !doneAt; ++i) {
            answer_scan_feed(bytewise, row.answer.data() + i, 1);
            if (answer_scan_done(bytewise))
                doneAt = i + 1;
        }
        EXPECT_EQ(doneAt, row.doneAt);
    }
}

// A chunked body, fed whole and a byte at a time: where it ends, and
// whether it ended whole or broke.
TEST(ChunkedScan, EndsAfterTheLastChunkOrWhereTheFramingBreaks)
{
    // For a broken body, endsAt counts the offending byte itself: with "-1" the first byte already
    // breaks it, so it is 1.
    struct Row {
        std::string body;
        int result;    // after the whole text
        size_t endsAt;  // bytes after which it is first done or broken, a byte at a time (0: never)
        const char* why;
    };
    // The size limit is on the value, not on the number of digits: 25 digits with leading zeros
    // pass. It is checked at each digit, so ten f's (2^40 - 1) are taken and the eleventh breaks
    // at byte 11, long before 64 bits could overflow. Data too short shows up late: a size of 5
    // over "hi" swallows "hi", CR, LF and "0", takes the next CR LF as the end of the chunk, and
    // breaks at byte 11, where a size is due and a CR comes.
    const Row rows[] = {
        {"0\r\n\r\n", CHUNKED_DONE, 5, "the last chunk alone"},
        {"5\r\nhello\r\n0\r\n\r\n", CHUNKED_DONE, 15, "one chunk"},
        {"a\r\n0123456789\r\nA\r\n0123456789\r\n000\r\n\r\n", CHUNKED_DONE, 37,
         "hex in both cases, a last chunk of zeros"},
        {"3;name=\"v;\\\"x\"\r\nabc\r\n0;last\r\n\r\n", CHUNKED_DONE, 31,
         "extensions, not interpreted"},
        {"3 \t;x\r\nabc\r\n0\r\n\r\n", CHUNKED_DONE, 17, "blanks before an extension"},
        {"0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", CHUNKED_DONE, 31, "a trailer"},
        {"2\nhi\n0\n\n", CHUNKED_DONE, 8, "bare LFs"},
        {"0000000000000000000000002\r\nhi\r\n0\r\n\r\n", CHUNKED_DONE, 36,
         "leading zeros are no overflow"},
        {"10000000000\r\n", CHUNKED_MORE, 0, "the largest size taken (2^40), its data to come"},
        {"5\r\nhel", CHUNKED_MORE, 0, "data to come"},
        {"5\r\nhello\r\n", CHUNKED_MORE, 0, "the next size to come"},
        {"0\r\nX-Sum: 1\r\n", CHUNKED_MORE, 0, "the trailer not ended"},
        {"10000000001\r\n", CHUNKED_BROKEN, 11, "one past the largest size"},
        {"ffffffffffffffffff\r\n", CHUNKED_BROKEN, 11, "a size that would overflow 64 bits"},
        {"3\r\nhello\r\n0\r\n\r\n", CHUNKED_BROKEN, 7, "data longer than its size"},
        {"5\r\nhi\r\n0\r\n\r\n", CHUNKED_BROKEN, 11, "data shorter than its size"},
        {"\r\nhi\r\n", CHUNKED_BROKEN, 1, "no size"},
        {"-1\r\n", CHUNKED_BROKEN, 1, "a negative size"},
        {"0x5\r\nhello\r\n", CHUNKED_BROKEN, 2, "a C prefix"},
        {"5 5\r\nhello\r\n", CHUNKED_BROKEN, 3, "a blank inside the size"},
        {"5\rhello", CHUNKED_BROKEN, 3, "a CR alone ends no size line"},
        {"2\r\nhi\r\n0\r\n\rx", CHUNKED_BROKEN, 12, "a CR alone ends no trailer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ChunkedScan whole;
        chunked_start(whole);
        // The result is both returned by the feed and kept in the scan; the two must agree.
        EXPECT_EQ(chunked_feed(whole, row.body.data(), row.body.size()), row.result);
        EXPECT_EQ(chunked_result(whole), row.result);
        ChunkedScan bytewise;
        chunked_start(bytewise);
        size_t endsAt = 0;
        for (size_t i = 0; i < row.body.size() && !endsAt; ++i)
            if (chunked_feed(bytewise, row.body.data() + i, 1) != CHUNKED_MORE)
                endsAt = i + 1;
        // The loop stopped at the first verdict, while the whole feed above saw every byte. Both
        // are held to the same result, so bytes after a break must not change it.
        EXPECT_EQ(endsAt, row.endsAt);
        EXPECT_EQ(chunked_result(bytewise), row.result);
    }
}

// What a reader made of an answer that arrived in pieces of `piece` bytes
// (0: all at once) and then ended with the close, taken as a transfer
// takes it: the verdict once the shown part is over and the bytes decide
// (or at the close), the end and the Retry-After once every byte is in.
struct ReaderOutcome {
    // The reason is a string of its own, because the status it comes from is local to
    // readInPieces.
    int result;
    int code;
    std::string reason;
    bool done;
    int retryAfterS;
};

// Feeds every byte even after the verdict, because the end and the Retry-After are read from the
// reader once all is in.
ReaderOutcome readInPieces(const std::string& answer, size_t piece)
{
    AnswerReader r;
    answer_reader_start(r);
    AnswerStatus status{};
    // -1 stands for no verdict yet, which works as long as no HTTP_ result has that value.
    int result = -1;
    size_t step = piece ? piece : answer.size();
    for (size_t at = 0; at < answer.size(); at += step) {
        // The last piece may be shorter: 40 bytes in pieces of 7 are five full ones and one of 5.
        answer_reader_feed(r, answer.data() + at, std::min(step, answer.size() - at));
        if (result != -1 || !answer_reader_shown_enough(r))
            continue;
        // The shown part is closed before the reader is asked for a verdict. If the bytes do not
        // decide yet, the next piece may bring the loop here again, so this call can be made more
        // than once for one answer.
        answer_reader_end_shown(r);
        if (answer_reader_decidable(r) || answer_reader_done(r))
            result = answer_reader_decide(r, status);
    }
    // The close came without a verdict, so the reader decides on what it has. With interim answers
    // only, this is where HTTP_NO_RECEIVE comes from.
    if (result == -1)
        result = answer_reader_decide(r, status);
    return {result, status.code, status.reason, answer_reader_done(r), r.retryAfterS};
}

// However the answer is cut, the reader comes to the same verdict, end and
// Retry-After: a line split anywhere, interim answers in a row, lines
// longer than what is kept of them.
TEST(AnswerReader, SameVerdictWhateverThePieces)
{
    // An interim answer has a header block and no body, so the next status line follows its blank
    // line directly.
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // Long enough to overrun what the reader keeps of a line, wherever a row puts it.
    const std::string pad(300, 'p');
    struct Row {
        std::string answer;
        int result;
        int code;
        const char* reason;
        bool done;
        int retryAfterS;
        const char* why;
    };
    // Each row has one expected outcome for all piece sizes. A Retry-After that cannot be used,
    // because it is too long or above an hour, reads as 0, the same as none. In the row with two
    // interim answers, the 5 belongs to the 102 and is dropped; the 30 of the final 429 counts. A
    // status line too long to keep still leaves the headers after it readable: its Content-Length
    // of 3 ends the answer. The last row gets its verdict although its header block stays open.
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", HTTP_OK, 200, "OK", true, 0,
         "a whole answer by its length"},
        {"HTTP/1.1 503 Busy\r\nRetry-After: 120\r\n\r\n", HTTP_STATUS, 503, "Busy", false, 120,
         "no length: it ends at the close"},
        {interim + "HTTP/1.1 102 Processing\r\nRetry-After: 5\r\n\r\n" +
             "HTTP/1.1 429 Slow down\r\nretry-after:\t30\r\nContent-Length: 0\r\n\r\n",
         HTTP_STATUS, 429, "Slow down", true, 30,
         "interim answers skipped, an interim's Retry-After forgotten"},
        {interim + interim + interim, HTTP_NO_RECEIVE, 0, "", false, 0,
         "interim answers only: no answer"},
        {interim + "HTTP/1.1 100 Cont", HTTP_NO_RECEIVE, 0, "", false, 0,
         "an interim answer cut off"},
        {"HTTP/1.1 503 x\nRetry-After: 7\n\n", HTTP_STATUS, 503, "x", false, 7, "bare LF"},
        {"HTTP/1.1 503 x\r\nX-Pad: " + pad + "\r\nRetry-After: 9\r\n\r\n", HTTP_STATUS, 503, "x",
         false, 9, "a long line before it does not spill into the next"},
        {"HTTP/1.1 503 x\r\nRetry-After: 9" + pad + "\r\n\r\n", HTTP_STATUS, 503, "x", false, 0,
         "too long to be a number of seconds"},
        {"HTTP/1.1 503 x\r\nRetry-After: 3601\r\nRetry-After: 99999\r\n\r\n", HTTP_STATUS, 503,
         "x", false, 0, "more than an hour, more than five digits"},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", HTTP_STATUS, 101, "Switching Protocols",
         false, 0, "101 is no interim answer"},
        {"HTTP/1.1 200 " + pad + "\r\nContent-Length: 3\r\n\r\nabc", HTTP_OK, 200,
         "ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp", true, 0,
         "a status line longer than the head kept"},
        {"garbage without a line end " + pad, HTTP_NOT_HTTP, 0, "", false, 0, "not HTTP"},
        {"HTTP/1.1 200 OK\r\nX-Pad: " + pad + pad, HTTP_OK, 200, "OK", false, 0,
         "a header line that never ends"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Single bytes split at every place, including between CR and LF. Sevens make pieces that
        // can hold the end of one line and the start of the next. Zero feeds everything in one
        // call.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{0}}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            ReaderOutcome got = readInPieces(row.answer, piece);
            EXPECT_EQ(got.result, row.result);
            EXPECT_EQ(got.code, row.code);
            EXPECT_EQ(got.reason, row.reason);
            EXPECT_EQ(got.done, row.done);
            EXPECT_EQ(got.retryAfterS, row.retryAfterS);
        }
    }
}

TEST(AnswerEscape, PrintableAsItIsOthersAsHex)
{
    struct Row {
        unsigned char b;
        const char* shown;
    };
    // The blank (0x20) and the tilde (0x7e) are the two ends of the range shown as it is; 0x1f and
    // 0x7f lie just outside it. NUL must be escaped too, or it would end the text early.
    const Row rows[] = {{'a', "a"}, {' ', " "}, {'~', "~"}, {0x1f, "\\x1f"},
                        {0x7f, "\\x7f"}, {0, "\\x00"}, {0xff, "\\xff"}, {'\n', "\\x0a"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        char out[8];
        // The call gets the start and the end of the free space, and null means the byte did not
        // fit. ASSERT leaves the test then, as the buffer would not hold the text compared next.
        ASSERT_NE(answer_escape_byte(out, out + sizeof out, row.b), nullptr);
        EXPECT_STREQ(out, row.shown);
    }
    char small[4];  // "\x1b" needs 5 bytes with its terminator
    // The buffer is not initialised, so the empty string expected next shows that a refused escape
    // still writes a terminator.
    EXPECT_EQ(answer_escape_byte(small, small + sizeof small, 0x1b), nullptr);
    EXPECT_STREQ(small, "") << "an escape that does not fit is not written in part";
}

}  // namespace

// A redirect's Location, as the refusal line shows it: of the answer that
// decides, its first 100 bytes, every byte that could drive a terminal
// written as \xNN.
TEST(AnswerReader, LocationOfTheAnswerThatDecides)
{
    // 20 bytes of prefix and 130 of padding make 150, so the expected location is the prefix and
    // 80 of the p's.
    const std::string longTarget = "https://example.org/" + std::string(130, 'p');
    struct Row {
        std::string answer;
        std::string location;
    };
    // Blanks around the value are dropped, and the header name matches in any case but only as a
    // whole, so X-Location does not count. The Location of an interim 103 is forgotten when the
    // real answer gives none. A line after the blank line is body, even when it looks like a
    // header.
    const Row rows[] = {
        {"HTTP/1.1 301 Moved Permanently\r\nLocation: https://example.org/x\r\n\r\n",
         "https://example.org/x"},
        {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nlocation:\t/other \r\n\r\n", "/other"},
        {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /a\x1b[2Jb\r\n\r\n", "/a\\x1b[2Jb"},
        {"HTTP/1.1 308 Permanent Redirect\r\nLocation: " + longTarget + "\r\n\r\n",
         longTarget.substr(0, 100)},
        {"HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\n\r\n", ""},
        {"HTTP/1.1 103 Early Hints\r\nLocation: /hint\r\n\r\nHTTP/1.1 302 Found\r\n\r\n", ""},
        {"HTTP/1.1 302 Found\r\nX-Location: /not\r\n\r\nLocation: /body", ""},
    };
    for (const Row& row : rows) {
        // These rows carry no description, so the start of the answer names the failing one.
        SCOPED_TRACE(row.answer.substr(0, 40));
        for (size_t piece : {size_t{1}, row.answer.size()}) {
            AnswerReader r;
            answer_reader_start(r);
            for (size_t at = 0; at < row.answer.size(); at += piece)
                answer_reader_feed(r, row.answer.data() + at,
                                   std::min(piece, row.answer.size() - at));
            // The location is read from the reader without asking for a verdict first: feeding the
            // bytes is enough to fill it. It stays empty when the deciding answer has no such
            // header.
            EXPECT_EQ(std::string(r.location), row.location) << "in pieces of " << piece;
        }
    }
}
