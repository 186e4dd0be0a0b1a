#pragma once
// The USB port a receiver is plugged into, named as sysfs and lsusb -t
// name it: "<bus>-<port>[.<port>]...", e.g. "1-1.2" for port 2 of the hub
// on port 1 of bus 1. Unlike the device address, it stays the same when
// the receiver is plugged in again or the machine restarts.
#include <cstdint>

enum : int {
    USB_PORT_DEPTH_MAX = 7,  // the most hub tiers USB allows below a root port
    // "255-" + 7 × "255." with the last dot the terminator.
    USB_PORT_TEXT_SIZE = 4 + USB_PORT_DEPTH_MAX * 4,
};

struct UsbPort {
    uint8_t bus = 0;
    int depth = 0;  // ports used, 1..USB_PORT_DEPTH_MAX; 0: no port
    uint8_t ports[USB_PORT_DEPTH_MAX] = {};
};

// Reads the text whole: bus and ports decimal 1..255 without leading zeros,
// 1 to 7 ports. USB_OK, or USB_ERR with *port left as it was.
[[nodiscard]] int usb_port_parse(const char* text, UsbPort* port);
bool usb_port_equal(const UsbPort& a, const UsbPort& b);
// Appends the port's text (platform/str.h rules); nullptr when it does not fit.
[[nodiscard]] char* usb_port_format(char* pos, const char* end, const UsbPort& port);
