// Requests through an HTTP proxy, end to end: the real gateway in
// tavrix_sim's testbed, with tinyproxy between it and a capture server
// (plain http, where the Via header tinyproxy adds shows the way the
// request took) or the kit's TLS server (https through CONNECT, whose
// bytes arrive as sent). Kit proxies that answer 407 or never answer, and
// one that is not there, give the proxy's reasons; --no-proxy and the
// environment decide which requests take the proxy at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/net.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/tinyproxy.h"
#include "kit/tls_pki.h"
#include "kit/tls_server.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;
using testkit::TlsTestServer;

const double kWaitSeconds = 25;  // a bound for a hung run, never a speed check
const double kBoundSeconds = 5;  // connect, CONNECT and handshake together
const double kSlackSeconds = 3;  // a loaded machine
const char* const kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
const char* const kRecord = "record 10 1234 398c 0 77\n";
const char* const kLogin = "alice:s3cret";
const char* const kLoginBase64 = "YWxpY2U6czNjcmV0";  // base64 of alice:s3cret

std::string https_rules(int port)
{
    std::string rules = rules_for(port);
    std::string from = "Ehttp://127.0.0.1:";
    return rules.replace(rules.find(from), from.size(), "Ehttps://127.0.0.1:");
}

// The query of kRecord, the run's first reading: -273.15 + 0.02 * 0x398c =
// 21.49; signal byte 77: 3.3 * 77 / 256 * -51.3 - 49.2 = -100.12.
std::string first_text(const GatewayRun& run)
{
    std::vector<TraceRecord> served = trace_records(gateway_trace(run));
    if (served.empty())
        return "";
    return with_time("id=4660&type=1&time={T}&value=21%2E5&signal=-100", served[0].time);
}

std::string proxy_option(int port, const std::string& login = kLogin)
{
    return "--proxy=http://" + login + "@127.0.0.1:" + std::to_string(port);
}

// The proxy's password reaches neither the terminal nor a log.
void expect_login_hidden(const GatewayRun& run)
{
    for (const std::string* out : {&run.child.stdoutText, &run.child.stderrText}) {
        EXPECT_EQ(out->find("s3cret"), std::string::npos) << *out;
        EXPECT_EQ(out->find(kLoginBase64), std::string::npos) << *out;
    }
}

class ProxyEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
    bool haveTinyproxy() const { return access(kTinyproxyPath, X_OK) == 0; }
};

TEST_F(ProxyEndToEnd, HttpGoesThroughTinyproxyInAbsoluteForm)
{
    if (!haveTinyproxy())
        GTEST_SKIP() << "tinyproxy is not installed (scripts/deps.sh)";
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kAnswer));
    ASSERT_NE(port, 0);
    TempDir dir;
    Tinyproxy proxy;
    int proxyPort = proxy.start(dir.path, {0, "alice", "s3cret"});
    ASSERT_NE(proxyPort, 0) << proxy.log();
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(rules_for(port), kRecord,
                                                    {proxy_option(proxyPort)})));
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds))
        << run.child.stdoutText << run.child.stderrText << proxy.log();
    expect_clean_stop(run, true);
    std::string text = first_text(run);
    ASSERT_FALSE(text.empty());
    const std::string got = server.requests()[0];
    EXPECT_EQ(got.rfind("GET /store?" + text + " HTTP/1.1\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"), std::string::npos)
        << got;
    EXPECT_NE(got.find("\r\nVia: 1.1 tavrix-test-proxy"), std::string::npos)
        << "the request went through the proxy: " << got;
    EXPECT_EQ(got.find("Proxy-Authorization"), std::string::npos) << "the proxy took its login";
    const std::string line = "GET http://127.0.0.1:" + std::to_string(port) + "/store?" + text +
                             " HTTP/1.1\r\nProxy-Authorization: Basic (hidden)\r\nHost: ";
    EXPECT_NE(run.child.stdoutText.find(line), std::string::npos) << run.child.stdoutText;
    EXPECT_EQ(run.child.stderrText, "");
    expect_login_hidden(run);
}

