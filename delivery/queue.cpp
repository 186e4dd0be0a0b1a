// The queue of finished requests: the ring, what is due, the attempts it
// begins and how each one settles, the turn a long pass gives it, its
// source on the event loop, and the public delivery_* calls.
#include "delivery/delivery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delivery/http_output.h"
#include "delivery/queue_state.h"
#include "http/client.h"
#include "http/request_text.h"
#include "http/url.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/results.h"
#include "platform/signals.h"
#include "platform/str.h"
#include "report/mqtt_message.h"
#include "report/rulefile.h"
#include "report/template.h"

namespace delivery_queue {

constexpr int64_t TICK_EVERY_MS = 1000;  // the lines that time brings are looked at this often

Entry ring[DELIVERY_QUEUE_CAP];
size_t ringHead = 0;
size_t ringSpan = 0;
size_t ringLive = 0;
State state;
SpoolLink spool;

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

namespace {

constexpr int POST_SELECTOR = 2;  // the B text that selects POST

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

int64_t nextBackoff()
{
    int64_t wait = state.backoffMs;
    const int64_t longest = DELIVERY_BACKOFF_LAST_MS;
    state.backoffMs = state.backoffMs * 2 > longest ? longest : state.backoffMs * 2;
    return wait;
}

// An answer that refuses the reading for good: a 4xx other than 408
// (time-out), 425 (too early) and 429 (too many requests), and a 3xx,
// which is not followed: a request with credentials must not go wherever
// a server says.
bool refusedForGood(int result, const AnswerStatus& status)
{
    if (result != HTTP_STATUS || status.code < 300 || status.code > 499)
        return false;
    return status.code != 408 && status.code != 425 && status.code != 429;
}

// The server was not reached at all: every reading waits, not just this one.
bool serverAway(int result)
{
    return result != HTTP_STATUS && result != HTTP_TOO_LONG && result != HTTP_BAD_URL;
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
    // A refusal is told by its own line only: the server is there.
    if (refusedForGood(result, status)) {
        ++state.stats.failures;
        countRefused(status, dest, now);
        releaseEntry(e);
        countLoss();
        return;
    }
    failed(&e, result, status, dest, now);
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
    follow();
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
    int result = transportFor(entryUrl(e))->begin(*state.loop, entryUrl(e), entryRequest(e),
                                                   e.requestLength, e.serial, attemptDone);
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

}  // namespace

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

namespace {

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
        follow();
        if (ringLive == DELIVERY_QUEUE_CAP && state.inFlight > 0 && state.loop)
            loop_run_until(*state.loop, until, [](void*) { return ringLive < DELIVERY_QUEUE_CAP; },
                           nullptr);
        state.turnMs = until;
        return;
    }
    state.turnMs = hostclock_monotonic_ms();
}

void onTime(void*)
{
    state.timer = LOOP_NONE;
    state.timerAtMs = -1;
    delivery_tick();
    pump(hostclock_monotonic_ms(), false);
    follow();
}

}  // namespace

// The queue's timer: when the oldest reading comes due (inside a pass only
// during its turn), and at least once a second for the lines that time
// brings. It is only ever moved earlier here; when it fires early it is
// armed again, so frequent calls cannot push it away for ever.
void follow()
{
    if (!state.loop || state.sender)
        return;
    int64_t now = hostclock_monotonic_ms();
    int64_t wake = now + TICK_EVERY_MS;
    if (!state.inPass || now < state.passTurnUntilMs) {
        int64_t due = delivery_next_due_ms();
        if (due >= 0 && due < wake)
            wake = due;
    }
    if (state.timer != LOOP_NONE && state.timerAtMs >= 0 && state.timerAtMs <= wake)
        return;
    loop_timer_set(*state.loop, &state.timer, wake, onTime, nullptr, "queue");
    state.timerAtMs = state.timer == LOOP_NONE ? -1 : wake;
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

}  // namespace delivery_queue

using namespace delivery_queue;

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
    follow();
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
    tellKept(now);
    follow();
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
    follow();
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
    uint64_t owed = tellFailuresAtFinish(now);
    if (spool.on) {
        spoolFlush();  // what is still in memory only, a last time
        commitGone();
    }
    tellDrops(now, true);
    tellRefused(now, true);
    tellSpoolStays();
    // With a spool, what it holds is not lost: only the rest is told.
    size_t unsent = ringLive - spool.inRing;
    spool.on = false;  // the rows of the readings released below stay
    tellUnsent(unsent, owed);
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

void delivery_use_loop(Loop& loop)
{
    if (state.loop && state.loop != &loop)
        loop_timer_cancel(*state.loop, state.timer);
    state.loop = &loop;
    state.timer = LOOP_NONE;
    state.timerAtMs = -1;
    follow();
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
    Loop* loop = state.loop;
    if (loop)
        loop_timer_cancel(*loop, state.timer);
    state = State{};
    state.loop = loop;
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

const char* delivery_last_failure() { return state.lastReason; }
