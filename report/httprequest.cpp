#include "report/httprequest.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/globals.h"
#include "platform/results.h"
#include "platform/hostclock.h"
#include "report/connect.h"
#include "report/convert.h"
#include "report/request_text.h"
#include "report/str.h"
#include "report/tls_stream.h"
#include "report/url.h"

namespace {

// ---------------------------------------------------------------- limits

constexpr int ANSWER_PIECE_SIZE = 32;  // one received piece, at most 31 bytes and a NUL
constexpr int ANSWER_ENOUGH = 100;     // reading ends once this many bytes have arrived
constexpr int TLS_WHY_SIZE = 160;      // "TLS: " and a short reason

// ---------------------------------------------------------------- trace

__attribute__((format(printf, 1, 2))) void trace(const char* format, ...)
{
    if (!bVerbose)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

// ---------------------------------------------------------------- template

bool isAsciiAlnum(unsigned char b)
{
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
}

char* appendEncodedByte(char* pos, const char* end, unsigned char b)
{
    pos = strcatch(pos, end, '%');
    return strcarhex(pos, end, static_cast<char>(b));
}

// Writes one template byte that is not a tag, CR or LF, and moves `t` past
// it, or past both bytes of a doubled '=' or '&'.
char* appendOrdinary(char* pos, const char* end, const char*& t, bool encode)
{
    unsigned char b = static_cast<unsigned char>(*t++);
    if (!encode || isAsciiAlnum(b))
        return strcatch(pos, end, static_cast<char>(b));
    if (b == '=' || b == '&') {
        if (static_cast<unsigned char>(*t) == b) {
            ++t;
            return strcatch(pos, end, static_cast<char>(b));
        }
        return strcat1(pos, end, b == '=' ? "%3D" : "%26");
    }
    return appendEncodedByte(pos, end, b);
}

// The signal level made an integer by truncation toward zero. Not-a-number
// gives 0 and values outside int32 saturate, as converting them is undefined.
int32_t truncatedLevel(float level)
{
    if (level != level)
        return 0;
    if (level >= 2147483648.0f)
        return INT32_MAX;
    if (level <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(level);
}

char* appendTag(char* pos, const char* end, char tag, const context& c, bool encode)
{
    switch (tag) {
    case 'S':
    case 'w':
        return strcarulong(pos, end, static_cast<uint32_t>(c.time));  // as the receiver sends it
    case 'i':
        return strcarlong(pos, end, c.id);
    case 'q':
        return strcarlong(pos, end, c.type & 0xFF);
    case 'r':
        return strcarlong(pos, end, truncatedLevel(c.signalLevel));
    case 'v':
        return getRoundedFloatEnc(c.value, 1, pos, end, encode);
    case '$':
        return strcatch(pos, end, '$');
    default:
        return pos;  // unknown tags write nothing
    }
}

bool endsLine(char b)
{
    return b == '\0' || b == '\n' || b == '\r';
}

// ---------------------------------------------------------------- socket

int64_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until `fd` is ready for `events` or the deadline has passed.
// 1: ready (or in error, which the next call reports), 0: time is up, -1: poll failed.
int waitReady(int fd, short events, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0)
            return 0;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return -1;
    }
}

// Sends all of `text`, looping over partial sends until the deadline.
// MSG_NOSIGNAL: a peer that has gone away fails the send instead of
// raising SIGPIPE.
bool sendWithin(int fd, TlsConn* tls, const char* text, size_t len, int64_t deadline)
{
    if (tls)
        return tls_send(tls, text, len, deadline) == static_cast<long>(len);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, text + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            waitReady(fd, POLLOUT, deadline) == 1)
            continue;
        return false;
    }
    return true;
}

// Receives what has arrived, waiting for more until the deadline: the
// count, 0 when the server has closed, -1 on a failure or at the deadline.
ssize_t receiveWithin(int fd, TlsConn* tls, char* buf, size_t room, int64_t deadline)
{
    if (tls) {
        long n = tls_recv(tls, buf, room, deadline);
        return n >= 0 ? n : -1;
    }
    for (;;) {
        ssize_t n = recv(fd, buf, room, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLIN, deadline) == 1)
            continue;
        return -1;
    }
}

int readAnswerOn(int fd, TlsConn* tls, int timeoutMs, int& total)
{
    total = 0;
    int64_t deadline = nowMs() + timeoutMs;
    char piece[ANSWER_PIECE_SIZE];
    while (total < ANSWER_ENOUGH) {
        ssize_t n = receiveWithin(fd, tls, piece, sizeof piece - 1, deadline);
        if (n == 0)
            break;  // the server has closed the connection
        if (n < 0) {
            trace("no receive\n");
            return HTTP_NO_RECEIVE;
        }
        total += static_cast<int>(n);
        piece[n] = '\0';
        trace("%s", piece);  // shows the piece up to its first NUL
    }
    trace("\nreceived %d bytes\n", total);
    return HTTP_OK;
}

