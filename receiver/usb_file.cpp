// The receiver transport: the only unit that talks to libusb. It uses the
// library's default context, selects no configuration, claims no interface
// and detaches no kernel driver; the receiver answers on its two bulk
// endpoints as soon as it is opened.
#include "receiver/usb_file.h"

#include <libusb.h>

#include <cstdio>

#include "platform/results.h"
#include "platform/tell.h"
#include "platform/trace.h"

// The one receiver link of the process.
CUSBDevice usbDevice;

namespace {

static_assert(USB_FRAME_SIZE == 64, "the receiver moves 64-byte frames");

enum DeviceMatch { DEVICE_OTHER, DEVICE_TAVRIX, DEVICE_UNREADABLE };

// Names the libusb call that failed and how, on one line of stderr.
void report_usb_error(const char* call, int code)
{
    tell("%s: %s\n", call, libusb_error_name(code));
}

// A refused open is most often a missing permission on the device node,
// which the user can fix; say how.
void report_open_error(int code)
{
    if (code == LIBUSB_ERROR_ACCESS) {
        tell("libusb_open: %s (no permission to open the receiver: the udev rule "
                "60-tavrix_http.rules grants it, or membership of the tavrix group)\n",
                libusb_error_name(code));
        return;
    }
    report_usb_error("libusb_open", code);
}

// The device's bus and port path as libusb knows them; false when libusb
// cannot say.
bool device_port(libusb_device* device, UsbPort* where)
{
    int depth = libusb_get_port_numbers(device, where->ports, USB_PORT_DEPTH_MAX);
    if (depth <= 0)
        return false;
    where->bus = libusb_get_bus_number(device);
    where->depth = depth;
    return true;
}

bool on_port(libusb_device* device, const UsbPort* port)
{
    if (!port || port->depth == 0)
        return true;
    UsbPort where;
    return device_port(device, &where) && usb_port_equal(where, *port);
}

// Verbose: the port of the receiver just found, the text --receiver takes.
void trace_port(libusb_device* device)
{
    UsbPort where;
    char text[USB_PORT_TEXT_SIZE];
    text[0] = '\0';
    if (device_port(device, &where) && usb_port_format(text, text + sizeof text, where))
        printf("tavrix on port %s\n", text);
}

DeviceMatch match_device(libusb_device* device)
{
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) < 0) {
        if (trace_on())
            tell("failed to get device descriptor");
        return DEVICE_UNREADABLE;
    }
    if (descriptor.idVendor == VENDOR && descriptor.idProduct == PRODUCT)
        return DEVICE_TAVRIX;
    return DEVICE_OTHER;
}

libusb_device_handle* open_device(libusb_device* device)
{
    int bus = libusb_get_bus_number(device);
    int address = libusb_get_device_address(device);
    printf("Found tavrix (bus %d, device %d).\n", bus, address);
    if (trace_on())
        trace_port(device);
    libusb_device_handle* handle = nullptr;
    int result = libusb_open(device, &handle);
    if (result < 0) {
        report_open_error(result);
        return nullptr;
    }
    return handle;
}

// One 64-byte bulk transfer; the byte count is not needed, a short reply
// simply leaves the rest of the caller's frame as it was.
int bulk_transfer(libusb_device_handle* handle, uint8_t endpoint, unsigned char* frame)
{
    int transferred = 0;
    return libusb_bulk_transfer(handle, endpoint, frame, USB_FRAME_SIZE, &transferred,
                                USB_TIMEOUT_MS);
}

}  // namespace

CUSBDevice::~CUSBDevice() { Shutdown(); }

int CUSBDevice::Open()
{
    if (IsOpen())
        return USB_OK;
    int result = Initialize_Device();
    if (result != USB_OK)
        Close();
    return result;
}

// The library is initialised once and kept until Shutdown: on a box
// without a receiver every pass looks for one, and initialising and
// letting go of libusb each time was most of the CPU such a box spends.
int CUSBDevice::Initialize_Device()
{
    int result = AcquireLibrary();
    if (result < 0)
        return result;
    ssize_t count = libusb_get_device_list(nullptr, &pDeviceList);
    if (count < 0) {
        report_usb_error("libusb_get_device_list", static_cast<int>(count));
        pDeviceList = nullptr;
        // A library that cannot enumerate is started afresh on the next pass.
        ReleaseLibrary();
        return static_cast<int>(count);
    }
    pDeviceHandle = find_tavrix(pDeviceList, &port);
    if (pDeviceHandle)
        return USB_OK;

    tell("No tavrix found.\n");
    if (pDeviceList)
        libusb_free_device_list(pDeviceList, 1);
    pDeviceList = nullptr;
    return USB_ERR;
}

int CUSBDevice::AcquireLibrary()
{
    if (bLibraryReady)
        return USB_OK;
    int result = libusb_init(nullptr);
    if (result < 0) {
        report_usb_error("libusb_init", result);
        return result;
    }
    bLibraryReady = true;
    return USB_OK;
}

void CUSBDevice::ReleaseLibrary()
{
    if (!bLibraryReady)
        return;
    libusb_exit(nullptr);
    bLibraryReady = false;
}

// The handle and the device list go on every close, so the next Open
// enumerates the bus afresh: a receiver plugged in again at a new address
// is found there.
void CUSBDevice::Close()
{
    if (trace_on())
        puts("close usb");
    if (pDeviceHandle) {
        libusb_close(pDeviceHandle);
        pDeviceHandle = nullptr;
    }
    if (pDeviceList) {
        libusb_free_device_list(pDeviceList, 1);
        pDeviceList = nullptr;
    }
}

void CUSBDevice::Shutdown()
{
    Close();
    ReleaseLibrary();
}

int CUSBDevice::SendMsg(unsigned char* command, unsigned char* reply)
{
    if (!IsOpen())
        return USB_ERR;
    int result = bulk_transfer(pDeviceHandle, ENDPOINT_DOWN, command);
    if (result == 0)
        result = bulk_transfer(pDeviceHandle, ENDPOINT_UP, reply);
    // A receiver with nothing to say lets the transfer time out: no data,
    // not a fault.
    if (result == LIBUSB_ERROR_TIMEOUT)
        result = USB_OK;
    if (result != USB_OK)
        printf("SendMsg error %d\n", result);
    return result;
}

int CUSBDevice::SetPort(const char* text)
{
    return usb_port_parse(text, &port);
}

bool CUSBDevice::Where(int* bus, int* address) const
{
    if (!IsOpen())
        return false;
    libusb_device* device = libusb_get_device(pDeviceHandle);
    *bus = libusb_get_bus_number(device);
    *address = libusb_get_device_address(device);
    return true;
}

libusb_device_handle* find_tavrix(libusb_device** devices, const UsbPort* port)
{
    if (!devices)
        return nullptr;
    for (libusb_device** entry = devices; *entry; ++entry) {
        DeviceMatch match = match_device(*entry);
        if (match == DEVICE_UNREADABLE)
            return nullptr;
        if (match == DEVICE_TAVRIX && on_port(*entry, port))
            return open_device(*entry);
    }
    return nullptr;
}

bool CUSBDevice::OpenPort(UsbPort* where) const
{
    if (!pDeviceHandle)
        return false;
    return device_port(libusb_get_device(pDeviceHandle), where);
}
