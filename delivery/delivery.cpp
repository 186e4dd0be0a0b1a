#include "delivery/delivery.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delivery/http_output.h"
#include "delivery/spool.h"
#include "http/client.h"
#include "http/request_text.h"
#include "http/url.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/results.h"
#include "platform/signals.h"
#include "platform/str.h"
#include "platform/trace.h"
#include "report/mqtt_message.h"
#include "report/rulefile.h"
#include "report/template.h"

namespace {

// A reason for a failure line: "HTTP 404 " and a reason phrase at most.
constexpr size_t REASON_SIZE = 16 + ANSWER_REASON_SIZE;
constexpr int POST_SELECTOR = 2;  // the B text that selects POST
constexpr size_t COUNT_SIZE = 48;  // "18446744073709551615 kept readings"
constexpr int SCHEMES = 8;         // transports by UrlScheme

// One queued reading: its URL and its finished request text, in one block
// of exactly their length, "url\0request\0".
struct Entry {
    char* block;
    size_t urlLength;
    size_t requestLength;
    int64_t queuedMs;  // monotonic time it was queued, for its age
    int64_t dueMs;     // not sent again before (after a failure with a keep duration)
    uint64_t serial;   // names its attempts; 0 for a hole
    uint32_t window;   // the failure window it was last counted in
    bool failed;       // counted among the readings of the current outage
    bool inFlight;
    int64_t spoolId;      // its row in the spool; 0 when not written (yet)
    int64_t firstWallMs;  // calendar time it was first queued, as the spool keeps it
    bool spoolTried;      // a write of it failed: it is sent from memory meanwhile
    uint32_t attempts;    // attempts that failed
};

const char* entryUrl(const Entry& e) { return e.block; }
const char* entryRequest(const Entry& e) { return e.block + e.urlLength + 1; }
bool isHole(const Entry& e) { return e.block == nullptr; }

// The queue, a ring of fixed size: its own memory never grows. With
// requests in parallel a reading may be done before an older one; it
// leaves a hole that goes when the head reaches it.
Entry ring[DELIVERY_QUEUE_CAP];
size_t ringHead = 0;
size_t ringSpan = 0;   // entries from the head on, holes included
size_t ringLive = 0;   // readings waiting or in flight

struct State {
    int64_t keepMs = 0;
    char keepText[DELIVERY_KEEP_TEXT_SIZE] = "";
    int parallel = 1;
    DeliverySendFn sender = nullptr;  // a test's sender that waits; nullptr: the outputs
    DeliveryTransport transports[SCHEMES] = {};
    DeliveryStats stats{};
    uint64_t nextSerial = 1;
    int inFlight = 0;
    bool beginsStopped = false;  // after SIGTERM or SIGINT no request is begun
    bool inPass = false;
    int64_t passTurnUntilMs = 0;  // a turn within a long pass lets attempts begin until
    int64_t serverAwayUntilMs = 0;  // no attempt before: the server could not be reached

    // A run of failures: from the first reading not delivered after a
    // delivered one to the next delivered one.
    bool failing = false;
    uint64_t outageCount = 0;  // readings not delivered in it
    uint64_t outageLost = 0;   // with a keep duration: those of them lost for good
    uint32_t window = 1;       // counting window, renewed with every line
    uint64_t windowCount = 0;  // readings not delivered since the window began
    uint64_t windowUntold = 0; // of them, those no line has told yet
    int64_t windowStartMs = 0;
    bool anyFailedLine = false;
    int64_t failedLineMs = 0;  // the last "failed" line: one pair per line period
    bool pairOpen = false;     // that line's "works again" has not been told
    int64_t lastLineMs = 0;
    char lastReason[REASON_SIZE] = "";
    char lastDest[HTTP_DEST_SIZE] = "";

    // With a keep duration.
    int64_t backoffMs = DELIVERY_BACKOFF_FIRST_MS;
    bool hadFailures = false;  // the queue has held a reading that failed
    uint64_t keptSent = 0;     // readings sent since then
    int64_t keptLineMs = 0;
    bool worksAgainOwed = false;  // told once the kept readings are sent
    char worksAgainDest[HTTP_DEST_SIZE] = "";

    // Drops not yet told; told at once, then at most once a line period.
    uint64_t overflowDrops = 0;
    uint64_t agedDrops = 0;
    int64_t dropLineMs = 0;
    bool dropLineShown = false;

    // Readings the server refused for good (4xx), summed between lines.
    uint64_t refused = 0;
    char refusedStatus[REASON_SIZE] = "";
    int64_t refusedLineMs = 0;
    bool refusedLineShown = false;

