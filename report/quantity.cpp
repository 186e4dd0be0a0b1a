/*
 * Finds the name, unit and sensor class for a reading's type code in a small constant table.
 */
#include "report/quantity.h"

namespace {

// The degree sign's literal is split before "C", which would otherwise be read as another hex
// digit of \xB0.
const Quantity QUANTITIES[] = {
    {1, "temperature", "\xC2\xB0" "C", "temperature"},
    {3, "humidity", "%", "humidity"},
    {5, "carbon_dioxide", "ppm", "carbon_dioxide"},
};

}  // namespace

const Quantity* quantity_of(int32_t type)
{
    for (const Quantity& q : QUANTITIES)
        if (q.code == (type & 0xFF))
            return &q;
    return nullptr;
}
