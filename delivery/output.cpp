// One output's pace over the queue: its request for a reading, built when
// an attempt begins from the rule in force; its slots; its backoff, one
// step a round of failures however many were in flight; Retry-After; and
// the settling of each attempt. Also the outputs' done calls, which carry
// only a token, back to their queue.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delivery/http_output.h"
#include "delivery/queue_state.h"
#include "http/client.h"
#include "http/request_text.h"
#include "http/url.h"
#include "platform/hostclock.h"
#include "platform/str.h"
#include "platform/tell.h"
#include "report/line_protocol.h"
#include "report/mqtt_message.h"
#include "report/rulefile.h"
#include "report/template.h"

namespace delivery_queue {

namespace {

constexpr int POST_SELECTOR = 2;  // the B text that selects POST
constexpr int QUEUES_MAX = 8;     // queues whose attempts may be in flight at once
constexpr int TOKEN_QUEUE_SHIFT = 56;
constexpr int TOKEN_SERIAL_SHIFT = 4;
static_assert(DELIVERY_OUTPUTS_MAX <= 1 << TOKEN_SERIAL_SHIFT, "an output's index fits the token");
static_assert(int{HTTP_REQUEST_SIZE} >= int{MQTT_REQUEST_SIZE}, "a broker's message fits a request's area");

// The done calls of the outputs carry a token alone: its top bits name
// the queue among these.
DeliveryQueue* queues[QUEUES_MAX];

const char* legacyUrl(const DeliveryEntry& e) { return e.legacy; }
const char* legacyRequest(const DeliveryEntry& e) { return e.legacy + e.legacyUrlLength + 1; }

const char* attemptUrl(const DeliveryOutput& o, const DeliveryEntry& e)
{
    return e.legacy ? legacyUrl(e) : outputUrl(o);
}

}  // namespace

// An attempt is named by its first reading.
uint64_t tokenOf(const DeliveryQueue& q, const DeliveryOutput& o, const DeliveryEntry& e)
{
    return static_cast<uint64_t>(q.slot) << TOKEN_QUEUE_SHIFT | e.serial << TOKEN_SERIAL_SHIFT |
           static_cast<uint64_t>(o.index);
}

const DeliveryTransport* transportFor(const DeliveryQueue& q, const char* url)
{
    int parsed = HTTP_OK;
    const char* reason = nullptr;
    const HttpUrl& server = url_parsed_once(url, parsed, reason);
    int scheme = server.scheme;
    if (scheme < 0 || scheme >= DELIVERY_SCHEMES || !q.transports[scheme].begin)
        return &http_output();
    return &q.transports[scheme];
}

DeliverySlot* slotOf(DeliveryOutput& o, uint64_t token)
{
    for (DeliverySlot& s : o.slots) {
        if (s.token == token)
            return &s;
    }
    return nullptr;
}

// The reading leaves its attempt; the slot frees with the last one.
void leaveFlight(DeliveryOutput& o, DeliveryProgress& p)
{
    if (!p.inFlight)
        return;
    DeliverySlot& s = o.slots[p.inFlight - 1];
    p.inFlight = 0;
    if (s.count > 0 && --s.count == 0) {
        s.token = 0;
        --o.inFlight;
    }
}

// A reading joins the attempt of slot `s`, the first one takes the slot.
void joinFlight(DeliveryOutput& o, DeliverySlot& s, DeliveryProgress& p, int64_t now)
{
    if (s.count++ == 0)
        ++o.inFlight;
    p.inFlight = static_cast<uint8_t>(&s - o.slots + 1);
    p.beganMs = now;
}

// The readings of slot `s`, in queue order, out of flight: at most `max`.
size_t takeFlight(DeliveryQueue& q, DeliveryOutput& o, DeliverySlot& s, DeliveryEntry** out,
                  size_t max)
{
    const uint8_t mark = static_cast<uint8_t>(&s - o.slots + 1);
    size_t n = 0;
    const size_t start = q.head;
    const size_t span = q.span;
    for (size_t i = 0; i < span && n < max && s.count > 0; ++i) {
        DeliveryEntry& e = q.ring[(start + i) % DELIVERY_QUEUE_CAP];
        if (!owes(o, e))
            continue;
        DeliveryProgress& p = progressOf(q, o, e);
        if (p.inFlight != mark)
            continue;
        leaveFlight(o, p);
        out[n++] = &e;
    }
    return n;
}

namespace {

int64_t nextBackoff(DeliveryOutput& o)
{
    int64_t wait = o.backoffMs;
    const int64_t longest = DELIVERY_BACKOFF_LAST_MS;
    o.backoffMs = o.backoffMs * 2 > longest ? longest : o.backoffMs * 2;
    return wait;
}

// The wait after a failed attempt begun at `beganMs`: the attempts of one
// round (begun before the last wait was set) share that wait, so that N
// in flight double it once, not N times.
int64_t roundWait(DeliveryOutput& o, int64_t beganMs, int64_t now)
{
    if (o.roundMs > 0 && beganMs < o.roundMs)
        return o.roundDueMs > now ? o.roundDueMs - now : 0;
    int64_t wait = nextBackoff(o);
    o.roundMs = now;
    o.roundDueMs = now + wait;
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

// After the first success of an outage what it held back is due at once.
void backAgain(DeliveryQueue& q, DeliveryOutput& o, int64_t now)
{
    for (size_t i = 0; i < q.span; ++i) {
        DeliveryEntry& e = entryAt(q, i);
        if (!owes(o, e))
            continue;
        DeliveryProgress& p = progressOf(q, o, e);
        if (p.dueMs > now)
            p.dueMs = now;
    }
}

}  // namespace

// The end of an attempt an output began (DeliveryTransport::begin's `done`).
void attemptDone(uint64_t token, int result, const AnswerStatus& status)
{
    DeliveryQueue* q = queues[(token >> TOKEN_QUEUE_SHIFT) % QUEUES_MAX];
    int index = static_cast<int>(token & ((1u << TOKEN_SERIAL_SHIFT) - 1));
    if (!q || index >= q->outputCount)
        return;
    DeliveryOutput& o = q->outputs[index];
    DeliverySlot* s = token ? slotOf(o, token) : nullptr;
    if (!s)
        return;  // dropped meanwhile
    bool batch = s->batch;
    DeliveryEntry* taken[DELIVERY_BATCH_LINES];
    size_t n = takeFlight(*q, o, *s, taken, DELIVERY_BATCH_LINES);
    if (batch)
        settleBatch(*q, o, taken, n, result, status);
    else if (n == 1)
        settle(*q, o, *taken[0], result, status);
    follow(*q);
}

namespace {

// Begins one attempt of `o` over `e` on the output of its URL's scheme.
void begin(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& e, int64_t now)
{
    if (q.sender) {
        (void)sendNow(q, o, e);
        return;
    }
    uint64_t token = tokenOf(q, o, e);
    DeliverySlot* s = slotOf(o, 0);
    const char* url = "";
    int result = s && q.loop ? buildFor(o, e, s->request, s->request + sizeof s->request, url)
                             : static_cast<int>(HTTP_NO_SOCKET);
    DeliveryProgress& p = progressOf(q, o, e);
    if (result == HTTP_OK) {
        s->token = token;
        s->batch = false;
        joinFlight(o, *s, p, now);
        result = transportFor(q, url)->begin(*q.loop, url, s->request, strlen(s->request),
                                             token, attemptDone);
        if (result == DELIVERY_BEGUN)
            return;
        leaveFlight(o, p);
    }
    AnswerStatus none{};
    settle(q, o, e, result, none);
}

}  // namespace

void registerQueue(DeliveryQueue& q)
{
    for (int i = 0; i < QUEUES_MAX; ++i) {
        if (queues[i] == &q) {
            q.slot = i;
            return;
        }
    }
    for (int i = 0; i < QUEUES_MAX; ++i) {
        if (!queues[i]) {
            queues[i] = &q;
            q.slot = i;
            return;
        }
    }
    q.slot = 0;  // more queues than tests make: the first one's slot
    queues[0] = &q;
}

void outputReset(DeliveryOutput& o, int index, int parallel)
{
    o.on = true;
    o.index = index;
    o.rule = o.own;
    memset(o.own, 0, sizeof o.own);
    o.path[0] = '\0';
    o.dest[0] = '\0';
    o.parallel = parallel;
    o.inFlight = 0;
    o.backoffMs = DELIVERY_BACKOFF_FIRST_MS;
    o.awayUntilMs = o.roundMs = o.roundDueMs = 0;
    o.owing = 0;
    o.lines = DeliveryLines{};
    o.lines.window = 1;
    o.stats = DeliveryStats{};
    for (DeliverySlot& s : o.slots) {
        s.token = 0;
        s.count = 0;
    }
    o.batch = nullptr;  // released by its owner's end (releaseBatch)
    o.batchLines = DELIVERY_BATCH_LINES;
}

const char* outputUrl(const DeliveryOutput& o) { return o.rule[RULE_E]; }

int buildFor(const DeliveryOutput& o, const DeliveryEntry& e, char* out, const char* end,
             const char*& url)
{
    if (e.legacy) {
        url = legacyUrl(e);
        out[0] = '\0';
        return strcat1(out, end, legacyRequest(e)) ? static_cast<int>(HTTP_OK)
                                                   : static_cast<int>(HTTP_TOO_LONG);
    }
    url = outputUrl(o);
    int parsed = HTTP_OK;
    const char* reason = nullptr;
    const HttpUrl& server = url_parsed_once(url, parsed, reason);
    if (url_is_mqtt(server) && parsed == HTTP_OK)
        return mqtt_build(url, o.rule[RULE_Z], e.reading, out, end);
    if (url_is_influx(server) && parsed == HTTP_OK)
        return influx_build(url, e.reading, out, end, o.headers ? o.headers->text : nullptr);
    if (url_is_file(server) && parsed == HTTP_OK)  // one JSON object a line
        return strcatch(mqtt_json_payload(strcat1(out, end, ""), end, e.reading), end, '\n')
                   ? static_cast<int>(HTTP_OK)
                   : static_cast<int>(HTTP_TOO_LONG);
    bool post = atol(o.rule[RULE_B]) == POST_SELECTOR;
    return httpBuild(url, o.rule[RULE_Z], e.reading, post, out, end,
                     o.headers ? o.headers->text : nullptr);
}

bool surelyBuilds(const DeliveryOutput& o)
{
    // A tag writes at most a float's 39 digits with its sign and point,
    // each encoded (46 bytes); any other byte at most its %XX.
    constexpr int TAG_MOST = 64;
    constexpr int BYTE_MOST = 3;
    const char* url = outputUrl(o);
    int parsed = HTTP_OK;
    const char* reason = nullptr;
    const HttpUrl& server = url_parsed_once(url, parsed, reason);
    if (parsed != HTTP_OK || url_is_mqtt(server) || url_is_influx(server) || url_is_file(server))
        return false;
    int most = 0;
    for (const char* t = o.rule[RULE_Z]; *t && *t != '\n' && *t != '\r'; ++t) {
        most += *t == '$' ? TAG_MOST : BYTE_MOST;
        if (*t == '$' && t[1])
            ++t;
    }
    return most < HTTP_TEXT_SIZE;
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

bool mayBegin(const DeliveryQueue& q, const DeliveryOutput& o, const DeliveryEntry& e,
              int64_t now)
{
    // With a spool a reading is sent once its row is written (or its write
    // failed: then from memory, as without a spool).
    if (q.spool.on && e.spoolId == 0 && !e.spoolTried)
        return false;
    if (awaitsReload(q, o, e))
        return false;
    const DeliveryProgress& p = q.progress[o.index][placeOf(q, e)];
    return owes(o, e) && !p.inFlight && p.dueMs <= now;
}

// In queue order, up to the output's slots. With one at a time the oldest
// reading it owes goes first, always, as a kept reading's wait holds back
// the ones behind it.
void pumpOutput(DeliveryQueue& q, DeliveryOutput& o, int64_t now)
{
    if (now < o.awayUntilMs)
        return;
    if (batching(q, o)) {
        // One batch at a time: it carries all that is due.
        DeliveryEntry* first = o.inFlight == 0 ? firstDue(q, o, now) : nullptr;
        if (first && !beginBatch(q, o, *first, now))
            begin(q, o, *first, now);
        return;
    }
    // By place in the ring: a reading settled on the way frees the head.
    const size_t start = q.head;
    const size_t span = q.span;
    for (size_t i = 0; i < span && o.inFlight < o.parallel; ++i) {
        DeliveryEntry& e = q.ring[(start + i) % DELIVERY_QUEUE_CAP];
        if (!owes(o, e))
            continue;
        bool may = mayBegin(q, o, e, now);
        if (o.parallel == 1 && !may)
            return;
        if (may)
            begin(q, o, e, now);
        if (now < o.awayUntilMs)
            return;
    }
}

int64_t outputDueMs(const DeliveryQueue& q, const DeliveryOutput& o, int64_t now)
{
    if (!o.on || o.owing == 0)
        return -1;
    if (o.inFlight >= o.parallel || (o.inFlight > 0 && batching(q, o)))
        return now + 1000;  // a slot frees with an attempt's end, which wakes the loop
    int64_t due = -1;
    for (size_t i = 0; i < q.span; ++i) {
        const DeliveryEntry& e = entryAt(q, i);
        if (!owes(o, e) || awaitsReload(q, o, e))
            continue;
        const DeliveryProgress& p = q.progress[o.index][placeOf(q, e)];
        if (p.inFlight)
            continue;
        if (due < 0 || p.dueMs < due)
            due = p.dueMs;
        if (o.parallel == 1 || due <= now)
            break;
    }
    if (due >= 0 && due < o.awayUntilMs)
        due = o.awayUntilMs;
    return due;
}

void abandonAttempt(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& e)
{
    if (!owes(o, e))
        return;
    DeliveryProgress& p = progressOf(q, o, e);
    if (!p.inFlight)
        return;
    // A batch goes on for its other readings; the last one ends it.
    const DeliverySlot& s = o.slots[p.inFlight - 1];
    if (s.count <= 1)
        transportFor(q, attemptUrl(o, e))->abandon(s.token);
    leaveFlight(o, p);
}

int sendNow(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& e)
{
    char request[HTTP_REQUEST_SIZE];
    const char* url = "";
    AnswerStatus status{};
    progressOf(q, o, e).beganMs = hostclock_monotonic_ms();
    int result = buildFor(o, e, request, request + sizeof request, url);
    if (result == HTTP_OK)
        result = q.sender ? q.sender(url, request, status) : httpSend(url, request, status);
    settle(q, o, e, result, status);
    return result;
}

void settle(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& e, int result,
            const AnswerStatus& status)
{
    int64_t now = hostclock_monotonic_ms();
    char dest[HTTP_DEST_SIZE] = "";
    if (result != HTTP_OK || o.lines.failing)  // named only in a line
        destinationOf(attemptUrl(o, e), dest, dest + sizeof dest);
    if (result == HTTP_OK) {
        bool wasAway = o.awayUntilMs > 0;
        delivered(q, o, dest);
        outputDone(q, o, e);
        if (wasAway)
            backAgain(q, o, now);
        tellKeptSent(q, o, now, false);
        return;
    }
    // Given up at the stop: its answer may still have come, so it is no
    // failure of the server's; it stays in the queue, which the closing
    // line counts as not sent (and the spool keeps with --keep).
    if (result == HTTP_ABANDONED)
        return;
    if (result == HTTP_REFUSED) {  // refused for good by a broker that works
        countBrokerRefusal(q, o, dest, status, now);
        outputDone(q, o, e);
        countLoss(q, o);
        return;
    }
    // A refusal is told by its own line only: the server is there.
    if (refusedForGood(result, status)) {
        countRefused(q, o, status, dest, now);
        outputDone(q, o, e);
        countLoss(q, o);
        return;
    }
    DeliveryProgress& p = progressOf(q, o, e);
    failed(q, o, &p, result, status, dest, now);
    if (!keeping(q)) {
        outputDone(q, o, e);
        countLoss(q, o);
        return;
    }
    o.lines.hadFailures = true;
    ++p.attempts;
    ++e.attempts;
    noteChanged(q, e);
    int64_t wait = roundWait(o, p.beganMs, now);
    if (status.retryAfterS > 0 && status.retryAfterS * int64_t{1000} > wait)
        wait = status.retryAfterS * int64_t{1000};
    p.dueMs = now + wait;
    if (serverAway(result) && p.dueMs > o.awayUntilMs)
        o.awayUntilMs = p.dueMs;
}

}  // namespace delivery_queue

using namespace delivery_queue;

namespace {

// An output ended at a reload: what only it still owed goes, counted.
void endOutput(DeliveryQueue& q, DeliveryOutput& o)
{
    for (size_t i = 0; i < q.span; ++i) {
        DeliveryEntry& e = entryAt(q, i);
        if (!owes(o, e))
            continue;
        abandonAttempt(q, o, e);
        if (e.owed == bitOf(o)) {
            ++q.endedDrops;
            ++o.stats.dropped;
            ++q.stats.dropped;
            countLoss(q, o);
        }
        outputDone(q, o, e);
    }
    o.on = false;
    uint64_t disk = spoolForget(q, o);
    q.endedDrops += disk;
    o.stats.dropped += disk;
    q.stats.dropped += disk;
    countLoss(q, o, disk);
    releaseBatch(o);
    q.endedDest[0] = '\0';
    (void)strcat1(q.endedDest, q.endedDest + sizeof q.endedDest, o.dest);
    tell("delivery to %s ended: %s can no longer be used\n", o.dest, o.path);
    tellDrops(q, hostclock_monotonic_ms(), true);
}

}  // namespace

void delivery_reload_outputs(DeliveryQueue& q)
{
    for (int i = 0; i < q.outputCount; ++i) {
        DeliveryOutput& o = q.outputs[i];
        if (!o.on)
            continue;
        if (o.path[0]) {
            char previous[4][RULE_SLOT_SIZE];
            memcpy(previous, o.own, sizeof previous);
            if (load_rulefile_into(o.path, o.own, o.ownHeaders) != RULEFILE_OK) {
                memcpy(o.own, previous, sizeof previous);
                endOutput(q, o);
                continue;
            }
            (void)rulefile_check_lines(o.path, o.own);
        }
        tellDestination(q, o);
    }
}