    // The last turn the queue had; none before the main loop's first.
    bool turnSeen = false;
    int64_t turnMs = 0;
};

State state;

// With --spool: the queue's readings are rows of the spool, and the ring
// holds only the oldest DELIVERY_SPOOL_WINDOW of them, with the readings
// of the pass under way (not yet written, spoolId 0). Rows newer than the
// ring's live on disk only and are loaded as the ring drains.
struct SpoolLink {
    bool on = false;
    char maxText[DELIVERY_KEEP_TEXT_SIZE] = "";
    int64_t gone[DELIVERY_QUEUE_CAP];  // delivered, refused or dropped: removed at the window's end
    size_t goneCount = 0;
    SpoolAttempts attempted[DELIVERY_PARALLEL_MAX * 4];  // failed attempts, written with them
    size_t attemptedCount = 0;
    size_t inRing = 0;       // ring entries with a row
    int64_t lastId = 0;      // rows above it are on disk only
    uint64_t trimDrops = 0;  // dropped by --spool-max, not yet told
};

SpoolLink spool;

void noteGone(const Entry& e);
void noteAttempt(Entry& e);
uint64_t spoolDiskOnly();
void commitGone();
void spoolFlush();
void spoolRefill();

bool keeping() { return state.keepMs > 0; }

// "1 reading", "2 readings", "1 kept reading".
const char* counted(char (&out)[COUNT_SIZE], uint64_t n, const char* what)
{
    char* pos = strcaru64(out, out + sizeof out, n);
    pos = strcatch(pos, out + sizeof out, ' ');
    pos = strcat1(pos, out + sizeof out, what);
    (void)strcat1(pos, out + sizeof out, n == 1 ? "" : "s");
    return out;
}

int64_t secondsSince(int64_t thenMs, int64_t nowMs) { return (nowMs - thenMs) / 1000; }

Entry& entryAt(size_t i) { return ring[(ringHead + i) % DELIVERY_QUEUE_CAP]; }

void updateKept()
{
    uint64_t kept = ringLive + spoolDiskOnly();
    state.stats.kept = kept > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kept);
}

// Frees a reading's block and leaves a hole; the head's holes go at once.
// Its spool row goes at the window's end (unless the run ends first).
void releaseEntry(Entry& e)
{
    noteGone(e);
    if (e.spoolId != 0)
        --spool.inRing;
    free(e.block);
    e = Entry{};
    --ringLive;
    while (ringSpan > 0 && isHole(entryAt(0))) {
        ringHead = (ringHead + 1) % DELIVERY_QUEUE_CAP;
        --ringSpan;
    }
    if (ringSpan == 0)
        ringHead = 0;
    updateKept();
}

const DeliveryTransport* transportFor(const char* url)
{
    int parsed = HTTP_OK;
    const char* reason = nullptr;
    const HttpUrl& server = url_parsed_once(url, parsed, reason);
    int scheme = server.scheme;
    if (scheme < 0 || scheme >= SCHEMES || !state.transports[scheme].begin)
        return &http_output();
    return &state.transports[scheme];
}

void abandonAttempt(Entry& e)
{
    if (!e.inFlight)
        return;
    transportFor(entryUrl(e))->abandon(e.serial);
    e.inFlight = false;
    --state.inFlight;
}

void tellDrops(int64_t now, bool force)
{
    if (!state.overflowDrops && !state.agedDrops && !spool.trimDrops)
        return;
    if (state.dropLineShown && !force && now - state.dropLineMs < DELIVERY_LINE_EVERY_MS)
        return;
    char n[COUNT_SIZE];
    if (state.overflowDrops && keeping())
        fprintf(stderr, "delivery: %s dropped (more than %d kept)\n",
                counted(n, state.overflowDrops, "kept reading"), DELIVERY_QUEUE_CAP);
    else if (state.overflowDrops)
        fprintf(stderr, "delivery: %s dropped (more than %d waiting)\n",
                counted(n, state.overflowDrops, "reading"), DELIVERY_QUEUE_CAP);
    if (state.agedDrops)
        fprintf(stderr, "delivery: %s dropped (older than %s)\n",
                counted(n, state.agedDrops, "kept reading"), state.keepText);
    if (spool.trimDrops)
        fprintf(stderr, "delivery: %s dropped (spool larger than %s)\n",
                counted(n, spool.trimDrops, "kept reading"), spool.maxText);
    state.overflowDrops = 0;
    state.agedDrops = 0;
    spool.trimDrops = 0;
    state.dropLineMs = now;
    state.dropLineShown = true;
}

void tellRefused(int64_t now, bool force)
{
    if (!state.refused)
        return;
    if (state.refusedLineShown && !force && now - state.refusedLineMs < DELIVERY_LINE_EVERY_MS)
        return;
    char n[COUNT_SIZE];
    fprintf(stderr, "delivery: %s refused by the server (%s)\n",
            counted(n, state.refused, "reading"), state.refusedStatus);
    state.refused = 0;
    state.refusedLineMs = now;
    state.refusedLineShown = true;
}

void countLoss()
{
    ++state.stats.notDelivered;
    if (state.failing)
        ++state.outageLost;
}

void countDrop(uint64_t& kind)
{
    ++kind;
    ++state.stats.dropped;
    countLoss();
}

// The oldest reading goes, to make room or for its age.
void dropOldest(uint64_t& kind)
{
    Entry& e = entryAt(0);
    abandonAttempt(e);
    releaseEntry(e);
    countDrop(kind);
}

