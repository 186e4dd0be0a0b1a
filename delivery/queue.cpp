// The queue of readings: the ring, what is due, and the public delivery_*
// calls. Its timer and the turn a long pass gives it are queue_loop.cpp's,
// each output's pace and attempts output.cpp's.
#include "delivery/delivery.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delivery/queue_state.h"
#include "http/client.h"
#include "http/request_text.h"
#include "http/url.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/results.h"
#include "platform/signals.h"
#include "platform/str.h"
#include "report/rulefile.h"
#include "report/template.h"

namespace delivery_queue {

DeliveryEntry& entryAt(DeliveryQueue& q, size_t i) { return q.ring[(q.head + i) % DELIVERY_QUEUE_CAP]; }
const DeliveryEntry& entryAt(const DeliveryQueue& q, size_t i)
{
    return q.ring[(q.head + i) % DELIVERY_QUEUE_CAP];
}

void updateKept(DeliveryQueue& q)
{
    uint64_t disk = spoolDiskOnly(q);
    uint64_t kept = q.live + disk;
    q.stats.kept = kept > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kept);
    for (int i = 0; i < q.outputCount; ++i) {
        DeliveryOutput& o = q.outputs[i];
        uint64_t owed = o.on ? o.owing + diskOwedBy(q, o) : 0;
        o.stats.kept = owed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(owed);
    }
}

// Frees a reading and leaves a hole; the head's holes go at once. Its
// spool row goes at the window's end (unless the run ends first).
void releaseEntry(DeliveryQueue& q, DeliveryEntry& e)
{
    for (int i = 0; i < q.outputCount; ++i) {
        if (owes(q.outputs[i], e))
            --q.outputs[i].owing;
    }
    noteGone(q, e);
    if (e.spoolId != 0)
        --q.spool.inRing;
    free(e.legacy);
    e = DeliveryEntry{};
    --q.live;
    while (q.span > 0 && !entryAt(q, 0).live) {
        q.head = (q.head + 1) % DELIVERY_QUEUE_CAP;
        --q.span;
    }
    if (q.span == 0)
        q.head = 0;
    updateKept(q);
}

void outputDone(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& e)
{
    if (!owes(o, e))
        return;
    e.owed = static_cast<uint16_t>(e.owed & ~bitOf(o));
    --o.owing;
    if (e.owed == 0) {
        releaseEntry(q, e);
        return;
    }
    noteChanged(q, e);
    updateKept(q);
}

namespace {

// Moves the live entries together, so that holes never cost a reading.
void compact(DeliveryQueue& q)
{
    size_t to = 0;
    for (size_t from = 0; from < q.span; ++from) {
        size_t a = (q.head + from) % DELIVERY_QUEUE_CAP;
        if (!q.ring[a].live)
            continue;
        size_t b = (q.head + to++) % DELIVERY_QUEUE_CAP;
        if (a == b)
            continue;
        q.ring[b] = q.ring[a];
        q.ring[a] = DeliveryEntry{};
        for (int i = 0; i < q.outputCount; ++i)
            q.progress[i][b] = q.progress[i][a];
    }
    q.span = to;
}

// Counted for each output that still owed it.
void countDrop(DeliveryQueue& q, const DeliveryEntry& e, int kind)
{
    for (int i = 0; i < q.outputCount; ++i) {
        if (owes(q.outputs[i], e))
            countDrops(q, q.outputs[i], kind, 1);
    }
}

// The oldest reading goes, to make room or for its age (DELIVERY_DROP_*).
void dropOldest(DeliveryQueue& q, int kind)
{
    DeliveryEntry& e = entryAt(q, 0);
    for (int i = 0; i < q.outputCount; ++i)
        abandonAttempt(q, q.outputs[i], e);
    countDrop(q, e, kind);
    releaseEntry(q, e);
}

bool anyInFlight(DeliveryQueue& q, const DeliveryEntry& e)
{
    for (int i = 0; i < q.outputCount; ++i) {
        if (owes(q.outputs[i], e) && progressOf(q, q.outputs[i], e).inFlight)
            return true;
    }
    return false;
}

void dropAged(DeliveryQueue& q, int64_t now)
{
    if (!keeping(q))
        return;
    while (q.span > 0 && !anyInFlight(q, entryAt(q, 0)) && now - entryAt(q, 0).queuedMs > q.keepMs)
        dropOldest(q, DELIVERY_DROP_AGED);
}

}  // namespace

