/*
 * Folds each sensor reading into a ring of one-minute aggregates per series and answers the page's
 * lookups from it. A reading finds or makes its series, advanceTo clears the minutes skipped since
 * the newest point, and only then is the value added; status_point relies on that clearing when it
 * reads a slot back. The table and its counters are file-level state without a lock, so calls have
 * to come from one thread at a time.
 */
#include "status/status_store.h"

#include <cstring>

#include "platform/hostclock.h"
#include "platform/results.h"

namespace {

enum : int32_t { SIGNAL_BIT = 0x8000 };

StatusSeries series[STATUS_SERIES_MAX];
int seriesUsed = 0;
uint64_t refused = 0;

int slotOf(int64_t minute)
{
    // The remainder is negative for a negative minute, which a look back over the hour reaches
    // near clock zero: -1 becomes slot 1439.
    int64_t slot = minute % STATUS_HISTORY_POINTS;
    return static_cast<int>(slot < 0 ? slot + STATUS_HISTORY_POINTS : slot);
}

StatusSeries* find(int32_t id, int32_t quantity)
{
    for (int i = 0; i < seriesUsed; ++i)
        if (series[i].id == id && series[i].quantity == quantity)
            return &series[i];
    if (seriesUsed == STATUS_SERIES_MAX)
        return nullptr;
    // Zeroing on first use leaves unused entries untouched and wipes what a reset left behind;
    // lastMinute -1 marks a series without a point.
    StatusSeries& s = series[seriesUsed++];
    memset(&s, 0, sizeof s);
    s.id = id;
    s.quantity = quantity;
    s.lastMinute = -1;
    return &s;
}

// Empties the minutes after the newest point up to and including `minute`,
// so that a slot of the ring left from a day ago is not read as today's.
void advanceTo(StatusSeries& s, int64_t minute)
{
    if (s.lastMinute >= minute)
        return;
    int64_t from = s.lastMinute < 0 ? minute : s.lastMinute + 1;
    // After a gap longer than the ring one full turn is enough: from minute 100 to 5000 it clears
    // 3561 to 5000, 1440 slots.
    if (minute - from >= STATUS_HISTORY_POINTS)
        from = minute - STATUS_HISTORY_POINTS + 1;
    for (int64_t m = from; m <= minute; ++m)
        s.points[slotOf(m)] = StatusPoint{};
    s.lastMinute = minute;
}

void addPoint(StatusPoint& p, float value)
{
    if (p.count == 0 || value < p.min)
        p.min = value;
    if (p.count == 0 || value > p.max)
        p.max = value;
    p.sum += value;
    ++p.count;
}

}  // namespace

int status_record_reading(const context& c)
{
    StatusSeries* s = find(c.id, c.type & ~SIGNAL_BIT);
    if (!s) {
        ++refused;
        return STATUS_OK;  // the page is a view: a full table loses no reading elsewhere
    }
    int64_t now = hostclock_monotonic_ms();
    int64_t minute = now / STATUS_MINUTE_MS;
    advanceTo(*s, minute);
    if (minute == s->lastMinute)
        addPoint(s->points[slotOf(minute)], c.value);
    s->value = c.value;
    s->hasSignal = (c.type & SIGNAL_BIT) != 0;
    s->signalLevel = c.signalLevel;
    s->lastMs = now;
    s->lastTime = hostclock_now();
    ++s->total;
    return STATUS_OK;
}

StatusSeries* status_series_make(int32_t id, int32_t quantity) { return find(id, quantity); }

int status_slot_of(int64_t minute) { return slotOf(minute); }

int status_series_count() { return seriesUsed; }

const StatusSeries& status_series(int index) { return series[index]; }

uint64_t status_series_refused() { return refused; }

const StatusPoint* status_point(const StatusSeries& s, int64_t minute)
{
    // Outside this window the slot belongs to another minute: with lastMinute 2000, minutes 561 to
    // 2000 can be read.
    if (minute > s.lastMinute || minute <= s.lastMinute - STATUS_HISTORY_POINTS)
        return nullptr;
    const StatusPoint& p = s.points[slotOf(minute)];
    return p.count ? &p : nullptr;
}

uint32_t status_readings_last_hour(const StatusSeries& s, int64_t nowMs)
{
    int64_t now = nowMs / STATUS_MINUTE_MS;
    uint32_t n = 0;
    for (int64_t m = now - STATUS_HOUR_POINTS + 1; m <= now; ++m) {
        const StatusPoint* p = status_point(s, m);
        n += p ? p->count : 0;
    }
    return n;
}

void status_store_reset()
{
    seriesUsed = 0;
    refused = 0;
}
