/*
 * Collects one snapshot of the gateway for the renderers and keeps the delivery's health times
 * between snapshots. status_view_gather reads the clocks, then the receiver, the delivery and the
 * series; status_view_watch, called from there and in between, compares the queue's counters with
 * those last seen. The watches, the start time and the queue pointer are file-level state; without
 * a queue the delivery counts are zero and no output is listed.
 */
#include "status/status_view.h"

#include <cstring>

#include "delivery/spool.h"
#include "http/client.h"
#include "platform/hostclock.h"
#include "platform/str.h"
#include "receiver/usb_file.h"
#include "receiver/usb_loop.h"
#include "report/rulefile.h"

namespace {

StatusHealthWatch watch{};  // the sums over every output
StatusHealthWatch outputWatch[DELIVERY_OUTPUTS_MAX];
time_t startedAt = 0;
const DeliveryQueue* queue = nullptr;  // the program's, handed down at the start

void gatherReceiver(StatusView& v)
{
    v.receiverFound = usbDevice.Where(&v.bus, &v.device);
    // Emptied first, so the field is a valid string when there is no receiver or its port cannot
    // be opened.
    v.receiverPort[0] = '\0';
    UsbPort port;
    if (v.receiverFound && usbDevice.OpenPort(&port))
        (void)usb_port_format(v.receiverPort, v.receiverPort + sizeof v.receiverPort, port);
    const UsbLoopStats& loop = usb_loop_stats();
    v.clockSetAt = loop.clockSetAt;
    v.clockSettings = loop.clockSettings;
    v.passes = loop.passes;
}

void gatherOutputs(StatusView& v)
{
    v.outputCount = 0;
    // The queue may be null and is tested first. The last bound keeps the index inside v.outputs
    // and outputWatch, which pair up by position.
    for (int i = 0; queue && i < delivery_output_count(*queue) && i < DELIVERY_OUTPUTS_MAX; ++i) {
        const DeliveryOutput& o = delivery_output(*queue, i);
        StatusOutput& out = v.outputs[v.outputCount++];
        out.on = o.on;
        out.destination[0] = '\0';
        (void)strcat1(out.destination, out.destination + sizeof out.destination, o.dest);
        out.delivery = o.stats;
        out.lastFailure[0] = '\0';
        (void)strcat1(out.lastFailure, out.lastFailure + sizeof out.lastFailure,
                      o.lines.lastReason);
        out.health = outputWatch[i];
    }
}

void gatherDelivery(StatusView& v)
{
    v.destination[0] = '\0';
    if (lines[RULE_E][0])
        httpDestination(lines[RULE_E], v.destination, v.destination + sizeof v.destination);
    v.delivery = queue ? delivery_stats(*queue) : DeliveryStats{};
    v.lastFailure[0] = '\0';
    if (queue)
        (void)strcat1(v.lastFailure, v.lastFailure + sizeof v.lastFailure,
                      delivery_last_failure(*queue));
    // Has to come before the copies below, so that counts which changed since the last call
    // already show in the health of the outputs and of the sums.
    status_view_watch();
    gatherOutputs(v);
    v.health = watch;
    v.spoolOn = spool_is_open();
    v.spoolReadings = queue ? delivery_spooled(*queue) : 0;
    v.spoolBytes = v.spoolOn ? spool_file_bytes() : 0;
}

}  // namespace

void status_view_gather(StatusView& v)
{
    v.nowMs = hostclock_monotonic_ms();
    v.nowTime = hostclock_now();
    v.startTime = startedAt;
    v.windowMinutes = 0;
    gatherReceiver(v);
    gatherDelivery(v);
    v.seriesCount = status_series_count();
    // Pointers into the store, not copies: readings taken later show through them, and a
    // status_store_reset ends their use.
    for (int i = 0; i < v.seriesCount; ++i)
        v.series[i] = &status_series(i);
    v.seriesRefused = status_series_refused();
}

void status_view_set_queue(const DeliveryQueue* q) { queue = q; }

void status_view_watch()
{
    if (!queue)
        return;
    time_t now = hostclock_now();
    const DeliveryStats& d = delivery_stats(*queue);
    // status_health_watch runs only when a count differs from the one last seen, so an idle call
    // costs a few comparisons.
    if (d.delivered != watch.deliveredSeen || d.failures != watch.failuresSeen)
        status_health_watch(watch, d.delivered, d.failures, now);
    for (int i = 0; i < delivery_output_count(*queue) && i < DELIVERY_OUTPUTS_MAX; ++i) {
        const DeliveryStats& o = delivery_output(*queue, i).stats;
        StatusHealthWatch& w = outputWatch[i];
        if (o.delivered != w.deliveredSeen || o.failures != w.failuresSeen)
            status_health_watch(w, o.delivered, o.failures, now);
    }
}

void status_view_start(time_t now) { startedAt = now; }

void status_view_reset()
{
    // Only the times are forgotten; the queue stays the one last set.
    watch = StatusHealthWatch{};
    for (StatusHealthWatch& w : outputWatch)
        w = StatusHealthWatch{};
    startedAt = 0;
}
