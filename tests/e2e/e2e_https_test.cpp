// Readings over https end to end: the real gateway inside tavrix_sim's
// testbed, sending to nginx speaking TLS (in front of a capture server, so
// that it reads the body) or to the kit's TLS test server, with
// certificates of a test CA made here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/nginx.h"
#include "kit/paths.h"
#include "kit/tls_pki.h"
#include "kit/tls_server.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;
using testkit::TlsTestServer;

const double kWaitSeconds = 25;   // a bound for a hung run, never a speed check
const double kBoundSeconds = 5;   // connect and handshake together
const double kSlackSeconds = 3;   // a loaded machine
const char* const kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
const char* const kRecord = "record 10 1234 398c 0 77\n";

// rules_for's rule file with an https URL to `host`.
std::string https_rules(int port, bool post, const std::string& host = "127.0.0.1")
{
    std::string rules = rules_for(port, post);
    std::string from = "Ehttp://127.0.0.1:";
    size_t at = rules.find(from);
    return rules.replace(at, from.size(), "Ehttps://" + host + ":");
}

class HttpsEndToEnd : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in here keeps the test body from running, so the tests can rely on
    // the simulator, both tools and the certificates.
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
        // Asked for the whole fixture, so the tests that use only the kit's TLS server are skipped
        // too where nginx is missing.
        if (access(kNginxPath, X_OK) != 0 || access(kOpensslPath, X_OK) != 0)
            GTEST_SKIP() << "nginx or openssl is not installed";
        // With openssl present, certificates that could not be made are a failure and not a reason
        // to skip.
        ASSERT_TRUE(pki_.error.empty()) << pki_.error;
    }

    std::string caOption() const { return "--ca-file=" + pki_.ca(); }

    // Bound when the fixture is constructed, before SetUp runs; a failure shows up as the text in
    // error, which SetUp looks at.
    const TestPki& pki_ = test_pki();
};

// The request text of kRecord, the run's first reading, with the time the
// trace shows for it. -273.15 + 0.02 * 0x398c = 21.49; signal byte 77:
// 3.3 * 77 / 256 * -51.3 - 49.2 = -100.12.
std::string first_text(const GatewayRun& run)
{
    std::vector<TraceRecord> served = trace_records(gateway_trace(run));
    // Without this check served[0] would read past the end of an empty vector; an empty text
    // matches no expected request.
    if (served.empty())
        return "";
    // The id is the script's 1234 read as hex, 4660. 21.49 goes out rounded to 21.5 with its dot
    // escaped as %2E, and -100.12 as -100.
    return with_time("id=4660&type=1&time={T}&value=21%2E5&signal=-100", served[0].time);
}

TEST_F(HttpsEndToEnd, GetAndPostArriveByteForByte)
{
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        TlsTestServer server;
        int port = server.start(TlsTestServer::Mode::Answer, pki_.cert("good"),
                                pki_.key("good"), kAnswer);
        ASSERT_NE(port, 0);
        GatewayRun run;
        // Destruction runs backwards, so the guard goes first, while the run and the server it
        // talks to still exist.
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, scripted_options(https_rules(port, post), kRecord, {caOption()})));
        ASSERT_TRUE(gateway_wait(run, [&] { return server.requests().size() >= 1; },
                                 kWaitSeconds))
            << run.child.stdoutText << run.child.stderrText;
        expect_clean_stop(run, true);
        std::string text = first_text(run);
        ASSERT_FALSE(text.empty());
        std::vector<std::string> got = server.requests();
        // Exactly one request: a repeat after the server's close would show here, and got[0] needs
        // the element.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], post ? expected_post(port, text) : expected_get(port, text));
        EXPECT_NE(run.child.stdoutText.find("HTTP/1.1 200 OK"), std::string::npos)
            << "the answer is shown in the trace as for http";
        EXPECT_EQ(run.child.stderrText, "") << "a close without close_notify is no failure";
    }
}

