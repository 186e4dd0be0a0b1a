// Temporary stand-in until the conversion rule lands: accepts nothing.
#include "measurement/deviceMeasurementConvertor.h"
// True comes back whatever the node holds, as it is never read.
bool CDeviceMeasurementConvertor::LoadFromXML(XMLNode&) { return true; }
bool CDeviceMeasurementConvertor::Convert(unsigned short, unsigned short, convert&) const { return false; }
// Both references stay unwritten, so after the 0 they still hold the caller's values.
int CDeviceMeasurementConvertor::GetExternalDeviceID(int32_t, int32_t&, int32_t&) const { return 0; }
int CDeviceMeasurementConvertor::GetUniqueDeviceID(unsigned short, unsigned short, int32_t&) const { return 0; }
