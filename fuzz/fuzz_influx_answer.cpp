// The reader of an InfluxDB server's refusal on arbitrary bodies: it never
// reads past the text, its reason is a terminated text of printable bytes
// within its area, and a count is told only with a partial write's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/influx_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string body(reinterpret_cast<const char*>(data), size);
    body = body.substr(0, body.find('\0'));
    InfluxRefusal r;
    if (!influx_read_refusal(body.c_str(), r))
        return 0;
    size_t n = strnlen(r.reason, sizeof r.reason);
    if (n == sizeof r.reason)
        abort();
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(r.reason[i]);
        if (c < 0x20 && body.find(static_cast<char>(c)) == std::string::npos)
            abort();  // a control byte that was not in the body: made up
    }
    if (r.countKnown && !strstr(body.c_str(), "dropped="))
        abort();
    return 0;
}
