// The broker connection on the event loop: its socket, the lookup that
// gives no descriptor, the keepalive and the bounds of the connect and the
// acknowledgements, and the connect that waiting attempts start.
#include <poll.h>

#include <cstdint>

#include "mqtt/broker_state.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "net/connect.h"
#include "net/resolver.h"
#include "platform/results.h"

namespace mqtt_broker {

namespace {

int64_t earliestDeadline(int64_t now)
{
    int64_t wake = broker.link == Link::Idle ? INT64_MAX : broker.nextMiscMs;
    if (broker.link == Link::Connecting && broker.connectDeadlineMs < wake)
        wake = broker.connectDeadlineMs;
    for (const Attempt& a : attempts) {
        if (a.slot == Slot::Ended || (a.slot == Slot::Waiting && broker.link == Link::Idle))
            return now;
        if (a.slot == Slot::Sent && a.deadlineMs < wake)
            wake = a.deadlineMs;
    }
    return wake;
}

// The socket with POLLOUT only while the library has bytes to write, or
// while a name is looked up the resolver's descriptor.
NetWait waitNow()
{
    if (broker.link == Link::LookingUp)
        return NetWait{resolver_wake_fd(), POLLIN};
    if (!broker.m)
        return NetWait{-1, 0};
    int fd = broker.api->mosquitto_socket(broker.m);
    short events = static_cast<short>(POLLIN | (broker.api->mosquitto_want_write(broker.m) ? POLLOUT : 0));
    return NetWait{fd, events};
}

// Reads and writes what the socket is ready for. A TLS handshake under way
// goes on in the read call, whichever way the socket is ready.
int serviceSocket(short revents)
{
    if (revents == 0)
        return MOSQ_ERR_SUCCESS;
    int rc = broker.api->mosquitto_loop_read(broker.m, 1);
    if (rc == MOSQ_ERR_SUCCESS && broker.m && broker.api->mosquitto_want_write(broker.m))
        rc = broker.api->mosquitto_loop_write(broker.m, 1);
    return rc;
}

void checkTimes(int64_t now)
{
    if (broker.m && now >= broker.nextMiscMs) {
        broker.nextMiscMs = now + MISC_EVERY_MS;
        int rc = broker.api->mosquitto_loop_misc(broker.m);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
            libraryFailed(rc);
        discoveryTick(now);
    }
    if (broker.link == Link::Connecting && now >= broker.connectDeadlineMs) {
        fail(MQTT_NO_ANSWER, "no answer");
        return;
    }
    for (const Attempt& a : attempts)
        if (a.slot == Slot::Sent && now >= a.deadlineMs) {
            fail(MQTT_NO_ANSWER, "no answer");  // a broker that does not acknowledge
            return;
        }
}

// Attempts that wait while no connection is under way: a connect when the
// pause is over, otherwise the last failure at once.
void startOrRefuse(int64_t now)
{
    bool waiting = false;
    for (const Attempt& a : attempts)
        waiting = waiting || a.slot == Slot::Waiting;
    if (!waiting || broker.link != Link::Idle)
        return;
    if (now >= broker.retryAtMs)
        connectNow();
    else
        endAll(broker.lastResult, broker.lastReason);
}

void dispatch(short revents)
{
    if (broker.m) {
        int rc = serviceSocket(revents);
        // A refusing CONNACK also fails the read that carried it: the
        // CONNACK's reason is the one told.
        if (broker.connackSeen)
            connected();
        else if (rc != MOSQ_ERR_SUCCESS)
            libraryFailed(rc);
        if (broker.birthSeen)
            answerBirth();
    }
    if (broker.m && broker.lost)
        fail(MQTT_BROKER, "MQTT: connection lost");
    if (broker.link == Link::LookingUp)
        lookupStep();
    checkTimes(hostclock_monotonic_ms());
    startOrRefuse(hostclock_monotonic_ms());
    tellEnded();
}

void onReady(void*, int fd, short revents)
{
    // The lookup's descriptor says only that the lookup has ended.
    bool socket = broker.m && fd == broker.api->mosquitto_socket(broker.m) &&
                  broker.link != Link::LookingUp;
    dispatch(socket ? revents : 0);
    follow();
}

void onTime(void*)
{
    dispatch(0);
    follow();
}

}  // namespace

void follow()
{
    if (!broker.loop)
        return;
    Loop& loop = *broker.loop;
    NetWait wait = waitNow();
    if (wait.fd != broker.watchFd) {
        loop_unwatch(loop, broker.watch);
        broker.watch = wait.fd >= 0 ? loop_watch(loop, wait.fd, wait.events, onReady, &broker, "broker")
                                    : LOOP_NONE;
        broker.watchFd = broker.watch >= 0 ? wait.fd : -1;
    } else if (broker.watch >= 0 && wait.events != broker.watchEvents) {
        (void)loop_watch_events(loop, broker.watch, wait.events);
    }
    broker.watchEvents = wait.events;
    int64_t wake = earliestDeadline(hostclock_monotonic_ms());
    loop_timer_set(loop, &broker.timer, wake == INT64_MAX ? -1 : wake, onTime, &broker, "broker");
}

void unfollow()
{
    if (!broker.loop)
        return;
    loop_unwatch(*broker.loop, broker.watch);
    loop_timer_cancel(*broker.loop, broker.timer);
    broker.watch = LOOP_NONE;
    broker.watchFd = -1;
    broker.timer = LOOP_NONE;
}

}  // namespace mqtt_broker
