// The H-line parser on arbitrary line texts: what it appends is one
// "Name: value\r\n" line whose name is a token and whose value holds no
// CR, LF or other control character, within the area, else nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/header_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    char out[300];
    out[0] = '\0';
    const char* reason = nullptr;
    char* end = header_line_append(out, out + sizeof out, text.c_str(), reason);
    if (!end)
        return reason ? 0 : (abort(), 0);
    size_t n = strlen(out);
    if (end != out + n || n < 4 || out[n - 2] != '\r' || out[n - 1] != '\n')
        abort();
    const char* colon = strchr(out, ':');
    if (!colon || colon == out || colon[1] != ' ')
        abort();
    for (const char* p = out; p < out + n - 2; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n' || (c < 0x20 && c != '\t') || c == 0x7F)
            abort();
        if (p < colon && (c <= ' ' || strchr("\"(),/:;<=>?@[\\]{}", c) || c >= 0x7F))
            abort();
    }
    return 0;
}
