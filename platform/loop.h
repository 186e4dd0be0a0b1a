#pragma once
// The one event loop of the process: a single poll over every descriptor
// the gateway waits on (the receiver's pause, standard input, the signal
// pipe, every request in flight, a broker connection, the status server),
// bounded by the earliest time one of them must act. Nothing else in the
// gateway sleeps or blocks on a socket.
//
// Each part that waits is a source: a pair of calls and their object. The
// loop asks every source for its descriptors and its next wake time, polls
// once, then hands each source back its own entries with revents filled.
#include <poll.h>

#include <cstdint>

enum : int {
    LOOP_OK = 0,
    LOOP_FULL = -1,      // no room for another source
    LOOP_POLL_FAILED = -2,
    LOOP_SOURCES_MAX = 16,
    LOOP_FDS_MAX = 128,  // descriptors of one poll, all sources together
};

struct LoopSource {
    // Writes the descriptors it waits on into fds[0..room) and returns how
    // many (at most room; 0 is fine). Lowers *wakeMs (hostclock_monotonic_ms)
    // to the time it must be called again even when nothing is ready.
    int (*prepare)(void* self, pollfd* fds, int room, int64_t* wakeMs);
    // After each poll, with the entries prepare wrote and their revents
    // (all 0 when the round ended by time). Called every round, so a source
    // also acts here on its deadlines.
    void (*dispatch)(void* self, const pollfd* fds, int count);
    void* self;
};

// Adds a source; LOOP_FULL when LOOP_SOURCES_MAX are in. A source may add
// or remove sources from its dispatch; that takes effect the next round.
[[nodiscard]] int loop_add(const LoopSource& source);
// Removes the source whose object is `self`; nothing when none is.
void loop_remove(void* self);

// One round: one poll until `untilMs` at the latest (earlier when a source
// wakes sooner or a descriptor is ready), then every source's dispatch.
// An untilMs in the past polls without waiting. LOOP_OK, or
// LOOP_POLL_FAILED when poll failed for another reason than a signal.
int loop_round(int64_t untilMs);

// Rounds until `untilMs` has passed or `done()` (asked after each round,
// may be nullptr) is true. A bound on the rounds keeps a source that
// wakes at once every time from spinning for ever.
void loop_run_until(int64_t untilMs, bool (*done)());

// Removes every source. For tests.
void loop_reset();
