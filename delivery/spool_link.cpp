// The queue's side of the spool: its rows written at a pass's end, removed
// at a send window's end once no output owes them, trimmed to --spool-max,
// and loaded back into the ring as it drains and at the start.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delivery/queue_state.h"
#include "platform/hostclock.h"
#include "platform/str.h"
#include "platform/tell.h"
#include "platform/trace.h"

namespace delivery_queue {

namespace {

// One spool row for each ring entry written at a flush, with its place.
SpoolRow flushRows[DELIVERY_QUEUE_CAP];
int64_t flushIds[DELIVERY_QUEUE_CAP];
size_t flushAt[DELIVERY_QUEUE_CAP];

}  // namespace

void noteGone(DeliveryQueue& q, const DeliveryEntry& e)
{
    DeliverySpoolLink& s = q.spool;
    if (!s.on || e.spoolId == 0)
        return;
    if (s.goneCount == DELIVERY_QUEUE_CAP)
        commitGone(q);
    if (s.goneCount == 0)
        s.goneSinceMs = hostclock_monotonic_ms();
    if (s.goneCount < DELIVERY_QUEUE_CAP)
        s.gone[s.goneCount++] = e.spoolId;
    if (s.goneCount >= DELIVERY_SPOOL_GONE_AT)
        commitGone(q);
}

// When the removals waiting must be committed; -1 when none wait.
int64_t spoolGoneDueMs(const DeliveryQueue& q)
{
    if (!q.spool.on || q.spool.goneCount == 0)
        return -1;
    return q.spool.goneSinceMs + DELIVERY_SPOOL_GONE_WITHIN_MS;
}

uint64_t spoolDiskOnly(const DeliveryQueue& q)
{
    if (!q.spool.on)
        return 0;
    uint64_t held = q.spool.inRing + q.spool.goneCount;
    uint64_t rows = spool_count();
    return rows > held ? rows - held : 0;
}

// The removals of a send window in one transaction. One that fails is
// tried again a second on; a full list that cannot be written is given up
// and counted (those readings are sent again after a restart).
void commitGone(DeliveryQueue& q)
{
    DeliverySpoolLink& s = q.spool;
    if (!s.on || (s.goneCount == 0 && s.changedCount == 0))
        return;
    if (spool_remove_batch(s.gone, s.goneCount, s.changed, s.changedCount) == SPOOL_OK) {
        if (s.goneCount > 0)
            trace("spool: %zu readings removed\n", s.goneCount);
        s.goneCount = 0;
    } else if (s.goneCount == DELIVERY_QUEUE_CAP) {
        s.unremoved += s.goneCount;
        s.goneCount = 0;
    } else {
        s.goneSinceMs = hostclock_monotonic_ms();  // tried again a second on
    }
    s.changedCount = 0;  // a count, not worth a reading: not tried again
    updateKept(q);
}

// A failed attempt of a kept reading, or an output done with it while
// others still owe it: its row changes with the window's removals (the
// last few of a window; more are not worth a write).
void noteChanged(DeliveryQueue& q, DeliveryEntry& e)
{
    DeliverySpoolLink& s = q.spool;
    if (!s.on || e.spoolId == 0)
        return;
    // A failed attempt alone is not worth a write: its count goes with
    // the next change of the row.
    if (e.owed == e.spoolOwed)
        return;
    uint16_t owed = e.owed;
    for (size_t i = 0; i < s.changedCount; ++i) {
        if (s.changed[i].id == e.spoolId) {
            s.changed[i].attempts = e.attempts;
            s.changed[i].owed = owed;
            e.spoolOwed = e.owed;
            return;
        }
    }
    const size_t room = sizeof s.changed / sizeof s.changed[0];
    if (s.changedCount < room) {
        s.changed[s.changedCount++] = SpoolAttempts{e.spoolId, e.attempts, owed};
        e.spoolOwed = e.owed;
    }
}

namespace {

// The bits of the outputs in `outputs` that a row of mask `owed` stands
// for: a row owed by none of them is the main output's, as a load takes it.
uint16_t effectiveOwed(uint16_t owed, uint16_t outputs)
{
    uint16_t mine = static_cast<uint16_t>(owed & outputs);
    return mine ? mine : uint16_t{1};
}

void addOwed(uint64_t (&counts)[DELIVERY_OUTPUTS_MAX], uint16_t owed)
{
    for (int i = 0; i < DELIVERY_OUTPUTS_MAX; ++i) {
        if ((owed >> i) & 1)
            ++counts[i];
    }
}

void takeOwed(uint64_t (&counts)[DELIVERY_OUTPUTS_MAX], uint16_t owed)
{
    for (int i = 0; i < DELIVERY_OUTPUTS_MAX; ++i) {
        if ((owed >> i) & 1 && counts[i] > 0)
            --counts[i];
    }
}

}  // namespace

uint16_t outputMask(const DeliveryQueue& q)
{
    uint16_t mask = 0;
    for (int i = 0; i < q.outputCount; ++i) {
        if (q.outputs[i].on)
            mask = static_cast<uint16_t>(mask | bitOf(q.outputs[i]));
    }
    return mask;
}

void compactRing(DeliveryQueue& q, KeepFn keep, int64_t arg, bool rowsStay)
{
    size_t to = 0;
    for (size_t from = 0; from < q.span; ++from) {
        size_t a = (q.head + from) % DELIVERY_QUEUE_CAP;
        DeliveryEntry e = q.ring[a];
        if (!e.live) {
            q.ring[a] = DeliveryEntry{};
            continue;
        }
        if (keep(q, q.ring[a], arg)) {  // in its place: whether it is in flight is kept by place
            size_t b = (q.head + to++) % DELIVERY_QUEUE_CAP;
            if (a != b) {
                q.ring[a] = DeliveryEntry{};
                q.ring[b] = e;
                for (int i = 0; i < q.outputCount; ++i)
                    q.progress[i][b] = q.progress[i][a];
            }
            continue;
        }
        q.ring[a] = DeliveryEntry{};
        for (int i = 0; i < q.outputCount; ++i) {
            if ((e.owed & (1u << i)) != 0)
                --q.outputs[i].owing;
        }
        if (rowsStay)
            addOwed(q.spool.diskOwed, e.owed);
        if (e.spoolId != 0)
            --q.spool.inRing;
        free(e.legacy);
        --q.live;
    }
    q.span = to;
    if (q.span == 0)
        q.head = 0;
    updateKept(q);
}

bool entryInFlight(const DeliveryQueue& q, const DeliveryEntry& e)
{
    for (int i = 0; i < q.outputCount; ++i) {
        if ((e.owed & (1u << i)) != 0 && q.progress[i][placeOf(q, e)].inFlight)
            return true;
    }
    return false;
}

namespace {

// The id up to which the ring keeps its rows: DELIVERY_SPOOL_WINDOW of
// them at most, and every one in flight.
int64_t windowBoundary(const DeliveryQueue& q)
{
    size_t n = 0;
    int64_t inFlight = 0;
    for (size_t i = 0; i < q.span; ++i) {
        const DeliveryEntry& e = entryAt(q, i);
        if (!e.live || e.spoolId == 0)
            continue;
        flushIds[n++] = e.spoolId;
        if (entryInFlight(q, e) && e.spoolId > inFlight)
            inFlight = e.spoolId;
    }
    int64_t boundary = q.spool.lastId;
    if (n > 0 && n <= DELIVERY_SPOOL_WINDOW) {
        boundary = *std::max_element(flushIds, flushIds + n);
    } else if (n > 0) {
        std::nth_element(flushIds, flushIds + (DELIVERY_SPOOL_WINDOW - 1), flushIds + n);
        boundary = flushIds[DELIVERY_SPOOL_WINDOW - 1];
    }
    return boundary > inFlight ? boundary : inFlight;
}

SpoolRow rowOf(const DeliveryEntry& e)
{
    SpoolRow row{};
    row.firstMs = e.firstWallMs;
    row.attempts = e.attempts;
    row.owed = e.owed;
    if (e.legacy) {
        row.url = e.legacy;
        row.request = e.legacy + e.legacyUrlLength + 1;
        row.requestLength = e.legacyRequestLength;
    } else {
        row.isReading = true;
        row.reading = e.reading;
    }
    return row;
}

// The rows --spool-max removed through `through`, by output (`owed`, as
// their rows had it): those of the ring count as the ring has them, and
// one in flight is not dropped (its attempt goes on); the rest were on
// disk only. Each output's drops are counted.
void trimCounts(DeliveryQueue& q, const SpoolOwed& owed, int64_t through)
{
    uint64_t disk[DELIVERY_OUTPUTS_MAX] = {};
    uint64_t ring[DELIVERY_OUTPUTS_MAX] = {};
    for (int i = 0; i < DELIVERY_OUTPUTS_MAX; ++i)
        disk[i] = owed.rows[i];
    for (size_t k = 0; k < q.span; ++k) {
        const DeliveryEntry& e = entryAt(q, k);
        if (!e.live || e.spoolId == 0 || e.spoolId > through)
            continue;
        takeOwed(disk, effectiveOwed(e.spoolOwed, owed.outputs));
        if (!entryInFlight(q, e))
            addOwed(ring, e.owed);
    }
    for (int i = 0; i < q.outputCount; ++i) {
        uint64_t& left = q.spool.diskOwed[i];
        left = disk[i] < left ? left - disk[i] : 0;
        if (q.outputs[i].on)
            countDrops(q, q.outputs[i], DELIVERY_DROP_TRIMMED, disk[i] + ring[i]);
    }
}

}  // namespace

// Writes every ring entry without a row (and not in flight) in one
// transaction; a failed write leaves them in memory, sent from there and
// written at the next flush. Then the ring keeps only the oldest window of
// rows: while rows wait on disk only, the new ones go there too.
void spoolFlush(DeliveryQueue& q)
{
    if (!q.spool.on)
        return;
    bool spilled = spoolDiskOnly(q) > 0;
    size_t n = 0;
    for (size_t i = 0; i < q.span; ++i) {
        const DeliveryEntry& e = entryAt(q, i);
        if (!e.live || e.spoolId != 0 || entryInFlight(q, e))
            continue;
        flushRows[n] = rowOf(e);
        flushAt[n++] = i;
    }
    // The removals and changes of the send window go in the same
    // transaction: one write a pass.
    DeliverySpoolLink& s = q.spool;
    if (spool_write_batch(flushRows, n, flushIds, s.gone, s.goneCount, s.changed,
                          s.changedCount) != SPOOL_OK) {
        for (size_t k = 0; k < n; ++k)
            entryAt(q, flushAt[k]).spoolTried = true;
        if (s.goneCount == DELIVERY_QUEUE_CAP) {
            s.unremoved += s.goneCount;  // a full list that cannot be written is given up
            s.goneCount = 0;
        }
        s.changedCount = 0;
        return;
    }
    if (s.goneCount > 0)
        trace("spool: %zu readings removed\n", s.goneCount);
    s.goneCount = 0;
    s.changedCount = 0;
    for (size_t k = 0; k < n; ++k) {
        DeliveryEntry& e = entryAt(q, flushAt[k]);
        e.spoolId = flushIds[k];
        e.spoolOwed = e.owed;
    }
    q.spool.inRing += n;
    if (n > 0)
        trace("spool: %zu readings written\n", n);
    int64_t boundary = spilled ? q.spool.lastId : windowBoundary(q);
    compactRing(q, [](const DeliveryQueue& queue, const DeliveryEntry& e, int64_t through) {
        return e.spoolId == 0 || e.spoolId <= through || entryInFlight(queue, e);
    }, boundary, true);
    q.spool.lastId = boundary;
}

// --spool-max: the oldest rows go, in the ring too, and are counted.
void spoolTrim(DeliveryQueue& q)
{
    if (!q.spool.on || !spool_over_max())
        return;
    commitGone(q);  // first: the delivered ones are not drops
    uint64_t dropped = 0;
    int64_t through = 0;
    SpoolOwed owed{};
    owed.outputs = outputMask(q);
    if (spool_trim(dropped, through, &owed) != SPOOL_OK || dropped == 0)
        return;
    trimCounts(q, owed, through);
    compactRing(q, [](const DeliveryQueue& queue, const DeliveryEntry& e, int64_t bound) {
        return e.spoolId == 0 || e.spoolId > bound || entryInFlight(queue, e);
    }, through, false);
    if (q.spool.lastId < through)
        q.spool.lastId = through;
    for (int i = 0; i < q.outputCount; ++i) {  // what it would load from is gone
        int64_t& from = q.spool.reloadFrom[i];
        if (from != 0 && from <= through)
            from = through + 1;
    }
    tellDrops(q, hostclock_monotonic_ms(), false);
}

bool entryOfRow(int64_t id, const SpoolRow& row, uint16_t outputs, int64_t nowMono,
                DeliveryEntry& e)
{
    char* legacy = nullptr;
    size_t urlLength = 0;
    if (!row.isReading) {
        urlLength = strlen(row.url);
        legacy = static_cast<char*>(malloc(urlLength + 1 + row.requestLength + 1));
        if (!legacy)
            return false;
        memcpy(legacy, row.url, urlLength + 1);
        memcpy(legacy + urlLength + 1, row.request, row.requestLength);
        legacy[urlLength + 1 + row.requestLength] = '\0';
    }
    e = DeliveryEntry{};
    e.reading = row.reading;
    e.live = true;
    // A finished request is the main output's alone; a reading is owed to
    // the outputs of its mask that there still are, and to none of those
    // added since it was written.
    // (the main output carries what no other output there is owes).
    e.owed = row.isReading ? effectiveOwed(row.owed, outputs) : uint16_t{1};
    e.legacy = legacy;
    e.legacyUrlLength = static_cast<uint32_t>(urlLength);
    e.legacyRequestLength = static_cast<uint32_t>(row.requestLength);
    // Its age counts from its first queue time, on the calendar clock.
    int64_t age = hostclock_wall_ms() - row.firstMs;
    e.queuedMs = nowMono - (age > 0 ? age : 0);
    e.firstWallMs = row.firstMs;
    e.spoolId = id;
    e.spoolOwed = row.owed;
    e.attempts = row.attempts;
    return true;
}

namespace {

struct Taking {
    DeliveryQueue* q;
    int64_t nowMono;
    uint16_t outputs;  // the mask of the outputs there are now
};

bool takeRow(void* arg, int64_t id, const SpoolRow& row)
{
    Taking& t = *static_cast<Taking*>(arg);
    DeliveryQueue& q = *t.q;
    DeliveryEntry made{};
    if (q.live == DELIVERY_QUEUE_CAP || !entryOfRow(id, row, t.outputs, t.nowMono, made))
        return false;
    takeOwed(q.spool.diskOwed, made.owed);
    DeliveryEntry& e = *append(q, row.reading, made.owed, t.nowMono);
    made.serial = e.serial;
    e = made;
    ++q.spool.inRing;
    q.spool.lastId = id;
    return true;
}

}  // namespace

// Loads more of the spool's rows once the ring runs low, or an output
// has sent all it may of it; first the removals that are due.
void spoolRefill(DeliveryQueue& q)
{
    int64_t now = hostclock_monotonic_ms();
    int64_t gone = spoolGoneDueMs(q);
    if (gone >= 0 && gone <= now)
        commitGone(q);
    if (!q.spool.on)
        return;
    bool starved = spoolBalance(q, now);
    size_t limit = 0;
    if (q.live < DELIVERY_SPOOL_WINDOW / 2)
        limit = DELIVERY_SPOOL_WINDOW - q.live;
    else if (starved && q.live < DELIVERY_SPOOL_REACH)
        limit = std::min<size_t>(DELIVERY_SPOOL_WINDOW, DELIVERY_SPOOL_REACH - q.live);
    if (limit == 0 || spoolDiskOnly(q) == 0)
        return;
    Taking t{&q, now, outputMask(q)};
    (void)spool_load(q.spool.lastId, limit, takeRow, &t);
    updateKept(q);
}

}  // namespace delivery_queue