bool stopped(const DeliveryQueue& q) { return q.beginsStopped || signals_stop_requested(); }

void pump(DeliveryQueue& q, int64_t now, bool passTurn)
{
    if (stopped(q))
        return;
    if (q.inPass && !passTurn && now >= q.passTurnUntilMs)
        return;
    for (int i = 0; i < q.outputCount; ++i) {
        if (q.outputs[i].on)
            pumpOutput(q, q.outputs[i], now);
    }
}

namespace {


// The outputs' requests for `c`, checked now: those that cannot be built
// are counted at once and owe nothing. The mask of the rest.
uint16_t checkBuild(DeliveryQueue& q, const context& c, int64_t now, int& firstFailure)
{
    uint16_t owed = 0;
    DeliveryEntry probe{};
    probe.reading = c;
    probe.live = true;
    for (int i = 0; i < q.outputCount; ++i) {
        DeliveryOutput& o = q.outputs[i];
        if (!o.on)
            continue;
        if (surelyBuilds(o)) {
            owed = static_cast<uint16_t>(owed | bitOf(o));
            continue;
        }
        char request[HTTP_REQUEST_SIZE];
        const char* url = "";
        int result = buildFor(o, probe, request, request + sizeof request, url);
        if (result == HTTP_OK) {
            owed = static_cast<uint16_t>(owed | bitOf(o));
            continue;
        }
        if (firstFailure == HTTP_OK)
            firstFailure = result;
        char dest[HTTP_DEST_SIZE];
        destinationOf(url, dest, dest + sizeof dest);
        countLoss(q, o);
        AnswerStatus none{};
        failed(q, o, nullptr, result, none, dest, now);
    }
    return owed;
}

bool isBroker(const char* url)
{
    HttpUrl parsed;
    const char* reason = nullptr;
    return url_parse(url, parsed, reason) == HTTP_OK && url_is_mqtt(parsed);
}

}  // namespace

DeliveryEntry* append(DeliveryQueue& q, const context& c, uint16_t owed, int64_t now)
{
    if (q.span == DELIVERY_QUEUE_CAP && q.live < DELIVERY_QUEUE_CAP)
        compact(q);
    if (q.span == DELIVERY_QUEUE_CAP)
        dropOldest(q, DELIVERY_DROP_OVERFLOW);
    DeliveryEntry& e = entryAt(q, q.span);
    e = DeliveryEntry{};
    e.reading = c;
    e.live = true;
    e.owed = owed;
    e.queuedMs = now;
    e.serial = q.nextSerial++;
    e.firstWallMs = hostclock_wall_ms();
    for (int i = 0; i < q.outputCount; ++i) {
        q.progress[i][placeOf(q, e)] = DeliveryProgress{};
        if (owes(q.outputs[i], e))
            ++q.outputs[i].owing;
    }
    ++q.span;
    ++q.live;
    updateKept(q);
    return &e;
}

}  // namespace delivery_queue

using namespace delivery_queue;

