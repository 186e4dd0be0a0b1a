// Template expansion of arbitrary bytes with arbitrary reading values into
// the 1024-byte area of a request: nothing may be written past it, and the
// text is always terminated inside it. The template hints read the same
// bytes and must name a known hint and, for an unknown tag, its letter.
//
// Input: 20 bytes of context (type, id, time, value, signal level, each 4
// bytes in host order), 1 byte whose low bit switches encoding, then the
// template (cut at its first NUL).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/client.h"
#include "report/reading.h"
#include "report/template.h"
#include "report/template_hints.h"

namespace {

constexpr size_t HEADER = 21;

context contextFrom(const uint8_t* data)
{
    context c{};
    memcpy(&c.type, data, 4);
    memcpy(&c.id, data + 4, 4);
    memcpy(&c.time, data + 8, 4);
    memcpy(&c.value, data + 12, 4);
    memcpy(&c.signalLevel, data + 16, 4);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < HEADER)
        return 0;
    context c = contextFrom(data);
    bool encode = data[20] & 1;
    std::string tmpl(reinterpret_cast<const char*>(data + HEADER), size - HEADER);

    // An exact-size heap block, so ASan sees any byte written past it.
    char* area = static_cast<char*>(malloc(HTTP_TEXT_SIZE));
    char* end = strcatReplaceTags1(area, area + HTTP_TEXT_SIZE, tmpl.c_str(), c, encode);
    size_t length = strnlen(area, HTTP_TEXT_SIZE);
    if (length >= HTTP_TEXT_SIZE)
        abort();  // not terminated inside the area
    if (end && end != area + length)
        abort();  // the result must point at the terminator
    free(area);

    char tag = 'x';
    unsigned hints = template_hints(tmpl.c_str(), tag);
    if (hints & ~(HINT_SINGLE_EQUALS | HINT_SINGLE_AMPERSAND | HINT_UNKNOWN_TAG |
                  HINT_TRAILING_BLANK))
        abort();
    if (((hints & HINT_UNKNOWN_TAG) != 0) != (tag != '\0'))
        abort();
    return 0;
}
