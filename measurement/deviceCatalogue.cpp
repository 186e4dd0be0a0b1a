#include "measurement/deviceCatalogue.h"

#include <vector>

#include "measurement/catalogueMessages.h"
#include "measurement/defaultConverters.h"
#include "measurement/deviceMeasurementConvertor.h"
#include "xml/xml_reader.h"

namespace {

// The catalogue document: the file's, or the built-in one when there is no
// file to read or the file did not parse cleanly, which is then reported.
XMLNode catalogueDocument(const char* path, FILE* diag, XMLResults& results)
{
    results = XMLResults{XML_ERROR_NO_DATA, 0, 0};
    XMLNode document;
    if (path[0] != '\0') {
        document = XMLNode::parseFile(path, nullptr, &results);
        reportRejectedFile(diag, path, results);
    }
    if (results.error != XML_ERROR_NONE) {
        XMLResults builtIn{XML_ERROR_NONE, 0, 0};
        document = XMLNode::parseString(strDefaultConverters, nullptr, &builtIn);
    }
    return document;
}

// Replaces the catalogue with one rule per "devicetype", in document order.
void loadDeviceTypes(const XMLNode& deviceTypes)
{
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

bool sameNode(const XMLNode& a, const XMLNode& b)
{
    return !a.isEmpty() && !b.isEmpty() && a.getLine() == b.getLine() &&
           a.getColumn() == b.getColumn();
}

bool isNamed(const XMLNode& node, const char* name)
{
    return xmlSameName(node.getName(), name);
}

// The catalogue name an element name stands for without its bytes beyond
// ASCII, or nullptr; "" for a name that is plain ASCII.
const char* meantName(const char* name, bool& nonAscii)
{
    static const char* const known[] = {
        "version", "units", "unit", "strUnit", "sfx", "devicetypes", "devicetype",
        "m1", "m2", "type", "dm", "scale", "vLo", "vUp", "i", "p",
    };
    char ascii[XML_MAX_NAME + 1];
    size_t n = 0;
    nonAscii = false;
    for (; *name && n < XML_MAX_NAME; ++name) {
        if (static_cast<unsigned char>(*name) >= 0x80)
            nonAscii = true;
        else
            ascii[n++] = *name;
    }
    ascii[n] = '\0';
    for (const char* k : known) {
        if (xmlSameName(ascii, k))
            return k;
    }
    return nullptr;
}

void checkName(CatalogueWarnings& w, const XMLNode& node)
{
    bool nonAscii = false;
    const char* meant = meantName(node.getName(), nonAscii);
    if (nonAscii)
        warnNonAsciiName(w, node.getLine(), node.getName(), meant);
}

// One field element of a device type that is read: its text 0 must be all
// the text it holds, and the conversion must take that text whole.
void checkField(CatalogueWarnings& w, const XMLNode& field)
{
    const char* text = field.getText(0);
    CatalogueFieldReading reading;
    if (!text || !readCatalogueField(field.getName(), text, reading))
        return;
    const char* rest = field.getText(1);
    if (rest || !reading.whole)
        warnField(w, field.getLine(), field.getName(), text, reading, rest);
}

// The children of a device type that is read, in document order: the
// first of each field name and the first eight "p" are read.
void checkDeviceType(CatalogueWarnings& w, const XMLNode& deviceType)
{
    int coefficients = deviceType.nChildNode("p");
    int seenP = 0;
    int it = 0;
    for (XMLNode child = deviceType.getChildNode(nullptr, &it); !child.isEmpty();
         child = deviceType.getChildNode(nullptr, &it)) {
        checkName(w, child);
        if (isNamed(child, "p")) {
            ++seenP;
            if (seenP <= MAX_COEFFICIENTS)
                checkField(w, child);
            else if (seenP == MAX_COEFFICIENTS + 1)
                warnTooManyCoefficients(w, child.getLine(), child.getName(), coefficients);
        } else if (sameNode(child, deviceType.getChildNode(child.getName()))) {
            checkField(w, child);
        }
    }
}

struct Pending {
    XMLNode node;
    bool inReadTypes;   // a direct child of the "devicetypes" that is read
    bool nameChecked;
};

// Every element of the document, in document order, on an explicit stack.
void checkDocument(CatalogueWarnings& w, const XMLNode& document, const XMLNode& deviceTypes)
{
    std::vector<Pending> pending;
    std::vector<XMLNode> children;
    pending.push_back({document, false, true});  // the root's name is not examined
    while (!pending.empty()) {
        Pending next = pending.back();
        pending.pop_back();
        const XMLNode& node = next.node;
        if (!next.nameChecked)
            checkName(w, node);
        bool readType = next.inReadTypes && isNamed(node, "devicetype");
        if (readType)
            checkDeviceType(w, node);
        else if (isNamed(node, "devicetype"))
            warnDeviceTypeNotRead(w, node.getLine(), node.getName());
        children.clear();
        int it = 0;
        for (XMLNode child = node.getChildNode(nullptr, &it); !child.isEmpty();
             child = node.getChildNode(nullptr, &it))
            children.push_back(child);
        bool inTypes = sameNode(node, deviceTypes);
        for (size_t k = children.size(); k-- > 0;)
            pending.push_back({children[k], inTypes, readType});
    }
}

// Why a file that parsed gave no device type.
void reportNoDeviceType(FILE* diag, const char* path, const XMLNode& document,
                        const XMLNode& deviceTypes, const XMLResults& results)
{
    if (results.strayLine > 0)
        reportUnusedFile(diag, path, UNUSED_TEXT_BEFORE_ROOT, results.strayLine,
                         results.strayColumn, nullptr);
    else if (deviceTypes.isEmpty())
        reportUnusedFile(diag, path, UNUSED_NO_DEVICETYPES, document.getLine(),
                         document.getColumn(), document.getName());
    else
        reportUnusedFile(diag, path, UNUSED_NO_DEVICETYPE, deviceTypes.getLine(),
                         deviceTypes.getColumn(), deviceTypes.getName());
}

}  // namespace

int loadCatalogue(const char* path, FILE* out, FILE* diag)
{
    fprintf(out, "loading %s\n", path);
    {
        // The tree lives only in this scope; the rules keep numbers alone.
        XMLResults results;
        XMLNode document = catalogueDocument(path, diag, results);
        const char* version = document.getChildNode("version").getText(0);
        fprintf(out, "version = %s\n", version ? version : "");
        XMLNode deviceTypes = document.getChildNode("devicetypes");
        loadDeviceTypes(deviceTypes);
        if (path[0] != '\0' && results.error == XML_ERROR_NONE) {
            // Behind text in front of the root nothing is where the loader
            // looks; that one reason says it better than a warning per element.
            CatalogueWarnings warnings{diag, path};
            if (results.commentLine > 0)
                warnNestedComment(warnings, results.commentLine);
            if (results.strayLine == 0)
                checkDocument(warnings, document, deviceTypes);
            finishWarnings(warnings);
            if (deviceMeasurementConvertors.empty())
                reportNoDeviceType(diag, path, document, deviceTypes, results);
        }
    }
    if (!deviceMeasurementConvertors.empty()) {
        fprintf(out, "success (%d types)\n", static_cast<int>(deviceMeasurementConvertors.size()));
        return 1;
    }
    // A file that gave no device type: once more with the built-in catalogue.
    if (path[0] != '\0')
        return loadCatalogue("", out, diag);
    fputs("failed\n", out);
    return 0;
}

int LoadConvertInfoXML(const char* path)
{
    return loadCatalogue(path, stdout, stderr);
}