void delivery_init(DeliveryQueue& q, const char (*ruleLines)[RULE_SLOT_SIZE],
                   const RuleHeaders* headers)
{
    for (size_t i = 0; i < q.span; ++i) {
        DeliveryEntry& e = entryAt(q, i);
        for (int k = 0; k < q.outputCount; ++k)
            abandonAttempt(q, q.outputs[k], e);
        free(e.legacy);
        e = DeliveryEntry{};
    }
    for (int k = 0; k < q.outputCount; ++k)
        releaseBatch(q.outputs[k]);
    q.head = q.span = q.live = 0;
    q.outputCount = 1;
    outputReset(q.outputs[0], 0, 1);
    q.outputs[0].rule = ruleLines;
    q.outputs[0].headers = headers;
    destinationOf(outputUrl(q.outputs[0]), q.outputs[0].dest,
                  q.outputs[0].dest + sizeof q.outputs[0].dest);
    q.keepMs = 0;
    q.keepText[0] = '\0';
    q.parallel = 1;
    q.sender = nullptr;
    memset(q.transports, 0, sizeof q.transports);
    q.stats = DeliveryStats{};
    q.nextSerial = 1;
    q.beginsStopped = q.inPass = q.turnSeen = false;
    q.passTurnUntilMs = q.turnMs = q.keptLineMs = 0;
    q.endedDrops = 0;
    q.endedDest[0] = '\0';
    q.dropLineMs = 0;
    q.dropLineShown = false;
    q.spool.on = false;
    q.spool.goneCount = q.spool.changedCount = q.spool.inRing = 0;
    q.spool.lastId = 0;
    memset(q.spool.diskOwed, 0, sizeof q.spool.diskOwed);
    memset(q.spool.reloadFrom, 0, sizeof q.spool.reloadFrom);
    memset(q.spool.reloadAtMs, 0, sizeof q.spool.reloadAtMs);
    // The loop stays the one the owner gave; the timer goes with the state.
    if (q.loop)
        loop_timer_cancel(*q.loop, q.timer);
    q.timer = LOOP_NONE;
    q.timerAtMs = -1;
    registerQueue(q);
}

int delivery_add_output(DeliveryQueue& q, const char (*ruleLines)[RULE_SLOT_SIZE],
                        const char* ruleFile, char* why, const char* whyEnd,
                        const RuleHeaders* headers)
{
    if (q.outputCount >= DELIVERY_OUTPUTS_MAX) {
        (void)strcat1(why, whyEnd, "too many outputs");
        return -1;
    }
    DeliveryOutput& o = q.outputs[q.outputCount];
    outputReset(o, q.outputCount, q.parallel);
    memcpy(o.own, ruleLines, sizeof o.own);
    o.rule = o.own;
    o.ownHeaders = headers ? *headers : RuleHeaders{};
    o.headers = &o.ownHeaders;
    (void)strcat1(o.path, o.path + sizeof o.path, ruleFile ? ruleFile : "");
    destinationOf(outputUrl(o), o.dest, o.dest + sizeof o.dest);
    for (int i = 0; i < q.outputCount; ++i) {
        if (strcmp(q.outputs[i].dest, o.dest) == 0) {
            char* pos = strcat1(why, whyEnd, "the same destination as another output: ");
            (void)strcat1(pos, whyEnd, o.dest);
            return -1;
        }
        // The gateway holds one broker connection.
        if (isBroker(outputUrl(q.outputs[i])) && isBroker(outputUrl(o))) {
            (void)strcat1(why, whyEnd, "a second broker (one output at most may be a broker)");
            return -1;
        }
    }
    return q.outputCount++;
}

void delivery_configure(DeliveryQueue& q, int64_t keepMs, const char* keepText)
{
    q.keepMs = keepMs > 0 ? keepMs : 0;
    q.keepText[0] = '\0';
    (void)strcat1(q.keepText, q.keepText + sizeof q.keepText, keepText ? keepText : "");
}

void delivery_set_parallel(DeliveryQueue& q, int n)
{
    q.parallel = n < 1 ? 1 : n > DELIVERY_PARALLEL_MAX ? DELIVERY_PARALLEL_MAX : n;
    for (int i = 0; i < q.outputCount; ++i)
        q.outputs[i].parallel = q.parallel;
}

void delivery_set_transport(DeliveryQueue& q, int scheme, const DeliveryTransport& transport)
{
    if (scheme >= 0 && scheme < DELIVERY_SCHEMES)
        q.transports[scheme] = transport;
}

