#pragma once
// A real nginx for interoperability tests: one process in the foreground on
// a loopback port it binds itself (another is tried when that one is
// taken), with a configuration of the test's own in the test's directory,
// proxying every request to a backend port so that it reads the body. Its
// access log (dir/access.log) holds one line a request:
//   <status> "<request line>" "<request body>"
// With TLS (NginxTls) it speaks https only, and each line ends in
// " r" for a resumed TLS session or " ." for a full handshake.
// Started and stopped by its process id only.
#include <sys/types.h>

#include <string>

#include "kit/capture_server.h"
#include "kit/tls_pki.h"

extern const char* const kNginxPath;  // /usr/sbin/nginx

// The server certificate (PEM, chain first) and its key.
struct NginxTls {
    std::string cert;
    std::string key;
    std::string protocols;  // ssl_protocols, e.g. "TLSv1.2"; empty: nginx's default
    bool tickets = true;    // false: no session tickets, so no handshake is resumed
};

class NginxServer {
public:
    NginxServer() = default;
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Starts nginx in `dir` in front of 127.0.0.1:backendPort, with TLS
    // when `tls` is given. Returns the port it listens on, or 0
    // (dir/error.log then says why).
    int start(const std::string& dir, int backendPort, const NginxTls* tls = nullptr);
    // Graceful stop (nginx finishes what is under way), killed after 5 s.
    void stop();

private:
    enum class Start { Started, PortTaken, Failed };
    Start start_on(const std::string& dir, int port, int backendPort, const NginxTls* tls);
    pid_t pid_ = -1;
};

// The access log's lines once `n` are there, waiting at most 5 s for them.
std::string nginx_access_log(const std::string& dir, size_t n);

// nginx speaking TLS with one of the test certificates (`name`), in front of
// a capture server that answers 200 "ok", in a directory of its own that
// goes with it. `port` is 0 when it could not start (errors() says why).
struct TlsNginx {
    std::string dir;
    testkit::CaptureServer backend;
    NginxServer nginx;
    int port = 0;

    TlsNginx(const TestPki& pki, const std::string& name, const std::string& protocols = "");
    ~TlsNginx();
    TlsNginx(const TlsNginx&) = delete;
    TlsNginx& operator=(const TlsNginx&) = delete;

    std::string errors() const;
    // The access log once nginx has stopped: every request it finished.
    std::string finalLog();
};
