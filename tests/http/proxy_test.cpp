// Requests through an HTTP proxy, on bytes alone: the proxy URL, the hosts
// that go direct, the CONNECT text, the absolute form and the check of the
// proxy's reply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "http/proxy.h"
#include "http/request_text.h"
#include "http/url.h"
#include "platform/results.h"
#include "platform/str.h"

namespace {

TEST(Proxy, ParsesTheProxyUrl)
{
    struct Row {
        const char* text;
        int result;
        const char* host;
        bool ipv6;
        int port;
        const char* credentials;
    };
    // Credentials are expected percent-decoded and then Base64-encoded, ready for a Basic header:
    // "a%20b:%25" becomes "a b:%" and then "YSBiOiU=". An IPv6 host loses its brackets and sets
    // ipv6Literal instead. A refused URL must leave empty strings and port 0, not half-read parts.
    const Row rows[] = {
        {"http://proxy.lan:3128", PROXY_OK, "proxy.lan", false, 3128, ""},
        {"proxy.lan:3128", PROXY_OK, "proxy.lan", false, 3128, ""},
        {"HTTP://proxy.lan:3128/", PROXY_OK, "proxy.lan", false, 3128, ""},
        {"http://u:p@127.0.0.1:8080", PROXY_OK, "127.0.0.1", false, 8080, "dTpw"},
        {"http://alice:s3cret@p:1", PROXY_OK, "p", false, 1, "YWxpY2U6czNjcmV0"},
        {"http://a%20b:%25@p:3128", PROXY_OK, "p", false, 3128, "YSBiOiU="},
        {"http://[::1]:3128", PROXY_OK, "::1", true, 3128, ""},
        {"http://proxy.lan", PROXY_BAD, "", false, 0, ""},
        {"http://[::1]", PROXY_BAD, "", false, 0, ""},
        {"http://u:p@proxy.lan", PROXY_BAD, "", false, 0, ""},
        {"https://proxy.lan:3128", PROXY_BAD, "", false, 0, ""},
        {"socks5://proxy.lan:1080", PROXY_BAD, "", false, 0, ""},
        {"http://proxy.lan:3128/path", PROXY_BAD, "", false, 0, ""},
        {"http://proxy.lan:99999", PROXY_BAD, "", false, 0, ""},
        {"http://:3128", PROXY_BAD, "", false, 0, ""},
        {"", PROXY_BAD, "", false, 0, ""},
    };
    for (const Row& row : rows) {
        ProxyServer proxy;
        EXPECT_EQ(proxy_parse(row.text, proxy), row.result) << row.text;
        EXPECT_EQ(proxy.on, row.result == PROXY_OK) << row.text;
        EXPECT_STREQ(proxy.host, row.host) << row.text;
        EXPECT_EQ(proxy.ipv6Literal, row.ipv6) << row.text;
        EXPECT_EQ(proxy.port, row.port) << row.text;
        EXPECT_STREQ(proxy.credentials, row.credentials) << row.text;
    }
}

// A list item matches the whole host or a tail of it that follows a dot, whatever the case:
// "example.org" covers "a.b.Example.ORG" but not "badexample.org", where the tail follows a 'd'. A
// leading dot in the item changes nothing, blanks around an item are ignored, and an empty item
// matches no host.
TEST(Proxy, BypassListMatchesNamesAndTheNamesBelowThem)
{
    struct Row {
        const char* list;
        const char* host;
        bool bypassed;
    };
    const Row rows[] = {
        {"example.org", "example.org", true},
        {"example.org", "a.example.org", true},
        {"example.org", "a.b.Example.ORG", true},
        {".example.org", "example.org", true},
        {".example.org", "a.example.org", true},
        {"example.org", "badexample.org", false},
        {"example.org", "example.org.evil", false},
        {"a.example.org", "example.org", false},
        {"*", "anything.at.all", true},
        {"*.example.org", "a.example.org", false},  // '*' stands alone only
        {"one.lan, example.org ,two.lan", "x.example.org", true},
        {"one.lan,,two.lan", "two.lan", true},
        {"one.lan,two.lan", "three.lan", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"0.0.1", "127.0.0.1", true},  // as curl: a suffix on dots, addresses too
        {"", "example.org", false},
        {" , ", "example.org", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(proxy_bypassed(row.list, row.host), row.bypassed)
            << '"' << row.list << "\" for " << row.host;
}

// EXPECT_EQ is used because GoogleTest's ASSERT macros return without a value and so compile only
// in void functions. After a failed parse the test is marked as failed and the caller still gets
// url.
HttpUrl parsed(const char* text)
{
    HttpUrl url;
    const char* reason = nullptr;
    EXPECT_EQ(url_parse(text, url, reason), HTTP_OK) << text;
    return url;
}

ProxyServer proxyAt(const char* text)
{
    ProxyServer proxy;
    EXPECT_EQ(proxy_parse(text, proxy), PROXY_OK) << text;
    return proxy;
}

TEST(Proxy, PicksTheProxyOfTheSchemeUnlessTheHostIsBypassed)
{
    ProxySettings settings;
    // The two proxies differ in host name, so the result shows which setting was read.
    settings.http = proxyAt("http://plain:1");
    settings.https = proxyAt("http://secure:2");
    (void)strcat1(settings.noProxy, settings.noProxy + sizeof settings.noProxy, "lan");
    EXPECT_STREQ(proxy_for(settings, parsed("http://example.org/"))->host, "plain");
    EXPECT_STREQ(proxy_for(settings, parsed("https://example.org/"))->host, "secure");
    EXPECT_EQ(proxy_for(settings, parsed("https://printer.lan/")), nullptr);
    // With the https proxy cleared, an https URL goes direct: the http proxy, still set, must not
    // step in for it.
    settings.https = ProxyServer{};
    EXPECT_EQ(proxy_for(settings, parsed("https://example.org/")), nullptr);
}

std::string connectText(const char* url, const char* proxy, bool hide)
{
    char out[PROXY_CONNECT_SIZE];
    EXPECT_NE(proxy_connect_text(out, out + sizeof out, parsed(url), proxyAt(proxy), hide),
              nullptr);
    return out;
}

// CONNECT names host and port in both lines, even the default 443, and puts an IPv6 literal in
// brackets. The path "/x" stays out, since the proxy only opens a tunnel.
TEST(Proxy, ConnectTextNamesTheServerAndCarriesTheCredentials)
{
    EXPECT_EQ(connectText("https://example.org/x", "http://p:3128", false),
              "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n");
    EXPECT_EQ(connectText("https://[2001:db8::1]:8443/", "http://u:p@p:3128", false),
              "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
              "Proxy-Authorization: Basic dTpw\r\n\r\n");
    EXPECT_EQ(connectText("https://example.org/", "http://u:p@p:3128", true),
              "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n"
              "Proxy-Authorization: Basic (hidden)\r\n\r\n");
}

std::string absolute(const char* url, const char* text, bool post, const char* proxy, bool hide)
{
    const HttpUrl server = parsed(url);
    char request[HTTP_REQUEST_SIZE];
    // The request is built as for a direct connection and rewritten afterwards. Its own hide
    // argument is false, so the helper's hide reaches the proxy's login alone.
    char* end = http_build_request(request, request + sizeof request, server, text, post, false);
    EXPECT_NE(end, nullptr);
    char out[HTTP_REQUEST_SIZE + PROXY_EXTRA_SIZE];
    char* written = proxy_absolute_request(out, out + sizeof out, request,
                                           static_cast<size_t>(end - request), server,
                                           proxyAt(proxy), hide);
    EXPECT_NE(written, nullptr);
    return std::string(out, written ? static_cast<size_t>(written - out) : 0);
}

// The request line gets scheme, host and port, with port 80 written out, while Host keeps its
// short form. The proxy's login goes in directly after the request line; the server's
// Authorization and the body pass through unchanged.
TEST(Proxy, AbsoluteFormRewritesOnlyTheRequestLineAndAddsTheProxyLogin)
{
    EXPECT_EQ(absolute("http://example.org/store?k=1", "t=20", false, "http://p:3128", false),
              "GET http://example.org:80/store?k=1&t=20 HTTP/1.1\r\nHost: example.org\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(absolute("http://s:p@[::1]:8080", "t=20", true, "http://u:p@p:3128", false),
              "POST http://[::1]:8080/ HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n"
              "Host: [::1]:8080\r\nAuthorization: Basic czpw\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 4\r\n"
              "Connection: close\r\n\r\nt=20");
    EXPECT_EQ(absolute("http://example.org/", "t=20", false, "http://u:p@p:3128", true),
              "GET http://example.org:80/?t=20 HTTP/1.1\r\nProxy-Authorization: Basic (hidden)\r\n"
              "Host: example.org\r\nConnection: close\r\n\r\n");
}

TEST(Proxy, AbsoluteFormRefusesWhatDoesNotFit)
{
    const char request[] = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    char out[40];
    EXPECT_EQ(proxy_absolute_request(out, out + sizeof out, request, sizeof request - 1,
                                     parsed("http://example.org/x"), proxyAt("p:1"), false),
              nullptr);
    // Here the room would do, but "GET" alone has no target to rewrite, so the input itself is
    // refused.
    EXPECT_EQ(proxy_absolute_request(out, out + sizeof out, "GET", 3, parsed("http://h/"),
                                     proxyAt("p:1"), false),
              nullptr);
}

TEST(Proxy, ReplyToConnectDecidesOnceItsHeadHasEnded)
{
    struct Row {
        std::string reply;
        int result;
        int code;
        const char* reason;
        size_t head;
    };
    // This head is longer than PROXY_REPLY_SIZE and has no blank line, so waiting for more bytes
    // is pointless: the answer is PROXY_NOT_HTTP, where a short unfinished head gives PROXY_AGAIN.
    const std::string longHead = "HTTP/1.1 200 OK\r\nX: " + std::string(PROXY_REPLY_SIZE, 'x');
    // The head length counts the blank line but nothing behind it: in the second row 17 + 16 + 2
    // bytes make 35, and the two bytes that follow belong to the tunnel.
    const Row rows[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", PROXY_OK, 200, "Connection established", 39},
        {"HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n\x16\x03", PROXY_OK, 200, "OK", 35},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
         PROXY_REFUSED, 407, "Proxy Authentication Required", 73},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", PROXY_REFUSED, 502, "Bad Gateway", 28},
        {"HTTP/1.1 200 OK\r\n", PROXY_AGAIN, 0, "", 0},
        {"", PROXY_AGAIN, 0, "", 0},
        {"SSH-2.0-x\r\n\r\n", PROXY_NOT_HTTP, 0, "", 13},
        {longHead, PROXY_NOT_HTTP, 0, "", 0},
    };
    for (const Row& row : rows) {
        AnswerStatus status{};
        size_t head = 0;
        EXPECT_EQ(proxy_reply_check(row.reply.data(), row.reply.size(), status, &head),
                  row.result)
            << row.reply;
        // Code and reason are compared just for replies that were read as HTTP; the 0 and "" in
        // the other rows are fillers.
        if (row.result == PROXY_OK || row.result == PROXY_REFUSED) {
            EXPECT_EQ(status.code, row.code) << row.reply;
            EXPECT_STREQ(status.reason, row.reason) << row.reply;
        }
        EXPECT_EQ(head, row.head) << row.reply;
    }
}

TEST(Proxy, ReplyIsShownWithoutWhatCouldDriveATerminal)
{
    const std::string reply = "HTTP/1.1 403 \x1b[2JNo\r\n\tX: \r\xff\r\n\r\n";
    // One byte can grow to four characters, as 0x1b does to "\x1b", and the last place is for the
    // NUL.
    char out[4 * PROXY_REPLY_SIZE + 1];
    ASSERT_NE(proxy_reply_shown(out, out + sizeof out, reply.data(), reply.size()), nullptr);
    // Tabs and CR LF pairs stay as they are; a CR without its LF is escaped, because alone it
    // would move the cursor back over the line.
    EXPECT_STREQ(out, "HTTP/1.1 403 \\x1b[2JNo\r\n\tX: \\x0d\\xff\r\n\r\n");
    AnswerStatus status{};
    status.code = 407;
    (void)strcat1(status.reason, status.reason + sizeof status.reason, "Proxy Authentication Required");
    char why[128];
    ASSERT_NE(proxy_refusal_text(why, why + sizeof why, status), nullptr);
    EXPECT_STREQ(why, "HTTP 407 Proxy Authentication Required");
    status.code = 502;
    // Without a reason the text must end at the code, with no blank left behind it.
    status.reason[0] = '\0';
    ASSERT_NE(proxy_refusal_text(why, why + sizeof why, status), nullptr);
    EXPECT_STREQ(why, "HTTP 502");
}

}  // namespace
