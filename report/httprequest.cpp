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
#include "report/convert.h"
#include "report/str.h"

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
constexpr size_t REQUEST_SIZE = 2048;
static_assert(REQUEST_SIZE >= FIXED_TEXT + (HTTP_HOST_SIZE - 1) + PORT_TEXT +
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

// Sends all of `text`, looping over partial sends until the deadline.
// MSG_NOSIGNAL: a peer that has gone away fails the send instead of
// raising SIGPIPE.
bool sendWithin(int fd, const char* text, size_t len, int64_t deadline)
{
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

// Connects, sends and reads the answer on an open socket.
int exchange(int fd, const char* host, int port, const char* request)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(tcpPort(port));
    int64_t timeout = HTTP_TIMEOUT_SECONDS * 1000;
    if (!resolveHost(host, addr.sin_addr) || !connectWithin(fd, addr, nowMs() + timeout)) {
        trace("no connect\n");
        return HTTP_NO_CONNECT;
    }
    if (!sendWithin(fd, request, strlen(request), nowMs() + timeout)) {
        trace("no send\n");
        return HTTP_NO_SEND;
    }
    int total = 0;
    return readAnswer(fd, HTTP_TIMEOUT_SECONDS * 1000, total);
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

int readAnswer(int fd, int timeoutMs, int& total)
{
    total = 0;
    int64_t deadline = nowMs() + timeoutMs;
    char piece[ANSWER_PIECE_SIZE];
    while (total < ANSWER_ENOUGH) {
        ssize_t n = recv(fd, piece, sizeof piece - 1, MSG_DONTWAIT);
        if (n == 0)
            break;  // the server has closed the connection
        if (n > 0) {
            total += static_cast<int>(n);
            piece[n] = '\0';
            trace("%s", piece);  // shows the piece up to its first NUL
            continue;
        }
        if (errno == EINTR)
            continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLIN, deadline) == 1)
            continue;
        trace("no receive\n");
        return HTTP_NO_RECEIVE;
    }
    trace("\nreceived %d bytes\n", total);
    return HTTP_OK;
}

int Request(const char* host, int port, const char* request)
{
    trace("request to %s, %d\n%s\n", host, port, request);
    // Blocking for connect only: every send and receive says MSG_DONTWAIT.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        trace("no socket\n");
        return HTTP_NO_SOCKET;
    }
    int result = exchange(fd, host, port, request);
    close(fd);
    return result;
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

    char urlCopy[URL_COPY_SIZE];
    (void)strcat1(urlCopy, urlCopy + sizeof urlCopy, url);  // a longer URL is cut
    char host[HTTP_HOST_SIZE];
    char path[HTTP_PATH_SIZE];
    int port = DEFAULT_PORT;
    DecodeURL(urlCopy, host, path, port);
    if (!path[0])
        (void)strcat1(path, path + sizeof path, "/");

    char request[REQUEST_SIZE];
    char* end = request + sizeof request;
    char* built = post ? buildPost(request, end, host, port, path, text)
                       : buildGet(request, end, host, port, path, text);
    if (!built)
        return HTTP_TOO_LONG;  // cannot happen: the area holds the longest request
    return Request(host, port, request);
}
