// Arbitrary bytes as the catalogue file, then each loaded rule converts a
// few readings. Whatever the file holds, the loader must end with rules:
// the built-in catalogue stands in for anything unusable. A file the reader
// refuses gives exactly one line, its reason, and the built-in catalogue;
// a file that is read gives at most one reason line (when it holds no
// device type, again with the built-in catalogue) among its warnings.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "measurement/catalogueMessages.h"
#include "measurement/deviceCatalogue.h"
#include "measurement/deviceMeasurementConvertor.h"
#include "xml/xml_reader.h"

namespace {

// One file for the whole run, removed at exit.
class TempFile {
public:
    TempFile()
    {
        char name[] = "/tmp/fuzz_catalogue.XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            path_ = name;
        }
    }
    ~TempFile()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

bool writeAll(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

void convertSome()
{
    static const unsigned short raws[] = {0, 1, 3000, 0x7FFF, 0x8000, 0xFFFF};
    for (const CDeviceMeasurementConvertor& rule : deviceMeasurementConvertors) {
        for (unsigned short raw : raws) {
            convert out{};
            (void)rule.Convert(rule.wCodeMatch, raw, out);
        }
    }
}

bool sameFloat(float a, float b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

bool sameRules(const std::vector<CDeviceMeasurementConvertor>& a,
               const std::vector<CDeviceMeasurementConvertor>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k) {
        const CDeviceMeasurementConvertor& x = a[k];
        const CDeviceMeasurementConvertor& y = b[k];
        if (x.nScale != y.nScale || x.wCodeMask != y.wCodeMask || x.wCodeMatch != y.wCodeMatch ||
            x.nType != y.nType || x.nIdMask != y.nIdMask || x.bSigned != y.bSigned ||
            !sameFloat(x.fLowLimit, y.fLowLimit) || !sameFloat(x.fHighLimit, y.fHighLimit) ||
            x.coefficients.size() != y.coefficients.size())
            return false;
        for (size_t c = 0; c < x.coefficients.size(); ++c)
            if (!sameFloat(x.coefficients[c], y.coefficients[c]))
                return false;
    }
    return true;
}

const std::vector<CDeviceMeasurementConvertor>& builtInRules()
{
    static const std::vector<CDeviceMeasurementConvertor> rules = [] {
        (void)loadCatalogue("", stdout, stdout);
        return deviceMeasurementConvertors;
    }();
    return rules;
}

// The diagnosis of one load, as lines.
struct Diagnosis {
    std::vector<std::string> lines;
    size_t reasons = 0;  // lines that report the file as not used
};

Diagnosis loadWithDiagnosis(const std::string& path)
{
    Diagnosis d;
    char* text = nullptr;
    size_t size = 0;
    FILE* diag = open_memstream(&text, &size);
    if (!diag)
        abort();
    if (loadCatalogue(path.c_str(), stdout, diag) != 1)
        abort();
    fclose(diag);
    std::string all(text, size);
    free(text);
    const std::string tail = std::string(kCatalogueFallback) + "\n";
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            abort();  // every line is ended
        std::string line = all.substr(start, end + 1 - start);
        if (line.compare(0, path.size() + 1, path + ":") != 0)
            abort();  // every line names the file
        if (line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            ++d.reasons;
        d.lines.push_back(line);
        start = end + 1;
    }
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TempFile file;
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;  // the loader's lines
    (void)quiet;
    if (file.path().empty() || !writeAll(file.path(), data, size))
        return 0;
    const std::vector<CDeviceMeasurementConvertor>& builtIn = builtInRules();
    XMLResults results{};
    (void)XMLNode::parseFile(file.path().c_str(), nullptr, &results);
    Diagnosis d = loadWithDiagnosis(file.path());
    if (deviceMeasurementConvertors.empty())
        abort();
    if (results.error != XML_ERROR_NONE) {
        // Refused: its reason alone, and the built-in catalogue.
        if (d.lines.size() != 1 || d.reasons != 1 ||
            !sameRules(deviceMeasurementConvertors, builtIn))
            abort();
    } else if (d.reasons > 1 ||
               (d.reasons == 1 && !sameRules(deviceMeasurementConvertors, builtIn))) {
        abort();  // read: at most one reason, and then the built-in catalogue
    }
    convertSome();
    return 0;
}
