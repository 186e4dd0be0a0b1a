// TLS connections against nginx with a test CA made here, and against
// servers that fail the handshake or close without close_notify: what is
// accepted, each refusal's reason, the bounds, resumption.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/nginx.h"
#include "kit/process.h"
#include "kit/tls_pki.h"
#include "kit/tls_server.h"
#include "net/tls_stream.h"
#include "platform/hostclock.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;
using testkit::TlsTestServer;

// Most of the tests run through Session, which opens a loopback TCP socket, hands it to
// tls_connect and keeps the result, the reason text and the connection for the checks. The fixture
// loads the test CA before a test and calls tls_release after it, because the chosen CA is state
// shared by the whole process. Kept TLS sessions are found by a "host:port" key, so a second
// Session to the same server can resume the first. Where a refusal is expected, the server's log
// is read as well, to show that no request got through.
const char* const kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
const char* const kRequest = "GET /store?id=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// The handshake and the exchange after it each get this much time, since exchange() takes a
// deadline of its own.
constexpr int64_t kBoundMs = 5000;
constexpr int64_t kSlackMs = 3000;  // for a loaded machine; a bound, never a speed check

// A blocking TCP connection to 127.0.0.1:port, or -1.
int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the descriptor is closed here, so a caller owns one only when the result is not
    // -1.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One TLS connection with its socket, both closed at the end of the scope.
struct Session {
    int fd = -1;
    // Stays null when there is no TCP connection. The refusal tests also expect tls_connect to
    // leave it null on a failed handshake.
    TlsConn* conn = nullptr;
    // Starts as a failure, so a Session without a TCP connection reads as failed; `why` then tells
    // that case from a TLS refusal.
    int result = TLS_FAILED;
    char why[200] = "";

    Session(int port, const char* host, bool ipLiteral, int64_t boundMs = kBoundMs)
    {
        fd = connectLoopback(port);
        if (fd < 0) {
            strcpy(why, "no TCP connection");
            return;
        }
        std::string key = std::string(host) + ":" + std::to_string(port);
        result = tls_connect(conn, fd, host, ipLiteral, key.c_str(),
                             hostclock_monotonic_ms() + boundMs, why, why + sizeof why);
    }
    ~Session()
    {
        // The TLS connection goes before the socket it runs on; the other way round it would be
        // closed over a descriptor number that is no longer its own.
        tls_close(conn);
        if (fd >= 0)
            close(fd);
    }

    // Sends the request and reads the answer to its end ("" on a failure).
    std::string exchange(const std::string& request)
    {
        // One absolute deadline covers the send and all the reads together, so a server that
        // trickles its answer cannot extend it.
        int64_t deadline = hostclock_monotonic_ms() + kBoundMs;
        // A partial send counts as a failure too.
        if (tls_send(conn, request.data(), request.size(), deadline) !=
            static_cast<long>(request.size()))
            return "";
        std::string answer;
        // Longer answers are gathered over several reads; kAnswer, at 59 bytes, could fit in one.
        char buf[64];
        // Caps the answer at 10000 reads, at most 640000 bytes. Running out of reads gives "" like
        // an error, so a non-empty result means that tls_recv reported the end.
        for (int i = 0; i < 10000; ++i) {
            long n = tls_recv(conn, buf, sizeof buf, deadline);
            if (n == 0)
                return answer;
            if (n < 0)
                return "";
            answer.append(buf, static_cast<size_t>(n));
        }
        return "";
    }
};

class TlsStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here leaves SetUp at once and the test body does not run, but TearDown still
        // does.
        if (access(kNginxPath, X_OK) != 0 || access(kOpensslPath, X_OK) != 0)
            GTEST_SKIP() << "nginx or openssl is not installed";
        ASSERT_TRUE(pki_.error.empty()) << pki_.error;
        char why[300] = "";
        // Needed before each test, because the tls_release in TearDown goes back to the system
        // store.
        ASSERT_EQ(tls_use_ca_file(pki_.ca().c_str(), why, why + sizeof why), TLS_OK) << why;
    }
    void TearDown() override { tls_release(); }

    // Bound when the fixture is constructed, before SetUp, so test_pki() is called even where the
    // tools are missing. Its error is looked at only after the skip.
    const TestPki& pki_ = test_pki();
};

