#pragma once
// What the status page shows of the sensor nodes: per series (one sensor
// id and quantity) the last reading, the readings of the last hour and a
// 24-hour history at one point a minute (min, mean, max), for at most
// STATUS_SERIES_MAX series. All of it is one fixed array: a series costs
// STATUS_SERIES_BYTES, and only the pages of the series in use are ever
// touched, so a gateway with a few nodes carries a few tens of KiB.
//
// Times are the monotonic clock (hostclock_monotonic_ms), so a stepped
// calendar clock neither empties nor mixes up the history; the calendar
// time of the last reading is kept beside it for display.
#include <cstdint>
#include <ctime>

#include "report/reading.h"

enum : int {
    STATUS_SERIES_MAX = 256,
    STATUS_HISTORY_POINTS = 24 * 60,  // one a minute over 24 hours
    STATUS_MINUTE_MS = 60000,
    STATUS_HOUR_POINTS = 60,
};

// One minute of a series; count 0 means no reading in that minute.
struct StatusPoint {
    float min;
    float max;
    float sum;
    uint32_t count;
};
static_assert(sizeof(StatusPoint) == 16, "a minute is 16 bytes");

struct StatusSeries {
    int32_t id;
    int32_t quantity;      // the reading's type without the signal-byte bit
    bool hasSignal;        // the last record carried a signal byte
    float value;           // the last reading
    float signalLevel;     // dBm, as the decoder gives it
    int64_t lastMs;        // monotonic ms of the last reading
    time_t lastTime;       // calendar time of the last reading
    uint64_t total;        // readings since the start
    int64_t lastMinute;    // minute number (lastMs / STATUS_MINUTE_MS) of the newest point
    StatusPoint points[STATUS_HISTORY_POINTS];  // ring indexed by minute number
};

enum : int {
    STATUS_SERIES_BYTES = static_cast<int>(sizeof(StatusSeries)),
};
static_assert(sizeof(StatusSeries) < 24 * 1024, "a series stays under 24 KiB");

// Takes one reading into its series, made on first sight; when all
// STATUS_SERIES_MAX are in use the reading is counted as not kept and
// nothing else changes. The signature of a processData reporter.
int status_record_reading(const context& c);

// The series of `id` and `quantity`, made (empty, no point yet) on first
// sight; nullptr when all STATUS_SERIES_MAX are in use. For a history
// taken back (status/status_history.h).
StatusSeries* status_series_make(int32_t id, int32_t quantity);
// The place of minute number `minute` in a series' ring of points.
int status_slot_of(int64_t minute);

// The series in the order they were first seen.
int status_series_count();
const StatusSeries& status_series(int index);
// Readings that found no free series.
uint64_t status_series_refused();

// Readings of the series in the 60 minutes up to `nowMs`, the current one
// included.
uint32_t status_readings_last_hour(const StatusSeries& s, int64_t nowMs);
// The point of the minute `minute` (a minute number), or nullptr when the
// series had no reading then or it is older than the history.
const StatusPoint* status_point(const StatusSeries& s, int64_t minute);

// Forgets every series. For tests.
void status_store_reset();