void dropAged(int64_t now)
{
    if (!keeping())
        return;
    while (ringSpan > 0 && !entryAt(0).inFlight && now - entryAt(0).queuedMs > state.keepMs)
        dropOldest(state.agedDrops);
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
    case HTTP_ABANDONED: (void)strcat1(out, end, "abandoned at the stop"); return;
    case HTTP_MQTT:  // "MQTT: <reason>" from the broker connection
        (void)strcat1(out, end, status.reason[0] ? status.reason : "MQTT failed");
        return;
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
    state.windowUntold = 0;
    state.windowStartMs = now;
    state.lastLineMs = now;
}

void tellStillFailing(int64_t now)
{
    char n[COUNT_SIZE];
    fprintf(stderr, "delivery to %s still failing: %s not delivered in the last %" PRId64 " s (%s)\n",
            state.lastDest, counted(n, state.windowCount, "reading"),
            secondsSince(state.windowStartMs, now), state.lastReason);
    startWindow(now);
}

void tellWorksAgainKept()
{
    char n[COUNT_SIZE];
    fprintf(stderr, "delivery to %s works again; %s sent\n", state.worksAgainDest,
            counted(n, state.keptSent, "kept reading"));
    state.worksAgainOwed = false;
    state.hadFailures = false;
    state.keptSent = 0;
}

// One more reading not delivered in this window, each reading once.
void countInWindow(Entry* e)
{
    if (!e || !e->failed)
        ++state.outageCount;
    if (!e || e->window != state.window) {
        ++state.windowCount;
        ++state.windowUntold;
    }
    if (e) {
        e->failed = true;
        e->window = state.window;
    }
}

// A failure after a delivery opens a "failed" line, at most once a line
// period: within it, a server that comes and goes is summed into the next
// "still failing" line instead, which then also stands for the "failed" one.
void openOutage(Entry* e, int64_t now, const char* dest)
{
    state.failing = true;
    state.outageCount = 0;
    state.outageLost = 0;
    countInWindow(e);
    bool periodOver = !state.anyFailedLine || now - state.failedLineMs >= DELIVERY_LINE_EVERY_MS;
    if (!periodOver)
        return;
    state.keptLineMs = now;
    if (state.windowUntold > 1) {
        tellStillFailing(now);
    } else {
        fprintf(stderr, "delivery to %s failed: %s\n", dest, state.lastReason);
        startWindow(now);
        state.windowCount = 1;  // this reading, told by the line
        if (e)
            e->window = state.window;
    }
    state.anyFailedLine = true;
    state.failedLineMs = now;
    state.pairOpen = true;
}

// One reading not delivered; `e` is its queue entry, nullptr for one that
// never reached the queue.
void failed(Entry* e, int result, const AnswerStatus& status, const char* dest, int64_t now)
{
    ++state.stats.failures;
    if (state.worksAgainOwed)
        tellWorksAgainKept();
    reasonText(result, status, state.lastReason, state.lastReason + sizeof state.lastReason);
    state.lastDest[0] = '\0';
    (void)strcat1(state.lastDest, state.lastDest + sizeof state.lastDest, dest);
    if (!state.failing) {
        openOutage(e, now, dest);
        return;
    }
    countInWindow(e);
    if (now - state.windowStartMs >= DELIVERY_LINE_EVERY_MS)
        tellStillFailing(now);
}

void delivered(const char* dest)
{
    ++state.stats.delivered;
    if (state.failing) {
        state.failing = false;
        if (state.pairOpen) {
            state.pairOpen = false;
            if (keeping() && state.outageLost == 0) {
                state.worksAgainOwed = true;  // told with the count once the kept ones are sent
                state.worksAgainDest[0] = '\0';
                (void)strcat1(state.worksAgainDest, state.worksAgainDest + sizeof state.worksAgainDest,
                              dest);
            } else {
                char n[COUNT_SIZE];
                fprintf(stderr, "delivery to %s works again after %s not delivered\n", dest,
                        counted(n, keeping() ? state.outageLost : state.outageCount, "reading"));
            }
        }
    }
    state.backoffMs = DELIVERY_BACKOFF_FIRST_MS;
    state.serverAwayUntilMs = 0;
    if (state.hadFailures)
        ++state.keptSent;
}

// A queue that held failed readings and has emptied says so once (not
// when every one of them was dropped).
void tellKeptSent()
{
    if (!state.hadFailures || ringLive > 0 || state.inFlight > 0 || spoolDiskOnly() > 0)
        return;
    if (state.worksAgainOwed) {
        tellWorksAgainKept();
        return;
    }
    if (state.keptSent > 0 && !state.failing) {
        char n[COUNT_SIZE];
        fprintf(stderr, "delivery: %s sent\n", counted(n, state.keptSent, "kept reading"));
    }
    if (state.failing)
        return;
    state.hadFailures = false;
    state.keptSent = 0;
}

int64_t nextBackoff()
{
    int64_t wait = state.backoffMs;
    const int64_t longest = DELIVERY_BACKOFF_LAST_MS;
    state.backoffMs = state.backoffMs * 2 > longest ? longest : state.backoffMs * 2;
    return wait;
}

// An answer that refuses the reading for good: a 4xx other than 408
// (time-out), 425 (too early) and 429 (too many requests).
bool refusedForGood(int result, const AnswerStatus& status)
{
    if (result != HTTP_STATUS || status.code < 400 || status.code > 499)
        return false;
    return status.code != 408 && status.code != 425 && status.code != 429;
}

