/*
 * Runs a single-threaded event loop: each round polls the watched descriptors, then calls back the
 * ready watches and after them the due timers. Watches and timers live in fixed tables inside
 * Loop, and a binary heap of timer slots gives the next wake-up time. A callback may add, remove
 * or re-arm entries, or run a nested round itself, so dispatch checks an entry's generation before
 * it calls and again before it touches the slot afterwards. loop_init must come before any other
 * call. The time each callback holds the loop is measured on the way.
 */
#include "platform/loop.h"

#include <cerrno>

#include "platform/hostclock.h"

namespace {

// An id is the slot and its generation, so that an id kept after its
// watch or timer ended never names the slot's next user.
constexpr uint32_t GENERATION_MASK = 0x1FFFFFF;
// With the 25 bits of GENERATION_MASK this makes 31, so an id is never negative and negative
// results stay free for errors.
constexpr int SLOT_BITS = 6;
static_assert((1 << SLOT_BITS) >= LOOP_WATCHES_MAX && (1 << SLOT_BITS) >= LOOP_TIMERS_MAX,
              "a slot fits its bits");

// Slot 3 in generation 2 gives (2 << 6) | 3 = 131; slotOf takes 131 & 63 = 3 back out, and
// generationOf takes 131 >> 6 = 2.
int idOf(int slot, uint32_t generation)
{
    return static_cast<int>(((generation & GENERATION_MASK) << SLOT_BITS) | static_cast<uint32_t>(slot));
}

int slotOf(int id, int count)
{
    if (id < 0)
        return -1;
    int slot = id & ((1 << SLOT_BITS) - 1);
    return slot < count ? slot : -1;
}

uint32_t generationOf(int id) { return static_cast<uint32_t>(id) >> SLOT_BITS; }

// Null for a negative id, a free slot or an id of an earlier generation. The slot's counter is
// masked before comparing, as the id carries only its low 25 bits.
LoopWatchSlot* watchOf(Loop& loop, int id)
{
    int slot = slotOf(id, LOOP_WATCHES_MAX);
    if (slot < 0)
        return nullptr;
    LoopWatchSlot& w = loop.watches[slot];
    return w.used && (w.generation & GENERATION_MASK) == generationOf(id) ? &w : nullptr;
}

LoopTimerSlot* timerOf(Loop& loop, int id)
{
    int slot = slotOf(id, LOOP_TIMERS_MAX);
    if (slot < 0)
        return nullptr;
    LoopTimerSlot& t = loop.timers[slot];
    return t.used && (t.generation & GENERATION_MASK) == generationOf(id) ? &t : nullptr;
}

// ---------------------------------------------------------------- the heap

bool earlier(const Loop& loop, int a, int b) { return loop.timers[a].atMs < loop.timers[b].atMs; }

// Every move in the heap goes through here, so that a timer's heapIndex agrees with its position
// and heapRemove needs no search.
void place(Loop& loop, int at, int slot)
{
    loop.heap[at] = slot;
    loop.timers[slot].heapIndex = at;
}

// The moving slot is held aside while later parents shift down, and written once at the end. From
// position 5 the path is 2, then 0. Equal times do not swap.
void siftUp(Loop& loop, int at)
{
    int slot = loop.heap[at];
    while (at > 0) {
        int parent = (at - 1) / 2;
        if (!earlier(loop, slot, loop.heap[parent]))
            break;
        place(loop, at, loop.heap[parent]);
        at = parent;
    }
    place(loop, at, slot);
}

void siftDown(Loop& loop, int at)
{
    int slot = loop.heap[at];
    for (;;) {
        int child = 2 * at + 1;
        if (child >= loop.heapCount)
            break;
        // The earlier of the two children moves up, or it would stand above a sibling that is due
        // before it.
        if (child + 1 < loop.heapCount && earlier(loop, loop.heap[child + 1], loop.heap[child]))
            ++child;
        if (!earlier(loop, loop.heap[child], slot))
            break;
        place(loop, at, loop.heap[child]);
        at = child;
    }
    place(loop, at, slot);
}

void heapRemove(Loop& loop, int slot)
{
    LoopTimerSlot& t = loop.timers[slot];
    if (!t.inHeap)
        return;
    int at = t.heapIndex;
    t.inHeap = false;
    --loop.heapCount;
    // The removed timer was the last entry, so the shorter count is enough.
    if (at == loop.heapCount)
        return;
    int moved = loop.heap[loop.heapCount];
    place(loop, at, moved);
    // The last entry, now in the gap, may come from another branch and belong lower or higher. At
    // most one of the two sifts moves it, and its heapIndex says where the first one left it.
    siftDown(loop, at);
    siftUp(loop, loop.timers[moved].heapIndex);
}

// Also takes a timer that dispatchTimers has already pulled from the heap, as heapRemove then does
// nothing. The new generation makes ids still held for the slot stale.
void freeTimer(Loop& loop, int slot)
{
    heapRemove(loop, slot);
    LoopTimerSlot& t = loop.timers[slot];
    t.used = false;
    ++t.generation;
}

// ---------------------------------------------------------------- holds

void noteHold(Loop& loop, int64_t heldMs, const char* name)
{
    // An empty name means no hold is recorded yet, so the first one counts even at 0 ms; "?" keeps
    // the name from staying empty.
    if (heldMs > loop.stats.longestHoldMs || !loop.stats.longestHoldName[0]) {
        loop.stats.longestHoldMs = heldMs;
        loop.stats.longestHoldName = name && name[0] ? name : "?";
    }
}

// Runs one callback, timing its hold on the loop; the stretch of the
// callback that called this round (if any) is restored after it.
template <typename Call>
void timed(Loop& loop, const char* name, Call call)
{
    int64_t outerStart = loop.holdStartMs;
    const char* outerName = loop.holdName;
    loop.holdStartMs = hostclock_monotonic_ms();
    loop.holdName = name;
    call();
    noteHold(loop, hostclock_monotonic_ms() - loop.holdStartMs, name);
    loop.holdStartMs = outerStart;
    loop.holdName = outerName;
}

int pollTimeout(const Loop& loop, int64_t untilMs)
{
    int64_t wake = untilMs;
    if (loop.heapCount > 0 && loop.timers[loop.heap[0]].atMs < wake)
        wake = loop.timers[loop.heap[0]].atMs;
    int64_t left = wake - hostclock_monotonic_ms();
    if (left <= 0)
        return 0;
    // The cap keeps the value within poll's int. A wait of 250000 ms returns after 60000 with
    // nothing due, and loop_run_until goes round again.
    return left > 60000 ? 60000 : static_cast<int>(left);
}

// Which watch, in which generation, is behind each entry of one poll.
struct Polled {
    int slot;
    uint32_t generation;
};

int gatherWatches(Loop& loop, pollfd* fds, Polled* polled)
{
    int n = 0;
    for (int i = 0; i < LOOP_WATCHES_MAX; ++i) {
        const LoopWatchSlot& w = loop.watches[i];
        // A running watch is left out, so a nested round does not poll the descriptor whose
        // callback is still on the stack. A watch with no events is paused and reports no errors
        // either.
        if (!w.used || w.running || w.fd < 0 || w.events == 0)
            continue;
        fds[n] = pollfd{w.fd, w.events, 0};
        polled[n] = Polled{i, w.generation};
        ++n;
    }
    return n;
}

void dispatchWatches(Loop& loop, const pollfd* fds, const Polled* polled, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!fds[i].revents)
            continue;
        LoopWatchSlot& w = loop.watches[polled[i].slot];
        // Removed, replaced or already running (a nested round): not now.
        if (!w.used || w.generation != polled[i].generation || w.running)
            continue;
        // An earlier callback of this round may have changed the wanted events, so the result is
        // cut to what is wanted now; error bits always pass.
        short revents = static_cast<short>(fds[i].revents & (w.events | POLLERR | POLLHUP | POLLNVAL));
        if (!revents)
            continue;
        w.running = true;
        LoopWatchFn fn = w.fn;
        void* arg = w.arg;
        int fd = w.fd;
        int slot = polled[i].slot;
        uint32_t generation = w.generation;
        timed(loop, w.name, [&] { fn(arg, fd, revents); });
        LoopWatchSlot& after = loop.watches[slot];
        // The callback may have removed its watch and the slot may already serve another, whose
        // running flag must not be touched.
        if (after.generation == generation)
            after.running = false;
    }
}

