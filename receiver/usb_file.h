#pragma once
#include <cstdint>

#include "receiver/usb_port.h"

struct libusb_device;
struct libusb_device_handle;

constexpr uint16_t VENDOR = 0x0451;
constexpr uint16_t PRODUCT = 0x3211;

enum : int {
    USB_FRAME_SIZE = 64,         // every transfer moves exactly one frame
    USB_TIMEOUT_MS = 200,
};

// The receiver transport: finds, opens and exchanges 64-byte frames with
// the receiver. Open exactly when pDeviceHandle is non-null.
class CUSBDevice {
public:
    static constexpr uint8_t ENDPOINT_DOWN = 0x01;  // bulk OUT
    static constexpr uint8_t ENDPOINT_UP = 0x81;    // bulk IN

    libusb_device** pDeviceList = nullptr;
    libusb_device_handle* pDeviceHandle = nullptr;
    bool bLibraryReady = false;  // libusb_init succeeded and is not yet undone

    CUSBDevice() = default;
    ~CUSBDevice();
    CUSBDevice(const CUSBDevice&) = delete;
    CUSBDevice& operator=(const CUSBDevice&) = delete;

    int Open();
    int Initialize_Device();
    // Releases the handle and the device list; the library stays initialised.
    void Close();
    // Close, then lets the library go: what the destructor does.
    void Shutdown();
    bool IsOpen() const { return pDeviceHandle != nullptr; }
    // One exchange: 64 bytes out, then 64 bytes in. A time-out counts as 0.
    int SendMsg(unsigned char* command, unsigned char* reply);

    // Uses only the receiver on this port from the next Open on ("1-1.2");
    // USB_ERR for a text that names no port, the choice then unchanged.
    [[nodiscard]] int SetPort(const char* text);
    void ClearPort() { port = UsbPort{}; }
    bool HasPort() const { return port.depth != 0; }
    const UsbPort& Port() const { return port; }
    // Bus number and device address of the open receiver; false when closed.
    bool Where(int* bus, int* address) const;
    // USB port of the open receiver; false when closed or libusb cannot tell.
    bool OpenPort(UsbPort* where) const;

private:
    int AcquireLibrary();
    void ReleaseLibrary();
    UsbPort port;  // depth 0: the first receiver found
};

// The first receiver in the list, or with a port given the first one on
// that port; opened, or null.
libusb_device_handle* find_tavrix(libusb_device** devices, const UsbPort* port = nullptr);

extern CUSBDevice usbDevice;