// The server was not reached at all: every reading waits, not just this one.
bool serverAway(int result)
{
    return result != HTTP_STATUS && result != HTTP_TOO_LONG && result != HTTP_BAD_URL;
}

void countRefused(const AnswerStatus& status, int64_t now)
{
    ++state.refused;
    state.refusedStatus[0] = '\0';
    reasonText(HTTP_STATUS, status, state.refusedStatus,
               state.refusedStatus + sizeof state.refusedStatus);
    tellRefused(now, false);
}

void destinationOf(const char* url, char* out, const char* end)
{
    out[0] = '\0';
    if (url_usable_quiet(url)) {
        httpDestination(url, out, end);
        return;
    }
    url_host_text(url, out, end);  // a URL that cannot be used: its host as written
    if (!out[0])
        (void)strcat1(out, end, url);  // or, without one, the whole text (cut to fit)
}

// The end of one attempt of `e`.
void settle(Entry& e, int result, const AnswerStatus& status)
{
    int64_t now = hostclock_monotonic_ms();
    char dest[HTTP_DEST_SIZE] = "";
    if (result != HTTP_OK || state.failing)  // named only in a line
        destinationOf(entryUrl(e), dest, dest + sizeof dest);
    if (result == HTTP_OK) {
        delivered(dest);
        releaseEntry(e);
        tellKeptSent();
        return;
    }
    // Given up at the stop: its answer may still have come, so it is no
    // failure of the server's; it stays in the queue, which the closing
    // line counts as not sent (and the spool keeps with --keep).
    if (result == HTTP_ABANDONED)
        return;
    failed(&e, result, status, dest, now);
    if (refusedForGood(result, status)) {
        countRefused(status, now);
        if (keeping()) {
            releaseEntry(e);
            countLoss();
            return;
        }
    }
    if (!keeping()) {
        releaseEntry(e);
        countLoss();
        return;
    }
    state.hadFailures = true;
    noteAttempt(e);
    int64_t wait = nextBackoff();
    if (status.retryAfterS > 0 && status.retryAfterS * int64_t{1000} > wait)
        wait = status.retryAfterS * int64_t{1000};
    e.dueMs = now + wait;
    if (serverAway(result))
        state.serverAwayUntilMs = e.dueMs;
}

Entry* entryOfSerial(uint64_t serial)
{
    for (size_t i = 0; i < ringSpan; ++i) {
        Entry& e = entryAt(i);
        if (e.serial == serial && e.inFlight)
            return &e;
    }
    return nullptr;
}

// The end of an attempt an output began (DeliveryTransport::begin's `done`).
void attemptDone(uint64_t token, int result, const AnswerStatus& status)
{
    Entry* e = entryOfSerial(token);
    if (!e)
        return;  // dropped meanwhile
    e->inFlight = false;
    --state.inFlight;
    settle(*e, result, status);
}

// Begins one attempt of `e`: at once with a test's sender, otherwise on
// the output of the URL's scheme.
void begin(Entry& e)
{
    if (state.sender) {
        AnswerStatus status{};
        int result = state.sender(entryUrl(e), entryRequest(e), status);
        settle(e, result, status);
        return;
    }
    e.inFlight = true;
    ++state.inFlight;
    int result = transportFor(entryUrl(e))->begin(entryUrl(e), entryRequest(e), e.requestLength,
                                                   e.serial, attemptDone);
    if (result == DELIVERY_BEGUN)
        return;
    e.inFlight = false;
    --state.inFlight;
    AnswerStatus none{};
    settle(e, result, none);
}

// With a spool a reading is sent once its row is written (or its write
// failed: then from memory, as without a spool).
bool mayBegin(const Entry& e, int64_t now)
{
    if (spool.on && e.spoolId == 0 && !e.spoolTried)
        return false;
    return !isHole(e) && !e.inFlight && e.dueMs <= now;
}

// Begins what may begin now, in queue order, up to the parallel bound.
// With one at a time the oldest waiting reading goes first, always, as a
// kept reading's wait holds back the ones behind it.
void pump(int64_t now, bool passTurn)
{
    if (state.beginsStopped || signals_stop_requested() || now < state.serverAwayUntilMs)
        return;
    if (state.inPass && !passTurn && now >= state.passTurnUntilMs)
        return;
    // By place in the ring: a reading settled on the way frees the head.
    const size_t start = ringHead;
    const size_t span = ringSpan;
    for (size_t i = 0; i < span && state.inFlight < state.parallel; ++i) {
        Entry& e = ring[(start + i) % DELIVERY_QUEUE_CAP];
        if (isHole(e))
            continue;
        if (state.parallel == 1 && !mayBegin(e, now))
            return;
        if (mayBegin(e, now))
            begin(e);
        if (now < state.serverAwayUntilMs)
            return;
    }
}

// Copies url and request into one block of exactly their length.
char* copyBlock(const char* url, size_t urlLength, const char* request, size_t requestLength)
{
    char* block = static_cast<char*>(malloc(urlLength + 1 + requestLength + 1));
    if (!block)
        return nullptr;
    memcpy(block, url, urlLength + 1);
    memcpy(block + urlLength + 1, request, requestLength + 1);
    return block;
}

