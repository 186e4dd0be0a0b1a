#include "platform/str.h"

#include <cstdio>
#include <cstring>

char scratchbuf[32];

namespace {

// Terminates a buffer that has run full and reports the overflow.
char* overflow(char* pos, const char* end)
{
    if (pos < end)
        *pos = '\0';
    else
        *const_cast<char*>(end - 1) = '\0';
    return nullptr;
}

// Writes an optional minus sign and the decimal digits of `magnitude`
// into scratchbuf, then appends them.
char* append_decimal(char* pos, const char* end, bool negative, uint64_t magnitude)
{
    // A 64-bit magnitude has at most 20 digits; with the sign and the NUL, 22.
    static_assert(sizeof scratchbuf >= 22, "scratchbuf holds any 64-bit number");
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    char* out = scratchbuf;
    if (negative)
        *out++ = '-';
    while (count > 0)
        *out++ = digits[--count];
    *out = '\0';
    return strcat1(pos, end, scratchbuf);
}

}  // namespace

char* strcatch(char* pos, const char* end, char ch)
{
    if (!pos)
        return nullptr;
    if (end - pos < 2)
        return overflow(pos, end);
    *pos++ = ch;
    *pos = '\0';
    return pos;
}

char* strcat1(char* pos, const char* end, const char* text)
{
    if (!pos)
        return nullptr;
    if (pos >= end)
        return overflow(pos, end);
    if (!text) {
        *pos = '\0';
        return pos;
    }
    size_t room = static_cast<size_t>(end - pos) - 1;  // keep one byte for the NUL
    size_t len = strlen(text);
    if (len > room) {
        memcpy(pos, text, room);
        return overflow(pos + room, end);
    }
    memcpy(pos, text, len);
    pos[len] = '\0';
    return pos + len;
}

// The digits are written by hand, as "%ld" writes them: a template expands
// four numbers per reading, and snprintf costs several times this loop.
char* strcarlong(char* pos, const char* end, int32_t number)
{
    // The magnitude in unsigned arithmetic, so that INT32_MIN has one too.
    uint32_t magnitude = number < 0 ? 0u - static_cast<uint32_t>(number)
                                    : static_cast<uint32_t>(number);
    return append_decimal(pos, end, number < 0, magnitude);
}

char* strcarulong(char* pos, const char* end, uint32_t number)
{
    return append_decimal(pos, end, false, number);
}

char* strcaru64(char* pos, const char* end, uint64_t number)
{
    return append_decimal(pos, end, false, number);
}

char* strcarhex(char* pos, const char* end, char byte)
{
    static const char digits[] = "0123456789abcdef";
    unsigned char value = static_cast<unsigned char>(byte);
    scratchbuf[0] = digits[value >> 4];
    scratchbuf[1] = digits[value & 0x0F];
    scratchbuf[2] = '\0';
    return strcat1(pos, end, scratchbuf);
}

char* str_replace(char* out, const char* end, const char* src, const char* pattern,
                  const char* replacement)
{
    if (!out)
        return nullptr;
    if (out >= end)
        return overflow(out, end);
    size_t plen = strlen(pattern);
    char* pos = out;
    *pos = '\0';
    while (*src) {
        if (plen && strncmp(src, pattern, plen) == 0) {
            pos = strcat1(pos, end, replacement);
            src += plen;
        } else {
            pos = strcatch(pos, end, *src++);
        }
        if (!pos)
            return nullptr;
    }
    return pos;
}

char* strcatshown(char* pos, const char* end, const char* text, size_t limit)
{
    size_t n = 0;
    for (; text[n] && n < limit; ++n) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        if (c >= 0x20 && c < 0x7F) {
            pos = strcatch(pos, end, static_cast<char>(c));
        } else {
            pos = strcat1(pos, end, "\\x");
            pos = strcarhex(pos, end, static_cast<char>(c));
        }
    }
    if (text[n])
        pos = strcat1(pos, end, "...");
    return pos;
}

int str_hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
