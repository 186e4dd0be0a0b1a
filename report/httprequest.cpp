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
#include "platform/hostclock.h"
#include "platform/results.h"
#include "report/convert.h"
#include "report/str.h"
#include "report/stream.h"

namespace {

// ---------------------------------------------------------------- limits

constexpr int URL_COPY_SIZE = 256;     // the E text of the rule file, at most 253 characters
constexpr int ANSWER_PIECE_SIZE = 32;  // one received piece, at most 31 bytes and a NUL
constexpr int ANSWER_ENOUGH = 100;     // reading ends once this many bytes have arrived
constexpr int DEFAULT_PORT = 80;

// The fixed texts of the two request formats, in the order they are sent.
constexpr char GET_LINE[] = "GET ";
constexpr char POST_LINE[] = "POST ";
constexpr char QUERY_MARK[] = "?";
constexpr char VERSION_END[] = " HTTP/1.1\r\n";
constexpr char HOST_HEADER[] = "Host: ";
constexpr char PORT_MARK[] = ":";
constexpr char LINE_END[] = "\r\n";
constexpr char FORM_HEADERS[] =
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
constexpr char CLOSE_HEADER[] = "Connection: close\r\n\r\n";

// The POST format holds every fixed text but the '?' of the GET format,
// which is shorter than FORM_HEADERS, so the POST sum bounds both.
constexpr size_t FIXED_TEXT = (sizeof POST_LINE - 1) + (sizeof VERSION_END - 1) +
                              (sizeof HOST_HEADER - 1) + (sizeof LINE_END - 1) +
                              (sizeof FORM_HEADERS - 1) + (sizeof LINE_END - 1) +
                              (sizeof CLOSE_HEADER - 1);
static_assert(sizeof GET_LINE + sizeof QUERY_MARK <= sizeof POST_LINE + sizeof FORM_HEADERS,
              "the GET format must not be longer than the POST format");
constexpr size_t PORT_TEXT = 6;      // ":65535"
constexpr size_t LENGTH_DIGITS = 4;  // Content-Length of at most 1023
static_assert(HTTP_REQUEST_SIZE >= FIXED_TEXT + (HTTP_HOST_SIZE - 1) + PORT_TEXT +
                                  (HTTP_PATH_SIZE - 1) + (HTTP_TEXT_SIZE - 1) +
                                  LENGTH_DIGITS + 1,
              "the request area must hold the longest request");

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
        return strcarlong(pos, end, c.time);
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

// ---------------------------------------------------------------- URL

// Copies the bytes 0x21..0x7F of at most `limit` examined bytes from `p` to
// `out`, dropping all others; with `separators` it stops before ':' and '/'.
// Returns the first byte not examined.
const char* copyVisible(const char* p, char* out, const char* end, int limit, bool separators)
{
    char* o = out;
    for (int i = 0; i < limit && *p; ++i, ++p) {
        if (separators && (*p == ':' || *p == '/'))
            break;
        unsigned char b = static_cast<unsigned char>(*p);
        if (b >= 0x21 && b <= 0x7F)
            o = strcatch(o, end, *p);  // `limit` is below the room of `out`
    }
    return p;
}

// Reads the port after a ':'. Returns where scanning goes on: after the
// number, or at `p` itself when there are no digits (the port then stays).
const char* readPort(const char* p, int& port)
{
    char* after = nullptr;
    long value = strtol(p, &after, 10);
    if (after == p)
        return p;
    port = static_cast<int>(value);
    return after;
}

// ---------------------------------------------------------------- request text

// The port the connection goes to: the low 16 bits of the URL's number.
uint16_t tcpPort(int port)
{
    return static_cast<uint16_t>(static_cast<unsigned>(port) & 0xFFFFu);
}

char* appendHostLine(char* pos, const char* end, const char* host, int port)
{
    pos = strcat1(pos, end, HOST_HEADER);
    pos = strcat1(pos, end, host);
    if (tcpPort(port) != DEFAULT_PORT) {
        pos = strcat1(pos, end, PORT_MARK);
        pos = strcarlong(pos, end, tcpPort(port));
    }
    return strcat1(pos, end, LINE_END);
}

char* buildGet(char* pos, const char* end, const char* host, int port, const char* path,
               const char* text)
{
    pos = strcat1(pos, end, GET_LINE);
    pos = strcat1(pos, end, path);
    pos = strcat1(pos, end, QUERY_MARK);
    pos = strcat1(pos, end, text);
    pos = strcat1(pos, end, VERSION_END);
    pos = appendHostLine(pos, end, host, port);
    return strcat1(pos, end, CLOSE_HEADER);
}

char* buildPost(char* pos, const char* end, const char* host, int port, const char* path,
                const char* text)
{
    pos = strcat1(pos, end, POST_LINE);
    pos = strcat1(pos, end, path);
    pos = strcat1(pos, end, VERSION_END);
    pos = appendHostLine(pos, end, host, port);
    pos = strcat1(pos, end, FORM_HEADERS);
    pos = strcarlong(pos, end, static_cast<int32_t>(strlen(text)));
    pos = strcat1(pos, end, LINE_END);
    pos = strcat1(pos, end, CLOSE_HEADER);
    return strcat1(pos, end, text);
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

// The first IPv4 address of the host: a name lookup, then a dotted address.
bool resolveHost(const char* host, in_addr& out)
{
    if (!host[0])
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) == 0 && list) {
        sockaddr_in first{};
        memcpy(&first, list->ai_addr, sizeof first);
        freeaddrinfo(list);
        out = first.sin_addr;
        return true;
    }
    in_addr_t dotted = inet_addr(host);
    if (dotted == INADDR_NONE)
        return false;
    out.s_addr = dotted;
    return true;
}