// Moves the live entries together, so that holes never cost a reading.
void compact()
{
    size_t to = 0;
    for (size_t from = 0; from < ringSpan; ++from) {
        Entry e = entryAt(from);
        if (isHole(e))
            continue;
        entryAt(from) = Entry{};
        entryAt(to++) = e;
    }
    ringSpan = to;
}

void append(char* block, size_t urlLength, size_t requestLength, int64_t now)
{
    if (ringSpan == DELIVERY_QUEUE_CAP && ringLive < DELIVERY_QUEUE_CAP)
        compact();
    if (ringSpan == DELIVERY_QUEUE_CAP)
        dropOldest(state.overflowDrops);
    Entry e{};
    e.block = block;
    e.urlLength = urlLength;
    e.requestLength = requestLength;
    e.queuedMs = now;
    e.serial = state.nextSerial++;
    e.firstWallMs = hostclock_wall_ms();
    entryAt(ringSpan) = e;
    ++ringSpan;
    ++ringLive;
    updateKept();
}

// A pass that has gone on reading for a while, or a queue that is full:
// what is due is sent for a bounded time, so that a receiver that always
// has more cannot stop the reporting, and a burst larger than the queue
// waits for a server that takes it instead of losing its oldest readings.
// A sender that waits is given the due readings one after the other; on
// the event loop the attempts begin, and a full queue waits for room.
void turnDuringPass(int64_t now)
{
    int64_t until = now + DELIVERY_PASS_TURN_MS;
    if (state.sender) {
        for (int sent = 0; sent < DELIVERY_QUEUE_CAP; ++sent) {
            int64_t due = delivery_next_due_ms();
            now = hostclock_monotonic_ms();
            if (due < 0 || due > now || (sent > 0 && now >= until))
                break;
            (void)delivery_send_next();
        }
    } else {
        // The rounds of the loop between the pass's exchanges begin the
        // rest of what is due until the turn ends.
        state.passTurnUntilMs = until;
        pump(now, true);
        if (ringLive == DELIVERY_QUEUE_CAP && state.inFlight > 0)
            loop_run_until(until, [] { return ringLive < DELIVERY_QUEUE_CAP; });
        state.turnMs = until;
        return;
    }
    state.turnMs = hostclock_monotonic_ms();
}

int deliveryPrepare(void*, pollfd*, int, int64_t* wakeMs)
{
    int64_t wake = state.inPass ? -1 : delivery_next_due_ms();
    if (wake >= 0 && wake < *wakeMs)
        *wakeMs = wake;
    return 0;
}

void deliveryDispatch(void*, const pollfd*, int)
{
    delivery_tick();
    pump(hostclock_monotonic_ms(), false);
}

int deliverySourceTag;

// ---------------------------------------------------------------- the spool's hooks

// One spool row for each ring entry written at a flush, with its place.
SpoolRow flushRows[DELIVERY_QUEUE_CAP];
int64_t flushIds[DELIVERY_QUEUE_CAP];
size_t flushAt[DELIVERY_QUEUE_CAP];

void noteGone(const Entry& e)
{
    if (!spool.on || e.spoolId == 0)
        return;
    if (spool.goneCount == DELIVERY_QUEUE_CAP)
        commitGone();
    if (spool.goneCount < DELIVERY_QUEUE_CAP)
        spool.gone[spool.goneCount++] = e.spoolId;
}

uint64_t spoolDiskOnly()
{
    if (!spool.on)
        return 0;
    uint64_t held = spool.inRing + spool.goneCount;
    uint64_t rows = spool_count();
    return rows > held ? rows - held : 0;
}

// The removals of a send window in one transaction. One that fails is
// tried again at the next window; a full list that cannot be written is
// given up (those readings are sent again after a restart).
void commitGone()
{
    if (!spool.on || (spool.goneCount == 0 && spool.attemptedCount == 0))
        return;
    if (spool_remove_batch(spool.gone, spool.goneCount, spool.attempted, spool.attemptedCount) ==
        SPOOL_OK) {
        if (spool.goneCount > 0)
            trace("spool: %zu readings removed\n", spool.goneCount);
        spool.goneCount = 0;
    } else if (spool.goneCount == DELIVERY_QUEUE_CAP) {
        spool.goneCount = 0;
    }
    spool.attemptedCount = 0;  // a count, not worth a reading: not tried again
    updateKept();
}

// A failed attempt of a kept reading: its count goes to the spool with the
// window's removals (the last few of a window; more are not worth a write).
void noteAttempt(Entry& e)
{
    ++e.attempts;
    if (!spool.on || e.spoolId == 0)
        return;
    for (size_t i = 0; i < spool.attemptedCount; ++i) {
        if (spool.attempted[i].id == e.spoolId) {
            spool.attempted[i].attempts = e.attempts;
            return;
        }
    }
    const size_t room = sizeof spool.attempted / sizeof spool.attempted[0];
    if (spool.attemptedCount < room)
        spool.attempted[spool.attemptedCount++] = SpoolAttempts{e.spoolId, e.attempts};
}

