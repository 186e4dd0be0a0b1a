#pragma once
#include <cstdint>
#include <ctime>

// Host time of the device epoch, 2000-01-01 00:00:00 UTC: the receiver
// counts its clock and stamps its records from there.
extern time_t basetime;
// Computes basetime (946684800) with timegm.
time_t compute_basetime();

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

// Milliseconds of the calendar clock, to be compared with the monotonic
// clock: a step of the host clock moves their difference. Follows the
// source of hostclock_now when a test has replaced it.
int64_t hostclock_wall_ms();

// False for a host time before the gateway's build date: a clock that has
// not been set yet (a board without a battery-backed clock, before the
// network time arrives).
bool hostclock_is_set(time_t now);

// The earliest host time hostclock_is_set accepts: the start of the day
// before the build date, so that a clock stepped back a little soon after
// a build is not taken for an unset one.
time_t hostclock_floor();

// Replace that floor; a negative value restores it. For tests only.
void hostclock_set_floor(time_t floor);
