#pragma once
// The two catalogues the project ships, as the gateway's own loader reads
// them: the built-in one and examples/device.xml. Tests that need the
// shipped rules read them here instead of keeping a copy of their own; one
// test checks that the two describe the same rules.
#include <string>
#include <vector>

#include "measurement/deviceMeasurementConvertor.h"

// The rules the loader makes of `path` ("" for the built-in catalogue),
// with what it printed while loading; the loaded catalogue stays in place.
std::vector<CDeviceMeasurementConvertor> catalogue_rules(const std::string& path,
                                                         std::string* printed = nullptr);
std::vector<CDeviceMeasurementConvertor> builtin_catalogue_rules();
std::vector<CDeviceMeasurementConvertor> example_catalogue_rules();
std::string example_catalogue_path();