// Sends the request on the connected socket and reads the answer.
int exchange(int fd, TlsConn* tls, const char* request)
{
    int64_t timeout = HTTP_TIMEOUT_SECONDS * 1000;
    if (!sendWithin(fd, tls, request, strlen(request), nowMs() + timeout)) {
        trace("no send\n");
        return HTTP_NO_SEND;
    }
    int total = 0;
    return readAnswerOn(fd, tls, HTTP_TIMEOUT_SECONDS * 1000, total);
}

bool isIpv4Literal(const char* host)
{
    in_addr v4{};
    return inet_pton(AF_INET, host, &v4) == 1;
}

// The TLS handshake for an https URL on the connected socket, within what
// is left of the connect bound. HTTP_OK, or HTTP_TLS with the reason traced;
// nothing may then be sent.
int startTls(const HttpUrl& url, int fd, const char* dest, int64_t deadline, TlsConn*& tls)
{
    char why[TLS_WHY_SIZE];
    bool literal = url.ipv6Literal || isIpv4Literal(url.host);
    if (tls_connect(tls, fd, url.host, literal, dest, deadline, why, why + sizeof why) == TLS_OK)
        return HTTP_OK;
    trace("%s\n", why);
    return HTTP_TLS;
}

const char* traceOf(int result)
{
    switch (result) {
    case HTTP_NO_SOCKET: return "no socket\n";
    case HTTP_NO_NAME: return "name not found\n";
    default: return "no connect\n";
    }
}

// Connects to the URL's server, sends `request` and reads the answer. The
// trace shows `shown`: the request with its credentials hidden.
int sendTo(const HttpUrl& url, const char* request, const char* shown)
{
    trace("request to %s, %d\n%s\n", url.host, url.port, shown);
    int fd = -1;
    char dest[HTTP_DEST_SIZE];
    int64_t deadline = hostclock_monotonic_ms() + HTTP_TIMEOUT_SECONDS * 1000;
    int result = http_connect(url, deadline, fd, dest, dest + sizeof dest);
    if (result != HTTP_OK) {
        trace("%s", traceOf(result));
        return result;
    }
    TlsConn* tls = nullptr;
    if (url.scheme == URL_HTTPS)
        result = startTls(url, fd, dest, deadline, tls);
    if (result == HTTP_OK)
        result = exchange(fd, tls, request);
    tls_close(tls);
    close(fd);
    return result;
}

}  // namespace

char* strcatReplaceTags1(char* pos, const char* end, const char* tmpl, const context& c,
                         bool encode)
{
    if (!tmpl || !pos)
        return pos;
    pos = strcat1(pos, end, "");  // terminated even when nothing is written
    const char* t = tmpl;
    while (pos && *t) {
        if (*t == '$') {
            if (endsLine(t[1]))
                break;
            pos = appendTag(pos, end, t[1], c, encode);
            t += 2;
        } else if (*t == '\r') {
            ++t;
            if (*t == '\0' || *t == '\n')
                break;
            pos = appendOrdinary(pos, end, t, encode);  // even a '$' or CR here is plain
        } else if (*t == '\n') {
            break;
        } else {
            pos = appendOrdinary(pos, end, t, encode);
        }
    }
    return pos;
}

void DecodeURL(const char* url, char* host, char* path, int& port)
{
    HttpUrl parsed;
    const char* reason = nullptr;
    (void)url_parse(url, parsed, reason);  // a bad URL still gives its parts
    host[0] = '\0';
    path[0] = '\0';
    (void)strcat1(host, host + HTTP_HOST_SIZE, parsed.host);
    (void)strcat1(path, path + HTTP_PATH_SIZE, parsed.path);  // a longer path is cut
    port = parsed.port;
}

int readAnswer(int fd, int timeoutMs, int& total)
{
    return readAnswerOn(fd, nullptr, timeoutMs, total);
}

int Request(const char* host, int port, const char* request)
{
    HttpUrl url;
    url.host[0] = '\0';
    (void)strcat1(url.host, url.host + sizeof url.host, host);  // a longer host is cut
    in6_addr v6{};
    url.ipv6Literal = inet_pton(AF_INET6, url.host, &v6) == 1;
    url.port = port;
    return sendTo(url, request, request);
}

int httpRequest(const char* url, const char* tmpl, const context& c, bool post)
{
    char text[HTTP_TEXT_SIZE];
    text[0] = '\0';
    if (!strcatReplaceTags1(text, text + sizeof text, tmpl, c, true)) {
        fprintf(stderr, "reading not sent: its text is longer than %d characters\n",
                HTTP_TEXT_SIZE - 1);
        return HTTP_TOO_LONG;
    }

    int parsed = HTTP_OK;
    const char* reason = nullptr;
    const HttpUrl& server = url_parsed_once(url, parsed, reason);
    if (parsed != HTTP_OK) {
        trace("bad URL: %s\n", reason);
        return HTTP_BAD_URL;
    }

    char request[HTTP_REQUEST_SIZE];
    char* end = request + sizeof request;
    if (!http_build_request(request, end, server, text, post, false))
        return HTTP_TOO_LONG;  // cannot happen: the area holds the longest request
    if (!bVerbose || !server.credentials[0])
        return sendTo(server, request, request);
    char shown[HTTP_REQUEST_SIZE];
    (void)http_build_request(shown, shown + sizeof shown, server, text, post, true);
    return sendTo(server, request, shown);
}
