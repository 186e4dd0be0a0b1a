#include "report/header_line.h"

#include <strings.h>

#include <cstring>

#include "platform/str.h"

namespace {

// The characters of an HTTP token.
bool isTokenChar(unsigned char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Framing and the connection are the gateway's: a second Host or
// Content-Length would let a server read the request another way.
bool isOwnHeader(const char* name, size_t n)
{
    static const char* const own[] = {"Host", "Content-Length", "Connection"};
    for (const char* o : own)
        if (strlen(o) == n && strncasecmp(o, name, n) == 0)
            return true;
    return false;
}

// The value from `from` to `to`, without blanks at either end; false when
// it holds CR or another control character (a tab is a blank).
bool valueBounds(const char*& from, const char*& to, const char*& reason)
{
    while (from < to && isBlank(*from))
        ++from;
    while (to > from && isBlank(to[-1]))
        --to;
    for (const char* p = from; p < to; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n') {
            reason = "the value holds a CR or LF";
            return false;
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            reason = "the value holds a control character";
            return false;
        }
    }
    return true;
}

}  // namespace

char* header_line_append(char* pos, const char* end, const char* text, const char*& reason)
{
    const char* name = text;
    const char* p = name;
    while (isTokenChar(static_cast<unsigned char>(*p)))
        ++p;
    size_t nameLength = static_cast<size_t>(p - name);
    if (nameLength == 0) {
        reason = "no header name";
        return nullptr;
    }
    if (*p != ':') {
        reason = "the header name is not a token followed by ':'";
        return nullptr;
    }
    if (isOwnHeader(name, nameLength)) {
        reason = "Host, Content-Length and Connection cannot be set";
        return nullptr;
    }
    const char* from = p + 1;
    const char* to = from + strlen(from);
    if (to > from && to[-1] == '\r')
        --to;  // the line end of a CR LF file
    if (!valueBounds(from, to, reason))
        return nullptr;
    char* out = pos;
    for (const char* q = name; q < name + nameLength && out; ++q)
        out = strcatch(out, end, *q);
    out = strcat1(out, end, ": ");
    for (const char* q = from; q < to && out; ++q)
        out = strcatch(out, end, *q);
    out = strcat1(out, end, "\r\n");
    if (!out)
        reason = "no room for the header";
    return out;
}
