// Requests against the loopback capture server: the exact bytes sent, the
// result codes, the bounded waits and the verbose trace.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "http/client.h"
#include "kit/capture_server.h"
#include "kit/net.h"
#include "kit/time_scale.h"
#include "kit/verbose_output.h"
#include "platform/results.h"
#include "platform/trace.h"
#include "report/template.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;
using std::chrono::seconds;

const char* const TEMPLATE = "id==$i&&v==$v&&t==$S";
const char* const EXPANDED = "id=12&v=21%2E5&t=600";
const char* const OK_ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

context reading()
{
    return context{3, 12, 600, 21.45f, 57.9f};
}

std::string url(const std::string& address, int port, const char* path)
{
    return "http://" + address + ":" + std::to_string(port) + path;
}

// A path that holds a query already takes the text after '&'.
std::string getText(const std::string& path, const std::string& text, const std::string& host)
{
    const char* join = path.find('?') == std::string::npos ? "?" : "&";
    return "GET " + path + join + text + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n\r\n";
}

std::string postText(const std::string& path, const std::string& text, const std::string& host)
{
    return "POST " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

TEST(HttpRequest, SendsExactlyTheRequestText)
{
    struct Row {
        bool post;
        const char* path;  // in the URL
        const char* tmpl;
        const char* sentPath;
        const char* text;
        const char* why;
    };
    const Row rows[] = {
        {false, "/store", TEMPLATE, "/store", EXPANDED, "GET with a query"},
        {true, "/store", TEMPLATE, "/store", EXPANDED, "POST with a body"},
        {false, "", "", "/", "", "GET without path or text still carries the '?'"},
        {true, "", "", "/", "", "POST with an empty body"},
        {false, "/cgi/s?fixed=1", "$i", "/cgi/s?fixed=1", "12",
         "a '?' in the URL stays, the text joins with '&'"},
        {true, "/cgi/s?fixed=1", "$i", "/cgi/s?fixed=1", "12", "POST keeps the path as it is"},
        {false, "/my path/\xC3\xA9#top", "$i", "/my%20path/%C3%A9", "12",
         "path bytes encoded, the fragment left out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answer(OK_ANSWER));
        ASSERT_NE(port, 0);
        std::string target = url("127.0.0.1", port, row.path);
        EXPECT_EQ(httpRequest(target.c_str(), row.tmpl, reading(), row.post), HTTP_OK);
        ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
        std::string host = "127.0.0.1:" + std::to_string(port);
        std::string expected = row.post ? postText(row.sentPath, row.text, host)
                                        : getText(row.sentPath, row.text, host);
        EXPECT_EQ(server.requests(), std::vector<std::string>{expected});
    }
}

// Port 80 needs its own loopback address so no other server is in the way;
// without the right to bind it the check is skipped.
TEST(HttpRequest, HostHeaderOmitsPort80)
{
    std::mt19937 pick(static_cast<unsigned>(getpid()));
    std::string address = "127." + std::to_string(10 + pick() % 200) + "." +
                          std::to_string(pick() % 250) + "." + std::to_string(1 + pick() % 250);
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        CaptureServer server;
        if (server.start(CaptureBehaviour::answer(OK_ANSWER), address.c_str(), 80) != 80)
            GTEST_SKIP() << "cannot listen on " << address << ":80";
        std::string target = "http://" + address + "/store";
        EXPECT_EQ(httpRequest(target.c_str(), TEMPLATE, reading(), post), HTTP_OK);
        ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
        std::string expected = post ? postText("/store", EXPANDED, address)
                                    : getText("/store", EXPANDED, address);
        EXPECT_EQ(server.requests(), std::vector<std::string>{expected});
    }
}

// Shortens the bounds of every request for one test, so that an answer
// that never ends costs a fraction of the real 5 seconds.
struct ShortBounds {
    explicit ShortBounds(int ms) { http_set_bounds_ms(ms, ms, ms); }
    ~ShortBounds() { http_set_bounds_ms(0, 0, 0); }
};

// Answers `text`, then holds the connection open.
CaptureBehaviour held(const std::string& text)
{
    CaptureBehaviour b = CaptureBehaviour::answer(text);
    b.holdAfter = true;
    return b;
}

TEST(HttpRequest, ResultFollowsTheStatusLine)
{
    struct Row {
        CaptureBehaviour behaviour;
        int expected;
        int code;
        const char* reason;
        const char* why;
    };
    const std::string big(4096, 'b');
    const Row rows[] = {
        {CaptureBehaviour::answer(OK_ANSWER), HTTP_OK, 200, "OK", "200 with an empty body"},
        {CaptureBehaviour::answer("HTTP/1.0 204 No Content\r\n\r\n"), HTTP_OK, 204, "No Content",
         "HTTP/1.0 and 204"},
        {CaptureBehaviour::answer("HTTP/1.1 299\r\n\r\n"), HTTP_OK, 299, "", "no reason phrase"},
        {CaptureBehaviour::answer("HTTP/1.1 200"), HTTP_OK, 200, "", "the shortest status line"},
        {CaptureBehaviour::answer("HTTP/1.1 500 Oops\r\n\r\n"), HTTP_STATUS, 500, "Oops",
         "an error status"},
        {CaptureBehaviour::answer("HTTP/1.1 301 Moved Permanently\r\nLocation: "
                                  "https://127.0.0.1/store\r\nContent-Length: 0\r\n\r\n"),
         HTTP_STATUS, 301, "Moved Permanently", "a redirect is not a delivery"},
        {CaptureBehaviour::answer("HTTP/1.1 404 Not\x1b[2JFound\r\n\r\n"), HTTP_STATUS, 404,
         "Not\\x1b[2JFound", "an escape in the reason phrase is shown, not sent"},
        {CaptureBehaviour::answer("HTTP/1.1 199 Early\r\n\r\n"), HTTP_NO_RECEIVE, 0, "",
         "an interim answer alone, then the close: no answer came"},
        {CaptureBehaviour::answer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"),
         HTTP_OK, 200, "OK", "100 Continue, then the final answer"},
        {CaptureBehaviour::answer("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n"
                                  "\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 Stored\r\n\r\n"),
         HTTP_OK, 204, "Stored", "two interim answers with headers, then 204"},
        {CaptureBehaviour::answer("HTTP/1.1 103 Early Hints\r\nLink: " + std::string(120, 'l') +
                                  "\r\n\r\nHTTP/1.1 503 Busy\r\n\r\n"),
         HTTP_STATUS, 503, "Busy", "the final answer beyond the shown bytes still decides"},
        {CaptureBehaviour::answer("HTTP/1.1 101 Switching Protocols\r\n\r\n"), HTTP_STATUS, 101,
         "Switching Protocols", "101 is no interim answer: not a delivery"},
        {CaptureBehaviour::answer("HTTP/1.1 300 x\r\n\r\n"), HTTP_STATUS, 300, "x", "300"},
        {CaptureBehaviour::answer("HTTP/1.1 20"), HTTP_NOT_HTTP, 0, "", "11 bytes, then the close"},
        {CaptureBehaviour::answer("HTTP/1.1 2000 OK\r\n\r\n"), HTTP_NOT_HTTP, 0, "",
         "four digits"},
        {CaptureBehaviour::answer("HTTP/2 200 OK\r\n\r\n"), HTTP_NOT_HTTP, 0, "", "not 1.x"},
        {CaptureBehaviour::answer("http/1.1 200 OK\r\n\r\n"), HTTP_NOT_HTTP, 0, "", "lower case"},
        {CaptureBehaviour::answer("<html>stored</html>\n"), HTTP_NOT_HTTP, 0, "", "no status line"},
        {CaptureBehaviour::closeAtOnce(), HTTP_CLOSED_EMPTY, 0, "", "close without answering"},
        {CaptureBehaviour::answer("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + big),
         HTTP_OK, 200, "OK", "a 4 KiB body"},
        {CaptureBehaviour::answerBytes(150), HTTP_NOT_HTTP, 0, "",
         "150 bytes, the connection held: the bound ends the reading, the bytes decide"},
        {CaptureBehaviour::answer("HTTP/1.1 200 OK\r\n\r\n"), HTTP_OK, 200, "OK",
         "no Content-Length: read to the close"},
        {CaptureBehaviour::megabyte(), HTTP_NOT_HTTP, 0, "", "a megabyte of digits"},
        {CaptureBehaviour::reset(), HTTP_NO_RECEIVE, 0, "", "reset after the request"},
        {CaptureBehaviour::hold(), HTTP_NO_RECEIVE, 0, "", "accepted, never answered"},
        {held("HTTP/1.1 200 OK\r\n"), HTTP_OK, 200, "OK",
         "a whole 2xx status line, then nothing: taken, never sent again"},
        {held("HTTP/1.1 503 Busy\r\n"), HTTP_STATUS, 503, "Busy", "the same with 503"},
        {held("HTTP/1.1 200"), HTTP_OK, 200, "",
         "the shortest status line, then nothing: it decides as it does before a close"},
        {held("<html>"), HTTP_NO_RECEIVE, 0, "", "a few other bytes, then nothing"},
    };
    ShortBounds bounds(1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        CaptureServer server;
        int port = server.start(row.behaviour);
        ASSERT_NE(port, 0);
        std::string target = url("127.0.0.1", port, "/store");
        char request[HTTP_REQUEST_SIZE];
        ASSERT_EQ(httpBuild(target.c_str(), TEMPLATE, reading(), false, request,
                            request + sizeof request),
                  HTTP_OK);
        AnswerStatus status{};
        EXPECT_EQ(httpSend(target.c_str(), request, status), row.expected);
        EXPECT_EQ(status.code, row.code);
        EXPECT_STREQ(status.reason, row.reason);
        EXPECT_TRUE(server.wait_for_requests(1, seconds(5)));
    }
}

// The answer is read to its end, so the server is never reset while it
// still writes: to the close, or to the end of the body it announced while
// it keeps the connection open.
TEST(HttpRequest, AnswerIsReadToItsEnd)
{
    struct Row {
        std::string answer;
        int expected;
        const char* why;
    };
    const std::string kib(4096, 'k');
    const std::string mib(1 << 20, 'm');
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\n\r\n" + kib, HTTP_OK, "4 KiB to the close"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + kib, HTTP_OK,
         "4 KiB by its length"},
        {"HTTP/1.1 200 OK\r\n\r\n" + mib, HTTP_OK, "1 MiB to the close"},
        {"HTTP/1.1 500 Internal Server Error\r\ncontent-length:  1048576 \r\n\r\n" + mib,
         HTTP_STATUS, "1 MiB error page by its length"},
        {"HTTP/1.1 200 OK\r\n" + std::string(3000, 'X') + ": y\r\nContent-Length: 5\r\n\r\nhello",
         HTTP_OK, "a long header before the length"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answerWatched(row.answer));
        ASSERT_NE(port, 0);
        std::string target = url("127.0.0.1", port, "/store");
        EXPECT_EQ(httpRequest(target.c_str(), TEMPLATE, reading(), true), row.expected);
        ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
        for (int i = 0; i < 100 && server.endings()[0] == testkit::Ending::Unknown; ++i)
            usleep(20 * 1000);
        EXPECT_EQ(server.endings(), std::vector<testkit::Ending>{testkit::Ending::Clean});
    }
}

