#pragma once
// The command line: "-v" first keeps its meaning, then options written
// "--name" or "--name=value", then the rule file. Each option is one row of
// a table in options.cpp, which also gives its line of the --help text.
#include <cstdint>

#include "delivery/delivery.h"
#include "status/status_address.h"

struct Options {
    bool verbose;
    int64_t keepMs;  // --keep, 0 when not given
    char keepText[DELIVERY_KEEP_TEXT_SIZE];
    const char* receiverPort;  // --receiver, nullptr when not given
    const char* caFile;    // --ca-file, nullptr when not given
    const char* proxy;     // --proxy, nullptr when not given ("env": from the environment)
    const char* noProxy;   // --no-proxy, nullptr when not given
    const char* spoolPath;  // --spool, nullptr when not given
    int64_t spoolMaxBytes;  // --spool-max, SPOOL_MAX_DEFAULT_MB MiB when not given
    char spoolMaxText[DELIVERY_KEEP_TEXT_SIZE];  // as written, or "64M"
    int parallel;          // --parallel, 1 when not given
    bool statusOn;         // --status given
    StatusAddress status;  // where the status page listens
    const char* also[DELIVERY_ALSO_MAX];  // --also rule files, in the order given
    int alsoCount;
    const char* ruleFile;  // nullptr when none is named
    const char* refused;   // the argument refused, for the message
};

// Reads argv[1..argc-1] into `out`. --spool without --keep keeps for 7d. Returns OPTIONS_OK, OPTIONS_HELP,
// OPTIONS_UNKNOWN or OPTIONS_BAD_VALUE (out.refused names the argument).
[[nodiscard]] int options_parse(int argc, char** argv, Options& out);

// The message for a refused argument, on stderr.
void options_print_error(int result, const Options& options);

// One line per option, after the usage text of --help.
void options_print_help();

// Reads a duration "<n>s", "<n>m", "<n>h" or "<n>d" of 1 s to 30 d into
// milliseconds. False for anything else.
[[nodiscard]] bool options_duration_ms(const char* text, int64_t& ms);

// Reads a size "<n>", "<n>K", "<n>M" or "<n>G" (units of 1024) of 1 MiB to
// 16 GiB into bytes. False for anything else.
[[nodiscard]] bool options_size_bytes(const char* text, int64_t& bytes);