// Keeps the ring entries for which `keep` holds, in their order; the rest
// leave memory (their rows stay in the spool).
template <typename Keep>
void compactRing(Keep keep)
{
    size_t to = 0;
    for (size_t from = 0; from < ringSpan; ++from) {
        Entry e = entryAt(from);
        entryAt(from) = Entry{};
        if (isHole(e))
            continue;
        if (keep(e)) {
            entryAt(to++) = e;
            continue;
        }
        if (e.spoolId != 0)
            --spool.inRing;
        free(e.block);
        --ringLive;
    }
    ringSpan = to;
    if (ringSpan == 0)
        ringHead = 0;
    updateKept();
}

// The id up to which the ring keeps its rows: DELIVERY_SPOOL_WINDOW of
// them at most, and every one in flight.
int64_t windowBoundary()
{
    size_t n = 0;
    int64_t inFlight = 0;
    for (size_t i = 0; i < ringSpan; ++i) {
        const Entry& e = entryAt(i);
        if (isHole(e) || e.spoolId == 0)
            continue;
        flushIds[n++] = e.spoolId;
        if (e.inFlight && e.spoolId > inFlight)
            inFlight = e.spoolId;
    }
    int64_t boundary = spool.lastId;
    if (n > 0 && n <= DELIVERY_SPOOL_WINDOW) {
        boundary = *std::max_element(flushIds, flushIds + n);
    } else if (n > 0) {
        std::nth_element(flushIds, flushIds + (DELIVERY_SPOOL_WINDOW - 1), flushIds + n);
        boundary = flushIds[DELIVERY_SPOOL_WINDOW - 1];
    }
    return boundary > inFlight ? boundary : inFlight;
}

// Writes every ring entry without a row (and not in flight) in one
// transaction; a failed write leaves them in memory, sent from there and
// written at the next flush. Then the ring keeps only the oldest window of
// rows: while rows wait on disk only, the new ones go there too.
void spoolFlush()
{
    if (!spool.on)
        return;
    bool spilled = spoolDiskOnly() > 0;
    size_t n = 0;
    for (size_t i = 0; i < ringSpan; ++i) {
        const Entry& e = entryAt(i);
        if (isHole(e) || e.spoolId != 0 || e.inFlight)
            continue;
        flushRows[n] =
            SpoolRow{entryUrl(e), entryRequest(e), e.requestLength, e.firstWallMs, e.attempts};
        flushAt[n++] = i;
    }
    if (n > 0 && spool_add_batch(flushRows, n, flushIds) != SPOOL_OK) {
        for (size_t k = 0; k < n; ++k)
            entryAt(flushAt[k]).spoolTried = true;
        return;
    }
    for (size_t k = 0; k < n; ++k)
        entryAt(flushAt[k]).spoolId = flushIds[k];
    spool.inRing += n;
    if (n > 0)
        trace("spool: %zu readings written\n", n);
    int64_t boundary = spilled ? spool.lastId : windowBoundary();
    compactRing([boundary](const Entry& e) {
        return e.spoolId == 0 || e.spoolId <= boundary || e.inFlight;
    });
    spool.lastId = boundary;
}

// --spool-max: the oldest rows go, in the ring too, and are counted.
void spoolTrim()
{
    if (!spool_over_max())
        return;
    commitGone();  // first: the delivered ones are not drops
    uint64_t dropped = 0;
    int64_t through = 0;
    if (spool_trim(dropped, through) != SPOOL_OK || dropped == 0)
        return;
    compactRing([through](const Entry& e) {
        return e.spoolId == 0 || e.spoolId > through || e.inFlight;
    });
    if (spool.lastId < through)
        spool.lastId = through;
    spool.trimDrops += dropped;
    state.stats.dropped += dropped;
    state.stats.notDelivered += dropped;
    tellDrops(hostclock_monotonic_ms(), false);
}

bool takeRow(void* arg, int64_t id, const SpoolRow& row)
{
    int64_t nowMono = *static_cast<int64_t*>(arg);
    if (ringLive == DELIVERY_QUEUE_CAP)
        return false;
    size_t urlLength = strlen(row.url);
    char* block = static_cast<char*>(malloc(urlLength + 1 + row.requestLength + 1));
    if (!block)
        return false;
    memcpy(block, row.url, urlLength + 1);
    memcpy(block + urlLength + 1, row.request, row.requestLength);
    block[urlLength + 1 + row.requestLength] = '\0';
    append(block, urlLength, row.requestLength, nowMono);
    // Its age counts from its first queue time, on the calendar clock.
    Entry& e = entryAt(ringSpan - 1);
    int64_t age = hostclock_wall_ms() - row.firstMs;
    e.queuedMs = nowMono - (age > 0 ? age : 0);
    e.firstWallMs = row.firstMs;
    e.spoolId = id;
    e.attempts = row.attempts;
    ++spool.inRing;
    spool.lastId = id;
    return true;
}