// An answer that frames its own end is over there though the server keeps
// the connection open: the connection is closed at once, and when the
// chunked framing breaks, the status line that came first still decides.
TEST(HttpRequest, AnswerHeldOpenIsOverWhereItsFramingEnds)
{
    struct Row {
        std::string answer;
        int expected;
        int code;
        const char* why;
    };
    const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
    const Row rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", HTTP_OK, 200, "by its length"},
        {"HTTP/1.1 200 OK\r\n" + chunked + "5\r\nhello\r\n0\r\n\r\n", HTTP_OK, 200, "chunked"},
        {"HTTP/1.1 201 Created\r\n" + chunked + "1000;x=y\r\n" + std::string(4096, 'c') +
             "\r\n0\r\nX-Sum: 1\r\n\r\n",
         HTTP_OK, 201, "a 4 KiB chunk, an extension and a trailer, past the shown bytes"},
        {"HTTP/1.1 503 Busy\r\n" + chunked + "4\r\nBusy\r\n0\r\n\r\n", HTTP_STATUS, 503,
         "chunked 503"},
        {"HTTP/1.1 200 OK\r\n" + chunked + "3\r\nhello\r\n0\r\n\r\n", HTTP_OK, 200,
         "a size shorter than its data: broken, the 200 stays"},
        {"HTTP/1.1 200 OK\r\n" + chunked + "ffffffffffffffffffff\r\n", HTTP_OK, 200,
         "a size that overflows: broken, the 200 stays"},
        {"HTTP/1.1 500 Oops\r\n" + chunked + "zz\r\n", HTTP_STATUS, 500,
         "no size: broken, the 500 stays"},
    };
    // Only the answer's own end can close the connection before the wait
    // gives up: its bound is an hour.
    http_set_bounds_ms(0, 0, 3600 * 1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        CaptureServer server;
        int port = server.start(held(row.answer));
        ASSERT_NE(port, 0);
        std::string target = url("127.0.0.1", port, "/store");
        char request[HTTP_REQUEST_SIZE];
        ASSERT_EQ(httpBuild(target.c_str(), TEMPLATE, reading(), false, request,
                            request + sizeof request),
                  HTTP_OK);
        auto sent = std::async(std::launch::async, [&] {
            AnswerStatus status{};
            int result = httpSend(target.c_str(), request, status);
            return std::make_pair(result, status.code);
        });
        bool closed = false;
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(scaled_seconds(10) * 1000));
        while (!(closed = !server.served_seconds().empty()) &&
               std::chrono::steady_clock::now() < deadline)
            usleep(10 * 1000);
        EXPECT_TRUE(closed) << "the connection stayed open after the answer's end";
        server.stop();  // a request still waiting ends with the close
        std::pair<int, int> outcome = sent.get();
        EXPECT_EQ(outcome.first, row.expected);
        EXPECT_EQ(outcome.second, row.code);
    }
    http_set_bounds_ms(0, 0, 0);
}

