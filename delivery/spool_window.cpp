// Each output's place over the spool, with several outputs: one that has
// sent all it may of the ring while rows it owes wait on disk is not held
// up by another that is away. The entries no output can send now leave
// memory (their rows first written with the outputs that owe them), and
// each of those outputs, once it may send again, loads its own back,
// oldest first, before it sends a newer row.
#include <algorithm>
#include <cstdlib>

#include "delivery/queue_state.h"
#include "platform/trace.h"

namespace delivery_queue {

namespace {

// The rows written before their entries leave memory; the ring's ids, so
// that a load leaves out what memory holds; the rows of one output's load.
SpoolAttempts leaving[DELIVERY_QUEUE_CAP];
int64_t ringIds[DELIVERY_QUEUE_CAP];
DeliveryEntry loaded[DELIVERY_SPOOL_WINDOW];

// The outputs that cannot begin an attempt now (away, or with nothing in
// flight and nothing due), and when each may begin again.
uint16_t waitingOutputs(const DeliveryQueue& q, int64_t now, int64_t (&resumeMs)[DELIVERY_OUTPUTS_MAX])
{
    uint16_t mask = 0;
    for (int i = 0; i < q.outputCount; ++i) {
        const DeliveryOutput& o = q.outputs[i];
        if (!o.on || (o.inFlight > 0 && now >= o.awayUntilMs))
            continue;
        int64_t due = outputDueMs(q, o, now);
        if (now < o.awayUntilMs || due < 0 || due > now) {
            mask = static_cast<uint16_t>(mask | bitOf(o));
            resumeMs[i] = std::max(due, std::max(now, o.awayUntilMs));
        }
    }
    return mask;
}

// True when `o` may send a reading the ring holds, now or later.
bool hasSendable(const DeliveryQueue& q, const DeliveryOutput& o)
{
    if (o.owing == 0)
        return false;
    if (q.spool.reloadFrom[o.index] == 0)
        return true;
    for (size_t i = 0; i < q.span; ++i) {
        const DeliveryEntry& e = entryAt(q, i);
        if (owes(o, e) && !awaitsReload(q, o, e))
            return true;
    }
    return false;
}

// Sent all it may of the ring, free to send, and rows it owes on disk.
bool starved(const DeliveryQueue& q, const DeliveryOutput& o, int64_t now)
{
    return o.on && o.inFlight == 0 && now >= o.awayUntilMs &&
           now >= q.spool.reloadAtMs[o.index] && diskOwedBy(q, o) > 0 && !hasSendable(q, o);
}

// An entry no output that owes it can send now (`waiting`, or one that
// loads older rows first), with its row and not in flight.
bool mayLeave(const DeliveryQueue& q, const DeliveryEntry& e, uint16_t waiting)
{
    if (!e.live || e.spoolId == 0 || entryInFlight(q, e))
        return false;
    for (int i = 0; i < q.outputCount; ++i) {
        if ((e.owed >> i & 1) && !(waiting >> i & 1) && !awaitsReload(q, q.outputs[i], e))
            return false;
    }
    return true;
}

bool stays(const DeliveryQueue& q, const DeliveryEntry& e, int64_t waiting)
{
    return !mayLeave(q, e, static_cast<uint16_t>(waiting));
}

bool keepAll(const DeliveryQueue&, const DeliveryEntry&, int64_t) { return true; }

// The entries no output can send now leave memory, their rows written
// first with the outputs that owe them; each of those outputs loads from
// the oldest of its own.
void letGo(DeliveryQueue& q, int64_t now)
{
    int64_t resumeMs[DELIVERY_OUTPUTS_MAX] = {};
    uint16_t waiting = waitingOutputs(q, now, resumeMs);
    int64_t from[DELIVERY_OUTPUTS_MAX] = {};
    size_t m = 0;
    for (size_t i = 0; i < q.span; ++i) {
        const DeliveryEntry& e = entryAt(q, i);
        if (!mayLeave(q, e, waiting))
            continue;
        leaving[m++] = SpoolAttempts{e.spoolId, e.attempts, e.owed};
        for (int k = 0; k < q.outputCount; ++k) {
            if ((e.owed >> k & 1) && (from[k] == 0 || e.spoolId < from[k]))
                from[k] = e.spoolId;
        }
    }
    if (m == 0)
        return;
    commitGone(q);  // the window's removals and changes first
    if (spool_remove_batch(nullptr, 0, leaving, m) != SPOOL_OK)
        return;  // they stay in memory
    compactRing(q, stays, waiting, true);  // by the places the list was made of
    DeliverySpoolLink& s = q.spool;
    for (int k = 0; k < q.outputCount; ++k) {
        if (from[k] == 0)
            continue;
        if (s.reloadFrom[k] == 0 || from[k] < s.reloadFrom[k])
            s.reloadFrom[k] = from[k];
        if ((waiting >> k & 1) && resumeMs[k] > s.reloadAtMs[k])
            s.reloadAtMs[k] = resumeMs[k];
    }
    trace("spool: %zu readings left memory\n", m);
}

struct Loading {
    DeliveryQueue* q;
    int64_t nowMono;
    uint16_t outputs;
    size_t ringCount;
    size_t count;     // in `loaded`
    size_t seen;      // rows the last load handed over
    int64_t nextFrom; // the lowest id not looked at yet
    bool stopped;     // out of memory
};

bool takeOwn(void* arg, int64_t id, const SpoolRow& row)
{
    Loading& t = *static_cast<Loading*>(arg);
    ++t.seen;
    if (std::binary_search(ringIds, ringIds + t.ringCount, id)) {
        t.nextFrom = id + 1;
        return true;
    }
    DeliveryEntry& e = loaded[t.count];
    if (t.count == DELIVERY_SPOOL_WINDOW || !entryOfRow(id, row, t.outputs, t.nowMono, e)) {
        t.stopped = true;
        return false;
    }
    ++t.count;
    t.nextFrom = id + 1;
    return true;
}

int64_t placeKey(const DeliveryEntry& e) { return e.spoolId == 0 ? INT64_MAX : e.spoolId; }

// The loaded entries join the ring in id order (the ring has no holes and
// room for them), from its end back.
void mergeLoaded(DeliveryQueue& q, size_t n)
{
    size_t i = q.span;
    size_t j = n;
    for (size_t k = q.span + n; j > 0 && k-- > 0;) {
        size_t to = (q.head + k) % DELIVERY_QUEUE_CAP;
        if (i > 0 && placeKey(entryAt(q, i - 1)) > loaded[j - 1].spoolId) {
            size_t fromPlace = (q.head + --i) % DELIVERY_QUEUE_CAP;
            q.ring[to] = q.ring[fromPlace];
            for (int c = 0; c < q.outputCount; ++c)
                q.progress[c][to] = q.progress[c][fromPlace];
            continue;
        }
        DeliveryEntry& e = q.ring[to];
        e = loaded[--j];
        e.serial = q.nextSerial++;
        for (int c = 0; c < q.outputCount; ++c) {
            q.progress[c][to] = DeliveryProgress{};
            if (owes(q.outputs[c], e))
                ++q.outputs[c].owing;
        }
        for (int c = 0; c < DELIVERY_OUTPUTS_MAX; ++c) {
            uint64_t& left = q.spool.diskOwed[c];
            if ((e.owed >> c & 1) && left > 0)
                --left;
        }
    }
    q.span += n;
    q.live += n;
    q.spool.inRing += n;
}

// `o` loads its own rows that left memory, oldest first, as many as the
// ring may take; once none is left it goes on over the ring.
void loadOwn(DeliveryQueue& q, DeliveryOutput& o, int64_t now)
{
    if (q.live >= DELIVERY_SPOOL_REACH)
        return;
    compactRing(q, keepAll, 0, true);
    const size_t limit = std::min<size_t>(DELIVERY_SPOOL_WINDOW, DELIVERY_SPOOL_REACH - q.live);
    Loading t{&q, now, outputMask(q), 0, 0, 0, q.spool.reloadFrom[o.index], false};
    for (size_t i = 0; i < q.span; ++i) {
        if (entryAt(q, i).spoolId != 0)
            ringIds[t.ringCount++] = entryAt(q, i).spoolId;
    }
    std::sort(ringIds, ringIds + t.ringCount);
    bool done = false;
    // Rows memory holds are left out: a few rounds, the rest at the next call.
    for (int round = 0; round < 4 && !done && !t.stopped && t.count < limit; ++round) {
        t.seen = 0;
        const size_t asked = limit - t.count;
        if (spool_load_owed(t.nextFrom - 1, q.spool.lastId, o.index, t.outputs, asked, takeOwn,
                            &t) != SPOOL_OK)
            break;
        done = !t.stopped && t.seen < asked;
    }
    mergeLoaded(q, t.count);
    q.spool.reloadFrom[o.index] = done ? 0 : t.nextFrom;
    updateKept(q);
    trace("spool: %zu readings loaded again for %s\n", t.count, o.dest);
}

}  // namespace

bool spoolBalance(DeliveryQueue& q, int64_t now)
{
    if (!q.spool.on || q.outputCount < 2)
        return false;
    uint16_t hungry = 0;
    for (int i = 0; i < q.outputCount; ++i) {
        if (starved(q, q.outputs[i], now))
            hungry = static_cast<uint16_t>(hungry | bitOf(q.outputs[i]));
    }
    if (hungry == 0)
        return false;
    letGo(q, now);
    bool wantsNewer = false;
    for (int i = 0; i < q.outputCount; ++i) {
        DeliveryOutput& o = q.outputs[i];
        if (!(hungry >> i & 1))
            continue;
        if (q.spool.reloadFrom[i] != 0)
            loadOwn(q, o, now);
        else
            wantsNewer = true;
    }
    return wantsNewer;
}

uint64_t spoolForget(DeliveryQueue& q, DeliveryOutput& o)
{
    if (!q.spool.on)
        return 0;
    commitGone(q);  // the ring's rows it alone owed go first, counted already
    q.spool.reloadFrom[o.index] = 0;
    q.spool.reloadAtMs[o.index] = 0;
    uint64_t dropped = 0;
    if (spool_forget_output(o.index, outputMask(q), dropped) != SPOOL_OK)
        return 0;
    q.spool.diskOwed[o.index] = 0;
    updateKept(q);
    return dropped;
}

}  // namespace delivery_queue
