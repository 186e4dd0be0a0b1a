// The rule file's URL: split into its parts, and how the parts come out
// in the request line and the headers.
#include <gtest/gtest.h>

#include <string>

#include "http/client.h"
#include "http/request_text.h"
#include "http/url.h"
#include "platform/results.h"

namespace {

// Builds hosts and paths that sit just at or beyond the 255-byte limits, where a literal would be
// hard to count.
std::string many(char ch, size_t count)
{
    return std::string(count, ch);
}

// The URL forms that worked before the parser knew schemes, credentials and
// IPv6 keep their host, port and path.
TEST(DecodeURL, SplitsHostPortAndPath)
{
    // The fields are std::string so that rows can be put together with many() at run time. The
    // text in why names the row when a check fails.
    struct Row {
        std::string url;
        std::string host;
        int port;
        std::string path;
        const char* why;
    };
    // DecodeURL reports no errors, so odd input is pinned by what it leaves in host, port and
    // path. The host limit counts bytes read, not bytes kept: after 254 blanks the 'a' is byte 255
    // and stays, while the 'b' is cut and the path comes out empty. The path limit counts the
    // slash, so "/" and 254 letters fit.
    const Row rows[] = {
        {"http://example.org:81/cgi/store", "example.org", 81, "/cgi/store", "all three parts"},
        {"example.org", "example.org", 80, "", "host only"},
        {"   http://h/p", "h", 80, "/p", "leading blanks skipped"},
        {"http://h o\tst\r/pa th\r", "host", 80, "/pa%20th",
         "blanks in the host dropped, in the path encoded; a trailing CR dropped"},
        {"http://h\xC3\xA9x/\x80p", "hx", 80, "/%80p",
         "bytes above 0x7E: dropped in the host, encoded in the path"},
        {"http://h:/p", "h", 80, "/p", "':' without digits keeps port 80"},
        {"http://h:81?x", "h", 81, "/?x", "'?' right after the port: the root's query"},
        {"http://h: 81/p", "h", 81, "/p", "the port reader skips white space"},
        {"http://h:99999/p", "h", 0, "/p", "a port above 65535 is no port"},
        {"HTTP://h/p", "h", 80, "/p", "upper-case scheme"},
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
        // No row expects -1, so a port that DecodeURL failed to set shows up as a mismatch.
        int port = -1;
        DecodeURL(row.url.c_str(), host, path, port);
        // The right-hand side is a std::string, so this compares the characters; two char arrays
        // would be compared by address.
        EXPECT_EQ(host, row.host);
        EXPECT_EQ(port, row.port);
        EXPECT_EQ(path, row.path);
    }
}

// Every URL form: its parts, and the request line and headers of a GET
// with the text "id=1". `auth` is the Authorization line, "" for none.
TEST(UrlParse, FormsAndTheirRequests)
{
    // Scheme, host and port are checked for refused URLs too, so the values left behind by a
    // failed parse are part of the contract. The request line is given without its " HTTP/1.1",
    // which the loop adds, and the three request fields stay empty for a refused URL.
    struct Row {
        std::string url;
        const char* reason;  // nullptr: a good URL
        int scheme;
        std::string host;
        int port;
        std::string requestLine;
        std::string hostLine;
        std::string auth;
        const char* why;
    };
    const Row rows[] = {
        {"http://example.org:81/cgi/store", nullptr, URL_HTTP, "example.org", 81,
         "GET /cgi/store?id=1", "Host: example.org:81", "", "scheme, host, port and path"},
        {"example.org", nullptr, URL_HTTP, "example.org", 80, "GET /?id=1", "Host: example.org",
         "", "no scheme is http, no path is /"},
        {"127.0.0.1:8080/store", nullptr, URL_HTTP, "127.0.0.1", 8080, "GET /store?id=1",
         "Host: 127.0.0.1:8080", "", "no scheme, with a port"},
        {"HTTP://h/p", nullptr, URL_HTTP, "h", 80, "GET /p?id=1", "Host: h", "",
         "scheme in upper case"},
        {"hTtP://h:8080/p", nullptr, URL_HTTP, "h", 8080, "GET /p?id=1", "Host: h:8080", "",
         "scheme in mixed case"},
        {"https://h/p", nullptr, URL_HTTPS, "h", 443, "GET /p?id=1", "Host: h", "",
         "https: port 443, which the Host header leaves out"},
        {"https://h:443/p", nullptr, URL_HTTPS, "h", 443, "GET /p?id=1", "Host: h", "",
         "https with its default port written out"},
        {"HTTPS://h:8443/p", nullptr, URL_HTTPS, "h", 8443, "GET /p?id=1", "Host: h:8443", "",
         "https in upper case, another port"},
        {"https://h:80/p", nullptr, URL_HTTPS, "h", 80, "GET /p?id=1", "Host: h:80", "",
         "https on port 80 names it"},
        {"https://u:p@[::1]/p", nullptr, URL_HTTPS, "::1", 443, "GET /p?id=1", "Host: [::1]",
         "Authorization: Basic dTpw", "https with credentials and an IPv6 literal"},
        {"ftp://h/p", "unsupported scheme", URL_HTTP, "h", 80, "", "", "", "another scheme"},
        {"http://h/store.php?key=abc", nullptr, URL_HTTP, "h", 80,
         "GET /store.php?key=abc&id=1", "Host: h", "", "a query in the path: joined with '&'"},
        {"http://h/p?", nullptr, URL_HTTP, "h", 80, "GET /p?&id=1", "Host: h", "",
         "an empty query in the path"},
        {"http://h:8080?key=abc", nullptr, URL_HTTP, "h", 8080, "GET /?key=abc&id=1",
         "Host: h:8080", "", "a query without a path is the root's, joined with '&'"},
        {"h?key=abc#top", nullptr, URL_HTTP, "h", 80, "GET /?key=abc&id=1", "Host: h", "",
         "the same without a scheme, the fragment dropped"},
        {"http://user:pass@h/p", nullptr, URL_HTTP, "h", 80, "GET /p?id=1", "Host: h",
         "Authorization: Basic dXNlcjpwYXNz", "credentials are not the host"},
        {"http://us%65r:p%40ss%3a@h:81/p", nullptr, URL_HTTP, "h", 81, "GET /p?id=1",
         "Host: h:81", "Authorization: Basic dXNlcjpwQHNzOg==",
         "percent-escapes in user and password decoded"},
        {"http://user@h/", nullptr, URL_HTTP, "h", 80, "GET /?id=1", "Host: h",
         "Authorization: Basic dXNlcjo=", "a user without a password"},
        {"http://a@b:c@h/", nullptr, URL_HTTP, "h", 80, "GET /?id=1", "Host: h",
         "Authorization: Basic YUBiOmM=", "the last '@' ends the credentials"},
        {"http://u:p@[::1]:8080/p", nullptr, URL_HTTP, "::1", 8080, "GET /p?id=1",
         "Host: [::1]:8080", "Authorization: Basic dTpw", "credentials and an IPv6 literal"},
        {"http://[::1]:8080/p", nullptr, URL_HTTP, "::1", 8080, "GET /p?id=1", "Host: [::1]:8080",
         "", "IPv6 literal with a port"},
        {"http://[2001:db8::7]/p", nullptr, URL_HTTP, "2001:db8::7", 80, "GET /p?id=1",
         "Host: [2001:db8::7]", "", "IPv6 literal without a port"},
        {"[::ffff:127.0.0.1]:81", nullptr, URL_HTTP, "::ffff:127.0.0.1", 81, "GET /?id=1",
         "Host: [::ffff:127.0.0.1]:81", "", "IPv6 literal without scheme or path"},
        {"http://[::1/p", "bad IPv6 address", URL_HTTP, "", 80, "", "", "", "no ']'"},
        {"http://[zz::1]/p", "bad IPv6 address", URL_HTTP, "zz::1", 80, "", "", "",
         "not an IPv6 address"},
        {"http://[::1]x/p", "bad IPv6 address", URL_HTTP, "::1", 80, "", "", "",
         "text after the ']'"},
        {"http://h:1/p", nullptr, URL_HTTP, "h", 1, "GET /p?id=1", "Host: h:1", "", "port 1"},
        {"http://h:65535/p", nullptr, URL_HTTP, "h", 65535, "GET /p?id=1", "Host: h:65535", "",
         "port 65535"},
        {"http://h:080/p", nullptr, URL_HTTP, "h", 80, "GET /p?id=1", "Host: h", "",
         "leading zeros"},
        {"http://h:/p", nullptr, URL_HTTP, "h", 80, "GET /p?id=1", "Host: h", "",
         "an empty port is the default"},
        {"http://h:0/p", "bad port", URL_HTTP, "h", 0, "", "", "", "port 0"},
        {"http://h:65536/p", "bad port", URL_HTTP, "h", 0, "", "", "", "port 65536"},
        {"http://h:70000/p", "bad port", URL_HTTP, "h", 0, "", "", "", "port 70000"},
        {"http://h:99999999999999999999/p", "bad port", URL_HTTP, "h", 0, "", "", "",
         "a port too long for any integer"},
        {"http://h:-1/p", "bad port", URL_HTTP, "h", 0, "", "", "", "a negative port"},
        {"http://h:8080x/p", "bad port", URL_HTTP, "h", 0, "", "", "", "digits, then a letter"},
        {"http://h:abc/p", "bad port", URL_HTTP, "h", 0, "", "", "", "no digits"},
        {"", "no host", URL_HTTP, "", 80, "", "", "", "empty URL"},
        {"http:///p", "no host", URL_HTTP, "", 80, "", "", "", "empty host"},
        {"http://user:pw@/p", "no host", URL_HTTP, "", 80, "", "", "", "credentials, no host"},
        {"http://h/my path/x", nullptr, URL_HTTP, "h", 80, "GET /my%20path/x?id=1", "Host: h", "",
         "a blank in the path is encoded"},
        {"http://h/caf\xC3\xA9\x7F", nullptr, URL_HTTP, "h", 80, "GET /caf%C3%A9%7F?id=1",
         "Host: h", "", "bytes above 0x7E in the path are encoded"},
        {"http://h/p#frag", nullptr, URL_HTTP, "h", 80, "GET /p?id=1", "Host: h", "",
         "the fragment is never sent"},
        {"http://h/p?a=1#frag?x", nullptr, URL_HTTP, "h", 80, "GET /p?a=1&id=1", "Host: h", "",
         "query kept, fragment dropped"},
        {"http://h#frag", nullptr, URL_HTTP, "h", 80, "GET /?id=1", "Host: h", "",
         "a fragment right after the host"},
        {"  http://h/p \t\r", nullptr, URL_HTTP, "h", 80, "GET /p?id=1", "Host: h", "",
         "blanks in front and white space behind dropped"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        HttpUrl url;
        // Starts as nullptr so that the check below proves url_parse writes it on success as well:
        // EXPECT_STREQ tells a null pointer from an empty string, and a good URL must give "".
        const char* reason = nullptr;
        int result = url_parse(row.url.c_str(), url, reason);
        EXPECT_EQ(result, row.reason ? HTTP_BAD_URL : HTTP_OK);
        EXPECT_STREQ(reason, row.reason ? row.reason : "");
        EXPECT_EQ(url.scheme, row.scheme);
        EXPECT_EQ(url.host, row.host);
        EXPECT_EQ(url.port, row.port);
        // A refused URL has no request to build, so its row ends with the parts checked above.
        if (row.reason)
            continue;
        char request[HTTP_REQUEST_SIZE];
        // A failure has to end the test here, because the buffer is read as a string next.
        ASSERT_NE(http_build_request(request, request + sizeof request, url, "id=1", false,
                                     false),
                  nullptr);
        // The Authorization line, when there is one, stands between Host and Connection and brings
        // its own line end. Without credentials nothing is added at all, since an empty line at
        // that place would end the headers early.
        std::string expected = row.requestLine + " HTTP/1.1\r\n" + row.hostLine + "\r\n" +
                               (row.auth.empty() ? "" : row.auth + "\r\n") +
                               "Connection: close\r\n\r\n";
        EXPECT_EQ(request, expected);
    }
}

// POST keeps its path as it is, with or without a query; the credentials
// follow Host; the trace form shows "***" for them.
TEST(HttpBuildRequest, ExactBytes)
{
    // The expected text is the whole request, so a header that moves, repeats or changes its
    // spelling fails the row. The text sent is "id=1" in each row, which is where Content-Length 4
    // comes from.
    struct Row {
        const char* url;
        bool post;
        bool hide;
        const char* expected;
        const char* why;
    };
    // A POST carries the text as its body and leaves a query such as "?k=v" untouched, while a GET
    // joins the text to the path. With hide set the scheme word "Basic" stays readable and the
    // Base64 part alone becomes "***", so the trace still tells that a login was sent.
    const Row rows[] = {
        {"http://h:81/s?k=v", true, false,
         "POST /s?k=v HTTP/1.1\r\nHost: h:81\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\nid=1",
         "POST with a query in the path"},
        {"http://u:p@h/s", true, false,
         "POST /s HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\nid=1",
         "POST with credentials"},
        {"http://u:p@h/s", true, true,
         "POST /s HTTP/1.1\r\nHost: h\r\nAuthorization: Basic ***\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\nid=1",
         "POST, credentials hidden"},
        {"http://u:p@h/s", false, true,
         "GET /s?id=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Basic ***\r\nConnection: close\r\n\r\n",
         "GET, credentials hidden"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        HttpUrl url;
        const char* reason = nullptr;
        // ASSERT is needed because the request is built from url, which must hold a parsed URL by
        // then.
        ASSERT_EQ(url_parse(row.url, url, reason), HTTP_OK);
        char request[HTTP_REQUEST_SIZE];
        ASSERT_NE(http_build_request(request, request + sizeof request, url, "id=1", row.post,
                                     row.hide),
                  nullptr);
        EXPECT_STREQ(request, row.expected);
    }
}

// Added headers follow Host and the credentials; the trace form shows
// every added header's name with "(hidden)", the gateway's own as sent.
TEST(HttpBuildRequest, AddedHeadersAndTheirTraceForm)
{
    // The headers field holds complete lines, each with its own CR LF, as they go into the
    // request. The sent field is what goes on the wire, and shown is the trace form made from it.
    struct Row {
        const char* url;
        bool post;
        const char* headers;
        const char* sent;
        const char* shown;
    };
    // Added headers are not merged with the built-in ones: the second row ends up with two
    // Content-Type lines. In the trace the added one reads "(hidden)" while the built-in one keeps
    // its value. An added Authorization hides its whole value, "Token" included, whereas the login
    // from the URL keeps the word "Basic". A null headers pointer adds nothing, and the trace form
    // then equals the request.
    const Row rows[] = {
        {"http://h/s", false, "X-Key: k1\r\nAuthorization: Token t2\r\n",
         "GET /s?id=1 HTTP/1.1\r\nHost: h\r\nX-Key: k1\r\nAuthorization: Token t2\r\n"
         "Connection: close\r\n\r\n",
         "GET /s?id=1 HTTP/1.1\r\nHost: h\r\nX-Key: (hidden)\r\nAuthorization: (hidden)\r\n"
         "Connection: close\r\n\r\n"},
        {"http://u:p@h/s", true, "Content-Type: text/plain\r\n",
         "POST /s HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\n"
         "Content-Type: text/plain\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\nid=1",
         "POST /s HTTP/1.1\r\nHost: h\r\nAuthorization: Basic ***\r\n"
         "Content-Type: (hidden)\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\nid=1"},
        {"http://h/s", true, nullptr,
         "POST /s HTTP/1.1\r\nHost: h\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\nid=1",
         "POST /s HTTP/1.1\r\nHost: h\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4\r\n"
         "Connection: close\r\n\r\nid=1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sent);
        HttpUrl url;
        const char* reason = nullptr;
        ASSERT_EQ(url_parse(row.url, url, reason), HTTP_OK);
        char request[HTTP_REQUEST_SIZE];
        // The hide argument is false, so the request holds the real "dTpw". Any "***" or
        // "(hidden)" checked below must therefore come from http_request_shown working on the
        // finished text.
        ASSERT_NE(http_build_request(request, request + sizeof request, url, "id=1", row.post,
                                     false, row.headers),
                  nullptr);
        EXPECT_STREQ(request, row.sent);
        char shown[HTTP_REQUEST_SIZE];
        http_request_shown(request, shown, shown + sizeof shown);
        EXPECT_STREQ(shown, row.shown);
    }
}

// file:// takes an absolute path, byte for byte, and no host.
TEST(UrlParse, FilePaths)
{
    // One field serves both outcomes: a path means the URL must be accepted with exactly that
    // path, and nullptr means it must be refused.
    struct Row {
        const char* url;
        const char* path;  // nullptr: refused as a bad file path
    };
    const Row rows[] = {
        {"file:///var/lib/tavrix/readings.jsonl", "/var/lib/tavrix/readings.jsonl"},
        {"FILE:///run/my fifo#1?x", "/run/my fifo#1?x"},
        {"file://host/readings", nullptr},
        {"file://", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        HttpUrl url;
        const char* reason = nullptr;
        int result = url_parse(row.url, url, reason);
        // The kind must be known even when the path is refused, so this check stands before the
        // split into good and bad rows.
        EXPECT_TRUE(url_is_file(url));
        if (row.path) {
            EXPECT_EQ(result, HTTP_OK) << reason;
            EXPECT_STREQ(url.path, row.path);
        } else {
            EXPECT_EQ(result, HTTP_BAD_URL);
            EXPECT_STREQ(reason, "bad file path");
        }
    }
}

// influx:// names a database (1.x) or an org and a bucket (2.x): the
// write path, the measurement, the port and TLS.
TEST(UrlParse, InfluxForms)
{
    // The third field has two meanings: the measurement for an accepted URL and the reason for a
    // refused one. Port and TLS are checked in both cases.
    struct Row {
        const char* url;
        const char* path;  // nullptr: refused with `reason`
        const char* measurementOrReason;
        int port;
        bool tls;
    };
    // The two forms exclude each other: a database together with org and bucket is refused, and so
    // is an org without its bucket. An option value that goes into the write path stays encoded,
    // as in "b%201", while the measurement is decoded, "my%20room" giving "my room". A measurement
    // that decodes to text with a backslash or a line feed is refused, and so is an unknown
    // option. Without a measurement option the name is "tavrix", and without a port it is 8086.
    const Row rows[] = {
        {"influx://db.lan/home", "/write?db=home&precision=s", "tavrix", 8086, false},
        {"INFLUXS://db.lan:9999/home?measurement=my%20room", "/write?db=home&precision=s",
         "my room", 9999, true},
        {"influx://h/?org=acme&bucket=b%201&measurement=m", "/api/v2/write?org=acme&bucket=b%201&precision=s",
         "m", 8086, false},
        {"influx://h/", nullptr, "no InfluxDB database", 8086, false},
        {"influx://h", nullptr, "no InfluxDB database", 8086, false},
        {"influx://h/db?org=acme&bucket=b", nullptr, "bad InfluxDB option", 8086, false},
        {"influx://h/?org=acme", nullptr, "bad InfluxDB option", 8086, false},
        {"influx://h/db?retention=1", nullptr, "bad InfluxDB option", 8086, false},
        {"influx://h/db?measurement=a%5Cb", nullptr, "bad InfluxDB option", 8086, false},
        {"influx://h/db?measurement=a%0Ab", nullptr, "bad InfluxDB option", 8086, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        HttpUrl url;
        const char* reason = nullptr;
        int result = url_parse(row.url, url, reason);
        EXPECT_TRUE(url_is_influx(url));
        // The influxs scheme has to count as https here, since the transport asks for TLS through
        // this same question.
        EXPECT_EQ(url_is_https(url), row.tls);
        EXPECT_EQ(url.port, row.port);
        if (!row.path) {
            EXPECT_EQ(result, HTTP_BAD_URL);
            EXPECT_STREQ(reason, row.measurementOrReason);
            // The path and measurement checks below apply to accepted URLs alone.
            continue;
        }
        EXPECT_EQ(result, HTTP_OK) << reason;
        EXPECT_STREQ(url.path, row.path);
        EXPECT_STREQ(url.influx.measurement, row.measurementOrReason);
    }
}

// The parsed URL is kept for its text; another text is parsed afresh.
TEST(UrlParsedOnce, FollowsTheText)
{
    // Starts at a value that differs from HTTP_OK, so the first check proves that the call sets
    // it.
    int result = -1;
    const char* reason = nullptr;
    const HttpUrl& first = url_parsed_once("http://a:81/x", result, reason);
    EXPECT_EQ(result, HTTP_OK);
    EXPECT_STREQ(first.host, "a");
    // A refused text has to replace the earlier one as well, and its result and reason must come
    // out of this call, not the HTTP_OK of the call before. The first reference is not read again
    // after this point, because the kept URL may have changed under it.
    const HttpUrl& second = url_parsed_once("http://b:0/x", result, reason);
    EXPECT_EQ(result, HTTP_BAD_URL);
    EXPECT_STREQ(reason, "bad port");
    EXPECT_STREQ(second.host, "b");
    // Going back to the first text after a refused one must give a good result and port 81 again,
    // with no trace of the "bad port" in between.
    const HttpUrl& third = url_parsed_once("http://a:81/x", result, reason);
    EXPECT_EQ(result, HTTP_OK);
    EXPECT_EQ(third.port, 81);
}

}  // namespace
