#pragma once
#include <cstdint>
#include <ctime>

enum : int32_t { USB_COUNTDOWN_START = 14400 };

// Host time of the device epoch, 2000-01-01 00:00:00 UTC.
extern time_t basetime;
// Records stamped ahead of the host clock still allowed before a resync.
extern int32_t usbCountdown;

// Computes basetime (946684800) with timegm.
time_t compute_basetime();
// Sets the receiver's clock from the host clock.
int SetUSBClock();
// One polling pass. At its end the clock is set when the countdown has run
// out, the host clock was stepped, or an hour has passed since the last
// setting; a pass that keeps reading ends early for it.
int usb_loop();
// Forgets the last setting, as at start-up. For tests only.
void usb_clock_forget();
