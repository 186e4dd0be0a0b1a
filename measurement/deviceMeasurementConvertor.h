#pragma once
#include <cstdint>
#include <vector>

class XMLNode;

// At most this many "p" coefficients are read from one device type.
enum : int { MAX_COEFFICIENTS = 8 };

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

// How the catalogue reads the text of one field of a "devicetype", for the
// loader's warnings: by the same conversions LoadFromXML uses.
enum CatalogueFieldKind : int {
    FIELD_HEX = 1,      // m1, m2, dm: bare hexadecimal digits, low 16 bits
    FIELD_DECIMAL = 2,  // type, scale
    FIELD_REAL = 3,     // vLo, vUp, p
    FIELD_FLAG = 4,     // i: a real number truncated toward zero
};

struct CatalogueFieldReading {
    int kind = 0;        // CatalogueFieldKind
    bool whole = false;  // the conversion took the whole text
    uint16_t hex = 0;    // the value, by kind
    int32_t integer = 0;
    float real = 0.0f;
};

// Fills `out` for a text read as a field of that kind.
void readCatalogueText(int kind, const char* text, CatalogueFieldReading& out);
// Fills `out` for a field of that name (ASCII letter case ignored) and a
// non-empty, trimmed text; false when no field has that name.
bool readCatalogueField(const char* name, const char* text, CatalogueFieldReading& out);

// The catalogue in memory, in catalogue order; first match wins.
extern std::vector<CDeviceMeasurementConvertor> deviceMeasurementConvertors;