int delivery_enqueue(DeliveryQueue& q, const context& c)
{
    int64_t now = hostclock_monotonic_ms();
    q.stats.lastReading = hostclock_now();
    int failure = HTTP_OK;
    uint16_t owed = checkBuild(q, c, now, failure);
    if (owed == 0)
        return failure == HTTP_OK ? static_cast<int>(HTTP_BAD_URL) : failure;
    // With a spool a long pass is written in parts, so that its readings
    // never fill memory: the rows stay on disk, and the ring makes room;
    // --spool-max holds after each part, not only at the pass's end.
    if (q.spool.on && q.live - q.spool.inRing >= DELIVERY_SPOOL_PART) {
        spoolFlush(q);
        spoolTrim(q);
    }
    // A full queue whose oldest reading may be sent gets a turn first.
    bool full = q.live == DELIVERY_QUEUE_CAP;
    if (q.turnSeen && (full || now - q.turnMs >= DELIVERY_PASS_TURN_EVERY_MS))
        turnDuringPass(q, now);
    (void)append(q, c, owed, hostclock_monotonic_ms());
    tellDrops(q, hostclock_monotonic_ms(), false);
    follow(q);
    return HTTP_OK;
}

int64_t delivery_next_due_ms(const DeliveryQueue& q)
{
    if (q.live == 0 || stopped(q))
        return -1;
    int64_t now = hostclock_monotonic_ms();
    int64_t due = -1;
    for (int i = 0; i < q.outputCount; ++i) {
        int64_t d = outputDueMs(q, q.outputs[i], now);
        if (d >= 0 && (due < 0 || d < due))
            due = d;
    }
    return due;
}

int delivery_send_next(DeliveryQueue& q)
{
    int64_t now = hostclock_monotonic_ms();
    dropAged(q, now);
    // First what an output may send now, so that one whose server is away
    // holds up no other (one at a time: only its oldest); else the oldest
    // reading any output owes, its wait cut short.
    bool passed[DELIVERY_OUTPUTS_MAX] = {};
    for (size_t i = 0; i < q.span; ++i) {
        DeliveryEntry& e = entryAt(q, i);
        for (int k = 0; k < q.outputCount; ++k) {
            DeliveryOutput& o = q.outputs[k];
            if (!o.on || !owes(o, e) || passed[k])
                continue;
            if (now >= o.awayUntilMs && mayBegin(q, o, e, now))
                return sendNow(q, o, e);
            passed[k] = o.parallel == 1 && !progressOf(q, o, e).inFlight;
        }
    }
    for (size_t i = 0; i < q.span; ++i) {
        DeliveryEntry& e = entryAt(q, i);
        for (int k = 0; k < q.outputCount; ++k) {
            DeliveryOutput& o = q.outputs[k];
            if (o.on && owes(o, e) && mayBegin(q, o, e, INT64_MAX))
                return sendNow(q, o, e);
        }
    }
    return DELIVERY_NOTHING;
}

void delivery_tick(DeliveryQueue& q)
{
    int64_t now = hostclock_monotonic_ms();
    if (!q.inPass) {
        q.turnSeen = true;
        q.turnMs = now;
    }
    spoolRefill(q);
    dropAged(q, now);
    tellDrops(q, now, false);
    for (int i = 0; i < q.outputCount; ++i) {
        tellRefused(q, q.outputs[i], now, false);
        tellKeptSent(q, q.outputs[i], now, false);
    }
    tellKept(q, now);
    follow(q);
}

void delivery_pass(DeliveryQueue& q, bool inPass)
{
    // The send window before the pass ends with its end: the pass's
    // readings, before any of them is sent, and the window's removals, in
    // one transaction.
    if (!inPass) {
        spoolFlush(q);
        spoolTrim(q);
    }
    q.inPass = inPass;
    if (!inPass)
        q.turnMs = hostclock_monotonic_ms();
    follow(q);
}

