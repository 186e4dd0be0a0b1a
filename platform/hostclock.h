#pragma once
#include <cstdint>
#include <ctime>

// The host calendar clock in whole seconds since 1970. Every part of the
// gateway that compares against "now" reads it here, so tests can pin it
// by swapping the source function instead of faking the system clock.
time_t hostclock_now();

// Replace the clock source; nullptr restores time(). For tests only.
void hostclock_set_source(time_t (*source)());

// Milliseconds of the monotonic clock: durations, time-outs and rate limits
// that must not move when the calendar clock is stepped.
int64_t hostclock_monotonic_ms();

// Replace the monotonic source; nullptr restores CLOCK_MONOTONIC. For tests only.
void hostclock_set_monotonic_source(int64_t (*source)());