// A 407 to a plain request is the proxy's: the line says so, and the
// reading is not taken for one the server refused for good. The kit proxy
// keeps the bytes that reached it: the request in absolute form.
TEST_F(ProxyEndToEnd, A407ToAPlainRequestIsTheProxysRefusal)
{
    CaptureServer proxy;
    int proxyPort = proxy.start(CaptureBehaviour::answer(
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_NE(proxyPort, 0);
    RefusingPort server;  // never reached
    const std::string port = std::to_string(server.port());
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(rules_for(server.port()), kRecord,
                                                    {proxy_option(proxyPort), "--keep=1m"})));
    const std::string line = "delivery to 127.0.0.1:" + port +
                             " failed: proxy: HTTP 407 Proxy Authentication Required\n";
    ASSERT_TRUE(gateway_wait(
        run, [&] { return run.child.stderrText.find(line) != std::string::npos; }, kWaitSeconds))
        << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(run.child.stderrText.find("refused"), std::string::npos) << run.child.stderrText;
    ASSERT_GE(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], "GET http://127.0.0.1:" + port + "/store?" +
                                       first_text(run) + " HTTP/1.1\r\n"
                                       "Proxy-Authorization: Basic " + kLoginBase64 + "\r\n"
                                       "Host: 127.0.0.1:" + port + "\r\n"
                                       "Connection: close\r\n\r\n");
    expect_login_hidden(run);
}

TEST_F(ProxyEndToEnd, HttpsGoesThroughATunnelWithItsCertificateChecked)
{
    if (!haveTinyproxy() || access(kOpensslPath, X_OK) != 0)
        GTEST_SKIP() << "tinyproxy or openssl is not installed";
    const TestPki& pki = test_pki();
    ASSERT_TRUE(pki.error.empty()) << pki.error;
    TlsTestServer server;
    int port = server.start(TlsTestServer::Mode::Answer, pki.cert("good"), pki.key("good"),
                            kAnswer);
    ASSERT_NE(port, 0);
    TempDir dir;
    Tinyproxy proxy;
    int proxyPort = proxy.start(dir.path, {port, "alice", "s3cret"});
    ASSERT_NE(proxyPort, 0) << proxy.log();
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(https_rules(port), kRecord,
                                                    {"--ca-file=" + pki.ca(),
                                                     proxy_option(proxyPort)})));
    ASSERT_TRUE(gateway_wait(run, [&] { return server.requests().size() >= 1; }, kWaitSeconds))
        << run.child.stdoutText << run.child.stderrText << proxy.log();
    expect_clean_stop(run, true);
    std::string text = first_text(run);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expected_get(port, text)) << "the tunnel passes the bytes as sent";
    EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1"),
              std::string::npos)
        << proxy.log();
    EXPECT_NE(run.child.stdoutText.find("Proxy-Authorization: Basic (hidden)\r\n"),
              std::string::npos);
    EXPECT_EQ(run.child.stderrText, "");
    expect_login_hidden(run);
}

// The https reading fails before the server: nothing must reach it, and
// the line names the proxy's part.
struct RefusalRow {
    const char* name;
    const char* reason;
};

