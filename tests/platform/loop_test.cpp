// The loop value: timers in time order, ids that stay dead after their
// timer fired or their watch ended, removal and nesting inside a round,
// the fixed capacities, and the longest hold.
#include "platform/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/hostclock.h"

namespace {

struct Log {
    std::string text;
};

struct Mark {
    Log* log;
    char letter;
};

void markTimer(void* arg)
{
    Mark& m = *static_cast<Mark*>(arg);
    m.log->text += m.letter;
}

// Timers fire in time order, only once due, once each; a cancelled one
// never does.
TEST(Loop, TimersFireInTimeOrderOnce)
{
    static Loop loop;
    loop_init(loop);
    Log log;
    Mark a{&log, 'a'}, b{&log, 'b'}, c{&log, 'c'}, d{&log, 'd'};
    int64_t now = hostclock_monotonic_ms();
    const struct {
        int64_t offsetMs;
        Mark* mark;
    } rows[] = {{30, &c}, {-5, &a}, {10, &b}, {20, &d}, {100000, &d}};
    int ids[5];
    for (int i = 0; i < 5; ++i)
        ids[i] = loop_timer_at(loop, now + rows[i].offsetMs, markTimer, rows[i].mark, "t");
    loop_timer_cancel(loop, ids[3]);  // 'd' at +20
    loop_run_until(loop, now + 60, nullptr, nullptr);
    EXPECT_EQ(log.text, "abc");
    loop_timer_cancel(loop, ids[4]);
    loop_run_until(loop, hostclock_monotonic_ms() + 20, nullptr, nullptr);
    EXPECT_EQ(log.text, "abc");
}

// An id kept after its timer fired, or its watch ended, names nothing even
// once the slot has a new owner.
TEST(Loop, StaleIdsTouchNothing)
{
    static Loop loop;
    loop_init(loop);
    Log log;
    Mark a{&log, 'a'}, b{&log, 'b'};
    int first = loop_timer_at(loop, 0, markTimer, &a, "t");
    (void)loop_round(loop, 0);
    int second = loop_timer_at(loop, 0, markTimer, &b, "t");  // the freed slot again
    EXPECT_NE(first, second);
    loop_timer_cancel(loop, first);
    (void)loop_round(loop, 0);
    EXPECT_EQ(log.text, "ab");

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int watch = loop_watch(loop, fds[0], POLLIN, [](void*, int, short) {}, nullptr, "w");
    loop_unwatch(loop, watch);
    int again = loop_watch(loop, fds[0], POLLIN, [](void*, int, short) {}, nullptr, "w");
    EXPECT_EQ(loop_watch_events(loop, watch, POLLOUT), LOOP_NO_SUCH);
    EXPECT_EQ(loop_watch_events(loop, again, POLLIN), LOOP_OK);
    loop_unwatch(loop, again);
    close(fds[0]);
    close(fds[1]);
}

TEST(Loop, FullIsSaidAndRoomComesBack)
{
    static Loop loop;
    loop_init(loop);
    int timers[LOOP_TIMERS_MAX];
    for (int& id : timers)
        ASSERT_GE(id = loop_timer_at(loop, INT64_MAX, markTimer, nullptr, "t"), 0);
    EXPECT_EQ(loop_timer_at(loop, 0, markTimer, nullptr, "t"), LOOP_FULL);
    loop_timer_cancel(loop, timers[7]);
    EXPECT_GE(loop_timer_at(loop, INT64_MAX, markTimer, nullptr, "t"), 0);
    for (int i = 0; i < LOOP_WATCHES_MAX; ++i)
        ASSERT_GE(loop_watch(loop, 0, POLLIN, [](void*, int, short) {}, nullptr, "w"), 0);
    EXPECT_EQ(loop_watch(loop, 0, POLLIN, [](void*, int, short) {}, nullptr, "w"), LOOP_FULL);
}

// Two watches on ready pipes: whichever runs first removes the other,
// which is then not called in that round; the first also runs a nested
// round, which must not call it again although its pipe is still ready.
struct Pair {
    Loop* loop;
    int ids[2];
    int calls[2];
    int nested;
};

void onPair(Pair& p, int me)
{
    ++p.calls[me];
    loop_unwatch(*p.loop, p.ids[1 - me]);
    ++p.nested;
    (void)loop_round(*p.loop, 0);
}

TEST(Loop, RemovedAndRunningWatchesAreNotCalled)
{
    static Loop loop;
    loop_init(loop);
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    Pair p{&loop, {0, 0}, {0, 0}, 0};
    p.ids[0] = loop_watch(loop, a[0], POLLIN, [](void* arg, int, short) { onPair(*static_cast<Pair*>(arg), 0); }, &p, "a");
    p.ids[1] = loop_watch(loop, b[0], POLLIN, [](void* arg, int, short) { onPair(*static_cast<Pair*>(arg), 1); }, &p, "b");
    (void)loop_round(loop, 0);
    EXPECT_EQ(p.calls[0] + p.calls[1], 1);
    EXPECT_EQ(p.nested, 1) << "the nested round did not call the running watch";
    for (int fd : {a[0], a[1], b[0], b[1]})
        close(fd);
}

// A callback that runs rounds of its own holds the loop only between
// them: a pass of three stretches of 60 ms (180 ms in all) holds it less
// long than one callback of 150 ms, whose name is the one told.
struct Holder {
    Loop* loop;
};

void holdInParts(void* arg)
{
    Holder& h = *static_cast<Holder*>(arg);
    for (int i = 0; i < 3; ++i) {
        usleep(60 * 1000);
        if (i < 2)
            (void)loop_round(*h.loop, 0);
    }
}

TEST(Loop, LongestHoldCountsTheStretchesBetweenNestedRounds)
{
    static Loop loop;
    loop_init(loop);
    EXPECT_STREQ(loop_stats(loop).longestHoldName, "");
    Holder h{&loop};
    (void)loop_timer_at(loop, 0, holdInParts, &h, "pass");
    (void)loop_timer_at(loop, 0, [](void*) { usleep(150 * 1000); }, nullptr, "render");
    (void)loop_round(loop, 0);
    EXPECT_STREQ(loop_stats(loop).longestHoldName, "render");
}

}  // namespace
