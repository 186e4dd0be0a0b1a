// The status server's own request handling and output writers. The first
// byte chooses the part, the rest is its input:
//   0: a method and a path (split at the first NUL) through the routes:
//      a known result, 200 only for GET or HEAD of the three paths;
//   1: a text through the HTML, JSON and label writers: never past the
//      buffer, and none of the characters each must escape left raw;
//   2: a --status address: a good one is whole, its host the text's own
//      or 127.0.0.1 for a port alone, or its name;
//   3: a Host header (the name given split off at the first NUL): one that
//      is served names an IP literal, localhost or that name, and has no
//      byte a name or a port cannot hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "status/status_address.h"
#include "status/status_host.h"
#include "status/status_route.h"
#include "status/status_text.h"

namespace {

void routes(const std::string& input)
{
    size_t nul = input.find('\0');
    std::string method = input.substr(0, nul);
    std::string path = nul == std::string::npos ? "" : input.substr(nul + 1);
    path = path.substr(0, path.find('\0'));  // the path ends where a C string would
    StatusRoute r = status_route(method.c_str(), path.c_str());
    bool readOnly = method == "GET" || method == "HEAD";
    if (r.httpStatus != 200 && r.httpStatus != 404 && r.httpStatus != 405)
        abort();
    if ((r.httpStatus == 405) != !readOnly)
        abort();
    if (r.httpStatus == 200 && path != "/" && path != "/metrics" && path != "/api/state.json")
        abort();
}

// Every byte of `out` is in a well-formed UTF-8 sequence.
void wellFormed(const char* out)
{
    for (const char* p = out; *p;) {
        int n = status_utf8_length(p);
        if (n <= 0)
            abort();
        p += n;
    }
}

void writers(const std::string& input)
{
    std::string text = input.substr(0, input.find('\0'));
    // Room for the longest escape of every byte: "\u00XX" (6) or U+FFFD (3)
    // or "&quot;" (6), and the quotes.
    size_t room = text.size() * 6 + 3;
    char* out = static_cast<char*>(malloc(room));
    if (!out)
        return;
    const char* end = out + room;
    if (!status_html(out, end, text.c_str()))
        abort();
    wellFormed(out);
    if (strpbrk(out, "<>\"'"))
        abort();
    if (!status_json_string(out, end, text.c_str()))
        abort();
    wellFormed(out);
    for (const char* p = out; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20)
            abort();
    if (!status_label(out, end, text.c_str()))
        abort();
    wellFormed(out);
    if (strchr(out, '\n'))
        abort();
    // A buffer one byte short of the HTML text overflows visibly and stays terminated.
    size_t need = strlen(status_html(out, end, text.c_str()) ? out : "") + 1;
    if (need > 1 && status_html(out, out + need - 1, text.c_str()) != nullptr)
        abort();
    if (need > 1 && out[need - 2] != '\0')
        abort();
    free(out);
}

void address(const std::string& input)
{
    std::string text = input.substr(0, input.find('\0'));
    StatusAddress a;
    if (status_address_parse(text.c_str(), a) != STATUS_ADDRESS_OK)
        return;
    if (a.port < 0 || a.port > 65535 || !(a.host[0] || a.name[0]) ||
        text.size() > STATUS_ADDRESS_TEXT_MAX)
        abort();
    // A port alone listens on 127.0.0.1; otherwise the address (or the
    // name, looked up later) is the text's own.
    bool portAlone = text.find(':') == std::string::npos;
    const char* shown = a.name[0] ? a.name : a.host;
    if (portAlone ? strcmp(a.host, "127.0.0.1") != 0 : text.find(shown) == std::string::npos)
        abort();
    if (a.name[0] && a.host[0])
        abort();
}

void host(const std::string& input)
{
    size_t nul = input.find('\0');
    std::string header = input.substr(0, nul);
    std::string name = nul == std::string::npos ? "" : input.substr(nul + 1);
    name = name.substr(0, name.find('\0'));
    if (!status_host_allowed(header.c_str(), name.c_str()))
        return;
    for (char c : header) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr(".-:[]_", c) || strchr(name.c_str(), c);
        if (!ok || c == '\0')
            abort();
    }
    if (header.empty())
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: routes(input); break;
    case 1: writers(input); break;
    case 2: address(input); break;
    default: host(input); break;
    }
    return 0;
}
