/*
 * Turns text and numbers into what the HTML, JSON and Prometheus outputs accept. The text writers
 * share walk, which checks the UTF-8 in one place and hands only ASCII bytes to the writer's
 * lambda, so each format states just its own escapes. The number writers work from integers,
 * except status_value, which leaves the rounding to getRoundedFloat. Each returns the new
 * position, which the next call takes as its start.
 */
#include "status/status_text.h"

#include <cmath>
#include <cstring>

#include "platform/str.h"
#include "report/number_format.h"

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Appends the sequence of `n` bytes at text.
char* appendBytes(char* pos, const char* end, const char* text, int n)
{
    for (int i = 0; i < n; ++i)
        pos = strcatch(pos, end, text[i]);
    return pos;
}

// Walks `text`, writing each ASCII byte through `ascii` and each UTF-8
// sequence as it is (or U+FFFD when it is not well formed).
template <typename Ascii>
char* walk(char* pos, const char* end, const char* text, Ascii ascii)
{
    pos = strcat1(pos, end, "");  // terminated even when the text is empty
    // An overflow makes pos null and ends the walk, so the lambdas are not called with a null
    // position.
    for (const char* p = text; *p && pos;) {
        unsigned char b = static_cast<unsigned char>(*p);
        if (b < 0x80) {
            pos = ascii(pos, b);
            ++p;
            continue;
        }
        int n = status_utf8_length(p);
        if (n == 0) {
            pos = strcat1(pos, end, REPLACEMENT);
            // Only the bad byte is skipped, not the length it announced, so valid text after it
            // survives. E2 82 at the end of the text gives two U+FFFD.
            ++p;
        } else {
            pos = appendBytes(pos, end, p, n);
            p += n;
        }
    }
    return pos;
}

}  // namespace

int status_utf8_length(const char* text)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    unsigned char b = s[0];
    // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2. F5 to FF get a
    // 3 here and are refused below by the test against 0xF4.
    int n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
    if (b < 0x80)
        return 1;
    if (n == 0 || b > 0xF4)
        return 0;
    // The terminating zero is no continuation byte, so a sequence cut off by the end of the text
    // stops here and nothing past the end is read.
    for (int i = 1; i < n; ++i)
        if (!continuation(s[i]))
            return 0;
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((b == 0xE0 && s[1] < 0xA0) || (b == 0xED && s[1] >= 0xA0) ||
        (b == 0xF0 && s[1] < 0x90) || (b == 0xF4 && s[1] >= 0x90))
        return 0;
    return n;
}

char* status_html(char* pos, const char* end, const char* text)
{
    return walk(pos, end, text, [end](char* at, unsigned char b) {
        switch (b) {
        case '&': return strcat1(at, end, "&amp;");
        case '<': return strcat1(at, end, "&lt;");
        case '>': return strcat1(at, end, "&gt;");
        case '"': return strcat1(at, end, "&quot;");
        case '\'': return strcat1(at, end, "&#39;");
        default:
            // Control characters other than tab and newline are not allowed in HTML text.
            if (b < 0x20 && b != '\t' && b != '\n')
                return strcat1(at, end, REPLACEMENT);
            return strcatch(at, end, static_cast<char>(b));
        }
    });
}

char* status_json_string(char* pos, const char* end, const char* text)
{
    pos = status_json_text(strcatch(pos, end, '"'), end, text);
    return strcatch(pos, end, '"');
}

char* status_json_text(char* pos, const char* end, const char* text)
{
    return walk(pos, end, text, [end](char* at, unsigned char b) {
        switch (b) {
        case '"': return strcat1(at, end, "\\\"");
        case '\\': return strcat1(at, end, "\\\\");
        case '\n': return strcat1(at, end, "\\n");
        case '\r': return strcat1(at, end, "\\r");
        case '\t': return strcat1(at, end, "\\t");
        default:
            if (b < 0x20)
                return strcarhex(strcat1(at, end, "\\u00"), end, static_cast<char>(b));
            return strcatch(at, end, static_cast<char>(b));
        }
    });
}

char* status_label(char* pos, const char* end, const char* text)
{
    return walk(pos, end, text, [end](char* at, unsigned char b) {
        switch (b) {
        case '\\': return strcat1(at, end, "\\\\");
        case '"': return strcat1(at, end, "\\\"");
        // Other control characters pass through unescaped, unlike in the HTML and JSON writers.
        case '\n': return strcat1(at, end, "\\n");
        default: return strcatch(at, end, static_cast<char>(b));
        }
    });
}

char* status_number(char* pos, const char* end, double value, int digits)
{
    if (!std::isfinite(value))
        return strcat1(pos, end, "NaN");
    // Fixed point from integers: the scaled magnitude, rounded half away
    // from zero; values beyond 1e15 are not readings and print as NaN.
    if (std::fabs(value) >= 1e15)
        return strcat1(pos, end, "NaN");
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i)
        scale *= 10;
    // With two digits 21.49 scales to about 2149.5 and is cut to 2149, printed as 21 and 49. The
    // limit of 1e15 keeps the product inside uint64_t for up to four digits.
    double scaled = std::fabs(value) * static_cast<double>(scale) + 0.5;
    uint64_t n = static_cast<uint64_t>(scaled);
    // The sign waits for the rounded result, so -0.004 with two digits prints 0.00 and not -0.00.
    if (value < 0 && n != 0)
        pos = strcatch(pos, end, '-');
    pos = strcaru64(pos, end, n / scale);
    if (digits == 0)
        return pos;
    pos = strcatch(pos, end, '.');
    uint64_t frac = n % scale;
    // Goes digit by digit from the highest place, so leading zeros stay: 21.05 has frac 5 and
    // prints 05.
    for (uint64_t d = scale / 10; d > 0; d /= 10)
        pos = strcatch(pos, end, static_cast<char>('0' + (frac / d) % 10));
    return pos;
}

char* status_value(char* pos, const char* end, float value)
{
    if (!std::isfinite(value) || std::fabs(value) >= 1e15f)
        return strcat1(pos, end, "NaN");
    return getRoundedFloat(value, 1, pos, end);
}

char* status_signal(char* pos, const char* end, float level)
{
    // Truncating first leaves status_number nothing to round: -67.8 becomes -67, and -0.9 becomes
    // 0 without a sign.
    return status_number(pos, end, std::trunc(static_cast<double>(level)), 0);
}

char* status_int(char* pos, const char* end, int64_t n)
{
    // Plain -n would overflow for INT64_MIN, so one is added before negating and the other one
    // after the cast to unsigned.
    if (n < 0)
        return strcaru64(strcatch(pos, end, '-'), end, static_cast<uint64_t>(-(n + 1)) + 1);
    return strcaru64(pos, end, static_cast<uint64_t>(n));
}
