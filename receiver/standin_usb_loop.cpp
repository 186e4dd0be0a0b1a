// Temporary stand-in until the polling pass lands: does nothing.
#include "receiver/usb_loop.h"
#include "platform/results.h"
time_t basetime;
int32_t usbCountdown;
time_t compute_basetime() { return 946684800; }
int SetUSBClock() { return USB_ERR; }
int usb_loop() { return USB_ERR; }
