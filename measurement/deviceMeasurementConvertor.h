#pragma once
#include <cstdint>
#include <vector>

class XMLNode;

// Result of a successful conversion.
struct convert {
    float value;
    int32_t type;
    int32_t id;  // sensor code AND the rule's id mask, 0..65535
};

// One conversion rule of the device catalogue: a sensor-code match, a
// polynomial in the raw reading, an optional scale function and a range.
class CDeviceMeasurementConvertor {
public:
    int32_t nScale = 0;          // 1 10^v, 2 e^v, 3 log10 v, 4 ln v, else none
    uint16_t wCodeMask = 0xFFFF;
    uint16_t wCodeMatch = 0x0000;
    int32_t nType = 0;
    uint16_t nIdMask = 0xFFFF;
    std::vector<float> coefficients;  // element k multiplies x^k
    float fLowLimit = 0.0f;
    float fHighLimit = 0.0f;
    int32_t bSigned = 0;         // non-zero: raw reading is two's complement

    // Fills the fields from one "devicetype" element; always true.
    bool LoadFromXML(XMLNode& node);

    // True when the rule accepts the reading; `out` is then filled,
    // otherwise left untouched.
    bool Convert(unsigned short sensorCode, unsigned short rawValue, convert& out) const;

    // long is taken as 32-bit signed here, as the catalogue defines it.
    int GetExternalDeviceID(int32_t code, int32_t& id, int32_t& type) const;
    int GetUniqueDeviceID(unsigned short id, unsigned short type, int32_t& uniqueId) const;
};

// The catalogue in memory, in catalogue order; first match wins.
extern std::vector<CDeviceMeasurementConvertor> deviceMeasurementConvertors;
