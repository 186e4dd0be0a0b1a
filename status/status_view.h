#pragma once
// Everything one status output shows, taken at one moment: the renderers
// (status_render.h) read only this, so tests can fill it by hand.
#include <cstdint>
#include <ctime>

#include "delivery/delivery.h"
#include "net/connect.h"
#include "receiver/usb_port.h"
#include "status/status_health.h"
#include "status/status_store.h"

enum : int {
    STATUS_REASON_SIZE = 160,  // the last failure's reason as delivery tells it
};

// One output of the delivery: its destination and counts.
struct StatusOutput {
    bool on;  // false once ended at a reload
    char destination[HTTP_DEST_SIZE];
    DeliveryStats delivery;
    char lastFailure[STATUS_REASON_SIZE];
    StatusHealthWatch health;
};

struct StatusView {
    int64_t nowMs;    // monotonic, for ages and the history
    time_t nowTime;   // calendar, for the times shown
    time_t startTime;  // calendar time the page was started
    int windowMinutes;  // the plots' window the reader chose; STATUS_WINDOW_AUTO (0) for none

    bool receiverFound;
    char receiverPort[USB_PORT_TEXT_SIZE];  // "" when libusb does not tell it
    int bus;
    int device;
    time_t clockSetAt;       // calendar time of the last setting; 0: not yet
    uint64_t clockSettings;  // since the start
    uint64_t passes;         // polling passes since the start

    char destination[HTTP_DEST_SIZE];  // "host:port" of the rule file's server, no credentials
    DeliveryStats delivery;
    char lastFailure[STATUS_REASON_SIZE];  // "" before any
    StatusHealthWatch health;              // when it last worked, last failed, fails since
    bool spoolOn;
    uint64_t spoolReadings;  // readings in the spool (0 without one)
    int64_t spoolBytes;      // bytes its pages hold

    // Each output, the rule file's first; with one output the same as above.
    StatusOutput outputs[DELIVERY_OUTPUTS_MAX];
    int outputCount;

    const StatusSeries* series[STATUS_SERIES_MAX];
    int seriesCount;
    uint64_t seriesRefused;
};

// Fills `view` from the running gateway: the store, the receiver, the
// delivery counters and the rule file's server.
void status_view_gather(StatusView& view);

// The queue whose counts and outputs the page shows (nullptr: none).
void status_view_set_queue(const DeliveryQueue* q);

// Notes when the delivery's counts last grew (status/status_health.h),
// the sums' and each output's, to the second. Called by the server on the
// loop at least once a second; cheap.
void status_view_watch();
// The page starts now: the time its metrics give as the start.
void status_view_start(time_t now);
// Forgets the delivery times. For tests.
void status_view_reset();