// Loads more of the spool's rows once the ring runs low.
void spoolRefill()
{
    if (!spool.on || ringLive >= DELIVERY_SPOOL_WINDOW / 2 || spoolDiskOnly() == 0)
        return;
    int64_t now = hostclock_monotonic_ms();
    (void)spool_load(spool.lastId, DELIVERY_SPOOL_WINDOW - ringLive, takeRow, &now);
    updateKept();
}

}  // namespace

void delivery_configure(int64_t keepMs, const char* keepText)
{
    state.keepMs = keepMs > 0 ? keepMs : 0;
    state.keepText[0] = '\0';
    (void)strcat1(state.keepText, state.keepText + sizeof state.keepText, keepText ? keepText : "");
}

void delivery_set_parallel(int n)
{
    state.parallel = n < 1 ? 1 : n > DELIVERY_PARALLEL_MAX ? DELIVERY_PARALLEL_MAX : n;
}

void delivery_set_transport(int scheme, const DeliveryTransport& transport)
{
    if (scheme >= 0 && scheme < SCHEMES)
        state.transports[scheme] = transport;
}

namespace {

static_assert(int{HTTP_REQUEST_SIZE} >= int{MQTT_REQUEST_SIZE}, "a broker's message fits a request's area");

// The request of an http URL, the message (report/mqtt_message.h) of a
// broker's.
int buildRequest(const char* url, const char* tmpl, const context& c, bool post, char* out,
                 const char* end)
{
    int parsed = HTTP_OK;
    const char* reason = nullptr;
    if (url_is_mqtt(url_parsed_once(url, parsed, reason)) && parsed == HTTP_OK)
        return mqtt_build(url, tmpl, c, out, end);
    return httpBuild(url, tmpl, c, post, out, end);
}

}  // namespace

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
    int result = buildRequest(url, tmpl, c, post, request, request + sizeof request);
    if (result != HTTP_OK) {
        char dest[HTTP_DEST_SIZE];
        destinationOf(url, dest, dest + sizeof dest);
        countLoss();
        AnswerStatus none{};
        failed(nullptr, result, none, dest, now);
        return result;
    }
    size_t urlLength = strlen(url);
    size_t requestLength = strlen(request);
    char* block = copyBlock(url, urlLength, request, requestLength);
    if (!block) {
        countLoss();
        fprintf(stderr, "delivery: a reading dropped (out of memory)\n");
        return HTTP_OK;
    }
    // With a spool a long pass is written in parts, so that its readings
    // never fill memory: the rows stay on disk, and the ring makes room.
    if (spool.on && ringLive >= DELIVERY_SPOOL_WINDOW + DELIVERY_SPOOL_PART)
        spoolFlush();
    // A full queue whose oldest reading may be sent gets a turn first.
    bool full = ringLive == DELIVERY_QUEUE_CAP;
    if (state.turnSeen && (full || now - state.turnMs >= DELIVERY_PASS_TURN_EVERY_MS))
        turnDuringPass(now);
    append(block, urlLength, requestLength, hostclock_monotonic_ms());
    tellDrops(hostclock_monotonic_ms(), false);
    return HTTP_OK;
}


int64_t delivery_next_due_ms()
{
    if (ringLive == 0 || state.beginsStopped)
        return -1;
    int64_t now = hostclock_monotonic_ms();
    if (state.inFlight >= state.parallel)
        return now + 1000;  // a slot frees with an attempt's end, which wakes the loop
    int64_t due = -1;
    for (size_t i = 0; i < ringSpan; ++i) {
        const Entry& e = entryAt(i);
        if (isHole(e) || e.inFlight)
            continue;
        if (due < 0 || e.dueMs < due)
            due = e.dueMs;
        if (state.parallel == 1 || due <= now)
            break;
    }
    if (due >= 0 && due < state.serverAwayUntilMs)
        due = state.serverAwayUntilMs;
    return due;
}

int delivery_send_next()
{
    dropAged(hostclock_monotonic_ms());
    for (size_t i = 0; i < ringSpan; ++i) {
        Entry& e = entryAt(i);
        if (isHole(e) || e.inFlight || (spool.on && e.spoolId == 0 && !e.spoolTried))
            continue;
        AnswerStatus status{};
        int result = state.sender ? state.sender(entryUrl(e), entryRequest(e), status)
                                  : httpSend(entryUrl(e), entryRequest(e), status);
        settle(e, result, status);
        return result;
    }
    return DELIVERY_NOTHING;
}

void delivery_tick()
{
    int64_t now = hostclock_monotonic_ms();
    if (!state.inPass) {
        state.turnSeen = true;
        state.turnMs = now;
    }
    spoolRefill();
    dropAged(now);
    tellDrops(now, false);
    tellRefused(now, false);
    tellKeptSent();
    if (keeping() && state.hadFailures && ringLive > 0 &&
        now - state.keptLineMs >= DELIVERY_LINE_EVERY_MS) {
        char n[COUNT_SIZE];
        fprintf(stderr, "delivery: %s kept, the oldest from %" PRId64 " s ago\n",
                counted(n, ringLive, "reading"), secondsSince(entryAt(0).queuedMs, now));
        state.keptLineMs = now;
    }
}

