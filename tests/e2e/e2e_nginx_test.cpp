// A reading from the simulated receiver through the real gateway to a real
// nginx, which proxies it to a capture server so that it reads the body: the
// GET and the POST must arrive intact, and nginx must log them with status
// 200.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/nginx.h"
#include "kit/paths.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

const double kWaitSeconds = 25;  // a bound for a hung run, never a speed check

// The parameter picks the request method: true sends the reading as a POST body, false as a GET
// query string.
class NginxEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(NginxEndToEnd, ReadingReachesNginxIntact)
{
    const bool post = GetParam();
    if (!*sim_path())
        GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    if (access(kNginxPath, X_OK) != 0)
        GTEST_SKIP() << kNginxPath << " is not installed";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    CaptureServer backend;
    // Content-Length 2 matches the body "ok", so nginx can tell where the backend's answer ends.
    int backendPort = backend.start(CaptureBehaviour::answer(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
    ASSERT_NE(backendPort, 0);
    NginxServer nginx;
    int port = nginx.start(dir.path, backendPort);
    ASSERT_NE(port, 0) << read_file(dir.path + "/error.log");

    GatewayRun run;
    // Declared after the backend, nginx and the run, so on an early return from a failed ASSERT
    // the guard is destroyed first, while those objects still exist.
    RunGuard guard{run};
    GatewayOptions options;
    options.rules = rules_for(port, post);
    // Without the simulator's own nodes the script is the sole source of readings, which the exact
    // counts of one below depend on.
    options.simArgs = {"--no-nodes", "--script", "$DIR/script.txt"};
    // Code 1234 is hex, hence id=4660 in the expected text; 398c is hex too (14732), while the
    // signal byte 77 is decimal. The value 21.49 goes out rounded to 21.5, its dot escaped as %2E.
    options.files = {{"script.txt", "record 10 1234 398c 0 77\n"}};
    ASSERT_TRUE(gateway_start(run, options));
    // The predicate polls with a zero timeout, so the waiting is left to gateway_wait and its
    // bound.
    ASSERT_TRUE(gateway_wait(
        run, [&] { return backend.wait_for_requests(1, std::chrono::milliseconds(0)); },
        kWaitSeconds))
        << run.child.stdoutText;
    expect_clean_stop(run, true);
    std::string log = nginx_access_log(dir.path, 1);
    nginx.stop();

    // The reading's time differs from run to run, so the expected text takes it from the trace.
    std::vector<TraceRecord> served = trace_records(gateway_trace(run));
    ASSERT_EQ(served.size(), 1u);
    // -273.15 + 0.02 * 0x398c = 21.49; signal byte 77: 3.3 * 77 / 256 * -51.3 - 49.2 = -100.12.
    std::string text =
        with_time("id=4660&type=1&time={T}&value=21%2E5&signal=-100", served[0].time);
    // A POST shows the reading in the logged body field; a GET has it in the request line and "-"
    // for the body.
    std::string logged = post ? "200 \"POST /store HTTP/1.1\" \"" + text + "\"\n"
                              : "200 \"GET /store?" + text + " HTTP/1.1\" \"-\"\n";
    EXPECT_EQ(log, logged)
        << "error log:\n" << read_file(dir.path + "/error.log");
    EXPECT_NE(run.child.stdoutText.find("HTTP/1.1 200 OK"), std::string::npos)
        << "nginx's answer is shown in the trace";

    std::vector<std::string> proxied = backend.requests();
    ASSERT_EQ(proxied.size(), 1u);
    if (post) {
        // Matching at position 0 stops before the minor HTTP version, so the version nginx uses
        // towards the backend doesn't matter.
        EXPECT_EQ(proxied[0].rfind("POST /store HTTP/1.", 0), 0u) << proxied[0];
        EXPECT_NE(proxied[0].find("\r\n\r\n" + text), std::string::npos) << proxied[0];
    } else {
        EXPECT_EQ(proxied[0].rfind("GET /store?" + text + " HTTP/1.", 0), 0u) << proxied[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Method, NginxEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Post" : "Get";
                         });

}  // namespace
