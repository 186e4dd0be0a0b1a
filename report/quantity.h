#pragma once
// What the measurement type codes of the device catalogue stand for: the
// catalogue's conversion rules give each reading a type code, and the
// codes are defined with the catalogue (examples/device.xml): 1 temperature
// in degrees Celsius, 3 relative humidity, 5 CO2 concentration.
#include <cstdint>

struct Quantity {
    int code;                 // the type code, without the signal flag
    const char* name;         // "temperature", "humidity", "carbon_dioxide"
    const char* unit;         // "°C" (UTF-8), "%", "ppm"
    const char* deviceClass;  // the Home Assistant sensor class of the quantity
};

// The quantity of a reading's type (its low 8 bits, as $q has it), or
// nullptr for a code the catalogue does not define.
const Quantity* quantity_of(int32_t type);
