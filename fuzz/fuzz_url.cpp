// URL splitting of arbitrary text of up to 253 bytes (the longest E text of
// a rule file): host and path always terminated, each at most 255 characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "report/httprequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 253)
        size = 253;
    std::string url(reinterpret_cast<const char*>(data), size);

    char* host = static_cast<char*>(malloc(HTTP_HOST_SIZE));
    char* path = static_cast<char*>(malloc(HTTP_PATH_SIZE));
    int port = 0;
    DecodeURL(url.c_str(), host, path, port);
    if (strnlen(host, HTTP_HOST_SIZE) >= HTTP_HOST_SIZE ||
        strnlen(path, HTTP_PATH_SIZE) >= HTTP_PATH_SIZE)
        abort();
    if (path[0] && path[0] != '/')
        abort();  // a path always starts at the URL's '/'
    for (const char* p = host; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || static_cast<unsigned char>(*p) > 0x7F ||
            *p == ':' || *p == '/')
            abort();
    free(host);
    free(path);
    return 0;
}
