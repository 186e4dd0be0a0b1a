// The broker connection on the event loop: its socket, the lookup that
// gives no descriptor, the keepalive and the bounds of the connect and the
// acknowledgements, and the connect that waiting attempts start.
#include <poll.h>

#include <cstdint>

#include "mqtt/broker_state.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/results.h"

namespace mqtt_broker {

namespace {

constexpr int64_t LOOKUP_LOOK_MS = 20;  // how often a running lookup is asked

int64_t earliestDeadline(int64_t now)
{
    int64_t wake = broker.link == Link::Idle ? INT64_MAX : broker.nextMiscMs;
    if (broker.link == Link::LookingUp)
        wake = now + LOOKUP_LOOK_MS;  // the lookup's thread gives no descriptor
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

int prepare(void*, pollfd* fds, int room, int64_t* wakeMs)
{
    int64_t wake = earliestDeadline(hostclock_monotonic_ms());
    if (wake < *wakeMs)
        *wakeMs = wake;
    if (!broker.m || room < 1)
        return 0;
    int fd = broker.api->mosquitto_socket(broker.m);
    if (fd < 0)
        return 0;
    fds[0].fd = fd;
    fds[0].events = static_cast<short>(POLLIN | (broker.api->mosquitto_want_write(broker.m) ? POLLOUT : 0));
    fds[0].revents = 0;
    return 1;
}

// Reads and writes what the socket is ready for. A TLS handshake under way
// goes on in the read call, whichever way the socket is ready.
int serviceSocket(const pollfd* fds, int count)
{
    if (count < 1 || fds[0].revents == 0)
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
    }
    if (broker.link == Link::Connecting && now >= broker.connectDeadlineMs) {
        fail(HTTP_NO_RECEIVE, "no answer");
        return;
    }
    for (const Attempt& a : attempts)
        if (a.slot == Slot::Sent && now >= a.deadlineMs) {
            fail(HTTP_NO_RECEIVE, "no answer");  // a broker that does not acknowledge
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

void dispatch(void*, const pollfd* fds, int count)
{
    if (broker.m) {
        int rc = serviceSocket(fds, count);
        // A refusing CONNACK also fails the read that carried it: the
        // CONNACK's reason is the one told.
        if (broker.connackSeen)
            connected();
        else if (rc != MOSQ_ERR_SUCCESS)
            libraryFailed(rc);
    }
    if (broker.m && broker.lost)
        fail(HTTP_MQTT, "MQTT: connection lost");
    if (broker.link == Link::LookingUp)
        lookupStep();
    checkTimes(hostclock_monotonic_ms());
    startOrRefuse(hostclock_monotonic_ms());
    tellEnded();
}

}  // namespace

void addSource()
{
    if (broker.sourceAdded)
        return;
    broker.sourceAdded = loop_add(LoopSource{prepare, dispatch, &broker}) == LOOP_OK;
}

}  // namespace mqtt_broker
