#include "http/transfer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>

#include "http/answer_reader.h"
#include "http/proxy.h"
#include "http/request_text.h"
#include "net/connect.h"
#include "net/stream.h"
#include "net/tls_stream.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/trace.h"

namespace {

constexpr int TLS_WHY_SIZE = 160;  // "TLS: " and a short reason
constexpr size_t REST_CHUNK = 4096;
// The most one dispatch reads or sends before the loop gets its turn: a
// peer that never lets its socket run dry must not hold up the receiver,
// the other transfers or a stop.
constexpr int ROUND_CALLS = 32;
constexpr size_t ROUND_BYTES = 64 * 1024;

enum Phase : int {
    PHASE_FREE,
    PHASE_CONNECT,
    PHASE_TUNNEL,  // CONNECT through the proxy, within the connect bound
    PHASE_HANDSHAKE,
    PHASE_SEND,
    PHASE_ANSWER,  // the part of the answer that decides
    PHASE_REST,    // the rest, read and dropped
    PHASE_ENDED,   // to be reported at the next advance
};

struct Transfer {
    Phase phase;
    uint64_t token;
    TransferDoneFn done;
    TransferBounds bounds;
    char host[HTTP_HOST_SIZE];
    bool literal;  // the host is an address, not a name (no SNI)
    bool tls;
    const char* request;
    size_t length;
    size_t sent;
    NetConnecting connecting;
    char dest[HTTP_DEST_SIZE];
    HttpStream stream;
    short wants;
    int64_t deadline;  // of the phase under way
    int64_t wakeMs;    // 0, or when to be advanced again without an event
    AnswerReader reader;
    int result;
    AnswerStatus status;
    // Its registration on the loop: the descriptor of its phase and the
    // phase's deadline.
    Loop* loop;
    int watch;
    int watchFd;
    int timer;
    bool viaProxy;  // the lengths of its texts (ProxyTexts):
    size_t connectLength, connectSent, replyLength;
};
Transfer slots[TRANSFER_MAX];

// Through a proxy, the CONNECT text and its reply (https) or the absolute-form request (http):
// apart from the slots, as each is written before it is read, so freeing need not clear 8 KiB.
struct ProxyTexts {
    char connectText[PROXY_CONNECT_SIZE], reply[PROXY_REPLY_SIZE];
    char proxied[HTTP_REQUEST_SIZE + PROXY_EXTRA_SIZE];
} texts[TRANSFER_MAX];
ProxyTexts& textsOf(const Transfer& t) { return texts[&t - slots]; }
const char* traceOf(int result)
{
    switch (result) {
    case HTTP_NO_SOCKET: return "no socket\n";
    case HTTP_NO_NAME: return "name not found\n";
    case HTTP_NAME_TIMEOUT: return "name lookup timed out\n";
    case HTTP_NAME_FAILED: return "name lookup failed\n";
    default: return "no connect\n";
    }
}

void closeStream(Transfer& t)
{
    tls_close(t.stream.tls);
    if (t.stream.fd >= 0)
        close(t.stream.fd);
    t.stream = HttpStream{-1, nullptr};
    net_connect_cancel(t.connecting);
}

void end(Transfer& t, int result)
{
    closeStream(t);
    t.result = result;
    t.phase = PHASE_ENDED;
}

void copyReason(AnswerStatus& status, const char* why)
{
    status.reason[0] = '\0';
    (void)strcat1(status.reason, status.reason + sizeof status.reason, why);  // cut to fit
}

// The proxy failed the request before the server was reached: "proxy: "
// and `why` in place of the status line's reason.
void proxyFailed(Transfer& t, const char* why)
{
    char* pos = strcat1(t.status.reason, t.status.reason + sizeof t.status.reason, "proxy: ");
    (void)strcat1(pos, t.status.reason + sizeof t.status.reason, why);
    trace("%s\n", t.status.reason);
    end(t, HTTP_PROXY);
}

// A 407 to a request in absolute form is the proxy's, not the server's: it
// must not count as the server refusing the reading for good.
void proxyRefusedAnswer(Transfer& t)
{
    char why[ANSWER_REASON_SIZE + 16];
    (void)proxy_refusal_text(why, why + sizeof why, t.status);  // cut to fit
    char* pos = strcat1(t.status.reason, t.status.reason + sizeof t.status.reason, "proxy: ");
    (void)strcat1(pos, t.status.reason + sizeof t.status.reason, why);
    t.result = HTTP_PROXY;
}

// A send or an answer that failed inside TLS (not by running out of time)
// is a TLS failure, with its reason where the status line's would be.
void endStream(Transfer& t, int result)
{
    if (t.stream.tls && (result == HTTP_NO_SEND || result == HTTP_NO_RECEIVE)) {
        const char* why = tls_failure(t.stream.tls);
        if (why[0] && !strstr(why, "timed out")) {
            trace("%s\n", why);
            copyReason(t.status, why);
            result = HTTP_TLS;
        }
    }
    end(t, result);
}

// Work done in this dispatch, against the round's budget.
struct Round {
    int calls;
    size_t bytes;
};

bool roundSpent(const Round& r) { return r.calls >= ROUND_CALLS || r.bytes >= ROUND_BYTES; }

// The round is spent with more to do: the socket's readiness wakes the
// transfer again (a call that did not wait asked for no event), except for
// bytes TLS already holds, which poll cannot see.
void yieldRound(Transfer& t, short wants)
{
    t.wants = wants;
    if (stream_buffered(t.stream))
        t.wakeMs = hostclock_monotonic_ms();
}

bool pastDeadline(const Transfer& t) { return hostclock_monotonic_ms() >= t.deadline; }

void startSend(Transfer& t)
{
    t.phase = PHASE_SEND;
    t.sent = 0;
    t.wants = POLLOUT;
    t.deadline = hostclock_monotonic_ms() + t.bounds.sendMs;
}

void startAnswer(Transfer& t)
{
    t.phase = PHASE_ANSWER;
    t.wants = POLLIN;
    t.deadline = hostclock_monotonic_ms() + t.bounds.answerMs;
    answer_reader_start(t.reader);
}

void tlsFailed(Transfer& t, const char* why)
{
    trace("%s\n", why);
    copyReason(t.status, why);
    end(t, HTTP_TLS);
}

void startHandshake(Transfer& t)
{
    char why[TLS_WHY_SIZE];
    if (tls_begin(t.stream.tls, t.stream.fd, t.host, t.literal, t.dest, why, why + sizeof why) !=
        TLS_OK) {
        tlsFailed(t, why);
        return;
    }
    t.phase = PHASE_HANDSHAKE;
    t.wants = POLLOUT;
}

// The connection is open: for an https URL through a proxy the tunnel
// first, then TLS, all within what is left of the connect bound.
void connected(Transfer& t)
{
    t.stream = HttpStream{t.connecting.fd, nullptr};
    t.connecting.fd = -1;
    if (!t.tls) {
        startSend(t);
        return;
    }
    if (t.viaProxy) {
        t.phase = PHASE_TUNNEL;
        t.wants = POLLOUT;
        return;
    }
    startHandshake(t);
}

void traceReply(const char* reply, size_t length)
{
    if (!trace_on())
        return;
    char shown[4 * PROXY_REPLY_SIZE + 1];
    (void)proxy_reply_shown(shown, shown + sizeof shown, reply, length);
    trace("%s", shown);
}

// The proxy's reply to CONNECT is in: a 2xx opens the tunnel, anything
// else is the proxy's refusal with its status.
void tunnelReplied(Transfer& t)
{
    size_t head = 0;
    AnswerStatus status{};
    int checked = proxy_reply_check(textsOf(t).reply, t.replyLength, status, &head);
    if (checked == PROXY_AGAIN)
        return;
    traceReply(textsOf(t).reply, head ? head : t.replyLength);
    if (checked == PROXY_NOT_HTTP) {
        proxyFailed(t, "not an HTTP answer");
        return;
    }
    if (checked == PROXY_REFUSED) {
        char why[ANSWER_REASON_SIZE + 16];
        (void)proxy_refusal_text(why, why + sizeof why, status);  // cut to fit
        t.status.code = status.code;
        proxyFailed(t, why);
        return;
    }
    startHandshake(t);
}

void advanceTunnel(Transfer& t)
{
    if (pastDeadline(t)) {
        proxyFailed(t, "no answer");
        return;
    }
    if (t.connectSent < t.connectLength) {
        ssize_t n = stream_send_some(t.stream, textsOf(t).connectText + t.connectSent,
                                     t.connectLength - t.connectSent, t.wants);
        if (n == STREAM_AGAIN)
            return;
        if (n <= 0) {
            proxyFailed(t, "cannot send");
            return;
        }
        t.connectSent += static_cast<size_t>(n);
        if (t.connectSent < t.connectLength)
            return;
        t.wants = POLLIN;
    }
    // The head only: after a 2xx the server's TLS follows, which this must
    // not take.
    while (t.phase == PHASE_TUNNEL && t.replyLength + 1 < sizeof textsOf(t).reply) {
        ssize_t n = stream_recv_some(t.stream, textsOf(t).reply + t.replyLength, 1, t.wants);
        if (n == STREAM_AGAIN)
            return;
        if (n <= 0) {
            proxyFailed(t, n == 0 ? "closed without an answer" : "no answer");
            return;
        }
        t.replyLength += static_cast<size_t>(n);
        if (t.replyLength >= 4 && !memcmp(textsOf(t).reply + t.replyLength - 4, "\r\n\r\n", 4))
            tunnelReplied(t);
    }
    if (t.phase == PHASE_TUNNEL)
        tunnelReplied(t);  // the head did not fit
}

void connectFailed(Transfer& t, int result)
{
    trace("%s", traceOf(result));
    if (t.viaProxy)
        proxyFailed(t, proxy_unreached(result));
    else
        end(t, result);
}

void advanceConnect(Transfer& t, short revents)
{
    if (pastDeadline(t))
        revents = 0;  // too late to count: the step gives up as when nothing came
    int result = net_connect_step(t.connecting, revents);
    if (result == NET_AGAIN)
        return;
    if (result != HTTP_OK) {
        connectFailed(t, result);
        return;
    }
    connected(t);
}

void advanceHandshake(Transfer& t)
{
    char why[TLS_WHY_SIZE];
    why[0] = '\0';
    if (hostclock_monotonic_ms() >= t.deadline) {
        tls_handshake_timed_out(t.stream.tls, why, why + sizeof why);
        tlsFailed(t, why);
        return;
    }
    int result = tls_handshake_step(t.stream.tls, t.wants, why, why + sizeof why);
    if (result == TLS_AGAIN)
        return;
    if (result != TLS_OK) {
        tlsFailed(t, why);
        return;
    }
    startSend(t);
}

void sendFailed(Transfer& t, bool timedOut)
{
    if (timedOut && t.stream.tls)
        (void)tls_timed_out(t.stream.tls, "send timed out");
    trace("no send\n");
    endStream(t, HTTP_NO_SEND);
}

void advanceSend(Transfer& t)
{
    t.wakeMs = 0;
    Round round{};
    while (t.sent < t.length) {
        if (pastDeadline(t)) {
            sendFailed(t, true);
            return;
        }
        if (roundSpent(round)) {
            yieldRound(t, POLLOUT);
            return;
        }
        ssize_t n = stream_send_some(t.stream, t.request + t.sent, t.length - t.sent, t.wants);
        ++round.calls;
        if (n > 0) {
            t.sent += static_cast<size_t>(n);
            round.bytes += static_cast<size_t>(n);
            continue;
        }
        if (n == STREAM_AGAIN && !pastDeadline(t))
            return;
        sendFailed(t, n == STREAM_AGAIN);
        return;
    }
    startAnswer(t);
}

// The answer's first part is in, or the server closed: decide, then drop
// the rest unless the answer has ended.
void decided(Transfer& t, bool closed)
{
    t.result = answer_reader_decide(t.reader, t.status);
    if (t.viaProxy && t.result == HTTP_STATUS && t.status.code == 407)
        proxyRefusedAnswer(t);
    if (closed || answer_reader_done(t.reader)) {
        end(t, t.result);
        return;
    }
    t.phase = PHASE_REST;
    yieldRound(t, POLLIN);
}

// The answer broke off: the receive failed, or its time ran out.
void answerBroken(Transfer& t, bool timedOut)
{
    if (timedOut && t.stream.tls)
        (void)tls_timed_out(t.stream.tls, "answer timed out");
    int result = answer_reader_broken(t.reader, t.status);
    endStream(t, result);
}

// Interim answers sent without end keep the answer from deciding: they
// are read on only while the answer's bound lasts.
void advanceAnswer(Transfer& t)
{
    t.wakeMs = 0;
    char piece[REST_CHUNK];
    for (Round round{};; ++round.calls) {
        if (pastDeadline(t)) {
            answerBroken(t, true);
            return;
        }
        if (roundSpent(round)) {
            yieldRound(t, POLLIN);
            return;
        }
        size_t room = answer_reader_room(t.reader, sizeof piece);
        ssize_t n = stream_recv_some(t.stream, piece, room, t.wants);
        if (n == 0) {
            decided(t, true);
            return;
        }
        if (n == STREAM_AGAIN && !pastDeadline(t))
            return;
        if (n < 0) {
            answerBroken(t, n == STREAM_AGAIN);
            return;
        }
        round.bytes += static_cast<size_t>(n);
        answer_reader_feed(t.reader, piece, static_cast<size_t>(n));
        if (!answer_reader_shown_enough(t.reader))
            continue;
        answer_reader_end_shown(t.reader);
        if (answer_reader_decidable(t.reader) || answer_reader_done(t.reader)) {
            decided(t, false);
            return;
        }
    }
}

// A failure here changes nothing: the status line has decided.
void advanceRest(Transfer& t)
{
    t.wakeMs = 0;
    char chunk[REST_CHUNK];
    for (Round round{};; ++round.calls) {
        if (pastDeadline(t)) {
            end(t, t.result);
            return;
        }
        if (roundSpent(round)) {
            yieldRound(t, POLLIN);
            return;
        }
        ssize_t n = stream_recv_some(t.stream, chunk, sizeof chunk, t.wants);
        if (n == STREAM_AGAIN && !pastDeadline(t))
            return;
        if (n <= 0) {
            end(t, t.result);
            return;
        }
        round.bytes += static_cast<size_t>(n);
        answer_reader_feed(t.reader, chunk, static_cast<size_t>(n));
        if (answer_reader_done(t.reader)) {
            end(t, t.result);
            return;
        }
    }
}

void unregister(Transfer& t)
{
    if (!t.loop)
        return;
    loop_unwatch(*t.loop, t.watch);
    loop_timer_cancel(*t.loop, t.timer);
    t.watch = LOOP_NONE;
    t.watchFd = -1;
    t.timer = LOOP_NONE;
}

void freeSlot(Transfer& t)
{
    unregister(t);
    t = Transfer{};
    t.stream = HttpStream{-1, nullptr};
    t.connecting.fd = -1;
    t.watch = LOOP_NONE;
    t.watchFd = -1;
    t.timer = LOOP_NONE;
}

void report(Transfer& t)
{
    TransferDoneFn done = t.done;
    uint64_t token = t.token;
    int result = t.result;
    AnswerStatus status = t.status;
    answer_reader_details(t.reader, result, status);
    freeSlot(t);
    if (done)
        done(token, result, status);
}

// Whether a connect under way has completed, without waiting.
bool connectedNow(const NetConnecting& c)
{
    pollfd p{c.fd, c.events, 0};
    return poll(&p, 1, 0) == 1;
}

bool literalHost(const HttpUrl& url)
{
    in_addr v4{};
    return url.ipv6Literal || inet_pton(AF_INET, url.host, &v4) == 1;
}

void onReady(void* arg, int, short revents)
{
    transfer_advance(static_cast<int>(static_cast<Transfer*>(arg) - slots), revents);
}

void onTime(void* arg) { transfer_advance(static_cast<int>(static_cast<Transfer*>(arg) - slots), 0); }

// Registers what the slot waits for now: the descriptor of its phase with
// the phase's events, and the time it must be moved on by.
void follow(int slot)
{
    Transfer& t = slots[slot];
    if (!t.loop || t.phase == PHASE_FREE)
        return;
    Loop& loop = *t.loop;
    pollfd entry{-1, 0, 0};
    int64_t wake = INT64_MAX;
    if (!transfer_poll_entry(slot, entry, &wake))
        entry.fd = -1;
    if (entry.fd != t.watchFd) {
        loop_unwatch(loop, t.watch);
        t.watch = entry.fd >= 0 ? loop_watch(loop, entry.fd, entry.events, onReady, &t, "transfer")
                                : LOOP_NONE;
        t.watchFd = t.watch >= 0 ? entry.fd : -1;
    } else if (t.watch >= 0) {
        (void)loop_watch_events(loop, t.watch, entry.events);
    }
    loop_timer_set(loop, &t.timer, wake == INT64_MAX ? -1 : wake, onTime, &t, "transfer");
}

// Readies the proxied form of the request and traces it, the proxy's
// credentials hidden. False when it does not fit (the transfer has ended).
bool throughProxy(Transfer& t, const HttpUrl& url, const ProxyServer& proxy, const char* shown)
{
    t.viaProxy = true;
    trace("request to %s, %d through the proxy %s, %d\n", url.host, url.port, proxy.host,
          proxy.port);
    char* written = nullptr;
    ProxyTexts& x = textsOf(t);
    if (t.tls) {
        written = proxy_connect_text(x.connectText, x.connectText + sizeof x.connectText, url,
                                     proxy, false);
        t.connectLength = written ? static_cast<size_t>(written - x.connectText) : 0;
        char hidden[PROXY_CONNECT_SIZE];
        if (written && proxy_connect_text(hidden, hidden + sizeof hidden, url, proxy, true))
            trace("%s%s\n", hidden, shown);
    } else {
        written = proxy_absolute_request(x.proxied, x.proxied + sizeof x.proxied, t.request,
                                         t.length, url, proxy, false);
        if (written) {
            t.request = x.proxied;
            t.length = static_cast<size_t>(written - x.proxied);
            char hidden[sizeof x.proxied];
            if (proxy_absolute_request(hidden, hidden + sizeof hidden, shown, strlen(shown), url,
                                       proxy, true))
                trace("%s\n", hidden);
        }
    }
    if (!written) {
        trace("text too long\n");
        end(t, HTTP_TOO_LONG);
    }
    return written != nullptr;
}

}  // namespace

