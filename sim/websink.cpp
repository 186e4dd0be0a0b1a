// websink: a tiny web server for trying the gateway. It listens on a
// loopback port, prints one line per request (method, path and the decoded
// fields of the query or form body) and answers 200. It runs until it is
// stopped by a signal.
//
//   websink [-p port] [-a address]
//
// Port 0 lets the system pick a free port; the "listening" line names the
// port it got, so a test can start it without guessing a free one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/hex.h"
#include "sim/http_message.h"

namespace {

constexpr size_t MAX_REQUEST = 64 * 1024;
constexpr int REQUEST_SECONDS = 5;

std::string percent_decode(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

// "a=1&b=2" as "a=1 b=2", each name and value decoded.
std::string decode_fields(const std::string& form)
{
    std::string out;
    size_t start = 0;
    while (start <= form.size()) {
        size_t amp = form.find('&', start);
        std::string field = form.substr(start, amp == std::string::npos ? std::string::npos
                                                                         : amp - start);
        if (!field.empty()) {
            if (!out.empty())
                out += "  ";
            out += percent_decode(field);
        }
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return out;
}

std::string read_request(int fd)
{
    std::string req;
    time_t deadline = time(nullptr) + REQUEST_SECONDS;
    while (!http_request_complete(req) && req.size() < MAX_REQUEST && time(nullptr) < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0)
            continue;
        char buf[4096];
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            break;
        req.append(buf, static_cast<size_t>(got));
    }
    return req;
}

void print_request(const std::string& req)
{
    size_t lineEnd = req.find("\r\n");
    std::string first = req.substr(0, lineEnd);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) {
        printf("malformed request (%zu bytes)\n", req.size());
        return;
    }
    std::string method = first.substr(0, sp1);
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path = target, form;
    size_t q = target.find('?');
    if (q != std::string::npos) {
        path = target.substr(0, q);
        form = target.substr(q + 1);
    }
    size_t headerEnd = req.find("\r\n\r\n");
    if (method == "POST" && headerEnd != std::string::npos)
        form = req.substr(headerEnd + 4);
    printf("%-4s %s  %s\n", method.c_str(), path.c_str(), decode_fields(form).c_str());
    fflush(stdout);
}

void serve(int fd)
{
    std::string req = read_request(fd);
    if (!req.empty())
        print_request(req);
    static const char answer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
        "Connection: close\r\n\r\nok\n";
    (void)send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    close(fd);
}

// Listens on address:*port; sets *port to the port bound (the one the
// system picked for 0). -1 when it cannot.
int open_listener(const char* address, int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(*port));
    socklen_t len = sizeof sa;
    if (inet_pton(AF_INET, address, &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        fprintf(stderr, "websink: cannot listen on %s:%d: %s\n", address, *port, strerror(errno));
        close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 8088;
    const char* address = "127.0.0.1";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "-p") == 0)
            port = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "-a") == 0)
            address = argv[i + 1];
    }
    int listener = open_listener(address, &port);
    if (listener < 0)
        return 1;
    printf("websink: listening on http://%s:%d/\n", address, port);
    fflush(stdout);
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0)
            serve(fd);
        else if (errno != EINTR && errno != ECONNABORTED)
            break;
    }
    close(listener);
    return 0;
}
