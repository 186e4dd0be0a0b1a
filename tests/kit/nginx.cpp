#include "kit/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "kit/net.h"
#include "kit/process.h"

const char* const kNginxPath = "/usr/sbin/nginx";

namespace {

constexpr int kSteps = 200;  // of 25 ms: every wait here is at most 5 s
constexpr auto kStep = std::chrono::milliseconds(25);
constexpr int kFirstPort = 20000;  // ports nginx is offered
constexpr int kLastPort = 32000;
constexpr int kAttempts = 10;      // ports tried; nginx itself takes 2.5 s over a taken one


// True when nginx gave up because its port was in use; the log is cleared
// for the next attempt, so that an old failure is not read again.
bool port_was_taken(const std::string& errorLog)
{
    bool taken = read_file(errorLog).find("Address already in use") != std::string::npos;
    unlink(errorLog.c_str());
    return taken;
}

// The listen line, and for TLS the certificate and the log's reuse mark.
std::string listening(int port, const NginxTls* tls)
{
    std::string at = "    listen 127.0.0.1:" + std::to_string(port);
    if (!tls)
        return at + ";\n";
    std::string protocols = tls->protocols.empty() ? ""
                            : "    ssl_protocols " + tls->protocols + ";\n";
    return at + " ssl;\n"
           "    ssl_certificate " + tls->cert + ";\n"
           "    ssl_certificate_key " + tls->key + ";\n"
           "    ssl_session_tickets " + (tls->tickets ? "on" : "off") + ";\n" + protocols;
}

std::string configuration(const std::string& dir, int port, int backendPort,
                          const NginxTls* tls)
{
    std::string reused = tls ? " $ssl_session_reused" : "";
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
           "  log_format capture '$status \"$request\" \"$request_body\"" + reused + "';\n"
           "  access_log " + dir + "/access.log capture;\n"
           "  server {\n"
           + listening(port, tls) +
           "    location / { proxy_pass http://127.0.0.1:" + std::to_string(backendPort) + "; }\n"
           "  }\n"
           "}\n";
}

}  // namespace

int NginxServer::start(const std::string& dir, int backendPort, const NginxTls* tls)
{
    // nginx binds its port itself, so it is given a port to try and tries
    // another when that one is taken. The ports come from below the
    // system's usual range for ports it picks (32768 and up), where the
    // port-0 servers of other tests never land.
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> ports(kFirstPort, kLastPort);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int port = ports(pick);
        Start result = start_on(dir, port, backendPort, tls);
        if (result == Start::Started)
            return port;
        if (result == Start::Failed)
            return 0;
    }
    return 0;
}

NginxServer::Start NginxServer::start_on(const std::string& dir, int port, int backendPort,
                                          const NginxTls* tls)
{
    std::string conf = dir + "/nginx.conf";
    write_file(conf, configuration(dir, port, backendPort, tls));
    std::string prefix = dir + "/";
    std::string errorLog = dir + "/error.log";
    pid_ = fork();
    if (pid_ == 0) {
        execl(kNginxPath, kNginxPath, "-p", prefix.c_str(), "-c", conf.c_str(), "-e",
              errorLog.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid_ < 0)
        return Start::Failed;
    // nginx writes its pid file only once it holds its listening socket, so
    // a server of another program on the port is not mistaken for it:
    // nginx then fails to bind and exits.
    std::string pidFile = dir + "/nginx.pid";
    for (int i = 0; i < kSteps; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return port_was_taken(errorLog) ? Start::PortTaken : Start::Failed;
        }
        if (access(pidFile.c_str(), F_OK) == 0 && loopback_accepts(port))
            return Start::Started;
        std::this_thread::sleep_for(kStep);
    }
    stop();
    return Start::Failed;
}

void NginxServer::stop()
{
    stop_server(pid_, SIGQUIT);
}

std::string nginx_access_log(const std::string& dir, size_t n)
{
    // nginx logs a request once it has finished it, which can be after the
    // client has read enough of the answer and gone.
    std::string log;
    for (int i = 0; i < kSteps; ++i) {
        log = read_file(dir + "/access.log");
        size_t lines = 0;
        for (char c : log)
            lines += c == '\n';
        if (lines >= n)
            break;
        std::this_thread::sleep_for(kStep);
    }
    return log;
}

TlsNginx::TlsNginx(const TestPki& pki, const std::string& name, const std::string& protocols)
    : dir(make_temp_dir())
{
    int backendPort = backend.start(testkit::CaptureBehaviour::answer(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
    if (dir.empty() || backendPort == 0)
        return;
    NginxTls tls{pki.cert(name), pki.key(name), protocols};
    port = nginx.start(dir, backendPort, &tls);
}

TlsNginx::~TlsNginx()
{
    nginx.stop();
    remove_tree(dir);
}

std::string TlsNginx::errors() const
{
    return read_file(dir + "/error.log");
}

std::string TlsNginx::finalLog()
{
    nginx.stop();
    return read_file(dir + "/access.log");
}