TEST_F(TlsStream, TrustedServerTakesTheRequestByAddressAndByName)
{
    TlsNginx server(pki_, "good");
    int port = server.port;
    ASSERT_NE(port, 0) << server.errors();
    // By address first, then by name: the certificate has to be valid for both.
    for (bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "localhost" : "127.0.0.1");
        Session s(port, byName ? "localhost" : "127.0.0.1", !byName);
        ASSERT_EQ(s.result, TLS_OK) << s.why;
        EXPECT_STREQ(s.why, "");
        std::string answer = s.exchange(kRequest);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        EXPECT_EQ(answer.substr(answer.size() - 4), "\r\nok");
    }
    // Both rounds went through the same server, hence two requests at its backend.
    ASSERT_TRUE(server.backend.wait_for_requests(2, std::chrono::seconds(5)));
    // The match stops before the minor version, as nginx chooses which HTTP version it speaks to
    // the backend.
    EXPECT_EQ(server.backend.requests()[0].rfind("GET /store?id=1 HTTP/1.", 0), 0u);
}

TEST_F(TlsStream, LaterConnectionsResumeTheSession)
{
    // The empty string leaves nginx's own choice of protocols; the second round forces TLS 1.2,
    // where the session is set up within the handshake and not by a later ticket.
    for (const char* protocols : {"", "TLSv1.2"}) {
        SCOPED_TRACE(*protocols ? protocols : "nginx's default (TLS 1.3)");
        TlsNginx server(pki_, "good", protocols);
        int port = server.port;
        ASSERT_NE(port, 0) << server.errors();
        std::vector<bool> reused;
        for (int i = 0; i < 3; ++i) {
            Session s(port, "127.0.0.1", true);
            ASSERT_EQ(s.result, TLS_OK) << s.why;
            reused.push_back(tls_session_reused(s.conn));
            ASSERT_NE(s.exchange(kRequest), "");  // a TLS 1.3 ticket comes with the answer
        }
        // The first connection has nothing to resume; the two after it must both do so.
        EXPECT_EQ(reused, (std::vector<bool>{false, true, true}));
        std::string log = nginx_access_log(server.dir, 3);
        // The server's view of the same thing: the last field is "." for a full handshake and "r"
        // for a resumed one.
        EXPECT_EQ(log,
                  "200 \"GET /store?id=1 HTTP/1.1\" \"-\" .\n"
                  "200 \"GET /store?id=1 HTTP/1.1\" \"-\" r\n"
                  "200 \"GET /store?id=1 HTTP/1.1\" \"-\" r\n");
    }
}

// A resumption stands on the certificate check of the full handshake it
// stems from: renewed tickets keep that time, and a day after it a full
// handshake checks the certificate again. The monotonic clock is moved by
// its seam, between connections.
int64_t movedClockMs = 0;
// Stands still until a test sets movedClockMs, so a step's age is exact to the millisecond.
int64_t movedClock() { return movedClockMs; }