TEST(HttpRequest, UnusableTargetsAreNotSent)
{
    struct Row {
        std::string url;
        int expected;
        const char* why;
    };
    RefusingPort nowhere;
    const Row rows[] = {
        {url("127.0.0.1", nowhere.port(), "/store"), HTTP_NO_CONNECT,
         "nothing listens: refused"},
        {"", HTTP_BAD_URL, "empty URL: no host"},
        {"http://:81/store", HTTP_BAD_URL, "empty host with a port"},
        {"http://127.0.0.1:70000/store", HTTP_BAD_URL, "port out of range"},
        {"ftp://127.0.0.1/store", HTTP_BAD_URL, "a scheme the gateway does not speak"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(httpRequest(row.url.c_str(), TEMPLATE, reading(), false), row.expected);
    }
}

// Without an IPv6 loopback on this machine the check is skipped.
TEST(HttpRequest, ReachesAnIpv6Literal)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(OK_ANSWER), "::1");
    if (port == 0)
        GTEST_SKIP() << "cannot listen on [::1]";
    std::string target = "http://[::1]:" + std::to_string(port) + "/store";
    EXPECT_EQ(httpRequest(target.c_str(), TEMPLATE, reading(), false), HTTP_OK);
    ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
    EXPECT_EQ(server.requests(), std::vector<std::string>{getText(
                                     "/store", EXPANDED, "[::1]:" + std::to_string(port))});
}