// Bounds a blocking connect by the time left: the kernel gives up with
// EINPROGRESS when it runs out. A zero time-out would mean no bound at all.
bool limitConnectTime(int fd, int64_t deadline)
{
    int64_t left = std::max<int64_t>(deadline - nowMs(), 1);
    timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Connects, giving up at the deadline. The connect itself blocks (bounded
// by SO_SNDTIMEO): a local server's handshake then completes inside the one
// call, where a non-blocking connect would sleep in poll and be woken for
// it, one context switch more per reading.
bool connectWithin(int fd, const sockaddr_in& addr, int64_t deadline)
{
    if (!limitConnectTime(fd, deadline))
        return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    if (errno != EINPROGRESS && errno != EINTR)
        return false;
    if (waitReady(fd, POLLOUT, deadline) != 1)
        return false;
    int error = 0;
    socklen_t len = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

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
    if (!bVerbose)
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

// ---------------------------------------------------------------- destination

// Host, path and port of an E text, as the request is built and sent.
struct Destination {
    char host[HTTP_HOST_SIZE];
    char path[HTTP_PATH_SIZE];
    int port;
};

void decodeDestination(const char* url, Destination& d)
{
    char urlCopy[URL_COPY_SIZE];
    (void)strcat1(urlCopy, urlCopy + sizeof urlCopy, url ? url : "");  // a longer URL is cut
    d.port = DEFAULT_PORT;
    DecodeURL(urlCopy, d.host, d.path, d.port);
    if (!d.path[0])
        (void)strcat1(d.path, d.path + sizeof d.path, "/");
}

// Connects, sends and reads the answer on an open socket.
int exchange(int fd, const char* host, int port, const char* request, AnswerStatus& status)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(tcpPort(port));
    if (!resolveHost(host, addr.sin_addr) || !connectWithin(fd, addr, nowMs() + bounds.connectMs)) {
        trace("no connect\n");
        return HTTP_NO_CONNECT;
    }
    HttpStream stream{fd, nullptr};
    if (!stream_send_all(stream, request, strlen(request),
                         hostclock_monotonic_ms() + bounds.sendMs)) {
        trace("no send\n");
        return HTTP_NO_SEND;
    }
    int total = 0;
    return readAnswer(stream, bounds.answerMs, total, status);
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
    port = DEFAULT_PORT;
    host[0] = '\0';
    path[0] = '\0';
    if (!url)
        return;
    const char* p = url;
    while (*p == ' ')
        ++p;
    if (strncmp(p, "http://", 7) == 0)
        p += 7;
    p = copyVisible(p, host, host + HTTP_HOST_SIZE, HTTP_HOST_SIZE - 1, true);
    if (*p == ':')
        p = readPort(p + 1, port);
    if (*p == '/')
        (void)copyVisible(p, path, path + HTTP_PATH_SIZE, HTTP_PATH_SIZE - 1, false);
}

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
    status.code = 0;
    status.reason[0] = '\0';
    trace("request to %s, %d\n%s\n", host, port, request);
    // Blocking for connect only: every send and receive says MSG_DONTWAIT.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        trace("no socket\n");
        return HTTP_NO_SOCKET;
    }
    int result = exchange(fd, host, port, request, status);
    close(fd);
    return result;
}

int Request(const char* host, int port, const char* request)
{
    AnswerStatus status;
    return RequestAnswer(host, port, request, status);
}

int httpBuild(const char* url, const char* tmpl, const context& c, bool post, char* out,
              const char* end)
{
    (void)strcat1(out, end, "");
    char text[HTTP_TEXT_SIZE];
    text[0] = '\0';
    if (!strcatReplaceTags1(text, text + sizeof text, tmpl, c, true)) {
        fprintf(stderr, "reading not sent: its text is longer than %d characters\n",
                HTTP_TEXT_SIZE - 1);
        return HTTP_TOO_LONG;
    }
    Destination d;
    decodeDestination(url, d);
    char* built = post ? buildPost(out, end, d.host, d.port, d.path, text)
                       : buildGet(out, end, d.host, d.port, d.path, text);
    if (!built)
        return HTTP_TOO_LONG;  // an area smaller than HTTP_REQUEST_SIZE
    return HTTP_OK;
}

int httpSend(const char* url, const char* request, AnswerStatus& status)
{
    Destination d;
    decodeDestination(url, d);
    return RequestAnswer(d.host, d.port, request, status);
}

void httpDestination(const char* url, char* out, const char* end)
{
    Destination d;
    decodeDestination(url, d);
    char* pos = strcat1(out, end, d.host);
    pos = strcat1(pos, end, PORT_MARK);
    (void)strcarlong(pos, end, tcpPort(d.port));
}

int httpRequest(const char* url, const char* tmpl, const context& c, bool post)
{
    char request[HTTP_REQUEST_SIZE];
    int result = httpBuild(url, tmpl, c, post, request, request + sizeof request);
    if (result != HTTP_OK)
        return result;
    AnswerStatus status;
    return httpSend(url, request, status);
}