// The timers due now, taken out of the heap first, so that one armed by a
// callback of this round waits for the next.
void dispatchTimers(Loop& loop)
{
    Polled due[LOOP_TIMERS_MAX];
    int count = 0;
    // Timers come out in order of time but keep `used`, so their slots cannot be given away before
    // they run, and a cancel still shows as a new generation.
    while (loop.heapCount > 0 && loop.timers[loop.heap[0]].atMs <= loop.nowMs) {
        int slot = loop.heap[0];
        heapRemove(loop, slot);
        due[count++] = Polled{slot, loop.timers[slot].generation};
    }
    for (int i = 0; i < count; ++i) {
        LoopTimerSlot& t = loop.timers[due[i].slot];
        if (!t.used || t.generation != due[i].generation)
            continue;  // cancelled by an earlier callback of this round
        LoopTimerFn fn = t.fn;
        void* arg = t.arg;
        const char* name = t.name;
        // Freed before the call, so the callback finds the slot free to arm again, and its own old
        // id no longer cancels anything.
        freeTimer(loop, due[i].slot);
        timed(loop, name, [&] { fn(arg); });
    }
}

}  // namespace

void loop_init(Loop& loop)
{
    // Generations start over as well, so no id may be kept across this call.
    loop = Loop{};
    for (LoopWatchSlot& w : loop.watches)
        w.fd = -1;
    loop.nowMs = hostclock_monotonic_ms();
    loop.holdName = "";
    loop.stats.longestHoldName = "";
}

