// When the answer's bytes decide, and what a Retry-After gives: the
// answer's reader fed in the pieces a slow server sends, and whole
// requests against the loopback capture server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "http/answer_reader.h"
#include "http/client.h"
#include "kit/capture_server.h"
#include "kit/time_scale.h"
#include "platform/results.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

// A status line decides only one byte past its code: "HTTP/1.1 200" may
// still become "HTTP/1.1 2000", which is no status line at all.
TEST(AnswerVerdict, TheByteAfterTheCodeDecides)
{
    struct Row {
        std::vector<std::string> pieces;
        std::vector<bool> decidableAfter;  // after each piece
        int result;                        // once the server has closed
        int code;
    };
    const Row rows[] = {
        {{"HTTP/1.1 200", "0 OK\r\n\r\n"}, {false, true}, HTTP_NOT_HTTP, 0},
        {{"HTTP/1.1 200", " OK\r\n\r\n"}, {false, true}, HTTP_OK, 200},
        {{"HTTP/1.1 200", "\r\n\r\n"}, {false, true}, HTTP_OK, 200},
        {{"HTTP/1.1 503", "9 x\r\n\r\n"}, {false, true}, HTTP_NOT_HTTP, 0},
        {{"HTTP/1.1 20", "4", " No Content\r\n\r\n"}, {false, false, true}, HTTP_OK, 204},
        {{"HTTP/1.1 200"}, {false}, HTTP_OK, 200},  // then the close: the shortest line
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pieces[0] + "|" + row.pieces.back());
        AnswerReader reader;
        answer_reader_start(reader);
        for (size_t i = 0; i < row.pieces.size(); ++i) {
            answer_reader_feed(reader, row.pieces[i].data(), row.pieces[i].size());
            EXPECT_EQ(answer_reader_decidable(reader), row.decidableAfter[i]) << "piece " << i;
        }
        AnswerStatus status{};
        EXPECT_EQ(answer_reader_decide(reader, status), row.result);
        EXPECT_EQ(status.code, row.code);
    }
}

// A Retry-After counts in whole seconds up to an hour, and only on a 429
// or a 503; anything else gives 0 and the gateway's own wait.
TEST(AnswerVerdict, RetryAfterOfAWholeAnswer)
{
    struct Row {
        std::string answer;
        int result;
        int code;
        int retryAfterS;
    };
    const std::string end = "Content-Length: 0\r\n\r\n";
    const Row rows[] = {
        {"HTTP/1.1 429 Slow Down\r\nRetry-After: 0\r\n" + end, HTTP_STATUS, 429, 0},
        {"HTTP/1.1 429 Slow Down\r\nRetry-After: 1\r\n" + end, HTTP_STATUS, 429, 1},
        {"HTTP/1.1 429 Slow Down\r\nRetry-After: 3600\r\n" + end, HTTP_STATUS, 429, 3600},
        {"HTTP/1.1 429 Slow Down\r\nRetry-After: 3601\r\n" + end, HTTP_STATUS, 429, 0},
        {"HTTP/1.1 429 Slow Down\r\nRetry-After: 7200\r\n" + end, HTTP_STATUS, 429, 0},
        {"HTTP/1.1 503 Busy\r\nretry-after:\t120 \r\n" + end, HTTP_STATUS, 503, 120},
        {"HTTP/1.1 503 Busy\r\nRetry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n" + end,
         HTTP_STATUS, 503, 0},
        {"HTTP/1.1 503 Busy\r\nRetry-After: 12a\r\n" + end, HTTP_STATUS, 503, 0},
        {"HTTP/1.1 500 Oops\r\nRetry-After: 120\r\n" + end, HTTP_STATUS, 500, 0},
        {"HTTP/1.1 404 Not Found\r\nRetry-After: 120\r\n" + end, HTTP_STATUS, 404, 0},
        {"HTTP/1.1 200 OK\r\nRetry-After: 120\r\n" + end, HTTP_OK, 200, 0},
        {"HTTP/1.1 103 Early Hints\r\nRetry-After: 120\r\n\r\nHTTP/1.1 503 Busy\r\n" + end,
         HTTP_STATUS, 503, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answer(row.answer));
        ASSERT_NE(port, 0);
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/s";
        std::string request = "GET /s HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
        AnswerStatus status{};
        EXPECT_EQ(httpSend(url.c_str(), request.c_str(), status), row.result);
        EXPECT_EQ(status.code, row.code);
        EXPECT_EQ(status.retryAfterS, row.retryAfterS);
        EXPECT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
    }
}

// A 4xx answer's body comes with its status, as far as it fits, each
// control byte a blank (an InfluxDB server says there what it refused);
// other answers bring none.
TEST(AnswerVerdict, TheBodyOfARefusalComesWithIt)
{
    struct Row {
        std::string answer;
        int code;
        std::string body;
    };
    const std::string json = "{\"error\":\"partial write: x dropped=1\"}";
    ASSERT_EQ(json.size(), 38u);  // 0x26
    const std::string long600(600, 'a');
    const Row rows[] = {
        {"HTTP/1.1 400 Bad Request\r\nContent-Length: 38\r\n\r\n" + json, 400, json},
        {"HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n26\r\n" + json +
             "\r\n0\r\n\r\n",
         400, "26  " + json + "  0    "},
        {"HTTP/1.1 413 Too Large\r\n\r\nline one\r\nline\ttwo\n", 413, "line one  line two "},
        {"HTTP/1.1 404 Not Found\r\n\r\n" + long600, 404, std::string(511, 'a')},
        {"HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nbody", 500, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", 200, ""},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 400 Bad\r\nContent-Length: 2\r\n\r\nno", 400,
         "no"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer.substr(0, 40));
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answer(row.answer));
        ASSERT_NE(port, 0);
        std::string url = "http://127.0.0.1:" + std::to_string(port) + "/s";
        std::string request = "GET /s HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
        AnswerStatus status{};
        (void)httpSend(url.c_str(), request.c_str(), status);
        EXPECT_EQ(status.code, row.code);
        EXPECT_EQ(std::string(status.body), row.body);
        EXPECT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
    }
}

// A server that takes the request and never answers is given up once the
// answer's bound has run out, not some multiple of it.
TEST(AnswerVerdict, ASilentServerIsGivenUpAtTheBound)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::hold());
    ASSERT_NE(port, 0);
    http_set_bounds_ms(1000, 1000, 1000);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/s";
    std::string request = "GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    AnswerStatus status{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(httpSend(url.c_str(), request.c_str(), status), HTTP_NO_RECEIVE);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    http_set_bounds_ms(0, 0, 0);
    // The bound and room for a busy machine (kit/time_scale.h), far below
    // the 10 s that a bound ten times too long would take.
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 1.0 + std::min(scaled_seconds(1.0), 5.0));
}

}  // namespace
