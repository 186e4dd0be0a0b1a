#include "delivery/delivery.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/client.h"
#include "http/request_text.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"
#include "report/rulefile.h"
#include "report/template.h"

namespace {

// A reason for a failure line: "HTTP 404 " and a reason phrase at most.
constexpr size_t REASON_SIZE = 16 + ANSWER_REASON_SIZE;
constexpr int POST_SELECTOR = 2;  // the B text that selects POST

// One queued reading: its URL and its finished request text, in one block
// of exactly their length, "url\0request\0".
struct Entry {
    char* block;
    size_t urlLength;
    int64_t queuedMs;  // monotonic time it was queued, for its age
    uint32_t window;   // the failure window it was last counted in
    bool failed;       // counted among the readings of the current outage
};

const char* entryUrl(const Entry& e) { return e.block; }
const char* entryRequest(const Entry& e) { return e.block + e.urlLength + 1; }

// The queue, a ring of fixed size: its own memory never grows.
Entry ring[DELIVERY_QUEUE_CAP];
size_t ringHead = 0;
size_t ringCount = 0;

struct State {
    int64_t keepMs = 0;
    char keepText[DELIVERY_KEEP_TEXT_SIZE] = "";
    DeliverySendFn sender = httpSend;
    DeliveryStats stats{};

    // A run of failures: from the first reading not delivered after a
    // delivered one to the next delivered one.
    bool failing = false;
    uint64_t outageCount = 0;  // readings not delivered in it
    uint32_t window = 1;       // counting window, renewed with every line
    uint64_t windowCount = 0;  // readings not delivered since the last line
    int64_t windowStartMs = 0;
    char lastReason[REASON_SIZE] = "";
    char lastDest[HTTP_DEST_SIZE] = "";

    // With a keep duration.
    int64_t backoffMs = DELIVERY_BACKOFF_FIRST_MS;
    int64_t nextDueMs = 0;
    bool hadFailures = false;  // the queue has held a reading that failed
    uint64_t keptSent = 0;     // readings sent since then
    int64_t keptLineMs = 0;

    // Drops not yet told; told at once, then at most once a line period.
    uint64_t overflowDrops = 0;
    uint64_t agedDrops = 0;
    int64_t dropLineMs = 0;
    bool dropLineShown = false;

