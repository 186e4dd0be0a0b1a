// The line-protocol writer on arbitrary measurement names and readings:
// a name with a control character or a '\' is refused, another reads back
// as written (every ',' and ' ' escaped, nothing else), and a point is one
// line with exactly the two separating blanks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/line_protocol.h"

namespace {

// The measurement as a server reads it back: a '\' before ',' or ' ' goes.
std::string unescaped(const char* text, const char* end, const char** stop)
{
    std::string out;
    const char* p = text;
    for (; p < end && *p != ',' && *p != ' ' && *p != '\n'; ++p) {
        if (*p == '\\' && p + 1 < end && (p[1] == ',' || p[1] == ' '))
            ++p;
        out += *p;
    }
    *stop = p;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    context c{};
    if (size < sizeof c)
        return 0;
    memcpy(&c, data, sizeof c);
    std::string name(reinterpret_cast<const char*>(data) + sizeof c, size - sizeof c);
    name = name.substr(0, name.find('\0'));
    bool plain = true;
    for (unsigned char ch : name)
        plain = plain && ch >= 0x20 && ch != 0x7F && ch != '\\';

    char out[1024];
    out[0] = '\0';
    bool refused = false;
    char* end = line_protocol_point(out, out + sizeof out, name.c_str(), c, refused);
    if (!end)
        return 0;  // no number, a name it refuses, or one too long for the area
    if (!plain)
        abort();
    if (end[-1] != '\n' || memchr(out, '\n', static_cast<size_t>(end - out) - 1))
        abort();
    const char* stop = nullptr;
    std::string back = unescaped(out, end, &stop);
    if (back != name || *stop != ',')
        abort();
    int blanks = 0;
    for (const char* p = stop; p < end; ++p)
        blanks += *p == ' ';
    if (blanks != 2)
        abort();
    return 0;
}
