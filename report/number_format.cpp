#include "report/number_format.h"

#include <cmath>
#include <cstdlib>

#include "platform/str.h"

namespace {

// fcvt_r caps the digits after the point at 17 and a float stays below
// 3.5e38 (39 digits before the point), so 39 + 17 digits, the point that
// glibc prints on the way and the NUL fit with room to spare.
constexpr int DIGITS_SIZE = 128;

char* appendSign(char* pos, const char* end, bool encode)
{
    return encode ? strcat1(pos, end, "%2D") : strcatch(pos, end, '-');
}

char* appendPoint(char* pos, const char* end, bool encode)
{
    return encode ? strcat1(pos, end, "%2E") : strcatch(pos, end, '.');
}

// Not-a-number and the infinities have no digits: they are written as words.
char* appendNotFinite(float value, char* pos, const char* end, bool encode)
{
    if (std::isnan(value))
        return strcat1(pos, end, "nan");
    if (value < 0)
        pos = appendSign(pos, end, encode);
    return strcat1(pos, end, "inf");
}

// Writes the first `count` digits, or everything when fewer are there.
char* appendDigits(char* pos, const char* end, const char* digits, int count)
{
    for (int i = 0; i < count && digits[i]; ++i)
        pos = strcatch(pos, end, digits[i]);
    return pos;
}

}  // namespace

char* getRoundedFloatEnc(float value, int digits, char* pos, const char* end, bool encode)
{
    if (!pos)
        return nullptr;
    if (!std::isfinite(value))
        return appendNotFinite(value, pos, end, encode);

    // fcvt_r gives the same digits as fcvt, in a buffer of our own.
    char buf[DIGITS_SIZE];
    int point = 0;
    int negative = 0;
    if (fcvt_r(static_cast<double>(value), digits, &point, &negative, buf, sizeof buf) != 0)
        return strcat1(pos, end, "nan");  // only for a buffer too small, which this is not

    if (negative)
        pos = appendSign(pos, end, encode);
    const char* rest = buf;
    if (point > 0) {
        pos = appendDigits(pos, end, buf, point);
        for (int i = 0; i < point && *rest; ++i)
            ++rest;
    } else {
        pos = strcatch(pos, end, '0');
    }
    if (*rest) {
        pos = appendPoint(pos, end, encode);
        // With two or more places a small value can begin below the first
        // place (0.004 at 3 places: digits "4", point -2): its zeros come first.
        for (; point < 0; ++point)
            pos = strcatch(pos, end, '0');
        pos = strcat1(pos, end, rest);
    }
    return pos;
}

char* getRoundedFloat(float value, int digits, char* pos, const char* end)
{
    return getRoundedFloatEnc(value, digits, pos, end, false);
}