void delivery_pass(bool inPass)
{
    if (inPass) {
        commitGone();  // the send window before this pass ends here
    } else {
        spoolFlush();  // the pass's readings, before any of them is sent
        spoolTrim();
    }
    state.inPass = inPass;
    if (!inPass)
        state.turnMs = hostclock_monotonic_ms();
}

void delivery_stop_beginning() { state.beginsStopped = true; }

int delivery_in_flight() { return state.inFlight; }

bool delivery_due_now()
{
    int64_t due = delivery_next_due_ms();
    return state.inFlight > 0 || (due >= 0 && due <= hostclock_monotonic_ms());
}

void delivery_abandon_all()
{
    const size_t start = ringHead;
    const size_t span = ringSpan;
    for (size_t i = 0; i < span && state.inFlight > 0; ++i) {
        Entry& e = ring[(start + i) % DELIVERY_QUEUE_CAP];
        if (isHole(e) || !e.inFlight)
            continue;
        abandonAttempt(e);
        AnswerStatus none{};
        settle(e, HTTP_ABANDONED, none);
    }
}

void delivery_finish()
{
    int64_t now = hostclock_monotonic_ms();
    delivery_abandon_all();
    uint64_t owed = 0;
    if (state.failing && state.windowUntold > 0) {
        // The failures since the last line: a line of their own only when
        // the last one is a line period old, else the closing line says them.
        if (now - state.lastLineMs >= DELIVERY_LINE_EVERY_MS)
            tellStillFailing(now);
        else
            owed = state.windowUntold;
    }
    if (state.worksAgainOwed)
        tellWorksAgainKept();
    if (spool.on) {
        spoolFlush();  // what is still in memory only, a last time
        commitGone();
    }
    tellDrops(now, true);
    tellRefused(now, true);
    char n[COUNT_SIZE];
    char o[COUNT_SIZE];
    if (spool.on && spool_count() > 0)
        fprintf(stderr, "delivery: %s %s in the spool\n",
                counted(n, spool_count(), "kept reading"), spool_count() == 1 ? "stays" : "stay");
    // With a spool, what it holds is not lost: only the rest is told.
    size_t unsent = ringLive - spool.inRing;
    spool.on = false;  // the rows of the readings released below stay
    if (unsent > 0 && owed > 0)
        fprintf(stderr, "delivery: %s not sent, %s not delivered since the last line\n",
                counted(n, unsent, keeping() ? "kept reading" : "reading"),
                counted(o, owed, "reading"));
    else if (unsent > 0)
        fprintf(stderr, "delivery: %s not sent\n",
                counted(n, unsent, keeping() ? "kept reading" : "reading"));
    else if (owed > 0)
        fprintf(stderr, "delivery: %s not delivered since the last line\n",
                counted(o, owed, "reading"));
    state.stats.notDelivered += unsent;
    while (ringSpan > 0) {
        Entry& e = entryAt(0);
        if (isHole(e)) {
            ringHead = (ringHead + 1) % DELIVERY_QUEUE_CAP;
            --ringSpan;
            continue;
        }
        releaseEntry(e);
    }
}

const DeliveryStats& delivery_stats() { return state.stats; }

void delivery_set_sender(DeliverySendFn fn) { state.sender = fn; }

LoopSource delivery_loop_source()
{
    return LoopSource{deliveryPrepare, deliveryDispatch, &deliverySourceTag};
}

void delivery_reset()
{
    for (size_t i = 0; i < ringSpan; ++i) {
        Entry& e = entryAt(i);
        if (e.inFlight)
            transportFor(entryUrl(e))->abandon(e.serial);
        free(e.block);
        e = Entry{};
    }
    ringHead = 0;
    ringSpan = 0;
    ringLive = 0;
    spool = SpoolLink{};
    DeliverySendFn sender = state.sender;
    DeliveryTransport transports[SCHEMES];
    memcpy(transports, state.transports, sizeof transports);
    int parallel = state.parallel;
    state = State{};
    state.sender = sender;
    state.parallel = parallel;
    memcpy(state.transports, transports, sizeof transports);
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

void delivery_use_spool(const char* maxText)
{
    spool = SpoolLink{};
    spool.on = spool_is_open();
    (void)strcat1(spool.maxText, spool.maxText + sizeof spool.maxText, maxText ? maxText : "");
}

void delivery_spool_restore()
{
    if (!spool.on)
        return;
    int64_t now = hostclock_monotonic_ms();
    uint64_t old = 0;
    if (keeping() && spool_drop_older(hostclock_wall_ms() - state.keepMs, old) == SPOOL_OK) {
        state.agedDrops += old;
        state.stats.dropped += old;
        state.stats.notDelivered += old;
    }
    spool.lastId = 0;
    spoolRefill();
    if (ringLive > 0) {
        char n[COUNT_SIZE];
        fprintf(stderr, "delivery: %s in the spool, the oldest from %" PRId64 " s ago\n",
                counted(n, spool_count(), "kept reading"), secondsSince(entryAt(0).queuedMs, now));
        state.hadFailures = true;  // told once they are sent
        state.keptLineMs = now;
    }
    tellDrops(now, true);
}

uint64_t delivery_spooled() { return spool.on ? spool_count() : 0; }

const char* delivery_last_failure() { return state.lastReason; }