int loop_watch(Loop& loop, int fd, short events, LoopWatchFn fn, void* arg, const char* name)
{
    for (int i = 0; i < LOOP_WATCHES_MAX; ++i) {
        LoopWatchSlot& w = loop.watches[i];
        if (w.used)
            continue;
        uint32_t generation = w.generation;
        w = LoopWatchSlot{fd, events, true, false, generation, fn, arg, name};
        return idOf(i, generation);
    }
    return LOOP_FULL;
}

int loop_watch_events(Loop& loop, int id, short events)
{
    LoopWatchSlot* w = watchOf(loop, id);
    if (!w)
        return LOOP_NO_SUCH;
    w->events = events;
    return LOOP_OK;
}

void loop_unwatch(Loop& loop, int id)
{
    LoopWatchSlot* w = watchOf(loop, id);
    if (!w)
        return;
    // The descriptor is not closed here. When a callback removes its own watch, the slot can be
    // reused at once.
    w->used = false;
    w->running = false;
    w->fd = -1;
    ++w->generation;
}

int loop_timer_at(Loop& loop, int64_t atMs, LoopTimerFn fn, void* arg, const char* name)
{
    for (int i = 0; i < LOOP_TIMERS_MAX; ++i) {
        LoopTimerSlot& t = loop.timers[i];
        if (t.used)
            continue;
        uint32_t generation = t.generation;
        t = LoopTimerSlot{atMs, true, true, generation, loop.heapCount, fn, arg, name};
        loop.heap[loop.heapCount++] = i;
        siftUp(loop, t.heapIndex);
        return idOf(i, generation);
    }
    return LOOP_FULL;
}

