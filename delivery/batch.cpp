// An InfluxDB output's attempts: one request carries every reading due
// for it, as lines of one body, up to DELIVERY_BATCH_LINES lines and
// DELIVERY_BATCH_BYTES bytes. The answer settles them all: a 2xx delivers
// them, a partial write refuses the points the server dropped and
// delivers the rest, a 413 halves the lines of the next request, and
// every other end is each reading's as for a single attempt.
#include <cstdlib>
#include <cstring>

#include "delivery/queue_state.h"
#include "http/influx_answer.h"
#include "http/request_text.h"
#include "http/url.h"
#include "platform/hostclock.h"
#include "platform/str.h"
#include "report/line_protocol.h"

namespace delivery_queue {

namespace {

// The batch area: the body, then the request that carries it.
constexpr size_t BODY_SIZE = DELIVERY_BATCH_BYTES + 1;
constexpr size_t REQUEST_SIZE = DELIVERY_BATCH_BYTES + HTTP_REQUEST_SIZE;
constexpr size_t AREA_SIZE = BODY_SIZE + REQUEST_SIZE;

bool tooLarge(int result, const AnswerStatus& status)
{
    return (result == HTTP_STATUS && status.code == 413) || result == HTTP_TOO_LONG;
}

// Appends the point of `e`; false, with the body as it was, when it does
// not fit.
bool appendPoint(char*& pos, const char* end, const char* measurement, const DeliveryEntry& e)
{
    bool refused = false;
    char* next = line_protocol_point(pos, end, measurement, e.reading, refused);
    if (!next) {
        *pos = '\0';
        return false;
    }
    pos = next;
    return true;
}

// The readings due after `first`, in queue order, into the slot with it:
// one at a time stops at the first that must wait.
uint32_t gather(DeliveryQueue& q, DeliveryOutput& o, DeliverySlot& s, DeliveryEntry& first,
                const char* measurement, int64_t now)
{
    char* pos = o.batch;
    pos[0] = '\0';
    const char* end = o.batch + BODY_SIZE;
    uint32_t lines = 0;
    const size_t from = placeOf(q, first) + DELIVERY_QUEUE_CAP - q.head;
    for (size_t i = from % DELIVERY_QUEUE_CAP; i < q.span && lines < o.batchLines; ++i) {
        DeliveryEntry& e = entryAt(q, i);
        if (!owes(o, e))
            continue;
        if (e.legacy || !mayBegin(q, o, e, now)) {
            if (o.parallel == 1 || e.legacy)
                break;
            continue;
        }
        if (!appendPoint(pos, end, measurement, e))
            break;
        joinFlight(o, s, progressOf(q, o, e), now);
        ++lines;
    }
    return lines;
}

// The wait a failed batch sets is the one its first reading set: the rest
// began in the same round.
void shareRound(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& e)
{
    DeliveryProgress& p = progressOf(q, o, e);
    if (o.roundMs > 0 && p.beganMs >= o.roundMs)
        p.beganMs = o.roundMs - 1;
}

}  // namespace

bool batching(const DeliveryQueue& q, const DeliveryOutput& o)
{
    if (q.sender || !q.loop)
        return false;
    int parsed = HTTP_OK;
    const char* reason = nullptr;
    const HttpUrl& server = url_parsed_once(outputUrl(o), parsed, reason);
    return parsed == HTTP_OK && url_is_influx(server);
}

DeliveryEntry* firstDue(DeliveryQueue& q, DeliveryOutput& o, int64_t now)
{
    for (size_t i = 0; i < q.span; ++i) {
        DeliveryEntry& e = entryAt(q, i);
        if (!owes(o, e))
            continue;
        if (mayBegin(q, o, e, now))
            return &e;
        if (o.parallel == 1)
            return nullptr;
    }
    return nullptr;
}

bool beginBatch(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& first, int64_t now)
{
    const char* url = outputUrl(o);
    const HttpUrl* server = url_usable(url);
    DeliverySlot* s = slotOf(o, 0);
    if (first.legacy || !server || !s)
        return false;
    if (!o.batch)
        o.batch = static_cast<char*>(malloc(AREA_SIZE));
    if (!o.batch)
        return false;
    uint64_t token = tokenOf(q, o, first);
    s->token = token;
    s->batch = true;
    if (gather(q, o, *s, first, server->influx.measurement, now) == 0) {
        s->token = 0;
        return false;
    }
    char* request = o.batch + BODY_SIZE;
    char* written = http_build_request(request, request + REQUEST_SIZE, *server, o.batch, true,
                                       false, o.headers ? o.headers->text : nullptr);
    int result = HTTP_TOO_LONG;
    if (written)
        result = transportFor(q, url)->begin(*q.loop, url, request,
                                             static_cast<size_t>(written - request), token,
                                             attemptDone);
    if (result == DELIVERY_BEGUN)
        return true;
    AnswerStatus none{};
    attemptDone(token, result, none);
    return true;
}

void settleBatch(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry** taken, size_t n, int result,
                 const AnswerStatus& status)
{
    if (n == 0)
        return;
    char dest[HTTP_DEST_SIZE];
    destinationOf(outputUrl(o), dest, dest + sizeof dest);
    if (n > 1 && tooLarge(result, status)) {
        // The readings stay due as they were; the next request carries half.
        o.batchLines = static_cast<uint32_t>(n / 2);
        tellBatchHalved(dest, result == HTTP_TOO_LONG ? "text too long" : "HTTP 413", n,
                        o.batchLines);
        return;
    }
    InfluxRefusal refusal;
    if (result == HTTP_STATUS && status.code == 400 && influx_read_refusal(status.body, refusal) &&
        refusal.partial) {
        // The server does not say which points it dropped, only how many:
        // the count is what the readings' outcomes keep.
        uint64_t refused = refusal.countKnown && refusal.dropped < n ? refusal.dropped : n;
        AnswerStatus taken2xx{};
        taken2xx.code = 204;
        for (size_t i = 0; i < n - refused; ++i)
            settle(q, o, *taken[i], HTTP_OK, taken2xx);
        countPartialRefusal(q, o, dest, refused, n, refusal.reason, hostclock_monotonic_ms());
        for (size_t i = n - refused; i < n; ++i)
            outputDone(q, o, *taken[i]);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        if (i > 0)
            shareRound(q, o, *taken[i]);
        settle(q, o, *taken[i], result, status);
    }
}

void releaseBatch(DeliveryOutput& o)
{
    free(o.batch);
    o.batch = nullptr;
}

}  // namespace delivery_queue