    // The last turn the queue had; none before the main loop's first.
    bool turnSeen = false;
    int64_t turnMs = 0;
};

State state;

bool keeping() { return state.keepMs > 0; }

Entry& headEntry() { return ring[ringHead]; }

void releaseHead()
{
    free(headEntry().block);
    headEntry() = Entry{};
    ringHead = (ringHead + 1) % DELIVERY_QUEUE_CAP;
    --ringCount;
    state.stats.kept = static_cast<uint32_t>(ringCount);
}

int64_t secondsSince(int64_t thenMs, int64_t nowMs) { return (nowMs - thenMs) / 1000; }

void tellDrops(int64_t now, bool force)
{
    if (!state.overflowDrops && !state.agedDrops)
        return;
    if (state.dropLineShown && !force && now - state.dropLineMs < DELIVERY_LINE_EVERY_MS)
        return;
    if (state.overflowDrops && keeping())
        fprintf(stderr, "delivery: %" PRIu64 " kept readings dropped (more than %d kept)\n",
                state.overflowDrops, DELIVERY_QUEUE_CAP);
    else if (state.overflowDrops)
        fprintf(stderr, "delivery: %" PRIu64 " readings dropped (more than %d waiting)\n",
                state.overflowDrops, DELIVERY_QUEUE_CAP);
    if (state.agedDrops)
        fprintf(stderr, "delivery: %" PRIu64 " kept readings dropped (older than %s)\n",
                state.agedDrops, state.keepText);
    state.overflowDrops = 0;
    state.agedDrops = 0;
    state.dropLineMs = now;
    state.dropLineShown = true;
}

void countDrop(uint64_t& kind)
{
    ++kind;
    ++state.stats.dropped;
    ++state.stats.notDelivered;
}

void dropAged(int64_t now)
{
    if (!keeping())
        return;
    while (ringCount > 0 && now - headEntry().queuedMs > state.keepMs) {
        releaseHead();
        countDrop(state.agedDrops);
    }
}

void reasonText(int result, const AnswerStatus& status, char* out, const char* end)
{
    switch (result) {
    case HTTP_NO_SOCKET:
    case HTTP_NO_CONNECT: (void)strcat1(out, end, "no connection"); return;
    case HTTP_NO_SEND: (void)strcat1(out, end, "cannot send"); return;
    case HTTP_NO_RECEIVE: (void)strcat1(out, end, "no answer"); return;
    case HTTP_NOT_HTTP: (void)strcat1(out, end, "not an HTTP answer"); return;
    case HTTP_NO_NAME: (void)strcat1(out, end, "name not found"); return;
    case HTTP_BAD_URL: (void)strcat1(out, end, "bad URL"); return;
    case HTTP_TOO_LONG: (void)strcat1(out, end, "text too long"); return;
    case HTTP_TLS:  // "TLS: <reason>" from the request, when it gave one
        (void)strcat1(out, end, status.reason[0] ? status.reason : "TLS failed");
        return;
    case HTTP_STATUS: {
        char* pos = strcat1(out, end, "HTTP ");
        pos = strcarlong(pos, end, status.code);
        if (status.reason[0]) {
            pos = strcatch(pos, end, ' ');
            (void)strcat1(pos, end, status.reason);
        }
        return;
    }
    default: {
        char* pos = strcat1(out, end, "error ");
        (void)strcarlong(pos, end, result);
        return;
    }
    }
}

// A new counting window starts with every line told.
void startWindow(int64_t now)
{
    ++state.window;
    state.windowCount = 0;
    state.windowStartMs = now;
}

void tellStillFailing(int64_t now)
{
    fprintf(stderr,
            "delivery to %s still failing: %" PRIu64
            " readings not delivered in the last %" PRId64 " s (%s)\n",
            state.lastDest, state.windowCount, secondsSince(state.windowStartMs, now),
            state.lastReason);
    startWindow(now);
}

// One reading not delivered; `e` is its queue entry, nullptr for one that
// never reached the queue.
void failed(Entry* e, int result, const AnswerStatus& status, const char* dest, int64_t now)
{
    ++state.stats.failures;
    reasonText(result, status, state.lastReason, state.lastReason + sizeof state.lastReason);
    (void)strcat1(state.lastDest, state.lastDest + sizeof state.lastDest, dest);
    if (!e || !e->failed)
        ++state.outageCount;
    if (!e || e->window != state.window)
        ++state.windowCount;
    if (e) {
        e->failed = true;
        e->window = state.window;
    }
    if (!state.failing) {
        state.failing = true;
        state.keptLineMs = now;
        fprintf(stderr, "delivery to %s failed: %s\n", dest, state.lastReason);
        startWindow(now);
        if (e)
            e->window = state.window;  // told already: not counted again in this window
    } else if (now - state.windowStartMs >= DELIVERY_LINE_EVERY_MS) {
        tellStillFailing(now);
    }
}

void delivered(const char* dest)
{
    ++state.stats.delivered;
    if (state.failing) {
        fprintf(stderr, "delivery to %s works again after %" PRIu64 " readings not delivered\n",
                dest, state.outageCount);
        state.failing = false;
        state.outageCount = 0;
    }
    state.backoffMs = DELIVERY_BACKOFF_FIRST_MS;
    state.nextDueMs = 0;
    if (state.hadFailures)
        ++state.keptSent;
}

// A queue that held failed readings and has emptied says so once (not
// when every one of them was dropped).
void tellKeptSent()
{
    if (!state.hadFailures || ringCount > 0)
        return;
    if (state.keptSent > 0)
        fprintf(stderr, "delivery: %" PRIu64 " kept readings sent\n", state.keptSent);
    state.hadFailures = false;
    state.keptSent = 0;
}

void waitAfterFailure(int64_t now)
{
    state.hadFailures = true;
    state.nextDueMs = now + state.backoffMs;
    const int64_t longest = DELIVERY_BACKOFF_LAST_MS;
    state.backoffMs = state.backoffMs * 2 > longest ? longest : state.backoffMs * 2;
}

// Copies url and request into one block of exactly their length.
char* copyBlock(const char* url, size_t urlLength, const char* request)
{
    size_t requestLength = strlen(request);
    char* block = static_cast<char*>(malloc(urlLength + 1 + requestLength + 1));
    if (!block)
        return nullptr;
    memcpy(block, url, urlLength + 1);
    memcpy(block + urlLength + 1, request, requestLength + 1);
    return block;
}

void append(char* block, size_t urlLength, int64_t now)
{
    if (ringCount == DELIVERY_QUEUE_CAP) {
        releaseHead();
        countDrop(state.overflowDrops);
    }
    ring[(ringHead + ringCount) % DELIVERY_QUEUE_CAP] = Entry{block, urlLength, now, 0, false};
    ++ringCount;
    state.stats.kept = static_cast<uint32_t>(ringCount);
}

// A pass that has gone on reading for a while: what is due is sent for a
// bounded time, so that a receiver that always has more cannot stop the
// reporting.
void turnDuringPass(int64_t now)
{
    int64_t until = now + DELIVERY_PASS_TURN_MS;
    for (int sent = 0; sent < DELIVERY_QUEUE_CAP; ++sent) {
        int64_t due = delivery_next_due_ms();
        now = hostclock_monotonic_ms();
        if (due < 0 || due > now || (sent > 0 && now >= until))
            break;
        (void)delivery_send_next();
    }
    state.turnMs = hostclock_monotonic_ms();
}

}  // namespace

