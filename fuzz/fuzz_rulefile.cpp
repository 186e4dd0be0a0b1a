// Rule-file loader and the check at start on arbitrary file contents: every
// slot stays terminated within its 256 bytes whatever the file holds, and
// the check (URL, method, template hints) reads only inside the slots.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/results.h"
#include "report/rulefile.h"

namespace {
std::string scratch_path()
{
    static std::string path = "/tmp/fuzz_rulefile." + std::to_string(getpid());
    return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The loader's own lines are not wanted, but the fuzzer reports on
    // stderr too, so stderr is silenced only around the call.
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    static int devNull = open("/dev/null", O_WRONLY);
    (void)quiet;
    const std::string path = scratch_path();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    fflush(stderr);
    int savedStderr = dup(2);
    dup2(devNull, 2);
    if (load_rulefile(path.c_str()) == RULEFILE_OK)
        (void)rulefile_check(path.c_str());
    fflush(stderr);
    dup2(savedStderr, 2);
    close(savedStderr);
    for (const char* slot : lines)
        if (memchr(slot, '\0', RULE_SLOT_SIZE) == nullptr || strlen(slot) > 253)
            abort();
    unlink(path.c_str());
    return 0;
}
