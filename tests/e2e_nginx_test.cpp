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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/paths.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

const char* const NGINX = "/usr/sbin/nginx";
const double kWaitSeconds = 25;  // a bound for a hung run, never a speed check

// A connect that succeeds proves that something listens on the port. Nothing is sent before the
// close, so the probe leaves no line in the access log, which the test later compares as a whole.
bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// A file that does not exist yet reads as an empty string, so callers may poll a log before nginx
// has created it.
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The access log keeps the request line and the body nginx read.
std::string configuration(const std::string& dir, int port, int backendPort)
{
    // With no daemon and no master process, the forked child is itself the nginx that serves, so
    // its id is the right one to signal and reap. All temporary paths lie in the test's directory,
    // so nginx needs no rights to the system's own ones.
    return "daemon off;\n"
           "master_process off;\n"
           "pid " + dir + "/nginx.pid;\n"
           "error_log " + dir + "/error.log info;\n"
           "events { worker_connections 16; }\n"
           "http {\n"
           "  client_body_temp_path " + dir + "/body;\n"
           "  proxy_temp_path " + dir + "/proxy;\n"
           "  fastcgi_temp_path " + dir + "/fastcgi;\n"
           "  uwsgi_temp_path " + dir + "/uwsgi;\n"
           "  scgi_temp_path " + dir + "/scgi;\n"
           "  log_format capture '$status \"$request\" \"$request_body\"';\n"
           "  access_log " + dir + "/access.log capture;\n"
           "  server {\n"
           "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
           "    location / { proxy_pass http://127.0.0.1:" + std::to_string(backendPort) + "; }\n"
           "  }\n"
           "}\n";
}

// One nginx in the foreground, started and stopped by its process id.
class Nginx {
public:
    ~Nginx() { stop(); }
    Nginx() = default;
    // A copy would hold the same process id, and both objects would signal and reap it.
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Returns true once the port accepts. Each false return leaves pid_ at -1, so the caller may
    // try again with another port.
    bool start(const std::string& dir, int port, int backendPort)
    {
        // The strings are built before the fork, so the child has nothing to do but exec or exit.
        std::string conf = dir + "/nginx.conf";
        write_file(conf, configuration(dir, port, backendPort));
        std::string prefix = dir + "/";
        std::string errorLog = dir + "/error.log";
        pid_ = fork();
        if (pid_ == 0) {
            // With -e, errors from before the configuration is read also go to the file that the
            // test prints on failure.
            execl(NGINX, NGINX, "-p", prefix.c_str(), "-c", conf.c_str(), "-e", errorLog.c_str(),
                  static_cast<char*>(nullptr));
            // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied
            // from the test process, which would otherwise run or be written twice.
            _exit(127);
        }
        if (pid_ < 0)
            return false;
        for (int i = 0; i < 200; ++i) {  // at most 5 s
            if (accepts(port))
                return true;
            int status = 0;
            // nginx gave up early, for instance because the port was taken. It is reaped here, so
            // its id is forgotten: the system may give that number to another process.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        stop();
        return false;
    }

    // Graceful: nginx finishes what is under way and writes its log, then exits.
    void stop()
    {
        // Makes a second call harmless, such as the destructor's after an explicit stop. It also
        // keeps -1 away from kill, where it means every process that may be signalled.
        if (pid_ <= 0)
            return;
        kill(pid_, SIGQUIT);
        for (int i = 0; i < 200; ++i) {  // at most 5 s
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // SIGKILL cannot be caught or ignored, so the wait without WNOHANG ends.
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A failed ASSERT returns from the test body at once, and the destructor still cleans up. It holds
// a reference, so the run must be declared before its guard.
struct RunGuard {
    GatewayRun& run;
    ~RunGuard() { gateway_cleanup(run); }
};

// Declared ahead of the nginx object in the test and therefore destroyed after it: the directory
// goes once nginx has stopped writing there.
struct DirGuard {
    std::string path = make_temp_dir();
    ~DirGuard() { remove_tree(path); }
};

// The parameter is true for POST and false for GET.
class NginxEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(NginxEndToEnd, ReadingReachesNginxIntact)
{
    const bool post = GetParam();
    if (!*sim_path())
        GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    if (access(NGINX, X_OK) != 0)
        GTEST_SKIP() << NGINX << " is not installed";
    DirGuard dir;
    ASSERT_FALSE(dir.path.empty());
    CaptureServer backend;
    int backendPort = backend.start(CaptureBehaviour::answer(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
    ASSERT_NE(backendPort, 0);
    Nginx nginx;
    int port = 0;
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {  // the free port may be taken
        port = unused_loopback_port();
        started = port != 0 && nginx.start(dir.path, port, backendPort);
    }
    ASSERT_TRUE(started) << read_text(dir.path + "/error.log");

    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options;
    options.rules = rules_for(port, post);
    options.simArgs = {"--no-nodes", "--script", "$DIR/script.txt"};
    // The expected text below is built with the rule for 0x1234, so this record and that lookup
    // must change together.
    options.files = {{"script.txt", "record 10 1234 398c 0 77\n"}};
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(gateway_wait(
        run, [&] { return backend.wait_for_requests(1, std::chrono::milliseconds(0)); },
        kWaitSeconds))
        << run.child.stdoutText;
    expect_clean_stop(run, true);
    // nginx logs a request when it has finished it, which may be after the
    // gateway has read enough of the answer and gone.
    std::string log = dir.path + "/access.log";
    // Counting line ends means a line that is only half written does not pass.
    EXPECT_TRUE(gateway_wait(
        run, [&] { return count_of(read_text(log), "\n") >= 1; }, kWaitSeconds));
    nginx.stop();

    // The expected text comes from the gateway's own trace of the reading, so the test compares
    // what was reported with what arrived.
    std::vector<TraceRecord> served = trace_records(gateway_trace(run));
    ASSERT_EQ(served.size(), 1u);
    std::string text = expected_text(served[0], *rule_for(builtin_rules(), 0x1234));
    // A POST carries the text as its body, a GET as its query. nginx logs an empty variable as
    // "-". The plain comparison holds as long as the text has no byte that nginx escapes in logs,
    // such as a quote.
    std::string logged = post ? "200 \"POST /store HTTP/1.1\" \"" + text + "\"\n"
                              : "200 \"GET /store?" + text + " HTTP/1.1\" \"-\"\n";
    // The whole file is compared, so a second request would fail the test too.
    EXPECT_EQ(read_text(log), logged)
        << "error log:\n" << read_text(dir.path + "/error.log");
    EXPECT_NE(run.child.stdoutText.find("HTTP/1.1 200 OK"), std::string::npos)
        << "nginx's answer is shown in the trace";

    std::vector<std::string> proxied = backend.requests();
    ASSERT_EQ(proxied.size(), 1u);
    if (post) {
        // rfind at position 0 is a test for a prefix. The minor version is left open because nginx
        // chooses its own for the proxied request, whatever the client used.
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
