#pragma once
// Waiting for one socket with a deadline on the monotonic clock: the one
// poll loop under connect, the byte stream and TLS.
#include <cstdint>

// Waits until `fd` is ready for `events` or `deadlineMs`
// (hostclock_monotonic_ms) has passed; a signal does not end the wait.
// 1: ready (or in error, which the next call reports), 0: time is up,
// -1: poll failed.
int net_wait(int fd, short events, int64_t deadlineMs);
