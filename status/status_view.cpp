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

StatusHealthWatch watch{};
time_t startedAt = 0;

void gatherReceiver(StatusView& v)
{
    v.receiverFound = usbDevice.Where(&v.bus, &v.device);
    v.receiverPort[0] = '\0';
    UsbPort port;
    if (v.receiverFound && usbDevice.OpenPort(&port))
        (void)usb_port_format(v.receiverPort, v.receiverPort + sizeof v.receiverPort, port);
    const UsbLoopStats& loop = usb_loop_stats();
    v.clockSetAt = loop.clockSetAt;
    v.clockSettings = loop.clockSettings;
    v.passes = loop.passes;
}

void gatherDelivery(StatusView& v)
{
    v.destination[0] = '\0';
    if (lines[RULE_E][0])
        httpDestination(lines[RULE_E], v.destination, v.destination + sizeof v.destination);
    v.delivery = delivery_stats();
    v.lastFailure[0] = '\0';
    (void)strcat1(v.lastFailure, v.lastFailure + sizeof v.lastFailure, delivery_last_failure());
    status_view_watch();
    v.health = watch;
    v.spoolOn = spool_is_open();
    v.spoolReadings = delivery_spooled();
    v.spoolBytes = spool_used_bytes();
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
    for (int i = 0; i < v.seriesCount; ++i)
        v.series[i] = &status_series(i);
    v.seriesRefused = status_series_refused();
}

void status_view_watch()
{
    const DeliveryStats& d = delivery_stats();
    if (d.delivered != watch.deliveredSeen || d.failures != watch.failuresSeen)
        status_health_watch(watch, d.delivered, d.failures, hostclock_now());
}

void status_view_start(time_t now) { startedAt = now; }

void status_view_reset()
{
    watch = StatusHealthWatch{};
    startedAt = 0;
}
