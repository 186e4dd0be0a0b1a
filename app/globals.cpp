// Process-wide objects. They are defined together in this one unit so that
// their order of construction is fixed: the catalogue first, then the
// receiver transport. Destruction runs in reverse, so the transport is
// closed (and libusb released) before the catalogue goes away.
#include "app/globals.h"
#include "measurement/deviceMeasurementConvertor.h"
#include "receiver/usb_file.h"

bool bVerbose = false;

std::vector<CDeviceMeasurementConvertor> deviceMeasurementConvertors;
CUSBDevice usbDevice;