void delivery_configure(int64_t keepMs, const char* keepText)
{
    state.keepMs = keepMs > 0 ? keepMs : 0;
    (void)strcat1(state.keepText, state.keepText + sizeof state.keepText, keepText ? keepText : "");
}

int delivery_enqueue_reading(const context& c)
{
    bool post = atol(lines[RULE_B]) == POST_SELECTOR;
    return delivery_enqueue(lines[RULE_E], lines[RULE_Z], c, post);
}

int delivery_enqueue(const char* url, const char* tmpl, const context& c, bool post)
{
    int64_t now = hostclock_monotonic_ms();
    state.stats.lastReading = hostclock_now();
    if (!url)
        url = "";
    char request[HTTP_REQUEST_SIZE];
    int result = httpBuild(url, tmpl, c, post, request, request + sizeof request);
    if (result != HTTP_OK) {
        char dest[HTTP_DEST_SIZE];
        httpDestination(url, dest, dest + sizeof dest);
        ++state.stats.notDelivered;
        AnswerStatus none{};
        failed(nullptr, result, none, dest, now);
        return result;
    }
    size_t urlLength = strlen(url);
    char* block = copyBlock(url, urlLength, request);
    if (!block) {
        ++state.stats.notDelivered;
        fprintf(stderr, "delivery: a reading dropped (out of memory)\n");
        return HTTP_OK;
    }
    // A full queue whose oldest reading may be sent gets a turn first: a
    // burst larger than the queue then waits for a server that takes it
    // instead of losing its oldest readings.
    bool full = ringCount == DELIVERY_QUEUE_CAP;
    if (state.turnSeen && (full || now - state.turnMs >= DELIVERY_PASS_TURN_EVERY_MS))
        turnDuringPass(now);
    append(block, urlLength, hostclock_monotonic_ms());
    tellDrops(hostclock_monotonic_ms(), false);
    return HTTP_OK;
}

int64_t delivery_next_due_ms()
{
    if (ringCount == 0)
        return -1;
    return state.nextDueMs;
}

int delivery_send_next()
{
    dropAged(hostclock_monotonic_ms());
    if (ringCount == 0)
        return DELIVERY_NOTHING;
    Entry& e = headEntry();
    char dest[HTTP_DEST_SIZE];
    httpDestination(entryUrl(e), dest, dest + sizeof dest);
    AnswerStatus status{};
    int result = state.sender(entryUrl(e), entryRequest(e), status);
    int64_t now = hostclock_monotonic_ms();
    if (result == HTTP_OK) {
        delivered(dest);
        releaseHead();
        tellKeptSent();
        return result;
    }
    failed(&e, result, status, dest, now);
    if (keeping()) {
        waitAfterFailure(now);
    } else {
        releaseHead();
        ++state.stats.notDelivered;
    }
    return result;
}

void delivery_tick()
{
    int64_t now = hostclock_monotonic_ms();
    state.turnSeen = true;
    state.turnMs = now;
    dropAged(now);
    tellDrops(now, false);
    tellKeptSent();
    if (keeping() && state.hadFailures && ringCount > 0 &&
        now - state.keptLineMs >= DELIVERY_LINE_EVERY_MS) {
        fprintf(stderr, "delivery: %zu readings kept, the oldest from %" PRId64 " s ago\n",
                ringCount, secondsSince(headEntry().queuedMs, now));
        state.keptLineMs = now;
    }
}

void delivery_finish()
{
    int64_t now = hostclock_monotonic_ms();
    if (state.failing && state.windowCount > 0)
        tellStillFailing(now);  // the failures since the last line are owed
    tellDrops(now, true);
    if (ringCount > 0)
        fprintf(stderr, keeping() ? "delivery: %zu kept readings not sent\n"
                                  : "delivery: %zu readings not sent\n",
                ringCount);
    state.stats.notDelivered += ringCount;
    while (ringCount > 0)
        releaseHead();
}

const DeliveryStats& delivery_stats() { return state.stats; }

void delivery_set_sender(DeliverySendFn fn) { state.sender = fn ? fn : httpSend; }

void delivery_reset()
{
    while (ringCount > 0)
        releaseHead();
    ringHead = 0;
    DeliverySendFn sender = state.sender;
    state = State{};
    state.sender = sender;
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

const char* delivery_last_failure() { return state.lastReason; }
