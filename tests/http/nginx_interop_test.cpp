// A GET and a POST reading sent through a real nginx, which proxies them to
// the capture server so that it reads the body: both must arrive intact and
// nginx must log no complaint (400, 408) about them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "delivery/delivery.h"
#include "http/client.h"
#include "kit/capture_server.h"
#include "kit/nginx.h"
#include "kit/process.h"
#include "platform/results.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

// Sends the same reading as a GET and then as a POST through nginx to a capture server, and checks
// the outcome at three points: the client's result, the request the backend received and nginx's
// access log. The backend starts first because nginx needs its port. The note value has a blank,
// which must arrive as %20.
const char* const TEMPLATE = "id==$i&&v==$v&&t==$S&&note==a b";
const char* const EXPANDED = "id=12&v=21%2E5&t=600&note=a%20b";

TEST(NginxInterop, GetAndPostArriveIntact)
{
    if (access(kNginxPath, X_OK) != 0)
        GTEST_SKIP() << kNginxPath << " is not installed";
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    CaptureServer backend;
    int backendPort = backend.start(CaptureBehaviour::answer(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
    ASSERT_NE(backendPort, 0);
    NginxServer nginx;
    int port = nginx.start(dir, backendPort);
    ASSERT_NE(port, 0) << nginx_access_log(dir, 0);

    context reading{3, 12, 600, 21.45f, 57.9f};
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/store";
    EXPECT_EQ(httpRequest(url.c_str(), TEMPLATE, reading, false), HTTP_OK);
    EXPECT_EQ(httpRequest(url.c_str(), TEMPLATE, reading, true), HTTP_OK);
    // Both requests must have reached the backend before the log and the captured list are
    // examined.
    ASSERT_TRUE(backend.wait_for_requests(2, std::chrono::seconds(5)));
    std::string log = nginx_access_log(dir, 2);
    nginx.stop();

    std::vector<std::string> proxied = backend.requests();
    ASSERT_EQ(proxied.size(), 2u);
    // rfind with position 0 tests for a prefix. The minor HTTP version is left open, since nginx
    // chooses its own towards the backend.
    EXPECT_EQ(proxied[0].rfind(std::string("GET /store?") + EXPANDED + " HTTP/1.", 0), 0u)
        << proxied[0];
    EXPECT_EQ(proxied[1].rfind("POST /store HTTP/1.", 0), 0u) << proxied[1];
    EXPECT_NE(proxied[1].find(std::string("\r\n\r\n") + EXPANDED), std::string::npos)
        << proxied[1];
    // The whole log is compared, so an extra line for a 400 or 408 fails the test. The "-" is how
    // nginx logs an empty value, here the missing body of the GET.
    EXPECT_EQ(log, std::string("200 \"GET /store?") + EXPANDED + " HTTP/1.1\" \"-\"\n" +
                       "200 \"POST /store HTTP/1.1\" \"" + EXPANDED + "\"\n");
    remove_tree(dir);
}

}  // namespace
