// Arbitrary bytes as the catalogue file, then each loaded rule converts a
// few readings. Whatever the file holds, the loader must end with rules:
// the built-in catalogue stands in for anything unusable.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "measurement/deviceCatalogue.h"
#include "measurement/deviceMeasurementConvertor.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TempFile file;
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;  // the loader's lines
    (void)quiet;
    if (file.path().empty() || !writeAll(file.path(), data, size))
        return 0;
    if (LoadConvertInfoXML(file.path().c_str()) != 1 || deviceMeasurementConvertors.empty())
        abort();
    convertSome();
    return 0;
}
