#include "measurement/deviceCatalogue.h"

#include <cstdio>

#include "measurement/defaultConverters.h"
#include "measurement/deviceMeasurementConvertor.h"
#include "platform/xmlParser.h"

namespace {

// The catalogue document: the file's, or the built-in one when there is no
// file to read or the file did not parse cleanly.
XMLNode catalogueDocument(const char* path)
{
    XMLResults results{XML_ERROR_NO_DATA, 0, 0};
    XMLNode document;
    if (path[0] != '\0')
        document = XMLNode::parseFile(path, nullptr, &results);
    if (results.error != XML_ERROR_NONE)
        document = XMLNode::parseString(strDefaultConverters, nullptr, &results);
    return document;
}

// Replaces the catalogue with one rule per "devicetype", in document order.
void loadDeviceTypes(const XMLNode& document)
{
    XMLNode deviceTypes = document.getChildNode("devicetypes");
    int count = deviceTypes.nChildNode("devicetype");
    deviceMeasurementConvertors.clear();
    int iterator = 0;
    for (int k = 0; k < count; ++k) {
        CDeviceMeasurementConvertor rule;
        XMLNode deviceType = deviceTypes.getChildNode("devicetype", &iterator);
        if (rule.LoadFromXML(deviceType))
            deviceMeasurementConvertors.push_back(rule);
    }
}

}  // namespace

int LoadConvertInfoXML(const char* path)
{
    printf("loading %s\n", path);
    {
        // The tree lives only in this scope; the rules keep numbers alone.
        XMLNode document = catalogueDocument(path);
        const char* version = document.getChildNode("version").getText(0);
        printf("version = %s\n", version ? version : "");
        loadDeviceTypes(document);
    }
    if (!deviceMeasurementConvertors.empty()) {
        printf("success (%d types)\n", static_cast<int>(deviceMeasurementConvertors.size()));
        return 1;
    }
    // A file that gave no device type: once more with the built-in catalogue.
    if (path[0] != '\0')
        return LoadConvertInfoXML("");
    puts("failed");
    return 0;
}
