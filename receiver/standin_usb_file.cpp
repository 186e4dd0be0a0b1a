// Temporary stand-in until the USB transport lands: never finds a receiver.
#include "receiver/usb_file.h"
#include "platform/results.h"
CUSBDevice::~CUSBDevice() { Close(); }
int CUSBDevice::Open() { return USB_ERR; }
int CUSBDevice::Initialize_Device() { return USB_ERR; }
void CUSBDevice::Close() {}
int CUSBDevice::SendMsg(unsigned char*, unsigned char*) { return USB_ERR; }
libusb_device_handle* find_tavrix(libusb_device**) { return nullptr; }