TEST_F(TlsStream, AResumptionIsTrustedForADayAfterTheCertificateCheck)
{
    for (const char* protocols : {"", "TLSv1.2"}) {
        SCOPED_TRACE(*protocols ? protocols : "nginx's default (TLS 1.3)");
        TlsNginx server(pki_, "good", protocols);
        int port = server.port;
        ASSERT_NE(port, 0) << server.errors();
        movedClockMs = 1000000;
        // Set before the first Session, so that the time of the certificate check is taken from
        // the moved clock as well.
        hostclock_set_monotonic_source(movedClock);
        const int64_t start = movedClockMs;
        struct Step {
            int64_t atMs;  // since the first, full handshake
            bool resumed;
            const char* why;
        };
        // The third step resumes and may renew the ticket one millisecond before the limit. If the
        // age counted from the renewal, the fourth step would resume too; it must not, and so it
        // also shows that the limit itself is already too old. The last step comes 1000 ms after
        // that new full handshake and resumes again.
        const Step steps[] = {
            {0, false, "the first connection checks the certificate"},
            {TLS_RESUME_MAX_MS / 2, true, "half a day later: resumed"},
            {TLS_RESUME_MAX_MS - 1, true, "just short of a day, on a renewed ticket: resumed"},
            {TLS_RESUME_MAX_MS, false, "a day after the check: a full handshake again"},
            {TLS_RESUME_MAX_MS + 1000, true, "which starts a new day"},
        };
        std::vector<bool> reused;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.why);
            // Counted from the start, not from the step before.
            movedClockMs = start + step.atMs;
            // The bounds of the connection are taken from the same clock, which
            // stands still: the sockets' own waits end the steps.
            Session s(port, "127.0.0.1", true);
            ASSERT_EQ(s.result, TLS_OK) << s.why;
            EXPECT_EQ(tls_session_reused(s.conn), step.resumed);
            ASSERT_NE(s.exchange(kRequest), "");  // a TLS 1.3 ticket comes with the answer
        }
        hostclock_set_monotonic_source(nullptr);
        // Ends the round's TLS state before the other protocol is tried. This also drops the test
        // CA, so it has to be loaded again for the next round.
        tls_release();
        char why[300] = "";
        ASSERT_EQ(tls_use_ca_file(pki_.ca().c_str(), why, why + sizeof why), TLS_OK) << why;
    }
}

TEST_F(TlsStream, SystemStoreDoesNotTrustTheTestCa)
{
    TlsNginx server(pki_, "good");
    int port = server.port;
    ASSERT_NE(port, 0) << server.errors();
    tls_release();  // back to the system store
    Session s(port, "127.0.0.1", true);
    EXPECT_EQ(s.result, TLS_FAILED);
    EXPECT_EQ(s.conn, nullptr);
    EXPECT_STREQ(s.why, "TLS: unable to get local issuer certificate");
    // The client refuses during the handshake, before a request is sent, so the log has to stay
    // empty.
    EXPECT_EQ(server.finalLog(), "") << "nothing reached the server";
}

TEST_F(TlsStream, EachBadCertificateIsRefusedWithItsReason)
{
    struct Row {
        const char* cert;
        const char* host;
        bool ipLiteral;
        const char* why;
    };
    // "other" is refused for its names alone, once by address and once by name, while the last two
    // rows fail on the certificate itself.
    const Row rows[] = {
        {"other", "127.0.0.1", true, "TLS: IP address mismatch"},
        {"other", "localhost", false, "TLS: Hostname mismatch"},
        {"expired", "127.0.0.1", true, "TLS: certificate has expired"},
        {"self", "127.0.0.1", true, "TLS: self-signed certificate"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.cert) + " as " + row.host);
        TlsNginx server(pki_, row.cert);
        ASSERT_NE(server.port, 0) << server.errors();
        {
            // The inner scope closes the connection before the server's log is read.
            Session s(server.port, row.host, row.ipLiteral);
            EXPECT_EQ(s.result, TLS_FAILED);
            EXPECT_EQ(s.conn, nullptr);
            EXPECT_STREQ(s.why, row.why);
        }
        EXPECT_EQ(server.finalLog(), "") << "nothing reached the server";
    }
}

