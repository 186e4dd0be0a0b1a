/*
 * Writes JSON members one after another into a caller's buffer. A member routine has json_name put
 * the comma, the escaped name and the colon, then appends its value and hands the new end to the
 * next call. The enclosing braces are the caller's work.
 */
#include "report/json.h"

#include <cmath>

#include "platform/str.h"
#include "report/number_format.h"

char* json_string(char* pos, const char* end, const char* text)
{
    pos = strcatch(pos, end, '"');
    for (const char* t = text; *t; ++t) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
        // control bytes below.
        unsigned char b = static_cast<unsigned char>(*t);
        if (b == '"' || b == '\\') {
            pos = strcatch(strcatch(pos, end, '\\'), end, static_cast<char>(b));
        } else if (b < 0x20) {
            pos = strcat1(pos, end, "\\u00");
            pos = strcarhex(pos, end, static_cast<char>(b));
        } else {
            pos = strcatch(pos, end, static_cast<char>(b));
        }
    }
    return strcatch(pos, end, '"');
}

char* json_name(char* pos, const char* end, const char* name, bool first)
{
    if (!first)
        pos = strcatch(pos, end, ',');
    return strcatch(json_string(pos, end, name), end, ':');
}

char* json_text_member(char* pos, const char* end, const char* name, const char* value,
                       bool first)
{
    return json_string(json_name(pos, end, name, first), end, value);
}

char* json_int_member(char* pos, const char* end, const char* name, int64_t value, bool first)
{
    pos = json_name(pos, end, name, first);
    if (value < 0) {
        // For -5 this is -(-4) + 1 = 5; negating the lowest int64_t directly would overflow, while
        // adding 1 first keeps it in range.
        pos = strcatch(pos, end, '-');
        // The magnitude of the most negative value too, without overflow.
        return strcaru64(pos, end, static_cast<uint64_t>(-(value + 1)) + 1);
    }
    return strcaru64(pos, end, static_cast<uint64_t>(value));
}

char* json_value_member(char* pos, const char* end, const char* name, float value, bool first)
{
    pos = json_name(pos, end, name, first);
    if (!std::isfinite(value))
        return strcat1(pos, end, "null");
    return getRoundedFloat(value, 1, pos, end);
}