TEST_F(HttpsEndToEnd, NginxTakesGetAndPostAndLaterReadingsResume)
{
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        TlsNginx server(pki_, "good");
        ASSERT_NE(server.port, 0) << server.errors();
        GatewayRun run;
        RunGuard guard{run};
        std::string script = std::string(kRecord) + "record 10 1234 398d 0 78\n" +
                             "record 10 1234 398e 0 79\n";
        ASSERT_TRUE(gateway_start(run, scripted_options(https_rules(server.port, post), script,
                                                {caOption()})));
        // The zero timeout makes the backend call a plain look at the count; the waiting, and its
        // bound, are left to gateway_wait.
        ASSERT_TRUE(gateway_wait(
            run, [&] { return server.backend.wait_for_requests(3, std::chrono::milliseconds(0)); },
            kWaitSeconds))
            << run.child.stdoutText << run.child.stderrText;
        expect_clean_stop(run, true);
        std::vector<std::string> lines = split_lines(nginx_access_log(server.dir, 3));
        ASSERT_EQ(lines.size(), 3u);
        std::string text = first_text(run);
        // The log line holds status, request line, body and nginx's session mark: "." for a full
        // handshake, "r" for a resumed one. A GET has no body, so "-" stands there and the reading
        // is in the request line.
        std::string first = post ? "200 \"POST /store HTTP/1.1\" \"" + text + "\" ."
                                 : "200 \"GET /store?" + text + " HTTP/1.1\" \"-\" .";
        EXPECT_EQ(lines[0], first) << "the first reading pays the full handshake";
        for (size_t i = 1; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].substr(lines[i].size() - 2), " r")
                << "later readings resume the session: " << lines[i];
        EXPECT_EQ(run.child.stderrText, "");
    }
}

// One certificate the gateway must refuse. cert picks what nginx presents, host is what the URL
// asks for, and reason is the end of the expected message. name becomes part of the test's name,
// so it must be unique and hold only letters, digits and underscores.
struct RefusalRow {
    const char* name;
    const char* cert;
    const char* host;
    bool withCaFile;
    const char* reason;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in RefusalRow's namespace;
// without it a failing row would be printed as raw bytes.
void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class HttpsRefusal : public HttpsEndToEnd, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(HttpsRefusal, NothingIsSentAndTheReasonIsSaid)
{
    const RefusalRow& row = GetParam();
    TlsNginx server(pki_, row.cert);
    ASSERT_NE(server.port, 0) << server.errors();
    GatewayRun run;
    RunGuard guard{run};
    // Stays empty for the row without the CA file: the gateway then has no way to know the test CA
    // and refuses even the "good" certificate.
    std::vector<std::string> args;
    if (row.withCaFile)
        args.push_back(caOption());
    ASSERT_TRUE(gateway_start(run, scripted_options(https_rules(server.port, false, row.host), kRecord,
                                            args)));
    // The host is named as the URL has it, so the localhost row expects "delivery to localhost:"
    // and the port, not the address.
    std::string line = "delivery to " + std::string(row.host) + ":" +
                       std::to_string(server.port) + " failed: " + row.reason + "\n";
    EXPECT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(line) != std::string::npos; }, kWaitSeconds))
        << run.child.stderrText;
    expect_clean_stop(run, true);
    // The wait above only looks for the line somewhere in stderr; equality after the stop also
    // rules out a second report or any other message.
    EXPECT_EQ(run.child.stderrText, line);
    EXPECT_NE(run.child.stdoutText.find(row.reason), std::string::npos)
        << "the verbose trace names the reason too";
    EXPECT_EQ(server.finalLog(), "") << "nothing reached the server";
    EXPECT_EQ(server.backend.requests().size(), 0u);
}

// "other" is served twice because OpenSSL checks an address and a name separately and words each
// mismatch differently. The reasons are OpenSSL's own verify texts, so a library that words them
// otherwise fails these rows.
INSTANTIATE_TEST_SUITE_P(
    Certificates, HttpsRefusal,
    ::testing::Values(
        RefusalRow{"system_store", "good", "127.0.0.1", false,
                   "TLS: unable to get local issuer certificate"},
        RefusalRow{"other_address", "other", "127.0.0.1", true, "TLS: IP address mismatch"},
        RefusalRow{"other_name", "other", "localhost", true, "TLS: Hostname mismatch"},
        RefusalRow{"expired", "expired", "127.0.0.1", true, "TLS: certificate has expired"},
        RefusalRow{"self_signed", "self", "127.0.0.1", true, "TLS: self-signed certificate"}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return info.param.name; });

TEST_F(HttpsEndToEnd, AHandshakeThatNeverStartsCostsAtMostTheBound)
{
    TlsTestServer server;
    int port = server.start(TlsTestServer::Mode::Silent);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(https_rules(port, false), kRecord, {caOption()})));
    // The clock below starts once the trace shows the request under way, so the gateway's start-up
    // is not counted against the bound.
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stdoutText.find("request to ") != std::string::npos; },
        kWaitSeconds));
    double began = monotonic_seconds();
    const std::string line =
        "delivery to 127.0.0.1:" + std::to_string(port) + " failed: TLS: handshake timed out\n";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(line) != std::string::npos; }, kWaitSeconds))
        << run.child.stderrText;
    // The limit is 5 + 3 = 8 seconds, well inside the 25 the wait allows, so a handshake given up
    // late fails here and not as a hung run.
    EXPECT_LE(monotonic_seconds() - began, kBoundSeconds + kSlackSeconds);
    expect_clean_stop(run, true);
    EXPECT_EQ(server.accepted(), 1u);
}

