#include "measurement/deviceMeasurementConvertor.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "xml/xml_reader.h"

std::vector<CDeviceMeasurementConvertor> deviceMeasurementConvertors;

namespace {

enum : int32_t {
    SCALE_POW10 = 1,
    SCALE_EXP = 2,
    SCALE_LOG10 = 3,
    SCALE_LN = 4,
};

// The double rounded to the nearest float. Beyond the float range a plain
// cast is undefined; IEEE rounding gives infinity from FLT_MAX plus half a
// unit in the last place (2^103) on, and FLT_MAX below that.
float toFloat(double v)
{
    const double overflow = static_cast<double>(FLT_MAX) + 0x1p103;
    if (v >= overflow)
        return HUGE_VALF;
    if (v <= -overflow)
        return -HUGE_VALF;
    if (v > static_cast<double>(FLT_MAX))
        return FLT_MAX;
    if (v < -static_cast<double>(FLT_MAX))
        return -FLT_MAX;
    return static_cast<float>(v);
}

// The raw reading, read as two's complement when the rule says so.
double reading(unsigned short rawValue, int32_t bSigned)
{
    int32_t x = rawValue;
    if (bSigned != 0 && (rawValue & 0x8000) != 0)
        x -= 65536;
    return static_cast<double>(x);
}

// c[0] + c[1]·x + ... by Horner's scheme in double, from the stored floats.
double polynomial(const std::vector<float>& c, double x)
{
    double acc = 0.0;
    for (size_t k = c.size() - 1; k >= 1; --k)
        acc = (static_cast<double>(c[k]) + acc) * x;
    return static_cast<double>(c[0]) + acc;
}

// The logarithms give 0 for 0, negative values and NaN alike.
double applyScale(int32_t nScale, double v)
{
    switch (nScale) {
    case SCALE_POW10:
        return pow(10.0, v);
    case SCALE_EXP:
        return exp(v);
    case SCALE_LOG10:
        return v > 0 ? log10(v) : 0.0;
    case SCALE_LN:
        return v > 0 ? log(v) : 0.0;
    default:
        return v;
    }
}

int32_t clampToInt32(long value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The catalogue writes bare hexadecimal digits ("F000"): the value is that
// of "0x" followed by the text, read by strtol with base 16 and clamped to
// 32 bits, of which the field keeps the low 16. With the prefix in front, a
// text that does not start with a digit (a sign, a blank) or that carries
// its own "0x" reads as 0, so those give 0 here without building the string.
uint16_t hexField(const char* text)
{
    if (!isHexDigit(text[0]))
        return 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return 0;
    int32_t value = clampToInt32(strtol(text, nullptr, 16));
    return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFF);
}

int32_t decimalField(const char* text)
{
    return clampToInt32(strtol(text, nullptr, 10));
}

float realField(const char* text)
{
    return toFloat(atof(text));
}

// Truncated toward zero; only zero or non-zero matters to the conversion,
// so a value outside the 32-bit range or NaN is taken as 1.
int32_t truncatedField(const char* text)
{
    double v = atof(text);
    if (std::isnan(v) || v >= 2147483648.0 || v <= -2147483649.0)
        return 1;
    return static_cast<int32_t>(v);
}

// Text 0 of the first child of that name, or nullptr.
const char* childText(const XMLNode& node, const char* name)
{
    return node.getChildNode(name).getText(0);
}

// Converts the text of the first child of that name into the field.
template <typename Field>
void readField(const XMLNode& node, const char* name, Field (*convertText)(const char*),
               Field& field)
{
    const char* text = childText(node, name);
    if (text)
        field = convertText(text);
}

// Whether each conversion takes the whole text, given the forms it reads.
bool wholeHex(const char* text)
{
    if (!isHexDigit(text[0]) || (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')))
        return false;
    char* end = nullptr;
    (void)strtol(text, &end, 16);
    return *end == '\0';
}

bool wholeDecimal(const char* text)
{
    char* end = nullptr;
    (void)strtol(text, &end, 10);
    return end != text && *end == '\0';
}

bool wholeReal(const char* text)
{
    char* end = nullptr;
    (void)strtod(text, &end);
    return end != text && *end == '\0';
}

const struct {
    const char* name;
    int kind;
} kFields[] = {
    {"m1", FIELD_HEX},     {"m2", FIELD_HEX},  {"dm", FIELD_HEX},  {"type", FIELD_DECIMAL},
    {"scale", FIELD_DECIMAL}, {"vLo", FIELD_REAL}, {"vUp", FIELD_REAL}, {"p", FIELD_REAL},
    {"i", FIELD_FLAG},
};

}  // namespace

void readCatalogueText(int kind, const char* text, CatalogueFieldReading& out)
{
    out = CatalogueFieldReading{};
    out.kind = kind;
    switch (kind) {
    case FIELD_HEX:
        out.hex = hexField(text);
        out.whole = wholeHex(text);
        break;
    case FIELD_DECIMAL:
        out.integer = decimalField(text);
        out.whole = wholeDecimal(text);
        break;
    case FIELD_REAL:
        out.real = realField(text);
        out.whole = wholeReal(text);
        break;
    default:
        out.kind = FIELD_FLAG;
        out.integer = truncatedField(text);
        out.whole = wholeReal(text);
        break;
    }
}

bool readCatalogueField(const char* name, const char* text, CatalogueFieldReading& out)
{
    for (const auto& field : kFields) {
        if (xmlSameName(name, field.name)) {
            readCatalogueText(field.kind, text, out);
            return true;
        }
    }
    return false;
}

bool CDeviceMeasurementConvertor::LoadFromXML(XMLNode& node)
{
    // An element that is absent or has no text leaves its field as it is.
    readField(node, "m1", hexField, wCodeMask);
    readField(node, "m2", hexField, wCodeMatch);
    readField(node, "type", decimalField, nType);
    readField(node, "dm", hexField, nIdMask);
    readField(node, "scale", decimalField, nScale);
    readField(node, "vLo", realField, fLowLimit);
    readField(node, "vUp", realField, fHighLimit);
    bSigned = 0;
    readField(node, "i", truncatedField, bSigned);

    // Every "p" holds its place; one without text stands for 0.0.
    coefficients.clear();
    int n = node.nChildNode("p");
    if (n > MAX_COEFFICIENTS)
        n = MAX_COEFFICIENTS;
    int iterator = 0;
    for (int k = 0; k < n; ++k) {
        const char* p = node.getChildNode("p", &iterator).getText(0);
        coefficients.push_back(p ? realField(p) : 0.0f);
    }
    return true;
}

bool CDeviceMeasurementConvertor::Convert(unsigned short sensorCode, unsigned short rawValue,
                                          convert& out) const
{
    if (coefficients.empty())
        return false;
    if (static_cast<uint16_t>(sensorCode & wCodeMask) != wCodeMatch)
        return false;
    double v = polynomial(coefficients, reading(rawValue, bSigned));
    v = applyScale(nScale, v);
    // Tested before rounding, so a double just past a float limit fails
    // even where it would round to the limit. NaN passes.
    if (static_cast<double>(fLowLimit) > v || v > static_cast<double>(fHighLimit))
        return false;
    out.value = toFloat(v);
    out.type = nType;
    out.id = static_cast<int32_t>(static_cast<uint16_t>(sensorCode & nIdMask));
    return true;
}

int CDeviceMeasurementConvertor::GetExternalDeviceID(int32_t code, int32_t& id,
                                                     int32_t& type) const
{
    if ((code & static_cast<int32_t>(wCodeMask)) != static_cast<int32_t>(wCodeMatch))
        return 0;
    id = code & static_cast<int32_t>(nIdMask);
    type = nType;
    return 1;
}

int CDeviceMeasurementConvertor::GetUniqueDeviceID(unsigned short id, unsigned short type,
                                                   int32_t& uniqueId) const
{
    if (static_cast<int32_t>(type) != nType)
        return 0;
    uniqueId = static_cast<int32_t>(static_cast<uint16_t>(id | ~nIdMask));
    return 1;
}
