#pragma once
// The one event loop of the process, as a value its owner (main, or a
// test) makes and passes to those who wait on it: descriptors watched with
// their events and a callback, one-shot timers in a binary heap, and one
// poll per round bounded by the earliest timer.
//
// Everything on the loop runs on the one thread, so a callback holds the
// loop while it runs: a USB exchange of the receiver's pass (up to 200 ms),
// the spool's commit and a status page render all do. loop_stats tells the
// longest such hold, so that a benchmark can show the longest gap between
// two rounds.
//
// Callbacks may add, change and remove watches and timers, and may run a
// round of their own (the receiver's pass does, between its exchanges): a
// watch removed during a round is not called again in it, a watch or timer
// added during a round waits for the next one, and a nested round never
// calls the watch whose callback is running.
#include <poll.h>

#include <cstdint>

enum : int {
    LOOP_OK = 0,
    LOOP_FULL = -1,  // no room for another watch or timer
    LOOP_POLL_FAILED = -2,
    LOOP_NO_SUCH = -3,  // an id that is not (or no longer) in use
    LOOP_NONE = -4,     // "no id": what an owner keeps while it has none
    LOOP_WATCHES_MAX = 64,
    LOOP_TIMERS_MAX = 64,
};

// revents as poll gave them, within the watch's events and POLLERR,
// POLLHUP, POLLNVAL.
using LoopWatchFn = void (*)(void* arg, int fd, short revents);
using LoopTimerFn = void (*)(void* arg);

struct LoopStats {
    uint64_t rounds;
    int64_t lastDispatchMs;     // callbacks of the last round, together
    int64_t longestDispatchMs;  // ...and of the slowest round
    // The longest stretch one callback kept the loop from its next round,
    // with the name it was registered under ("" before any). A callback
    // that runs rounds of its own counts only the stretches between them.
    int64_t longestHoldMs;
    const char* longestHoldName;
};

struct LoopWatchSlot {
    int fd;
    short events;
    bool used;
    bool running;
    uint32_t generation;
    LoopWatchFn fn;
    void* arg;
    const char* name;
};

struct LoopTimerSlot {
    int64_t atMs;
    bool used;
    bool inHeap;
    uint32_t generation;
    int heapIndex;
    LoopTimerFn fn;
    void* arg;
    const char* name;
};

// Its fields are the loop's own; use the calls below.
struct Loop {
    LoopWatchSlot watches[LOOP_WATCHES_MAX];
    LoopTimerSlot timers[LOOP_TIMERS_MAX];
    int heap[LOOP_TIMERS_MAX];  // timer slots, earliest first
    int heapCount;
    int64_t nowMs;
    int depth;  // rounds under way, the nested ones included
    // The stretch of the running callback since it began or its last
    // nested round ended, and its name.
    int64_t holdStartMs;
    const char* holdName;
    LoopStats stats;
};

// An empty loop, its time read now.
void loop_init(Loop& loop);

// Watches `fd` for `events` (POLLIN, POLLOUT); `name` (a literal) is what
// loop_stats tells. The id (>= 0), or LOOP_FULL.
[[nodiscard]] int loop_watch(Loop& loop, int fd, short events, LoopWatchFn fn, void* arg,
                             const char* name);
// New events for a watch (0: keep it, but poll nothing). LOOP_OK or LOOP_NO_SUCH.
int loop_watch_events(Loop& loop, int id, short events);
// Ends a watch; an id not in use (LOOP_NONE included) is ignored.
void loop_unwatch(Loop& loop, int id);

// Calls `fn` once in the first round at or after `atMs` (monotonic ms).
// The id (>= 0), or LOOP_FULL.
[[nodiscard]] int loop_timer_at(Loop& loop, int64_t atMs, LoopTimerFn fn, void* arg,
                                const char* name);
// Cancels a timer that has not fired yet; an id that fired, was cancelled
// or is LOOP_NONE is ignored, even when its slot has been reused since.
void loop_timer_cancel(Loop& loop, int id);
// Moves the timer `*id` to `atMs`, arming it when *id names none (a
// negative atMs cancels it). *id is then the timer's id, or LOOP_NONE.
void loop_timer_set(Loop& loop, int* id, int64_t atMs, LoopTimerFn fn, void* arg,
                    const char* name);

// The monotonic time read at the end of this round's poll.
int64_t loop_now(const Loop& loop);

// One round: one poll until `untilMs` at the latest (earlier for a timer
// or a ready descriptor), then the ready watches' callbacks, then the
// timers due. An untilMs in the past polls without waiting. LOOP_OK, or
// LOOP_POLL_FAILED when poll failed for another reason than a signal.
int loop_round(Loop& loop, int64_t untilMs);

// Rounds until `untilMs` has passed or `done(arg)` (asked after each round,
// may be nullptr) is true. A bound on the rounds keeps a timer that comes
// due at once every time from spinning for ever.
void loop_run_until(Loop& loop, int64_t untilMs, bool (*done)(void*), void* arg);

const LoopStats& loop_stats(const Loop& loop);
