// The queue on the event loop: one timer, armed for the time some output
// may begin its next attempt, and the turn a pass that reads on gives the
// queue between the receiver's exchanges.
#include "delivery/delivery.h"
#include "delivery/queue_state.h"
#include "platform/hostclock.h"
#include "platform/loop.h"

namespace delivery_queue {

namespace {

constexpr int64_t TICK_EVERY_MS = 1000;  // the lines that time brings are looked at this often

void onTime(void* arg)
{
    DeliveryQueue& q = *static_cast<DeliveryQueue*>(arg);
    q.timer = LOOP_NONE;
    q.timerAtMs = -1;
    delivery_tick(q);
    pump(q, hostclock_monotonic_ms(), false);
    follow(q);
}

bool hasRoom(void* arg) { return static_cast<DeliveryQueue*>(arg)->live < DELIVERY_QUEUE_CAP; }

}  // namespace

// When the first output comes due (inside a pass only during its turn),
// and at least once a second for the lines that time brings. The timer is
// only ever moved earlier here; one that fires early is armed again, so
// frequent calls cannot push it away for ever.
void follow(DeliveryQueue& q)
{
    if (!q.loop)
        return;
    int64_t now = hostclock_monotonic_ms();
    int64_t wake = now + TICK_EVERY_MS;
    if (!q.inPass || now < q.passTurnUntilMs) {
        int64_t due = delivery_next_due_ms(q);
        if (due >= 0 && due < wake)
            wake = due;
    }
    int64_t gone = spoolGoneDueMs(q);
    if (gone >= 0 && gone < wake)
        wake = gone;
    if (q.timer != LOOP_NONE && q.timerAtMs >= 0 && q.timerAtMs <= wake)
        return;
    loop_timer_set(*q.loop, &q.timer, wake, onTime, &q, "queue");
    q.timerAtMs = q.timer == LOOP_NONE ? -1 : wake;
}

// A pass that has gone on reading for a while, or a queue that is full:
// what is due is sent for a bounded time, so that a receiver that always
// has more cannot stop the reporting, and a burst larger than the queue
// waits for a server that takes it instead of losing its oldest readings.
// A sender that waits is given the due readings one after the other; on
// the event loop the attempts begin, and a full queue waits for room.
void turnDuringPass(DeliveryQueue& q, int64_t now)
{
    int64_t until = now + DELIVERY_PASS_TURN_MS;
    if (q.sender) {
        for (int sent = 0; sent < DELIVERY_QUEUE_CAP; ++sent) {
            int64_t due = delivery_next_due_ms(q);
            now = hostclock_monotonic_ms();
            if (due < 0 || due > now || (sent > 0 && now >= until))
                break;
            (void)delivery_send_next(q);
        }
        q.turnMs = hostclock_monotonic_ms();
        return;
    }
    // The rounds of the loop between the pass's exchanges begin the rest
    // of what is due until the turn ends.
    q.passTurnUntilMs = until;
    pump(q, now, true);
    follow(q);
    if (q.live == DELIVERY_QUEUE_CAP && delivery_in_flight(q) > 0 && q.loop)
        loop_run_until(*q.loop, until, hasRoom, &q);
    q.turnMs = until;
}

}  // namespace delivery_queue

using namespace delivery_queue;

void delivery_use_loop(DeliveryQueue& q, Loop& loop)
{
    if (q.loop)
        loop_timer_cancel(*q.loop, q.timer);
    q.loop = &loop;
    q.timer = LOOP_NONE;
    q.timerAtMs = -1;
    follow(q);
}
