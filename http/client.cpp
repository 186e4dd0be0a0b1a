#include "http/client.h"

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

#include "http/request_text.h"
#include "http/url.h"
#include "net/connect.h"
#include "net/stream.h"
#include "net/tls_stream.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/trace.h"

namespace {

// ---------------------------------------------------------------- limits

constexpr int ANSWER_PIECE_SIZE = 32;  // one received piece, at most 31 bytes and a NUL
constexpr int ANSWER_ENOUGH = 100;     // reading ends once this many bytes have arrived
constexpr int TLS_WHY_SIZE = 160;      // "TLS: " and a short reason

// ---------------------------------------------------------------- answer

// The bounds on the three phases of one request; a test seam may shorten them.
struct Bounds {
    int connectMs;
    int sendMs;
    int answerMs;
};
Bounds bounds = {HTTP_TIMEOUT_SECONDS * 1000, HTTP_TIMEOUT_SECONDS * 1000,
                 HTTP_TIMEOUT_SECONDS * 1000};

// The verbose trace shows the answer as it arrives, with every byte that
// could drive a terminal written as \xNN. Line ends (LF, CR LF) and tabs
// stay as they are; a CR is held back until the next byte shows whether it
// ends a line.
struct TraceEscape {
    bool pendingCR;
};

// A piece of at most 31 bytes, each written as at most 4 characters, the
// held CR and the terminator.
constexpr size_t SHOWN_SIZE = 4 * ANSWER_PIECE_SIZE + 8;

char* appendShown(char* pos, const char* end, TraceEscape& e, unsigned char b)
{
    if (b == '\r') {
        if (e.pendingCR)
            pos = strcat1(pos, end, "\\x0d");
        e.pendingCR = true;
        return pos;
    }
    if (e.pendingCR) {
        e.pendingCR = false;
        pos = b == '\n' ? strcat1(pos, end, "\r") : strcat1(pos, end, "\\x0d");
    }
    if (b == '\n' || b == '\t')
        return strcatch(pos, end, static_cast<char>(b));
    return answer_escape_byte(pos, end, b);
}

void traceAnswer(TraceEscape& e, const char* piece, size_t n)
{
    if (!trace_on())
        return;
    char shown[SHOWN_SIZE];
    char* pos = strcat1(shown, shown + sizeof shown, "");
    for (size_t i = 0; i < n; ++i)
        pos = appendShown(pos, shown + sizeof shown, e, static_cast<unsigned char>(piece[i]));
    trace("%s", shown);
}

void traceAnswerEnd(TraceEscape& e)
{
    if (e.pendingCR)
        trace("\\x0d");
    e.pendingCR = false;
}

// After the part shown, the rest of the answer is read and dropped until
// the server closes or the body its Content-Length gives has arrived, so
// the server never sees its answer cut off by a reset. A failure here
// changes nothing: the status line has been decided.
void discardRest(HttpStream& stream, AnswerScan& scan, int64_t deadline)
{
    char chunk[4096];
    while (!answer_scan_done(scan)) {
        ssize_t n = stream_recv(stream, chunk, sizeof chunk, deadline);
        if (n <= 0)
            return;
        answer_scan_feed(scan, chunk, static_cast<size_t>(n));
    }
}

// The answer broke off before its first 100 bytes: a whole status line
// that arrived still decides, so a reading the server took with a 2xx
// status is never sent again; anything less is no answer.
int statusSoFar(const char* head, int total, AnswerStatus& status)
{
    if (total <= ANSWER_STATUS_LINE_MIN)
        return HTTP_NO_RECEIVE;
    int result = answer_decide(head, static_cast<size_t>(total), status);
    return result == HTTP_NOT_HTTP ? HTTP_NO_RECEIVE : result;
}

// ---------------------------------------------------------------- sending

// A send or an answer that failed inside TLS (not by running out of time)
// is a TLS failure, with its reason where the status line's would be.
int tlsVerdict(const HttpStream& stream, int result, AnswerStatus& status)
{
    if (!stream.tls || (result != HTTP_NO_SEND && result != HTTP_NO_RECEIVE))
        return result;
    const char* why = tls_failure(stream.tls);
    if (!why[0] || strstr(why, "timed out"))
        return result;
    trace("%s\n", why);
    status.reason[0] = '\0';
    (void)strcat1(status.reason, status.reason + sizeof status.reason, why);  // cut to fit
    return HTTP_TLS;
}

// Sends the request on the connected stream and reads the answer.
int exchange(HttpStream& stream, const char* request, AnswerStatus& status)
{
    if (!stream_send_all(stream, request, strlen(request),
                         hostclock_monotonic_ms() + bounds.sendMs)) {
        trace("no send\n");
        return HTTP_NO_SEND;
    }
    int total = 0;
    return readAnswer(stream, bounds.answerMs, total, status);
}

bool isIpv4Literal(const char* host)
{
    in_addr v4{};
    return inet_pton(AF_INET, host, &v4) == 1;
}

// The TLS handshake of an https URL on the connected socket, within what is
// left of the connect bound. HTTP_OK, or HTTP_TLS with the reason traced
// and in `status`: nothing may then be sent.
int startTls(const HttpUrl& url, HttpStream& stream, const char* dest, int64_t deadline,
             AnswerStatus& status)
{
    char why[TLS_WHY_SIZE];
    bool literal = url.ipv6Literal || isIpv4Literal(url.host);
    if (tls_connect(stream.tls, stream.fd, url.host, literal, dest, deadline, why,
                    why + sizeof why) == TLS_OK)
        return HTTP_OK;
    trace("%s\n", why);
    (void)strcat1(status.reason, status.reason + sizeof status.reason, why);  // cut to fit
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
int sendTo(const HttpUrl& url, const char* request, const char* shown, AnswerStatus& status)
{
    status.code = 0;
    status.reason[0] = '\0';
    trace("request to %s, %d\n%s\n", url.host, url.port, shown);
    int fd = -1;
    char dest[HTTP_DEST_SIZE];
    int64_t deadline = hostclock_monotonic_ms() + bounds.connectMs;
    const NetTarget target{url.host, url.port, url.ipv6Literal};
    int result = net_connect(target, deadline, fd, dest, dest + sizeof dest);
    if (result != HTTP_OK) {
        trace("%s", traceOf(result));
        return result;
    }
    HttpStream stream{fd, nullptr};
    if (url.scheme == URL_HTTPS)
        result = startTls(url, stream, dest, deadline, status);
    if (result == HTTP_OK)
        result = tlsVerdict(stream, exchange(stream, request, status), status);
    tls_close(stream.tls);
    close(fd);
    return result;
}

constexpr char AUTH_VALUE[] = "\r\nAuthorization: Basic ";

// The request as the trace shows it: the credentials of an Authorization
// header replaced by "***", so no password reaches the terminal or a log.
void hideCredentials(const char* request, char* out, const char* end)
{
    const char* at = strstr(request, AUTH_VALUE);
    if (!at) {
        (void)strcat1(out, end, request);
        return;
    }
    at += sizeof AUTH_VALUE - 1;
    char* pos = strcat1(out, end, "");
    while (pos && request < at)
        pos = strcatch(pos, end, *request++);
    pos = strcat1(pos, end, "***");
    const char* rest = strstr(at, "\r\n");
    (void)strcat1(pos, end, rest ? rest : "");
}

}  // namespace

int readAnswer(HttpStream& stream, int timeoutMs, int& total, AnswerStatus& status)
{
    total = 0;
    int64_t deadline = hostclock_monotonic_ms() + timeoutMs;
    char head[ANSWER_ENOUGH + ANSWER_PIECE_SIZE];
    AnswerScan scan;
    answer_scan_start(scan);
    TraceEscape shown{};
    bool closed = false;
    while (total < ANSWER_ENOUGH && !answer_scan_done(scan)) {
        ssize_t n = stream_recv(stream, head + total, ANSWER_PIECE_SIZE - 1, deadline);
        if (n == 0) {
            closed = true;  // the server has closed the connection
            break;
        }
        if (n < 0) {
            trace("no receive\n");
            return statusSoFar(head, total, status);
        }
        traceAnswer(shown, head + total, static_cast<size_t>(n));
        answer_scan_feed(scan, head + total, static_cast<size_t>(n));
        total += static_cast<int>(n);
    }
    traceAnswerEnd(shown);
    trace("\nreceived %d bytes\n", total);
    int result = answer_decide(head, static_cast<size_t>(total), status);
    if (!closed)
        discardRest(stream, scan, deadline);
    return result;
}

void http_set_bounds_ms(int connectMs, int sendMs, int answerMs)
{
    const int standard = HTTP_TIMEOUT_SECONDS * 1000;
    bounds.connectMs = connectMs > 0 ? connectMs : standard;
    bounds.sendMs = sendMs > 0 ? sendMs : standard;
    bounds.answerMs = answerMs > 0 ? answerMs : standard;
}

int RequestAnswer(const char* host, int port, const char* request, AnswerStatus& status)
{
    HttpUrl url;
    url.host[0] = '\0';
    (void)strcat1(url.host, url.host + sizeof url.host, host);  // a longer host is cut
    in6_addr v6{};
    url.ipv6Literal = inet_pton(AF_INET6, url.host, &v6) == 1;
    url.port = port;
    return sendTo(url, request, request, status);
}

int Request(const char* host, int port, const char* request)
{
    AnswerStatus status;
    return RequestAnswer(host, port, request, status);
}

int httpSend(const char* url, const char* request, AnswerStatus& status)
{
    status.code = 0;
    status.reason[0] = '\0';
    const HttpUrl* server = url_usable(url);
    if (!server)
        return HTTP_BAD_URL;
    if (!trace_on() || !server->credentials[0])
        return sendTo(*server, request, request, status);
    char shown[HTTP_REQUEST_SIZE];
    hideCredentials(request, shown, shown + sizeof shown);
    return sendTo(*server, request, shown, status);
}

void httpDestination(const char* url, char* out, const char* end)
{
    int parsed = HTTP_OK;
    const char* reason = nullptr;
    const HttpUrl& server = url_parsed_once(url ? url : "", parsed, reason);
    char* pos = strcat1(out, end, server.ipv6Literal ? "[" : "");
    pos = strcat1(pos, end, server.host);
    pos = strcat1(pos, end, server.ipv6Literal ? "]:" : ":");
    (void)strcarlong(pos, end, server.port);
}
