// Splitting the rule file's URL into host, port and path.
#include <gtest/gtest.h>

#include <string>

#include "report/httprequest.h"

namespace {

// Takes the character first and the count second, the reverse of the std::string constructor it
// calls.
std::string many(char ch, size_t count)
{
    return std::string(count, ch);
}

TEST(DecodeURL, SplitsHostPortAndPath)
{
    struct Row {
        std::string url;
        std::string host;
        int port;
        std::string path;
        const char* why;
    };
    const Row rows[] = {
        {"http://example.org:81/cgi/store", "example.org", 81, "/cgi/store", "all three parts"},
        {"example.org", "example.org", 80, "", "host only"},
        {"   http://h/p", "h", 80, "/p", "leading blanks skipped"},
        {"http://h o\tst\r/pa th\r", "host", 80, "/path", "blanks, tabs and CR dropped"},
        {"http://h\xC3\xA9x/\x80p", "hx", 80, "/p", "bytes above 0x7F dropped"},
        {"http://h:/p", "h", 80, "/p", "':' without digits keeps port 80"},
        {"http://h:8080x/p", "h", 8080, "", "digits then junk: the path is not reached"},
        {"http://h:81?x", "h", 81, "", "'?' right after the port does not start a path"},
        {"http://h: 81/p", "h", 81, "/p", "the port reader skips white space"},
        {"http://h:99999/p", "h", 99999, "/p", "the number is kept as read"},
        {"HTTP://h/p", "HTTP", 80, "//h/p", "upper-case scheme is a host"},
        {"https://h/p", "https", 80, "//h/p", "another scheme is a host"},
        {"http://h/p?a=1&b=2:3/x", "h", 80, "/p?a=1&b=2:3/x", "'?', ':' and '/' belong to the path"},
        {"http://:81/p", "", 81, "/p", "empty host"},
        {"", "", 80, "", "empty URL"},
        {"http://", "", 80, "", "scheme only"},
        {"http://" + many('a', 255) + "/p", many('a', 255), 80, "/p", "255-byte host fits"},
        {"http://" + many('a', 300) + "/p", many('a', 255), 80, "",
         "a host cut after 255 bytes does not reach the path"},
        {"http://" + many(' ', 254) + "ab/p", "a", 80, "",
         "dropped bytes count toward the 255 of the host"},
        {"http://h/" + many('b', 300), "h", 80, "/" + many('b', 254), "path cut at 255"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        char host[HTTP_HOST_SIZE];
        char path[HTTP_PATH_SIZE];
        int port = -1;
        DecodeURL(row.url.c_str(), host, path, port);
        EXPECT_EQ(host, row.host);
        EXPECT_EQ(port, row.port);
        EXPECT_EQ(path, row.path);
    }
}

}  // namespace
