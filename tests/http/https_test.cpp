// Requests over https through the one request path: the exact bytes the
// server reads, and each refusal's result and trace, against the kit's TLS
// test server with certificates of a test CA made here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "http/client.h"
#include "kit/process.h"
#include "kit/tls_pki.h"
#include "kit/tls_server.h"
#include "kit/verbose_output.h"
#include "net/tls_stream.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/trace.h"

namespace {

using testkit::TlsTestServer;

// Sends one reading over TLS to a server on this machine and checks the result code, the trace
// text and what the server received. The fixture makes the test CA the client's trust source
// before each test and releases the TLS state afterwards. Each case starts its own server, builds
// a URL from the port that server returns and goes through httpRequest. The trace is read through
// verboseOutput, which runs the request inside a lambda that hands its result back by reference.
const char* const kTemplate = "id==$i&&v==$v&&t==$S";
// What kTemplate becomes for reading(): $i gives 12, $S gives 600 and $v gives 21.45 as 21.5, with
// the dot escaped as %2E. It is 20 bytes long, which is the Content-Length the POST must carry.
// Change it together with the template and the reading.
const char* const kExpanded = "id=12&v=21%2E5&t=600";
const char* const kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

context reading()
{
    return context{3, 12, 600, 21.45f, 57.9f};
}

std::string httpsUrl(const std::string& host, int port)
{
    return "https://" + host + ":" + std::to_string(port) + "/store";
}

class HttpsRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping or failing a fatal assertion here keeps the test body from running, but
        // googletest still calls TearDown, so tls_release must cope with a setup that stopped
        // early.
        if (access(kOpensslPath, X_OK) != 0)
            GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(pki_.error.empty()) << pki_.error;
        char why[300] = "";
        // The two pointers mark the start and end of the area for the error text, which is printed
        // if the CA file is refused. Without this CA the "good" certificate would not verify.
        ASSERT_EQ(tls_use_ca_file(pki_.ca().c_str(), why, why + sizeof why), TLS_OK) << why;
    }
    void TearDown() override { tls_release(); }

    const TestPki& pki_ = test_pki();
};

TEST_F(HttpsRequest, SendsExactlyTheRequestTextOverTls)
{
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        TlsTestServer server;
        int port = server.start(TlsTestServer::Mode::Answer, pki_.cert("good"),
                                pki_.key("good"), kAnswer);
        ASSERT_NE(port, 0);
        std::string target = httpsUrl("127.0.0.1", port);
        EXPECT_EQ(httpRequest(target.c_str(), kTemplate, reading(), post), HTTP_OK);
        std::string host = "127.0.0.1:" + std::to_string(port);
        // The POST carries the expanded text as its body with a length and a content type; the GET
        // puts the same text after '?' and has neither header. Host includes the port in both.
        std::string expected =
            post ? "POST /store HTTP/1.1\r\nHost: " + host +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " + std::to_string(strlen(kExpanded)) +
                       "\r\nConnection: close\r\n\r\n" + kExpanded
                 : "GET /store?" + std::string(kExpanded) + " HTTP/1.1\r\nHost: " + host +
                       "\r\nConnection: close\r\n\r\n";
        // Comparing the whole list also fails on a second request or a stray byte.
        EXPECT_EQ(server.requests(), std::vector<std::string>{expected});
    }
}

TEST_F(HttpsRequest, ARefusedCertificateSendsNothing)
{
    struct Row {
        const char* cert;
        const char* host;
        const char* trace;
    };
    // The certificate "other" is tried by address and by name because the two are matched
    // separately and give different messages. Each text ends in a newline, so nothing may follow
    // it on its trace line.
    const Row rows[] = {
        {"other", "127.0.0.1", "TLS: IP address mismatch\n"},
        {"other", "localhost", "TLS: Hostname mismatch\n"},
        {"expired", "127.0.0.1", "TLS: certificate has expired\n"},
        {"self", "127.0.0.1", "TLS: self-signed certificate\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.cert) + " as " + row.host);
        TlsTestServer server;
        int port = server.start(TlsTestServer::Mode::Answer, pki_.cert(row.cert),
                                pki_.key(row.cert), kAnswer);
        ASSERT_NE(port, 0);
        std::string target = httpsUrl(row.host, port);
        // Starts as HTTP_OK so that a request that sets nothing cannot pass the HTTP_TLS check.
        int result = HTTP_OK;
        std::string out = verboseOutput(
            [&] { result = httpRequest(target.c_str(), kTemplate, reading(), false); });
        EXPECT_EQ(result, HTTP_TLS);
        EXPECT_NE(out.find(row.trace), std::string::npos) << out;
        EXPECT_EQ(out.find("received "), std::string::npos) << "no answer was read";
        server.stop();
        // One empty string means one connection that delivered no request bytes; an empty list
        // would mean no connection at all.
        EXPECT_EQ(server.requests(), std::vector<std::string>{""}) << "nothing was sent";
    }
}

TEST_F(HttpsRequest, HandshakeFaultsAreTlsFailures)
{
    struct Row {
        TlsTestServer::Mode mode;
        const char* trace;
    };
    const Row rows[] = {
        {TlsTestServer::Mode::ResetInHandshake, "TLS: connection reset\n"},
        {TlsTestServer::Mode::Silent, "TLS: handshake timed out\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.trace);
        TlsTestServer server;
        int port = server.start(row.mode);
        ASSERT_NE(port, 0);
        std::string target = httpsUrl("127.0.0.1", port);
        int result = HTTP_OK;
        // A monotonic clock, so setting the wall clock during the test cannot distort the measured
        // time.
        int64_t began = hostclock_monotonic_ms();
        std::string out = verboseOutput(
            [&] { result = httpRequest(target.c_str(), kTemplate, reading(), false); });
        EXPECT_EQ(result, HTTP_TLS);
        EXPECT_NE(out.find(row.trace), std::string::npos) << out;
        // Connect and handshake share the connect bound.
        EXPECT_LE(hostclock_monotonic_ms() - began, HTTP_TIMEOUT_SECONDS * 1000 + 3000);
    }
}

}  // namespace