TEST_F(ProxyEndToEnd, AProxyThatRefusesStallsOrIsAwayIsToldWithinTheConnectBound)
{
    RefusingPort serverPort;  // the server itself is never reached
    ASSERT_NE(serverPort.port(), 0);
    const std::string port = std::to_string(serverPort.port());
    const std::string connectText = "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    port + "\r\nProxy-Authorization: Basic " + kLoginBase64 +
                                    "\r\n\r\n";
    const RefusalRow rows[] = {
        {"407", "proxy: HTTP 407 Proxy Authentication Required"},
        {"silent", "proxy: no answer"},
        {"away", "proxy: no connection"},
    };
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = row.name;
        CaptureServer proxy;
        RefusingPort away;
        int proxyPort = away.port();
        if (name == "407")
            proxyPort = proxy.start(CaptureBehaviour::answer(
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n"));
        if (name == "silent")
            proxyPort = proxy.start(CaptureBehaviour::hold());
        ASSERT_NE(proxyPort, 0);
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, scripted_options(https_rules(serverPort.port()), kRecord,
                                                        {proxy_option(proxyPort)})));
        ASSERT_TRUE(gateway_wait(
            run, [&] { return run.child.stdoutText.find("through the proxy") != std::string::npos; },
            kWaitSeconds));
        double began = monotonic_seconds();
        const std::string line = "delivery to 127.0.0.1:" + port + " failed: " + row.reason + "\n";
        ASSERT_TRUE(gateway_wait(
            run, [&] { return run.child.stderrText.find(line) != std::string::npos; },
            kWaitSeconds))
            << run.child.stderrText;
        EXPECT_LE(monotonic_seconds() - began, kBoundSeconds + kSlackSeconds);
        expect_clean_stop(run, true);
        EXPECT_EQ(run.child.stderrText, line);
        if (name != "away") {
            ASSERT_EQ(proxy.requests().size(), 1u);
            EXPECT_EQ(proxy.requests()[0], connectText);
        }
        expect_login_hidden(run);
    }
}

// Hosts of --no-proxy go direct: the proxy here is not there at all, so
// only a direct request can arrive, byte for byte as without a proxy.
TEST_F(ProxyEndToEnd, NoProxyHostsGoDirect)
{
    for (const char* list : {"example.org,127.0.0.1", "*"}) {
        SCOPED_TRACE(list);
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answer(kAnswer));
        ASSERT_NE(port, 0);
        RefusingPort away;
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, scripted_options(rules_for(port), kRecord,
                                                        {proxy_option(away.port()),
                                                         std::string("--no-proxy=") + list})));
        ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stderrText;
        expect_clean_stop(run, true);
        EXPECT_EQ(server.requests()[0], expected_get(port, first_text(run)));
        EXPECT_EQ(run.child.stderrText, "");
    }
}

// The environment's proxies count only with --proxy=env: without it a
// proxy that is not there costs nothing; with it, it is used, and its
// no_proxy with it.
TEST_F(ProxyEndToEnd, TheEnvironmentIsReadOnlyForProxyEnv)
{
    struct Row {
        std::vector<std::string> args;
        std::vector<std::string> extraEnv;
        bool delivered;
    };
    const Row rows[] = {
        {{}, {}, true},
        {{"--proxy=env"}, {}, false},
        {{"--proxy=env"}, {"no_proxy=localhost,127.0.0.1"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.empty() ? "no option" : row.extraEnv.empty() ? "env" : "no_proxy");
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answer(kAnswer));
        ASSERT_NE(port, 0);
        RefusingPort away;
        GatewayRun run;
        RunGuard guard{run};
        GatewayOptions options = scripted_options(rules_for(port), kRecord, row.args);
        const std::string proxyUrl = "http://" + std::string(kLogin) + "@127.0.0.1:" +
                                     std::to_string(away.port());
        options.env = {"http_proxy=" + proxyUrl, "HTTP_PROXY=" + proxyUrl};
        for (const std::string& e : row.extraEnv)
            options.env.push_back(e);
        ASSERT_TRUE(gateway_start(run, options));
        const std::string line =
            "delivery to 127.0.0.1:" + std::to_string(port) + " failed: proxy: no connection\n";
        ASSERT_TRUE(gateway_wait(
            run,
            [&] {
                return row.delivered ? server.requests().size() >= 1
                                     : run.child.stderrText.find(line) != std::string::npos;
            },
            kWaitSeconds))
            << run.child.stderrText;
        expect_clean_stop(run, true);
        EXPECT_EQ(run.child.stderrText, row.delivered ? "" : line);
        if (row.delivered) {
            EXPECT_EQ(server.requests()[0], expected_get(port, first_text(run)));
        }
        expect_login_hidden(run);
    }
}

}  // namespace