using namespace delivery_queue;

namespace {

// The destinations the spool's rows were written for: a main output that
// now goes elsewhere says so once, and the spool records the outputs of
// this run.
void recordDestinations(DeliveryQueue& q)
{
    for (int i = 0; i < q.outputCount; ++i) {
        DeliveryOutput& o = q.outputs[i];
        char was[HTTP_DEST_SIZE];
        spool_output_dest(o.index, was, was + sizeof was);
        if (strcmp(was, o.dest) == 0)
            continue;
        uint64_t kept = o.owing + diskOwedBy(q, o);
        if (i == 0 && was[0] && kept > 0) {
            char n[COUNT_SIZE];
            tell("delivery: %s now %s to %s\n", counted(n, kept, "kept reading"),
                    kept == 1 ? "goes" : "go", o.dest);
        }
        (void)spool_set_output_dest(o.index, o.dest);
    }
}

}  // namespace

void delivery_use_spool(DeliveryQueue& q, const char* maxText)
{
    DeliverySpoolLink& s = q.spool;
    s.on = spool_is_open();
    s.goneCount = s.changedCount = s.inRing = 0;
    s.lastId = 0;
    s.unremoved = 0;
    memset(s.diskOwed, 0, sizeof s.diskOwed);
    memset(s.reloadFrom, 0, sizeof s.reloadFrom);
    memset(s.reloadAtMs, 0, sizeof s.reloadAtMs);
    s.maxText[0] = '\0';
    (void)strcat1(s.maxText, s.maxText + sizeof s.maxText, maxText ? maxText : "");
}