int transfer_begin(Loop& loop, const HttpUrl& url, const char* request, size_t length,
                   const char* shown, const TransferBounds& bounds, uint64_t token,
                   TransferDoneFn done)
{
    return transfer_begin_via(loop, url, nullptr, request, length, shown, bounds, token, done);
}

int transfer_begin_via(Loop& loop, const HttpUrl& url, const ProxyServer* proxy,
                       const char* request, size_t length, const char* shown,
                       const TransferBounds& bounds, uint64_t token, TransferDoneFn done)
{
    int slot = 0;
    while (slot < TRANSFER_MAX && slots[slot].phase != PHASE_FREE)
        ++slot;
    if (slot == TRANSFER_MAX)
        return TRANSFER_NONE_FREE;
    Transfer& t = slots[slot];
    freeSlot(t);
    t.loop = &loop;
    t.token = token;
    t.done = done;
    t.bounds = bounds;
    t.request = request;
    t.length = length;
    t.tls = url_is_https(url);
    t.literal = literalHost(url);
    (void)strcat1(t.host, t.host + sizeof t.host, url.host);
    t.phase = PHASE_CONNECT;
    if (proxy && !throughProxy(t, url, *proxy, shown)) {
        follow(slot);
        return slot;
    }
    if (!proxy)
        trace("request to %s, %d\n%s\n", url.host, url.port, shown);
    t.deadline = hostclock_monotonic_ms() + bounds.connectMs;
    const NetTarget target = proxy ? NetTarget{proxy->host, proxy->port, proxy->ipv6Literal}
                                   : NetTarget{url.host, url.port, url.ipv6Literal};
    int result = net_connect_begin(target, t.deadline, t.connecting, t.dest, t.dest + sizeof t.dest);
    if (proxy)  // TLS keys its kept session by the server's name, not the proxy's
        (void)proxy_host_port(t.dest, t.dest + sizeof t.dest, url);
    t.wants = POLLOUT;
    if (result == HTTP_OK) {
        connected(t);
    } else if (result != NET_AGAIN) {
        connectFailed(t, result);
    } else if (t.connecting.fd >= 0 && connectedNow(t.connecting)) {
        // A server on this machine has taken the connection inside the
        // connect call: the request goes out now, not a loop round later.
        advanceConnect(t, t.connecting.events);
        if (t.phase == PHASE_SEND)
            advanceSend(t);
    }
    follow(slot);
    return slot;
}