// The credentials reach the server as the Basic header after Host; the
// verbose trace shows "***" in their place.
TEST(HttpRequest, CredentialsAreSentNotShown)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(OK_ANSWER));
    ASSERT_NE(port, 0);
    std::string target = "http://meter:s%40cret@127.0.0.1:" + std::to_string(port) + "/s";
    std::string trace = verboseOutput(
        [&] { EXPECT_EQ(httpRequest(target.c_str(), "$i", reading(), false), HTTP_OK); });
    ASSERT_TRUE(server.wait_for_requests(1, seconds(5)));
    std::string host = "127.0.0.1:" + std::to_string(port);
    // base64 of "meter:s@cret"
    EXPECT_EQ(server.requests(),
              std::vector<std::string>{"GET /s?12 HTTP/1.1\r\nHost: " + host +
                                       "\r\nAuthorization: Basic bWV0ZXI6c0BjcmV0\r\n"
                                       "Connection: close\r\n\r\n"});
    EXPECT_EQ(trace.find("bWV0ZXI6c0BjcmV0"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("cret"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\r\nAuthorization: Basic ***\r\n"), std::string::npos) << trace;
}

TEST(HttpRequest, ConnectGivesUpWhenTheServerNeverAccepts)
{
    ShortBounds bounds(500);
    CaptureServer server;
    int port = server.start(CaptureBehaviour::stall());
    ASSERT_NE(port, 0);
    std::string target = url("127.0.0.1", port, "/store");
    EXPECT_EQ(httpRequest(target.c_str(), TEMPLATE, reading(), false), HTTP_NO_CONNECT);
    EXPECT_EQ(server.accepted(), 0u);
}

// The real 5-second bound, once.
TEST(HttpRequest, SilentServerTimesOutAndTheNextRequestGoesOut)
{
    CaptureServer silent;
    int silentPort = silent.start(CaptureBehaviour::hold());
    ASSERT_NE(silentPort, 0);
    std::string target = url("127.0.0.1", silentPort, "/store");
    EXPECT_EQ(httpRequest(target.c_str(), TEMPLATE, reading(), false), HTTP_NO_RECEIVE);

    CaptureServer good;
    int goodPort = good.start(CaptureBehaviour::answer(OK_ANSWER));
    ASSERT_NE(goodPort, 0);
    target = url("127.0.0.1", goodPort, "/store");
    EXPECT_EQ(httpRequest(target.c_str(), TEMPLATE, reading(), true), HTTP_OK);
    EXPECT_TRUE(good.wait_for_requests(1, seconds(5)));
}

// One byte a second would take 100 s to reach 100 bytes: the bound on the
// whole answer, not on each receive, must end it. A bound of 1.5 s lets a
// byte or two in, fewer than a status line.
TEST(HttpRequest, TricklingAnswerIsBoundedAsAWhole)
{
    ShortBounds bounds(1500);
    CaptureServer server;
    int port = server.start(CaptureBehaviour::trickle());
    ASSERT_NE(port, 0);
    std::string target = url("127.0.0.1", port, "/store");
    EXPECT_EQ(httpRequest(target.c_str(), TEMPLATE, reading(), false), HTTP_NO_RECEIVE);
}

TEST(HttpRequest, TooLongTextIsNotSent)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(OK_ANSWER));
    ASSERT_NE(port, 0);
    std::string target = url("127.0.0.1", port, "/store");
    std::string tmpl(342, '-');  // 342 x "%2d" = 1026 characters
    testing::internal::CaptureStderr();
    int result = httpRequest(target.c_str(), tmpl.c_str(), reading(), true);
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, HTTP_TOO_LONG);
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
    EXPECT_FALSE(server.wait_for_requests(1, std::chrono::milliseconds(200)));
    EXPECT_EQ(server.accepted(), 0u);
}

