#pragma once
// Framing of an HTTP/1.1 request as the web sinks of the demo, the tests
// and the benchmarks read it: complete once the header block has arrived
// and, when it announces one, the whole body of its Content-Length.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

inline bool http_request_complete(const std::string& bytes)
{
    size_t headerEnd = bytes.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return false;
    std::string headers = bytes.substr(0, headerEnd);
    std::transform(headers.begin(), headers.end(), headers.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    size_t at = headers.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return true;
    unsigned long length = strtoul(headers.c_str() + at + 17, nullptr, 10);
    return bytes.size() - (headerEnd + 4) >= length;
}
