#include "sim/sim_text.h"

char* simAppendChar(char* pos, const char* end, char ch)
{
    if (!pos || pos >= end)
        return nullptr;
    if (pos + 1 == end) {  // only the terminator fits
        *pos = '\0';
        return nullptr;
    }
    pos[0] = ch;
    pos[1] = '\0';
    return pos + 1;
}

char* simAppend(char* pos, const char* end, const char* text)
{
    if (pos && pos < end)
        *pos = '\0';  // terminated even when text is empty
    for (; pos && *text; ++text)
        pos = simAppendChar(pos, end, *text);
    return pos;
}

char* simAppendDecimal(char* pos, const char* end, int64_t value, int width)
{
    // The magnitude as unsigned, so that INT64_MIN has one too.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char digits[24];  // 20 digits of a 64-bit number, padding capped at the rest
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (n < width && n < static_cast<int>(sizeof digits))
        digits[n++] = '0';
    if (value < 0)
        pos = simAppendChar(pos, end, '-');
    while (n > 0)
        pos = simAppendChar(pos, end, digits[--n]);
    return pos;
}

char* simAppendHexByte(char* pos, const char* end, uint8_t byte)
{
    for (int shift = 4; shift >= 0; shift -= 4) {
        int nibble = (byte >> shift) & 0x0F;
        char digit = static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
        pos = simAppendChar(pos, end, digit);
    }
    return pos;
}
