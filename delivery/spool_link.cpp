// The queue's side of the spool: its rows written at a pass's end, removed
// at a send window's end, trimmed to --spool-max, and loaded back into the
// ring as it drains and at the start.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "delivery/queue_state.h"
#include "platform/hostclock.h"
#include "platform/str.h"
#include "platform/trace.h"

namespace delivery_queue {

namespace {

// One spool row for each ring entry written at a flush, with its place.
SpoolRow flushRows[DELIVERY_QUEUE_CAP];
int64_t flushIds[DELIVERY_QUEUE_CAP];
size_t flushAt[DELIVERY_QUEUE_CAP];

}  // namespace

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

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

// Loads more of the spool's rows once the ring runs low.
void spoolRefill()
{
    if (!spool.on || ringLive >= DELIVERY_SPOOL_WINDOW / 2 || spoolDiskOnly() == 0)
        return;
    int64_t now = hostclock_monotonic_ms();
    (void)spool_load(spool.lastId, DELIVERY_SPOOL_WINDOW - ringLive, takeRow, &now);
    updateKept();
}

}  // namespace delivery_queue

using namespace delivery_queue;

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
