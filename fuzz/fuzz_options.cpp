// Arbitrary command lines through the option table: the input is split at
// NUL bytes into the arguments after the program name. Whatever they are,
// the parse ends with a known result, a keep duration in range, and a rule
// file that is one of the arguments; a spool always with a keep duration
// and a bound in range; a --status address that is whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/options.h"
#include "platform/results.h"

namespace {

constexpr size_t ARGS_MAX = 16;
constexpr int64_t KEEP_MAX_MS = 30LL * 24 * 3600 * 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args = {"tavrix_http"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < ARGS_MAX; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty() && args.size() < ARGS_MAX)
        args.push_back(current);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);

    Options options;
    int result = options_parse(static_cast<int>(argv.size()), argv.data(), options);
    if (result != OPTIONS_OK && result != OPTIONS_HELP && result != OPTIONS_UNKNOWN &&
        result != OPTIONS_BAD_VALUE)
        abort();
    if (options.keepMs < 0 || options.keepMs > KEEP_MAX_MS || options.keepMs % 1000 != 0)
        abort();
    if ((options.keepMs > 0) != (options.keepText[0] != '\0'))
        abort();
    if (memchr(options.keepText, '\0', sizeof options.keepText) == nullptr)
        abort();
    if (memchr(options.spoolMaxText, '\0', sizeof options.spoolMaxText) == nullptr)
        abort();
    if (result == OPTIONS_OK &&
        (options.spoolMaxBytes < (1LL << 20) || options.spoolMaxBytes > (16LL << 30)))
        abort();
    if (result == OPTIONS_OK && options.spoolPath && (!options.spoolPath[0] || options.keepMs == 0))
        abort();
    if (result == OPTIONS_OK && options.ruleFile) {
        bool found = false;
        for (size_t i = 1; i < argv.size(); ++i)
            found = found || options.ruleFile == argv[i];
        if (!found)
            abort();
    }
    if (result == OPTIONS_UNKNOWN || result == OPTIONS_BAD_VALUE) {
        if (!options.refused)
            abort();
        options_print_error(result, options);  // to stderr; must not fail
    }
    int64_t bytes = -1;
    if (options_size_bytes(args.back().c_str(), bytes) &&
        (bytes < (1LL << 20) || bytes > (16LL << 30)))
        abort();
    if (options.statusOn) {
        const StatusAddress& a = options.status;
        if (a.port < 0 || a.port > 65535 || !memchr(a.host, '\0', sizeof a.host) || !a.host[0])
            abort();
        if (a.length != (a.ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)))
            abort();
    }
    int64_t ms = -1;
    if (options_duration_ms(args.back().c_str(), ms) && (ms < 1000 || ms > KEEP_MAX_MS))
        abort();
    return 0;
}
