#pragma once
#include <cstdint>

// One reading, as the record decoder hands it to report delivery.
struct context {
    int32_t type;         // rule's type code; bit 15 set for records with a signal byte
    int32_t id;           // sensor code AND the rule's id mask, 0..65535
    int32_t time;         // record timestamp, seconds since the device epoch (2000-01-01)
    float value;          // converted value
    float signalLevel;    // from the signal byte, 0.0 when the record has none
};
