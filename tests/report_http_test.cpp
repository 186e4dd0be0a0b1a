// Requests against the loopback capture server: the exact bytes sent, the
// result codes, the bounded waits and the verbose trace.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/globals.h"
#include "kit/capture_server.h"
#include "kit/net.h"
#include "platform/results.h"
#include "report/httprequest.h"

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

// Runs `body` with the verbose flag set and returns what it printed.
template <typename Body>
std::string verboseOutput(Body body)
{
    testing::internal::CaptureStdout();
    bVerbose = true;
    body();
    bVerbose = false;
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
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

TEST(HttpRequest, ResultFollowsTheServer)
{
    struct Row {
        CaptureBehaviour behaviour;
        int expected;
        const char* why;
    };
    const Row rows[] = {
        {CaptureBehaviour::answer(OK_ANSWER), HTTP_OK, "short answer, then close"},
        {CaptureBehaviour::answer("HTTP/1.1 500 Oops\r\n\r\n"), HTTP_OK, "error status not parsed"},
        {CaptureBehaviour::closeAtOnce(), HTTP_OK, "close without answering"},
        {CaptureBehaviour::answerBytes(150), HTTP_OK,
         "150 bytes and the connection held: reading ends at 100 without waiting"},
        {CaptureBehaviour::megabyte(), HTTP_OK, "a megabyte: reading stops early"},
        {CaptureBehaviour::reset(), HTTP_NO_RECEIVE, "reset after the request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        CaptureServer server;
        int port = server.start(row.behaviour);
        ASSERT_NE(port, 0);
        std::string target = url("127.0.0.1", port, "/store");
        EXPECT_EQ(httpRequest(target.c_str(), TEMPLATE, reading(), false), row.expected);
        EXPECT_TRUE(server.wait_for_requests(1, seconds(5)));
    }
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
    CaptureServer server;
    int port = server.start(CaptureBehaviour::stall());
    ASSERT_NE(port, 0);
    std::string target = url("127.0.0.1", port, "/store");
    EXPECT_EQ(httpRequest(target.c_str(), TEMPLATE, reading(), false), HTTP_NO_CONNECT);
    EXPECT_EQ(server.accepted(), 0u);
}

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
// whole answer, not on each receive, must end it.
TEST(HttpRequest, TricklingAnswerIsBoundedAsAWhole)
{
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
        {CaptureBehaviour::answer(std::string("ab\0cd", 5)), true, "ab\nreceived 5 bytes\n",
         "a NUL ends the piece shown, the count is whole"},
        {CaptureBehaviour::closeAtOnce(), true, "\nreceived 0 bytes\n", "no answer"},
        {CaptureBehaviour::answerBytes(150), true,
         pattern.substr(0, 124) + "\nreceived 124 bytes\n", "four pieces of 31 bytes"},
        {CaptureBehaviour::reset(), true, "no receive\n", "reset"},
        {CaptureBehaviour::closeAtOnce(), false, "no connect\n", "refused"},
    };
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

TEST(ReadAnswer, CountsAnAnswerOfTheSocket)
{
    struct Row {
        std::string answer;
        int total;
        const char* why;
    };
    const Row rows[] = {
        {"", 0, "peer closes at once"},
        {std::string(99, 'x'), 99, "under 100 bytes: read to the close"},
        {std::string(100, 'x'), 100, "exactly 100"},
        {std::string(500, 'x'), 124, "more: four pieces of 31"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(write(pair[1], row.answer.data(), row.answer.size()),
                  static_cast<ssize_t>(row.answer.size()));
        close(pair[1]);
        int total = -1;
        EXPECT_EQ(readAnswer(pair[0], 5000, total), HTTP_OK);
        EXPECT_EQ(total, row.total);
        close(pair[0]);
    }
}

}  // namespace