TEST(HttpRequest, VerboseTrace)
{
    struct Row {
        CaptureBehaviour behaviour;
        bool listening;
        std::string answerTrace;  // what follows the request line of the trace
        const char* why;
    };
    const std::string pattern = testkit::answer_bytes_text(150);
    const Row rows[] = {
        {CaptureBehaviour::answer("HTTP/1.1 200 OK\r\n\r\nhi"), true,
         "HTTP/1.1 200 OK\r\n\r\nhi\nreceived 21 bytes\n", "answer shown, then the count"},
        {CaptureBehaviour::answer(std::string("ab\0cd", 5)), true,
         "ab\\x00cd\nreceived 5 bytes\n", "a NUL is shown escaped"},
        {CaptureBehaviour::answer("HTTP/1.1 200 \x1b]0;owned\x07\r\n\tx\ry\r\r\n\xff"), true,
         "HTTP/1.1 200 \\x1b]0;owned\\x07\r\n\tx\\x0dy\\x0d\r\n\\xff\nreceived 33 bytes\n",
         "escapes, a lone CR and high bytes escaped; CR LF, LF and TAB kept"},
        {CaptureBehaviour::answer("HTTP/1.1 200 OK\r"), true,
         "HTTP/1.1 200 OK\\x0d\nreceived 16 bytes\n", "a CR at the very end"},
        {CaptureBehaviour::closeAtOnce(), true, "\nreceived 0 bytes\n", "no answer"},
        {CaptureBehaviour::answerBytes(150), true,
         pattern.substr(0, 124) + "\nreceived 124 bytes\n", "four pieces of 31 bytes"},
        {CaptureBehaviour::reset(), true, "no receive\n", "reset"},
        {CaptureBehaviour::closeAtOnce(), false, "no connect\n", "refused"},
    };
    ShortBounds bounds(1000);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        CaptureServer server;
        RefusingPort nowhere;
        int port = row.listening ? server.start(row.behaviour) : nowhere.port();
        ASSERT_NE(port, 0);
        std::string target = url("127.0.0.1", port, "/s");
        std::string request = getText("/s", "12", "127.0.0.1:" + std::to_string(port));
        std::string trace = verboseOutput([&] { (void)httpRequest(target.c_str(), "$i", reading(), false); });
        EXPECT_EQ(trace, "request to 127.0.0.1, " + std::to_string(port) + "\n" + request + "\n" +
                             row.answerTrace);
    }
}

