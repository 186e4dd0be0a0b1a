#include "report/template.h"

#include <cstdint>
#include <cstdio>

#include "http/request_text.h"
#include "http/url.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/tell.h"
#include "report/number_format.h"

namespace {

bool isAsciiAlnum(unsigned char b)
{
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
}

char* appendEncodedByte(char* pos, const char* end, unsigned char b)
{
    pos = strcatch(pos, end, '%');
    return strcarhex(pos, end, static_cast<char>(b));
}

// Writes one template byte that is not a tag, CR or LF, and moves `t` past
// it, or past both bytes of a doubled '=' or '&'.
char* appendOrdinary(char* pos, const char* end, const char*& t, bool encode)
{
    unsigned char b = static_cast<unsigned char>(*t++);
    if (!encode || isAsciiAlnum(b))
        return strcatch(pos, end, static_cast<char>(b));
    if (b == '=' || b == '&') {
        if (static_cast<unsigned char>(*t) == b) {
            ++t;
            return strcatch(pos, end, static_cast<char>(b));
        }
        return strcat1(pos, end, b == '=' ? "%3D" : "%26");
    }
    return appendEncodedByte(pos, end, b);
}

// The signal level made an integer by truncation toward zero. Not-a-number
// gives 0 and values outside int32 saturate, as converting them is undefined.
int32_t truncatedLevel(float level)
{
    if (level != level)
        return 0;
    if (level >= 2147483648.0f)
        return INT32_MAX;
    if (level <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(level);
}

char* appendTag(char* pos, const char* end, char tag, const context& c, bool encode)
{
    switch (tag) {
    case 'S':
    case 'w':
        return strcarulong(pos, end, static_cast<uint32_t>(c.time));  // as the receiver sends it
    case 'i':
        return strcarlong(pos, end, c.id);
    case 'q':
        return strcarlong(pos, end, c.type & 0xFF);
    case 'r':
        return strcarlong(pos, end, truncatedLevel(c.signalLevel));
    case 'v':
        return getRoundedFloatEnc(c.value, 1, pos, end, encode);
    case '$':
        return strcatch(pos, end, '$');
    default:
        return pos;  // unknown tags write nothing
    }
}

bool endsLine(char b)
{
    return b == '\0' || b == '\n' || b == '\r';
}

}  // namespace

char* strcatReplaceTags1(char* pos, const char* end, const char* tmpl, const context& c,
                         bool encode)
{
    if (!tmpl || !pos)
        return pos;
    pos = strcat1(pos, end, "");  // terminated even when nothing is written
    const char* t = tmpl;
    while (pos && *t) {
        if (*t == '$') {
            if (endsLine(t[1]))
                break;
            pos = appendTag(pos, end, t[1], c, encode);
            t += 2;
        } else if (*t == '\r') {
            ++t;
            if (*t == '\0' || *t == '\n')
                break;
            pos = appendOrdinary(pos, end, t, encode);  // even a '$' or CR here is plain
        } else if (*t == '\n') {
            break;
        } else {
            pos = appendOrdinary(pos, end, t, encode);
        }
    }
    return pos;
}

int httpBuild(const char* url, const char* tmpl, const context& c, bool post, char* out,
              const char* end, const char* headers)
{
    (void)strcat1(out, end, "");
    char text[HTTP_TEXT_SIZE];
    text[0] = '\0';
    if (!strcatReplaceTags1(text, text + sizeof text, tmpl, c, true)) {
        tell("reading not sent: its text is longer than %d characters\n",
                HTTP_TEXT_SIZE - 1);
        return HTTP_TOO_LONG;
    }
    const HttpUrl* server = url_usable(url);
    if (!server)
        return HTTP_BAD_URL;
    if (!http_build_request(out, end, *server, text, post, false, headers))
        return HTTP_TOO_LONG;  // an area smaller than HTTP_REQUEST_SIZE
    return HTTP_OK;
}
