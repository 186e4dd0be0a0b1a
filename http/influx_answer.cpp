#include "http/influx_answer.h"

#include <cstring>

#include "platform/str.h"

namespace {

constexpr char PARTIAL[] = "partial write";
constexpr char DROPPED[] = " dropped=";

// The JSON string value of `"key"` in `body`: the position after its
// opening quote, or nullptr.
const char* stringValue(const char* body, const char* key)
{
    const size_t keyLen = strlen(key);
    for (const char* p = strchr(body, '"'); p; p = strchr(p + 1, '"')) {
        if (strncmp(p + 1, key, keyLen) != 0 || p[1 + keyLen] != '"')
            continue;
        const char* v = p + 2 + keyLen;
        while (*v == ' ')
            ++v;
        if (*v != ':')
            continue;
        ++v;
        while (*v == ' ')
            ++v;
        if (*v == '"')
            return v + 1;
    }
    return nullptr;
}

// One escape after its '\' at `p`: the character it stands for (a '?'
// for one beyond ASCII) and the bytes it took, 0 for a broken one.
size_t unescape(const char* p, char& out)
{
    switch (*p) {
    case '"': case '\\': case '/': out = *p; return 1;
    case 'n': case 'r': case 't': case 'b': case 'f': out = ' '; return 1;
    case 'u': {
        int code = 0;
        for (int i = 1; i <= 4; ++i) {
            int d = str_hex_value(p[i]);
            if (d < 0)
                return 0;
            code = code * 16 + d;
        }
        out = code >= 0x20 && code < 0x7F ? static_cast<char>(code) : '?';
        return 5;
    }
    default: return 0;
    }
}

// Decodes the string at `p` into out..end (cut to fit); false when it is
// broken or does not end in the body.
bool decode(const char* p, char* out, const char* end)
{
    char* pos = strcat1(out, end, "");
    while (*p && *p != '"') {
        char c = *p++;
        if (c == '\\') {
            size_t n = unescape(p, c);
            if (n == 0)
                return false;
            p += n;
        }
        if (pos)
            pos = strcatch(pos, end, c);
    }
    return *p == '"';
}

// A trailing " dropped=<digits>": its count, and the reason cut before it.
bool takeDropped(char* reason, uint64_t& dropped)
{
    char* at = nullptr;
    for (char* p = strstr(reason, DROPPED); p; p = strstr(p + 1, DROPPED))
        at = p;
    if (!at)
        return false;
    const char* d = at + sizeof DROPPED - 1;
    uint64_t n = 0;
    int digits = 0;
    for (; *d >= '0' && *d <= '9'; ++d, ++digits) {
        if (digits == 19)
            return false;
        n = n * 10 + static_cast<uint64_t>(*d - '0');
    }
    if (digits == 0 || *d != '\0')
        return false;
    dropped = n;
    *at = '\0';
    return true;
}

}  // namespace

bool influx_read_refusal(const char* body, InfluxRefusal& out)
{
    out = InfluxRefusal{};
    const char* value = stringValue(body, "error");
    if (!value)
        value = stringValue(body, "message");
    char text[INFLUX_REASON_SIZE];
    if (!value || !decode(value, text, text + sizeof text))
        return false;
    const char* reason = text;
    out.partial = strncmp(text, PARTIAL, sizeof PARTIAL - 1) == 0;
    if (out.partial) {
        reason += sizeof PARTIAL - 1;
        while (*reason == ':' || *reason == ' ' || *reason == ',')
            ++reason;
    }
    (void)strcat1(out.reason, out.reason + sizeof out.reason, reason);
    out.countKnown = takeDropped(out.reason, out.dropped);
    return true;
}
