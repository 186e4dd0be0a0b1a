/*
 * Runs the gateway's loader on a path with standard output captured, then returns the global rule
 * list by value, so a later load leaves an earlier result unchanged.
 */
#include "kit/catalogue.h"

#include <gtest/gtest.h>

#include "kit/paths.h"
#include "measurement/deviceCatalogue.h"

std::vector<CDeviceMeasurementConvertor> catalogue_rules(const std::string& path,
                                                         std::string* printed)
{
    testing::internal::CaptureStdout();  // the loader reports on standard output
    int loaded = LoadConvertInfoXML(path.c_str());
    std::string output = testing::internal::GetCapturedStdout();
    if (printed)
        *printed = output;
    // `printed` is already filled here, so a failed load yields an empty list but still its
    // messages.
    if (loaded != 1)
        return {};
    return deviceMeasurementConvertors;
}

std::vector<CDeviceMeasurementConvertor> builtin_catalogue_rules() { return catalogue_rules(""); }

std::string example_catalogue_path() { return std::string(source_dir()) + "/examples/device.xml"; }

std::vector<CDeviceMeasurementConvertor> example_catalogue_rules()
{
    return catalogue_rules(example_catalogue_path());
}