void loop_timer_cancel(Loop& loop, int id)
{
    if (timerOf(loop, id))
        freeTimer(loop, slotOf(id, LOOP_TIMERS_MAX));
}

void loop_timer_set(Loop& loop, int* id, int64_t atMs, LoopTimerFn fn, void* arg,
                    const char* name)
{
    LoopTimerSlot* t = timerOf(loop, *id);
    if (atMs < 0) {
        loop_timer_cancel(loop, *id);
        *id = LOOP_NONE;
        return;
    }
    // A timer already taken out as due in this round is not in the heap; it is cancelled and armed
    // anew below, so its old entry is skipped.
    if (t && t->inHeap && t->fn == fn && t->arg == arg) {
        if (t->atMs == atMs)
            return;
        int slot = slotOf(*id, LOOP_TIMERS_MAX);
        heapRemove(loop, slot);
        t->atMs = atMs;
        t->inHeap = true;
        t->heapIndex = loop.heapCount;
        loop.heap[loop.heapCount++] = slot;
        siftUp(loop, t->heapIndex);
        return;
    }
    loop_timer_cancel(loop, *id);
    int armed = loop_timer_at(loop, atMs, fn, arg, name);
    *id = armed >= 0 ? armed : LOOP_NONE;
}

int64_t loop_now(const Loop& loop) { return loop.nowMs; }

int loop_round(Loop& loop, int64_t untilMs)
{
    int64_t enteredMs = hostclock_monotonic_ms();
    // A callback's wait in a nested round is not its hold. Started at 1000, nested from 1030 to
    // 1530 and done at 1540, it counts as 30 and 10 ms, not 540.
    if (loop.depth > 0)
        noteHold(loop, enteredMs - loop.holdStartMs, loop.holdName);  // the caller's stretch ends
    ++loop.depth;
    pollfd fds[LOOP_WATCHES_MAX];
    Polled polled[LOOP_WATCHES_MAX];
    int count = gatherWatches(loop, fds, polled);
    int ready = poll(fds, static_cast<nfds_t>(count), pollTimeout(loop, untilMs));
    int result = LOOP_OK;
    if (ready < 0) {
        // After a failed poll the results are not to be used. An interrupted one still runs the
        // due timers; other errors run no callback.
        for (int i = 0; i < count; ++i)
            fds[i].revents = 0;
        if (errno != EINTR)
            result = LOOP_POLL_FAILED;
    }
    loop.nowMs = hostclock_monotonic_ms();
    if (result == LOOP_OK) {
        dispatchWatches(loop, fds, polled, count);
        dispatchTimers(loop);
    }
    int64_t leftMs = hostclock_monotonic_ms();
    ++loop.stats.rounds;
    // A nested round moves nowMs on, so the outer figure then counts from the latest nested poll.
    loop.stats.lastDispatchMs = leftMs - loop.nowMs;
    if (loop.stats.lastDispatchMs > loop.stats.longestDispatchMs)
        loop.stats.longestDispatchMs = loop.stats.lastDispatchMs;
    --loop.depth;
    if (loop.depth > 0)
        loop.holdStartMs = leftMs;  // the caller's next stretch begins
    return result;
}

void loop_run_until(Loop& loop, int64_t untilMs, bool (*done)(void*), void* arg)
{
    // Far more rounds than a pause of 2 s with a few hundred requests takes;
    // only a timer that comes due at once every time reaches it.
    constexpr int ROUNDS_MAX = 1000000;
    for (int round = 0; round < ROUNDS_MAX; ++round) {
        // At least one round runs, even when `untilMs` has passed; poll then does not wait. `done`
        // is asked only after a round.
        if (loop_round(loop, untilMs) != LOOP_OK)
            return;
        if (done && done(arg))
            return;
        if (hostclock_monotonic_ms() >= untilMs)
            return;
    }
}

const LoopStats& loop_stats(const Loop& loop) { return loop.stats; }
