#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "http/answer_reader.h"
#include "http/request_text.h"
#include "http/transfer.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/trace.h"

namespace {

// The bounds on the three phases of one request; a test seam may shorten them.
TransferBounds bounds = {HTTP_TIMEOUT_SECONDS * 1000, HTTP_TIMEOUT_SECONDS * 1000,
                         HTTP_TIMEOUT_SECONDS * 1000};

// Tokens of requests that wait, apart from those of the delivery queue.
constexpr uint64_t WAITING_TOKEN = uint64_t{1} << 63;

struct WaitedEnd {
    bool ended;
    int result;
    AnswerStatus status;
};
WaitedEnd waited;

void waitedDone(uint64_t, int result, const AnswerStatus& status)
{
    waited = WaitedEnd{true, result, status};
}

// Connects to the URL's server, sends `request` and reads the answer,
// driving the one transfer until it ends. The trace shows `shown`: the
// request with its credentials hidden.
int sendTo(const HttpUrl& url, const char* request, const char* shown, AnswerStatus& status)
{
    status.code = 0;
    status.reason[0] = '\0';
    waited = WaitedEnd{};
    // A loop of its own, with this one transfer on it: each step is
    // bounded by its phase's deadline, which the transfer keeps.
    Loop loop;
    loop_init(loop);
    int slot = transfer_begin(loop, url, request, strlen(request), shown, bounds, WAITING_TOKEN,
                              waitedDone);
    if (slot < 0)
        return HTTP_NO_SOCKET;
    int64_t bound = int64_t{bounds.connectMs} + bounds.sendMs + bounds.answerMs + 1000;
    loop_run_until(loop, hostclock_monotonic_ms() + bound, [](void*) { return waited.ended; },
                   nullptr);
    if (!waited.ended) {
        transfer_abandon(WAITING_TOKEN);
        return HTTP_NO_RECEIVE;
    }
    status = waited.status;
    return waited.result;
}

}  // namespace

void http_hide_credentials(const char* request, char* out, const char* end)
{
    http_request_shown(request, out, end);
}

int readAnswer(HttpStream& stream, int timeoutMs, int& total, AnswerStatus& status)
{
    total = 0;
    int64_t deadline = hostclock_monotonic_ms() + timeoutMs;
    AnswerReader reader;
    answer_reader_start(reader);
    char piece[4096];
    for (;;) {
        ssize_t n = stream_recv(stream, piece, answer_reader_room(reader, sizeof piece), deadline);
        if (n < 0) {
            int result = answer_reader_broken(reader, status);
            total = reader.total;
            return result;
        }
        if (n > 0)
            answer_reader_feed(reader, piece, static_cast<size_t>(n));
        total = reader.total;
        bool enough = n > 0 && answer_reader_shown_enough(reader);
        if (enough)
            answer_reader_end_shown(reader);
        if (n == 0 || (enough && (answer_reader_decidable(reader) || answer_reader_done(reader))))
            break;
    }
    int result = answer_reader_decide(reader, status);
    // The rest is read and dropped until the server closes or the body has
    // arrived, so the server never sees its answer cut off by a reset. A
    // failure here changes nothing: the status line has been decided.
    while (!answer_reader_done(reader)) {
        ssize_t n = stream_recv(stream, piece, sizeof piece, deadline);
        if (n <= 0)
            break;
        answer_reader_feed(reader, piece, static_cast<size_t>(n));
    }
    return result;
}

void http_set_bounds_ms(int connectMs, int sendMs, int answerMs)
{
    const int standard = HTTP_TIMEOUT_SECONDS * 1000;
    bounds.connectMs = connectMs > 0 ? connectMs : standard;
    bounds.sendMs = sendMs > 0 ? sendMs : standard;
    bounds.answerMs = answerMs > 0 ? answerMs : standard;
}

TransferBounds http_bounds() { return bounds; }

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
    http_hide_credentials(request, shown, shown + sizeof shown);
    return sendTo(*server, request, shown, status);
}

void httpDestination(const char* url, char* out, const char* end)
{
    int parsed = HTTP_OK;
    const char* reason = nullptr;
    const HttpUrl& server = url_parsed_once(url ? url : "", parsed, reason);
    if (url_is_file(server)) {
        (void)strcat1(out, end, server.path);  // a file is named by its path
        return;
    }
    char* pos = strcat1(out, end, server.ipv6Literal ? "[" : "");
    pos = strcat1(pos, end, server.host);
    pos = strcat1(pos, end, server.ipv6Literal ? "]:" : ":");
    (void)strcarlong(pos, end, server.port);
}
