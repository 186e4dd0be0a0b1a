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
// One polling pass.
int usb_loop();