// A plain web server on an https URL answers the hello with its own 400.
TEST_F(HttpsEndToEnd, APlainServerIsToldApartFromABrokenHandshake)
{
    CaptureServer server;
    CaptureBehaviour behaviour =
        CaptureBehaviour::answer("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    // A TLS hello has no blank line to end it as an HTTP request has, so the server must answer on
    // the first bytes it gets.
    behaviour.firstBytesAreRequest = true;
    behaviour.holdAfter = true;  // the 400 is read before any close
    int port = server.start(behaviour);
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(https_rules(port, false), kRecord, {caOption()})));
    const std::string line = "delivery to 127.0.0.1:" + std::to_string(port) +
                             " failed: TLS: the server did not answer in TLS (is the URL http://?)\n";
    EXPECT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(line) != std::string::npos; }, kWaitSeconds))
        << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(run.child.stderrText, line);
}

TEST_F(HttpsEndToEnd, ABadCaFileIsRefusedAtStart)
{
    TempDir dir;
    write_file(dir.path + "/junk.pem", "not a certificate\n");
    struct Row {
        std::string file;
        std::string message;
    };
    const Row rows[] = {
        {dir.path + "/missing.pem",
         "--ca-file: " + dir.path + "/missing.pem: No such file or directory\n"},
        {dir.path, "--ca-file: " + dir.path + ": Is a directory\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        // The test writes no rules.txt, and the exact stderr below has no word of it: the CA file
        // has to be refused before the rules matter.
        ChildProcess c = child_run({gateway_path(), "--ca-file=" + row.file, "rules.txt"}, "",
                                   kWaitSeconds);
        EXPECT_TRUE(c.exited);
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.stderrText, row.message);
        EXPECT_EQ(c.stdoutText, "");
    }
    ChildProcess junk = child_run(
        {gateway_path(), "--ca-file=" + dir.path + "/junk.pem", "rules.txt"}, "", kWaitSeconds);
    EXPECT_EQ(junk.status, 1);
    // rfind with position 0 matches only at the start, so this is a prefix test; the detail inside
    // the parenthesis is left open.
    EXPECT_EQ(junk.stderrText.rfind("--ca-file: " + dir.path +
                                        "/junk.pem: no CA certificate could be read from it (",
                                    0),
              0u)
        << junk.stderrText;
}

// ---------------------------------------------------------------- OpenSSL only for https

TEST_F(HttpsEndToEnd, OpenSslIsOpenedForHttpsOnly)
{
    // Each pass starts a gateway process of its own, so libraries loaded in one cannot show up in
    // the other.
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        TlsTestServer tlsServer;
        CaptureServer plainServer;
        int port = https ? tlsServer.start(TlsTestServer::Mode::Answer, pki_.cert("good"),
                                           pki_.key("good"), kAnswer)
                         : plainServer.start(CaptureBehaviour::answer(kAnswer));
        ASSERT_NE(port, 0);
        GatewayRun run;
        RunGuard guard{run};
        std::string rules = https ? https_rules(port, false) : rules_for(port, false);
        // No CA file is given, so the https pass ends in a refused certificate. That is enough:
        // the verify error can only come once OpenSSL is loaded and in use.
        ASSERT_TRUE(gateway_start(run, scripted_options(rules, kRecord, {})));
        ASSERT_TRUE(gateway_wait(
            run,
            [&] {
                return https ? run.child.stdoutText.find("TLS: unable to get local issuer") !=
                                   std::string::npos
                             : plainServer.wait_for_requests(1, std::chrono::milliseconds(0));
            },
            kWaitSeconds))
            << run.child.stderrText;
        // Taken after the delivery was tried, when a library needed for it is loaded, and before
        // the stop, while the process still has mappings to read.
        std::string maps = gateway_maps(run);
        // An empty text would let the http pass succeed without proving anything, since neither
        // library would be found in it.
        ASSERT_FALSE(maps.empty());
        EXPECT_EQ(maps.find("libssl.so") != std::string::npos, https);
        EXPECT_EQ(maps.find("libcrypto.so") != std::string::npos, https);
        expect_clean_stop(run, true);
    }
}

}  // namespace