TEST_F(TlsStream, ASelfSignedCertificateGivenAsTheCaFileIsTrusted)
{
    char why[300] = "";
    // Replaces the test CA that SetUp loaded.
    ASSERT_EQ(tls_use_ca_file(pki_.cert("self").c_str(), why, why + sizeof why), TLS_OK) << why;
    TlsNginx server(pki_, "self");
    ASSERT_NE(server.port, 0) << server.errors();
    Session s(server.port, "127.0.0.1", true);
    ASSERT_EQ(s.result, TLS_OK) << s.why;
    EXPECT_EQ(s.exchange(kRequest).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    TlsNginx good(pki_, "good");
    ASSERT_NE(good.port, 0) << good.errors();
    Session other(good.port, "127.0.0.1", true);
    EXPECT_STREQ(other.why, "TLS: unable to get local issuer certificate")
        << "the CA file is trusted instead of the test CA, not beside it";
}

TEST_F(TlsStream, AFailedHandshakeForgetsTheKeptSession)
{
    TlsNginx server(pki_, "good");
    int port = server.port;
    ASSERT_NE(port, 0) << server.errors();
    {
        Session first(port, "127.0.0.1", true);
        ASSERT_EQ(first.result, TLS_OK) << first.why;
        // The exchange gives a TLS 1.3 ticket time to arrive; without a kept session the last
        // check would pass for nothing.
        ASSERT_NE(first.exchange(kRequest), "");
    }
    {
        // A handshake against a stranger under the same server key fails...
        TlsTestServer silent;
        int other = silent.start(TlsTestServer::Mode::ResetInHandshake);
        ASSERT_NE(other, 0);
        int fd = connectLoopback(other);
        ASSERT_GE(fd, 0);
        TlsConn* conn = nullptr;
        char why[200] = "";
        // Names nginx's port although the socket leads to the other server, because the key alone
        // ties a handshake to a kept session. Session cannot do this, as it derives the key from
        // the port it connects to.
        std::string key = "127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(tls_connect(conn, fd, "127.0.0.1", true, key.c_str(),
                              hostclock_monotonic_ms() + kBoundMs, why, why + sizeof why),
                  TLS_FAILED);
        close(fd);
    }
    // ...so the next one to the real server starts afresh.
    Session again(port, "127.0.0.1", true);
    ASSERT_EQ(again.result, TLS_OK) << again.why;
    EXPECT_FALSE(tls_session_reused(again.conn));
}

TEST_F(TlsStream, HandshakeFaultsEndWithinTheBound)
{
    struct Row {
        TlsTestServer::Mode mode;
        int result;
        const char* why;
    };
    const Row rows[] = {
        {TlsTestServer::Mode::Silent, TLS_TIMED_OUT, "TLS: handshake timed out"},
        {TlsTestServer::Mode::ResetInHandshake, TLS_FAILED, "TLS: connection reset"},
    };
    // Shorter than kBoundMs, as the silent server uses up the whole of it. With the slack, a
    // handshake may take 4500 ms.
    const int64_t bound = 1500;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TlsTestServer server;
        int port = server.start(row.mode);
        ASSERT_NE(port, 0);
        int64_t began = hostclock_monotonic_ms();
        Session s(port, "127.0.0.1", true, bound);
        int64_t took = hostclock_monotonic_ms() - began;
        EXPECT_EQ(s.result, row.result);
        EXPECT_STREQ(s.why, row.why);
        EXPECT_LE(took, bound + kSlackMs);
    }
}

TEST_F(TlsStream, CloseWithoutCloseNotifyAfterTheAnswerIsAnEnd)
{
    TlsTestServer server;
    int port = server.start(TlsTestServer::Mode::Answer, pki_.cert("good"), pki_.key("good"),
                            kAnswer);
    ASSERT_NE(port, 0);
    Session s(port, "127.0.0.1", true);
    ASSERT_EQ(s.result, TLS_OK) << s.why;
    // exchange() returns text only when tls_recv ends with 0, so equality shows that the bare
    // close was taken as an end and not as an error.
    EXPECT_EQ(s.exchange(kRequest), kAnswer);
    EXPECT_STREQ(tls_failure(s.conn), "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], kRequest);
}

// Stands outside the fixture, so it runs without nginx or openssl but has to call tls_release
// itself.
TEST(TlsCaFile, BadFilesAreRefusedWithTheirFault)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    write_file(dir + "/empty.pem", "");
    write_file(dir + "/junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    struct Row {
        std::string path;
        // Compared as a prefix: the detail after the opening bracket is left open.
        std::string why;  // the start of the text
    };
    const Row rows[] = {
        {dir + "/missing.pem", dir + "/missing.pem: No such file or directory"},
        {dir, dir + ": Is a directory"},
        {dir + "/empty.pem", dir + "/empty.pem: no CA certificate could be read from it ("},
        {dir + "/junk.pem", dir + "/junk.pem: no CA certificate could be read from it ("},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        char why[600] = "";
        EXPECT_EQ(tls_use_ca_file(row.path.c_str(), why, why + sizeof why), TLS_FAILED);
        EXPECT_EQ(std::string(why).rfind(row.why, 0), 0u) << why;
    }
    tls_release();
    remove_tree(dir);
}

}  // namespace
