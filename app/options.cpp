/*
 * Turns the command line into an Options record by way of the ROWS table. options_parse hands each
 * "--" argument to applyOption, which finds its row and calls that row's apply function to check
 * and store the value. The first result other than OPTIONS_OK ends the parse, and
 * options_print_error looks the refused argument up again to word its message. The receiver port,
 * the file names and the refused argument point into argv, so argv must outlive the record.
 */
#include "app/options.h"

#include <cstdio>
#include <cstring>

#include "platform/results.h"
#include "platform/str.h"
#include "receiver/usb_port.h"

namespace {

constexpr int64_t DURATION_MAX_SECONDS = 30LL * 24 * 3600;
constexpr int DURATION_DIGITS_MAX = 8;  // 30 d is 2592000 s: 7 digits

// One option: its name, the name of its value ("" for none), its help
// text, and what it does with the value.
struct OptionRow {
    const char* name;
    const char* valueName;
    const char* help;
    const char* form;  // what a good value looks like, for the refusal message
    int (*apply)(const char* value, Options& out);
};

int applyKeep(const char* value, Options& out)
{
    // A value that passes is at most eight digits and a unit, so no more than nine characters go
    // into keepText.
    if (!options_duration_ms(value, out.keepMs))
        return OPTIONS_BAD_VALUE;
    (void)strcat1(out.keepText, out.keepText + sizeof out.keepText, value);
    return OPTIONS_OK;
}

int applyReceiver(const char* value, Options& out)
{
    UsbPort port;
    // Parsing serves only to refuse a malformed port here; the result is dropped and the text
    // itself is stored.
    if (usb_port_parse(value, &port) != USB_OK)
        return OPTIONS_BAD_VALUE;
    out.receiverPort = value;
    return OPTIONS_OK;
}

// The file itself is read once the command line is through (see main).
int applyCaFile(const char* value, Options& out)
{
    if (!value[0])
        return OPTIONS_BAD_VALUE;
    out.caFile = value;
    return OPTIONS_OK;
}

// 1 to DELIVERY_PARALLEL_MAX, in plain decimal digits.
int applyParallel(const char* value, Options& out)
{
    int n = 0;
    const char* p = value;
    // Stopping after three digits keeps n small: "1000" leaves its last 0 unread, and the
    // end-of-text test below then refuses it.
    for (; *p >= '0' && *p <= '9' && p - value < 3; ++p)
        n = n * 10 + (*p - '0');
    if (p == value || *p != '\0' || n < 1 || n > DELIVERY_PARALLEL_MAX)
        return OPTIONS_BAD_VALUE;
    out.parallel = n;
    return OPTIONS_OK;
}

int applyHelp(const char*, Options&) { return OPTIONS_HELP; }

const OptionRow ROWS[] = {
    {"--keep", "DURATION",
     "keep readings the server did not take and send them again, for up to DURATION "
     "(<n>s, <n>m, <n>h or <n>d, from 1s to 30d)",
     "<n>s, <n>m, <n>h or <n>d, from 1s to 30d", applyKeep},
    {"--receiver", "PORT",
     "use only the receiver on this USB port, as lsusb -t and /sys/bus/usb/devices name it "
     "(<bus>-<port>[.<port>]..., e.g. 1-1.2)",
     "<bus>-<port>[.<port>]..., as in 1-1.2", applyReceiver},
    {"--ca-file", "FILE",
     "for https servers, trust the CA certificates in FILE (PEM) instead of the system's",
     "a PEM file of CA certificates", applyCaFile},
    {"--parallel", "N",
     "send up to N requests at once (1 to 16; 1, the default, sends strictly oldest first)",
     "a number from 1 to 16", applyParallel},
    {"--help", "", "show this text", "", applyHelp},
};

// The row whose name `arg` carries, alone or before '='; `value` then
// points after the '=' (nullptr without one).
const OptionRow* findRow(const char* arg, const char*& value)
{
    for (const OptionRow& row : ROWS) {
        size_t n = strlen(row.name);
        // The name must end where the row's does, so "--keeper=1h" does not match --keep.
        if (strncmp(arg, row.name, n) != 0 || (arg[n] != '\0' && arg[n] != '='))
            continue;
        // An empty value differs from a missing one: "--keep=" gives "", "--keep" gives nullptr.
        value = arg[n] == '=' ? arg + n + 1 : nullptr;
        return &row;
    }
    return nullptr;
}

int applyOption(const char* arg, Options& out)
{
    const char* value = nullptr;
    const OptionRow* row = findRow(arg, value);
    // A value for an option that takes none, as in "--help=x", makes it unknown.
    if (!row || (!row->valueName[0] && value))
        return OPTIONS_UNKNOWN;
    // Past this test, a row that takes a value never gets nullptr in apply.
    if (row->valueName[0] && !value)
        return OPTIONS_BAD_VALUE;
    return row->apply(value, out);
}

bool isOption(const char* arg) { return arg[0] == '-' && arg[1] == '-'; }

int64_t unitSeconds(char unit)
{
    switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    default: return 0;
    }
}

}  // namespace

// ms is set only on success. "90m" gives 90 * 60 = 5400 s, so 5400000 ms; "31d" gives 2678400 s,
// over the limit of 2592000.
bool options_duration_ms(const char* text, int64_t& ms)
{
    int64_t n = 0;
    int digits = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Leading zeros count too. The limit keeps the product below in range: 99999999 days is
        // about 8.6e12 seconds.
        if (++digits > DURATION_DIGITS_MAX)
            return false;
        n = n * 10 + (*p - '0');
    }
    // unitSeconds is 0 for the terminating NUL, so p[1] is read only after a real unit.
    if (digits == 0 || !unitSeconds(p[0]) || p[1] != '\0')
        return false;
    int64_t seconds = n * unitSeconds(p[0]);
    if (seconds < 1 || seconds > DURATION_MAX_SECONDS)
        return false;
    ms = seconds * 1000;
    return true;
}

int options_parse(int argc, char** argv, Options& out)
{
    out = Options{};
    out.parallel = 1;
    int i = 1;
    if (i < argc && strcmp(argv[i], "-v") == 0) {
        out.verbose = true;
        ++i;
    }
    for (; i < argc && isOption(argv[i]); ++i) {
        int result = applyOption(argv[i], out);
        // OPTIONS_HELP ends the parse here as well, leaving ruleFile at nullptr.
        if (result != OPTIONS_OK) {
            out.refused = argv[i];
            return result;
        }
    }
    out.ruleFile = i < argc ? argv[i] : nullptr;
    return OPTIONS_OK;
}

void options_print_error(int result, const Options& options)
{
    const char* arg = options.refused ? options.refused : "";
    if (result == OPTIONS_UNKNOWN) {
        fprintf(stderr, "unknown option %s\n", arg);
        return;
    }
    const char* value = nullptr;
    const OptionRow* row = findRow(arg, value);
    // A non-null value means it was given but refused; otherwise the "=" was missing.
    if (row && value)
        fprintf(stderr, "bad value for %s: \"%s\" (give %s)\n", row->name, value, row->form);
    else if (row)
        fprintf(stderr, "%s needs a value: %s=%s (%s)\n", row->name, row->name, row->valueName,
                row->form);
}

void options_print_help()
{
    for (const OptionRow& row : ROWS) {
        if (row.valueName[0])
            printf("%s=%s:\t%s\n", row.name, row.valueName, row.help);
        else
            printf("%s:\t%s\n", row.name, row.help);
    }
}
