/*
 * Runs a fixed table of sources through poll rounds. A round collects descriptors and the earliest
 * wake time from the sources, polls once, then gives each source still registered its own slice of
 * the array. It works on copies of the entries, so a dispatch may change the table.
 */
#include "platform/loop.h"

#include <cerrno>

#include "platform/hostclock.h"

namespace {

struct Entry {
    LoopSource source;
    bool used;
};
Entry sources[LOOP_SOURCES_MAX];

// A source's share of one poll's array.
struct Span {
    int first;
    int count;
};

int pollTimeout(int64_t wakeMs)
{
    int64_t left = wakeMs - hostclock_monotonic_ms();
    if (left <= 0)
        return 0;
    // The cap of a minute keeps a far wake time within poll's int; loop_run_until simply goes
    // round again.
    return left > 60000 ? 60000 : static_cast<int>(left);
}

}  // namespace

int loop_add(const LoopSource& source)
{
    for (Entry& e : sources) {
        if (!e.used) {
            e.source = source;
            e.used = true;
            return LOOP_OK;
        }
    }
    return LOOP_FULL;
}

void loop_remove(void* self)
{
    for (Entry& e : sources)
        if (e.used && e.source.self == self)
            e.used = false;
}

void loop_reset()
{
    for (Entry& e : sources)
        e.used = false;
}

int loop_round(int64_t untilMs)
{
    pollfd fds[LOOP_FDS_MAX];
    Span spans[LOOP_SOURCES_MAX] = {};
    LoopSource taken[LOOP_SOURCES_MAX];
    bool present[LOOP_SOURCES_MAX] = {};
    int64_t wakeMs = untilMs;
    int used = 0;
    for (int i = 0; i < LOOP_SOURCES_MAX; ++i) {
        if (!sources[i].used)
            continue;
        taken[i] = sources[i].source;
        present[i] = true;
        int n = taken[i].prepare(taken[i].self, fds + used, LOOP_FDS_MAX - used, &wakeMs);
        // Clamps the count so that the next source's offset stays inside fds: with 120 entries
        // used, a return of 20 counts as 8.
        n = n < 0 ? 0 : (n > LOOP_FDS_MAX - used ? LOOP_FDS_MAX - used : n);
        spans[i] = {used, n};
        used += n;
    }
    for (int i = 0; i < used; ++i)
        fds[i].revents = 0;
    int ready = poll(fds, static_cast<nfds_t>(used), pollTimeout(wakeMs));
    if (ready < 0) {
        if (errno != EINTR)
            return LOOP_POLL_FAILED;
        for (int i = 0; i < used; ++i)
            fds[i].revents = 0;
    }
    // Comparing self also skips a slot that a dispatch freed and refilled with another object,
    // whose prepare has not run.
    for (int i = 0; i < LOOP_SOURCES_MAX; ++i) {
        // A source removed by an earlier dispatch of this round is not called.
        if (present[i] && sources[i].used && sources[i].source.self == taken[i].self)
            taken[i].dispatch(taken[i].self, fds + spans[i].first, spans[i].count);
    }
    return LOOP_OK;
}

void loop_run_until(int64_t untilMs, bool (*done)())
{
    // Far more rounds than a pause of 2 s with a few hundred requests takes;
    // only a source that never lets the poll wait reaches it.
    constexpr int ROUNDS_MAX = 1000000;
    // One round runs even when untilMs has already passed, so descriptors that are ready still get
    // served.
    for (int round = 0; round < ROUNDS_MAX; ++round) {
        if (loop_round(untilMs) != LOOP_OK)
            return;
        if (done && done())
            return;
        if (hostclock_monotonic_ms() >= untilMs)
            return;
    }
}