void delivery_spool_restore(DeliveryQueue& q)
{
    if (!q.spool.on)
        return;
    int64_t now = hostclock_monotonic_ms();
    uint64_t old = 0;
    SpoolOwed aged{};
    aged.outputs = outputMask(q);
    if (keeping(q) && spool_drop_older(hostclock_wall_ms() - q.keepMs, old, &aged) == SPOOL_OK) {
        for (int i = 0; i < q.outputCount; ++i)
            countDrops(q, q.outputs[i], DELIVERY_DROP_AGED, aged.rows[i]);
    }
    // Every row is on disk only until the ring takes it.
    SpoolOwed rows{};
    rows.outputs = aged.outputs;
    if (spool_count_owed(0, rows) == SPOOL_OK) {
        for (int i = 0; i < q.outputCount; ++i)
            q.spool.diskOwed[i] = rows.rows[i];
    }
    q.spool.lastId = 0;
    spoolRefill(q);
    if (q.live > 0) {
        char n[COUNT_SIZE];
        tell("delivery: %s in the spool, the oldest from %" PRId64 " s ago\n",
                counted(n, spool_count(), "kept reading"), secondsSince(entryAt(q, 0).queuedMs, now));
        for (int i = 0; i < q.outputCount; ++i)
            q.outputs[i].lines.hadFailures = q.outputs[i].owing > 0;  // told once they are sent
        q.keptLineMs = now;
    }
    recordDestinations(q);
    tellDrops(q, now, true);
}

uint64_t delivery_spooled(const DeliveryQueue& q) { return q.spool.on ? spool_count() : 0; }