void delivery_stop_beginning(DeliveryQueue& q) { q.beginsStopped = true; }

int delivery_in_flight(const DeliveryQueue& q)
{
    int n = 0;
    for (int i = 0; i < q.outputCount; ++i)
        n += q.outputs[i].inFlight;
    return n;
}

bool delivery_due_now(const DeliveryQueue& q)
{
    int64_t due = delivery_next_due_ms(q);
    return delivery_in_flight(q) > 0 || (due >= 0 && due <= hostclock_monotonic_ms());
}

void delivery_abandon_all(DeliveryQueue& q)
{
    const size_t start = q.head;
    const size_t span = q.span;
    for (size_t i = 0; i < span && delivery_in_flight(q) > 0; ++i) {
        DeliveryEntry& e = q.ring[(start + i) % DELIVERY_QUEUE_CAP];
        for (int k = 0; k < q.outputCount && e.live; ++k) {
            DeliveryOutput& o = q.outputs[k];
            if (!owes(o, e) || !progressOf(q, o, e).inFlight)
                continue;
            abandonAttempt(q, o, e);
            AnswerStatus none{};
            settle(q, o, e, HTTP_ABANDONED, none);
        }
    }
}

void delivery_finish(DeliveryQueue& q)
{
    int64_t now = hostclock_monotonic_ms();
    delivery_abandon_all(q);
    uint64_t owedLines[DELIVERY_OUTPUTS_MAX] = {};
    for (int i = 0; i < q.outputCount; ++i)
        owedLines[i] = tellFailuresAtFinish(q, q.outputs[i], now);
    if (q.spool.on) {
        spoolFlush(q);  // what is still in memory only, a last time
        commitGone(q);
    }
    tellDrops(q, now, true);
    for (int i = 0; i < q.outputCount; ++i) {
        tellRefused(q, q.outputs[i], now, true);
        tellKeptSent(q, q.outputs[i], now, true);
    }
    tellSpoolStays(q);
    // With a spool, what it holds is not lost: only the rest is told.
    for (int k = 0; k < q.outputCount; ++k) {
        DeliveryOutput& o = q.outputs[k];
        uint64_t unsent = 0;
        for (size_t i = 0; i < q.span; ++i) {
            const DeliveryEntry& e = entryAt(q, i);
            if (owes(o, e) && (!q.spool.on || e.spoolId == 0))
                ++unsent;
        }
        tellUnsent(q, o, unsent, owedLines[k]);
        o.stats.notDelivered += unsent;
        q.stats.notDelivered += unsent;
    }
    q.spool.on = false;  // the rows of the readings released below stay
    while (q.span > 0) {
        DeliveryEntry& e = entryAt(q, 0);
        if (!e.live) {
            q.head = (q.head + 1) % DELIVERY_QUEUE_CAP;
            --q.span;
            continue;
        }
        releaseEntry(q, e);
    }
    for (int k = 0; k < q.outputCount; ++k)
        releaseBatch(q.outputs[k]);
}

const DeliveryStats& delivery_stats(const DeliveryQueue& q) { return q.stats; }

const char* delivery_last_failure(const DeliveryQueue& q) { return q.outputs[0].lines.lastReason; }

int delivery_output_count(const DeliveryQueue& q) { return q.outputCount; }

const DeliveryOutput& delivery_output(const DeliveryQueue& q, int index)
{
    return q.outputs[index >= 0 && index < q.outputCount ? index : 0];
}

void delivery_set_sender(DeliveryQueue& q, DeliverySendFn fn) { q.sender = fn; }

int httpRequest(const char* url, const char* tmpl, const context& c, bool post)
{
    char request[HTTP_REQUEST_SIZE];
    int result = httpBuild(url, tmpl, c, post, request, request + sizeof request);
    if (result != HTTP_OK)
        return result;
    AnswerStatus status;
    return httpSend(url, request, status);
}