bool transfer_poll_entry(int slot, pollfd& entry, int64_t* wakeMs)
{
    Transfer& t = slots[slot];
    int64_t wake = t.wakeMs && t.wakeMs < t.deadline ? t.wakeMs : t.deadline;
    int fd = t.stream.fd;
    short events = t.wants;
    if (t.phase == PHASE_CONNECT) {
        wake = net_connect_wake(t.connecting);
        NetWait wait = net_connect_wait(t.connecting);
        fd = wait.fd;
        events = wait.events;
    }
    if (t.phase == PHASE_ENDED) {
        wake = 0;
        fd = -1;
    }
    if (wake < *wakeMs)
        *wakeMs = wake;
    if (fd < 0)
        return false;
    entry = pollfd{fd, events, 0};
    return true;
}

void transfer_advance(int slot, short revents)
{
    Transfer& t = slots[slot];
    switch (t.phase) {
    case PHASE_CONNECT: advanceConnect(t, revents); break;
    case PHASE_TUNNEL: advanceTunnel(t); break;
    case PHASE_HANDSHAKE: advanceHandshake(t); break;
    case PHASE_SEND: advanceSend(t); break;
    case PHASE_ANSWER: advanceAnswer(t); break;
    case PHASE_REST: advanceRest(t); break;
    default: break;
    }
    // A transfer that has just connected tries its next step at once: a
    // local server's handshake and answer often need no wait at all.
    if (t.phase == PHASE_SEND)
        advanceSend(t);
    if (t.phase == PHASE_ENDED)
        report(t);  // the slot may be another transfer's after this
    else
        follow(slot);
}

void transfer_abandon(uint64_t token)
{
    for (Transfer& t : slots) {
        if (t.phase != PHASE_FREE && t.token == token) {
            trace("abandoned\n");
            closeStream(t);
            freeSlot(t);
        }
    }
}

int transfer_active()
{
    int n = 0;
    for (const Transfer& t : slots)
        n += t.phase != PHASE_FREE;
    return n;
}

