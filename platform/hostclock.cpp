/*
 * Serves calendar and monotonic time through two replaceable function pointers, which start at the
 * system clocks and return to them when a setter gets null. The floor below which a calendar time
 * counts as unset is replaceable too.
 */
#include "platform/hostclock.h"

#include "platform/buildtime.h"

#include <cstring>

time_t basetime;

namespace {
time_t system_clock_source() { return time(nullptr); }
time_t (*clock_source)() = system_clock_source;

int64_t system_monotonic_source()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
int64_t (*monotonic_source)() = system_monotonic_source;

constexpr time_t DAY_SECONDS = 86400;
// Rounds the build time down to midnight UTC, then goes back one more day: 200000 gives 172800 -
// 86400 = 86400.
constexpr time_t BUILD_FLOOR = TAVRIX_BUILD_TIME - TAVRIX_BUILD_TIME % DAY_SECONDS - DAY_SECONDS;
static_assert(BUILD_FLOOR > 0, "the build date lies after 1970");
time_t floor_time = BUILD_FLOOR;
}  // namespace

time_t hostclock_now() { return clock_source(); }

void hostclock_set_source(time_t (*source)())
{
    clock_source = source ? source : system_clock_source;
}

int64_t hostclock_monotonic_ms() { return monotonic_source(); }

void hostclock_set_monotonic_source(int64_t (*source)())
{
    monotonic_source = source ? source : system_monotonic_source;
}

int64_t hostclock_wall_ms()
{
    // A replaced source counts whole seconds, so the milliseconds are then 0.
    if (clock_source != system_clock_source)
        return static_cast<int64_t>(clock_source()) * 1000;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool hostclock_is_set(time_t now) { return now >= floor_time; }

time_t hostclock_floor() { return floor_time; }

void hostclock_set_floor(time_t floor) { floor_time = floor >= 0 ? floor : BUILD_FLOOR; }

time_t compute_basetime()
{
    struct tm epoch;
    memset(&epoch, 0, sizeof epoch);
    // tm_year counts from 1900.
    epoch.tm_year = 100;  // 2000
    epoch.tm_mon = 0;
    epoch.tm_mday = 1;
    return timegm(&epoch);
}
