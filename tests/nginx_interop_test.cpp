// A GET and a POST reading sent through a real nginx, which proxies them to
// the capture server so that it reads the body: both must arrive intact and
// nginx must log no complaint (400, 408) about them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/capture_server.h"
#include "platform/results.h"
#include "report/httprequest.h"

namespace {

namespace fs = std::filesystem;
using testkit::CaptureBehaviour;
using testkit::CaptureServer;

// The test writes an nginx configuration into a temporary directory, runs nginx as a child process
// and sends two requests through it with httpRequest. The capture server starts first, because its
// port goes into that configuration. What arrived is then checked twice, from the requests the
// capture server kept and from nginx's access log, which is read after nginx has stopped.
const char* const NGINX = "/usr/sbin/nginx";
const char* const TEMPLATE = "id==$i&&v==$v&&t==$S&&note==a b";
// TEMPLATE filled from the reading {3, 12, 600, 21.45f, 57.9f}: $i gives 12, $S gives 600 and $v
// gives 21.45 rounded to 21.5, its dot sent as %2E. "==" and "&&" become "=" and "&", and the
// space in the note becomes %20.
const char* const EXPANDED = "id=12&v=21%2E5&t=600&note=a%20b";

// Binding to port 0 lets the kernel choose, and getsockname then tells which port it was. The
// socket is closed again before returning, so another process can take the port before nginx does;
// the test retries for that reason. Returns 0 on failure.
int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Connects and closes without sending a byte. nginx writes no access log line for such a
// connection, so the probes do not disturb the exact comparison of the log.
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

// A file that does not exist yet reads as "", which lets the test poll for the access log.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final newline adds no empty line, but a last line still without its newline is counted.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string configuration(const fs::path& dir, int port, int backendPort)
{
    std::string d = dir.string();
    // These two settings keep nginx a single process in the foreground, so the forked child is the
    // server itself and its process id is enough to wait for it and stop it. The temporary paths
    // below lie in the test's directory, so nginx needs no access to its default ones.
    return "daemon off;\n"
           "master_process off;\n"
           "pid " + d + "/nginx.pid;\n"
           "error_log " + d + "/error.log info;\n"
           "events { worker_connections 16; }\n"
           "http {\n"
           "  client_body_temp_path " + d + "/body;\n"
           "  proxy_temp_path " + d + "/proxy;\n"
           "  fastcgi_temp_path " + d + "/fastcgi;\n"
           "  uwsgi_temp_path " + d + "/uwsgi;\n"
           "  scgi_temp_path " + d + "/scgi;\n"
           "  log_format capture '$status \"$request\" \"$request_body\"';\n"
           "  access_log " + d + "/access.log capture;\n"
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

    bool start(const fs::path& dir, int port, int backendPort)
    {
        fs::path conf = dir / "nginx.conf";
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before nginx reads it.
        std::ofstream(conf) << configuration(dir, port, backendPort);
        std::string prefix = dir.string() + "/";
        std::string errorLog = (dir / "error.log").string();
        pid_ = fork();
        if (pid_ == 0) {
            // "-e" sends errors from before the configuration is read to the same log, which the
            // test prints when nginx does not start.
            execl(NGINX, NGINX, "-p", prefix.c_str(), "-c", conf.c_str(), "-e", errorLog.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves without running the exit handlers or
            // flushing the buffers copied from the test process.
            _exit(127);
        }
        if (pid_ < 0)
            return false;
        for (int i = 0; i < 200; ++i) {  // at most 5 s
            if (accepts(port))
                return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child has ended and been reaped, for instance because the port was taken.
                // Forgetting its id keeps stop() from signalling a process that may have got the
                // same number since.
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        stop();
        return false;
    }

    // Can be called again: the test stops nginx itself and the destructor then finds pid_ at -1.
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGQUIT);  // graceful: finishes what is under way, then exits
        for (int i = 0; i < 200; ++i) {  // at most 5 s
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        kill(pid_, SIGKILL);
        int status = 0;
        // Blocks until the killed child is reaped, so that no zombie stays behind.
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

struct TempDir {
    TempDir()
    {
        char name[] = "/tmp/tavrix_nginx_XXXXXX";
        // mkdtemp replaces the X's in place, so the name has to be a writable array. On failure
        // `path` stays empty and nothing is removed later.
        if (mkdtemp(name))
            path = name;
    }
    ~TempDir()
    {
        // With an error code remove_all reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
    fs::path path;
};

TEST(NginxInterop, GetAndPostArriveIntact)
{
    if (access(NGINX, X_OK) != 0)
        GTEST_SKIP() << NGINX << " is not installed";
    // Declared before `nginx` and so destroyed after it: the directory goes once the server
    // writing into it has stopped.
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    CaptureServer backend;
    int backendPort = backend.start(
        CaptureBehaviour::answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
    ASSERT_NE(backendPort, 0);

    Nginx nginx;
    int port = 0;
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {  // the free port may be taken
        port = freePort();
        // Each attempt writes the configuration anew with its own port.
        started = port != 0 && nginx.start(dir.path, port, backendPort);
    }
    ASSERT_TRUE(started) << readFile(dir.path / "error.log");

    context reading{3, 12, 600, 21.45f, 57.9f};
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/store";
    // GET first, then POST; the checks below rely on this order.
    EXPECT_EQ(httpRequest(url.c_str(), TEMPLATE, reading, false), HTTP_OK);
    EXPECT_EQ(httpRequest(url.c_str(), TEMPLATE, reading, true), HTTP_OK);
    ASSERT_TRUE(backend.wait_for_requests(2, std::chrono::seconds(5)));
    // nginx logs a request once it has finished it, which can be after the
    // client has read enough of the answer and returned; stopping it before
    // then loses the line.
    for (int i = 0; i < 200 && linesOf(readFile(dir.path / "access.log")).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));  // at most 5 s
    nginx.stop();

    std::vector<std::string> proxied = backend.requests();
    ASSERT_EQ(proxied.size(), 2u);
    EXPECT_EQ(proxied[0].rfind(std::string("GET /store?") + EXPANDED + " HTTP/1.", 0), 0u)
        << proxied[0];
    EXPECT_EQ(proxied[1].rfind("POST /store HTTP/1.", 0), 0u) << proxied[1];
    // The blank line ends the headers, so this finds the expanded text at the very start of the
    // body.
    EXPECT_NE(proxied[1].find(std::string("\r\n\r\n") + EXPANDED), std::string::npos) << proxied[1];

    std::string log = readFile(dir.path / "access.log");
    // nginx logs "-" for the GET, which has no body. The whole list is compared, so an extra line
    // with a 400 or 408 would fail the test too.
    std::vector<std::string> expected = {
        std::string("200 \"GET /store?") + EXPANDED + " HTTP/1.1\" \"-\"",
        std::string("200 \"POST /store HTTP/1.1\" \"") + EXPANDED + "\"",
    };
    EXPECT_EQ(linesOf(log), expected) << "error log:\n" << readFile(dir.path / "error.log");
}

}  // namespace