TEST(ReadAnswer, CountsWhatItShowsAndReadsTheRest)
{
    struct Row {
        std::string answer;
        int total;
        int result;
        const char* why;
    };
    const Row rows[] = {
        {"", 0, HTTP_CLOSED_EMPTY, "peer closes at once"},
        {"HTTP/1.1 200 OK\r\n\r\n" + std::string(80, 'x'), 99, HTTP_OK,
         "under 100 bytes: read to the close"},
        {"HTTP/1.1 200 OK\r\n\r\n" + std::string(81, 'x'), 100, HTTP_OK, "exactly 100"},
        {"HTTP/1.1 404 Not Found\r\n\r\n" + std::string(5000, 'x'), 124, HTTP_STATUS,
         "more: four pieces of 31 shown, the rest read and dropped"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 40, HTTP_OK, "ends by its length"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(write(pair[1], row.answer.data(), row.answer.size()),
                  static_cast<ssize_t>(row.answer.size()));
        shutdown(pair[1], SHUT_WR);
        int total = -1;
        AnswerStatus status{};
        HttpStream stream{pair[0], nullptr};
        EXPECT_EQ(readAnswer(stream, 5000, total, status), row.result);
        EXPECT_EQ(total, row.total);
        char rest = 0;
        EXPECT_EQ(recv(pair[0], &rest, 1, MSG_DONTWAIT), 0) << "the answer was read to its end";
        close(pair[0]);
        close(pair[1]);
    }
}

}  // namespace
