#pragma once
#include <cstdint>
#include <ctime>

#include "platform/hostclock.h"  // basetime

enum : int32_t { USB_COUNTDOWN_START = 14400 };

// Records stamped ahead of the host clock still allowed before a resync.
extern int32_t usbCountdown;

// Sets the receiver's clock from the host clock.
int SetUSBClock();
// One polling pass. At its end the clock is set when the countdown has run
// out, the host clock was stepped, or an hour has passed since the last
// setting; a pass that keeps reading ends early for it.
int usb_loop();
// A test the pass makes between two exchanges while the receiver has more
// to send; true ends the pass there, so a receiver that never stops
// sending cannot keep the gateway from stopping; it gets `arg`. nullptr:
// never.
void usb_loop_set_interrupt(bool (*interrupted)(void* arg), void* arg);
// Forgets the last setting, as at start-up. For tests only.
void usb_clock_forget();

// Counts for a status display. Read-only for callers.
struct UsbLoopStats {
    uint64_t passes;         // polling passes begun
    uint64_t clockSettings;  // times the receiver's clock was set
    time_t clockSetAt;       // calendar time of the last setting; 0 before any
};
const UsbLoopStats& usb_loop_stats();
