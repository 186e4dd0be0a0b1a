/*
 * Turns the command line into an Options value and words the messages for arguments it refuses.
 * Parsing, refusal messages and help all read one table: an argument is looked up by name, and the
 * text after its '=' goes to the function in that row, which checks it and stores it. Paths, the
 * receiver port and the proxy texts are stored as pointers into argv, so argv must outlive the
 * Options. Parsing stops at the first result other than OPTIONS_OK and leaves that argument in
 * `refused`, where the error printer looks it up again.
 */
#include "app/options.h"

#include <cstdio>
#include <cstring>

#include "delivery/spool.h"
#include "http/proxy.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/tell.h"
#include "receiver/usb_port.h"

namespace {

constexpr int64_t DURATION_MAX_SECONDS = 30LL * 24 * 3600;
constexpr int DURATION_DIGITS_MAX = 8;  // 30 d is 2592000 s: 7 digits
constexpr int SIZE_DIGITS_MAX = 11;     // 16 GiB is 17179869184 bytes: 11 digits
const char* const SPOOL_KEEP_TEXT = "7d";  // --spool alone keeps this long
constexpr int64_t SPOOL_KEEP_MS = 7LL * 24 * 3600 * 1000;

// One option: its name, the name of its value ("" for none), its help
// text, and what it does with the value.
struct OptionRow {
    const char* name;
    const char* valueName;
    const char* help;
    const char* form;  // what a good value looks like, for the refusal message
    // applyOption passes a non-null value to rows that have a value name and null to the others.
    // The value may still be empty, as in "--spool=".
    int (*apply)(const char* value, Options& out);
};

int applyKeep(const char* value, Options& out)
{
    // An accepted duration is at least 1000 ms, so keepMs is 0 only while no --keep has been
    // taken. applyDefaults relies on that.
    if (!options_duration_ms(value, out.keepMs))
        return OPTIONS_BAD_VALUE;
    (void)strcat1(out.keepText, out.keepText + sizeof out.keepText, value);
    return OPTIONS_OK;
}

int applyReceiver(const char* value, Options& out)
{
    UsbPort port;
    if (usb_port_parse(value, &port) != USB_OK)
        return OPTIONS_BAD_VALUE;
    // The parsed port served only as a check and is dropped; the text itself is what main hands
    // on.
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

int applyProxy(const char* value, Options& out)
{
    ProxyServer proxy;
    // "env" is accepted without a look at the environment, which main reads later. For a URL the
    // parsed result is dropped and main parses the text again.
    if (strcmp(value, "env") != 0 && proxy_parse(value, proxy) != PROXY_OK)
        return OPTIONS_BAD_VALUE;
    out.proxy = value;
    return OPTIONS_OK;
}

int applyNoProxy(const char* value, Options& out)
{
    // A length equal to the size is refused as well, because the terminating NUL needs a byte.
    if (strlen(value) >= PROXY_NO_PROXY_SIZE)
        return OPTIONS_BAD_VALUE;
    out.noProxy = value;
    return OPTIONS_OK;
}

int applySpool(const char* value, Options& out)
{
    if (!value[0])
        return OPTIONS_BAD_VALUE;
    out.spoolPath = value;
    return OPTIONS_OK;
}

int applySpoolMax(const char* value, Options& out)
{
    if (!options_size_bytes(value, out.spoolMaxBytes))
        return OPTIONS_BAD_VALUE;
    // The buffer already holds "64M" from options_parse, or the text of an earlier --spool-max.
    out.spoolMaxText[0] = '\0';
    (void)strcat1(out.spoolMaxText, out.spoolMaxText + sizeof out.spoolMaxText, value);
    return OPTIONS_OK;
}

// 1 to DELIVERY_PARALLEL_MAX, in plain decimal digits.
int applyParallel(const char* value, Options& out)
{
    int n = 0;
    const char* p = value;
    // Stopping after three digits keeps n at 999 or less. With "0016" the loop ends on the '6',
    // which is not the end of the text, so the value is refused; "016" passes as 16.
    for (; *p >= '0' && *p <= '9' && p - value < 3; ++p)
        n = n * 10 + (*p - '0');
    if (p == value || *p != '\0' || n < 1 || n > DELIVERY_PARALLEL_MAX)
        return OPTIONS_BAD_VALUE;
    out.parallel = n;
    return OPTIONS_OK;
}

int applyStatus(const char* value, Options& out)
{
    if (status_address_parse(value, out.status) != STATUS_ADDRESS_OK)
        return OPTIONS_BAD_VALUE;
    out.statusOn = true;
    return OPTIONS_OK;
}

int applyAlso(const char* value, Options& out)
{
    // The count is tested before the store below, so a rule file beyond DELIVERY_ALSO_MAX is
    // refused instead of written past the array.
    if (!value[0] || out.alsoCount == DELIVERY_ALSO_MAX)
        return OPTIONS_BAD_VALUE;
    out.also[out.alsoCount++] = value;
    return OPTIONS_OK;
}

// Any result but OPTIONS_OK ends the parsing, so arguments after --help are not looked at.
int applyHelp(const char*, Options&) { return OPTIONS_HELP; }

// Rows are printed by --help in this order. The limits in the texts are written by hand, so a
// change to a constant such as DURATION_MAX_SECONDS must be carried over to both the help and the
// form.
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
    {"--proxy", "URL",
     "send http and https requests through the HTTP proxy at URL "
     "(http://[user:password@]host:port), or with env through those of https_proxy and "
     "http_proxy",
     "http://[user:password@]host:port or env", applyProxy},
    {"--no-proxy", "HOSTS",
     "with --proxy, reach these hosts directly (comma-separated; a name covers the names "
     "below it, * all)",
     "host names separated by commas, at most 1023 characters", applyNoProxy},
    {"--parallel", "N",
     "send up to N requests at once (1 to 16; 1, the default, sends strictly oldest first)",
     "a number from 1 to 16", applyParallel},
    {"--spool", "FILE",
     "keep the readings not yet delivered in the SQLite database FILE too, so that a restart, "
     "a crash or a power cut loses none; implies --keep=7d unless --keep is given",
     "a file name", applySpool},
    {"--spool-max", "SIZE",
     "with --spool, drop the oldest readings beyond SIZE (<n>K, <n>M or <n>G, from 1M to 16G; "
     "64M when not given)",
     "<n>K, <n>M or <n>G, from 1M to 16G", applySpoolMax},
    {"--status", "[ADDR:]PORT",
     "serve a status page, metrics and JSON on PORT of ADDR (default 127.0.0.1; "
     "[::1]:PORT for IPv6, NAME:PORT for a host name, 0.0.0.0:PORT to be reached from the "
     "network)",
     "PORT, ADDR:PORT, [IPV6]:PORT or NAME:PORT, with PORT 0..65535", applyStatus},
    {"--also", "RULE_FILE",
     "send every reading to the server of RULE_FILE too, at its own pace (its own E, Z and B "
     "lines; up to 8 times)",
     "a rule file, at most 8 times", applyAlso},
    {"--help", "", "show this text", "", applyHelp},
};

// The row whose name `arg` carries, alone or before '='; `value` then
// points after the '=' (nullptr without one).
const OptionRow* findRow(const char* arg, const char*& value)
{
    for (const OptionRow& row : ROWS) {
        size_t n = strlen(row.name);
        // The character after the name must be checked because one name can begin another:
        // "--spool-max=1G" matches the 7 characters of "--spool", but arg[7] is '-', so the search
        // goes on.
        if (strncmp(arg, row.name, n) != 0 || (arg[n] != '\0' && arg[n] != '='))
            continue;
        value = arg[n] == '=' ? arg + n + 1 : nullptr;
        return &row;
    }
    return nullptr;
}

int applyOption(const char* arg, Options& out)
{
    const char* value = nullptr;
    const OptionRow* row = findRow(arg, value);
    // A value given to an option that takes none, as in "--help=x", counts as an unknown option.
    if (!row || (!row->valueName[0] && value))
        return OPTIONS_UNKNOWN;
    if (row->valueName[0] && !value)
        return OPTIONS_BAD_VALUE;
    return row->apply(value, out);
}

bool isOption(const char* arg) { return arg[0] == '-' && arg[1] == '-'; }

// Reads 1 to `most` decimal digits at `p` into `n`; the position after
// them, or nullptr for none or too many.
const char* readDigits(const char* p, int most, int64_t& n)
{
    int digits = 0;
    for (n = 0; *p >= '0' && *p <= '9'; ++p) {
        // Counting before the arithmetic bounds n, so the sum cannot overflow for the limits of 8
        // and 11 digits. Leading zeros count too.
        if (++digits > most)
            return nullptr;
        n = n * 10 + (*p - '0');
    }
    return digits > 0 ? p : nullptr;
}

// The end of the text means plain bytes. 0 marks an unknown unit, and the caller must rule it out
// before dividing by the result.
int64_t unitBytes(char unit)
{
    switch (unit) {
    case '\0': return 1;
    case 'K': return 1LL << 10;
    case 'M': return 1LL << 20;
    case 'G': return 1LL << 30;
    default: return 0;
    }
}

// --spool without --keep keeps for 7 days; the spool's bound by default.
void applyDefaults(Options& out)
{
    if (out.spoolPath && out.keepMs == 0) {
        out.keepMs = SPOOL_KEEP_MS;
        (void)strcat1(out.keepText, out.keepText + sizeof out.keepText, SPOOL_KEEP_TEXT);
    }
}

// Unlike a size, a duration needs its unit: a bare number gives 0 here and is refused.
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

bool options_size_bytes(const char* text, int64_t& bytes)
{
    int64_t n = 0;
    const char* p = readDigits(text, SIZE_DIGITS_MAX, n);
    // p[1] is read only when there is a unit letter; without one, p[0] is already the terminating
    // NUL.
    if (!p || !unitBytes(p[0]) || (p[0] && p[1] != '\0'))
        return false;
    int64_t unit = unitBytes(p[0]);
    // Dividing the limit avoids an overflow in the product, which 11 digits with 'G' could cause.
    // For "17G" the limit of 16 GiB divided by 1 GiB is 16, and 17 is refused.
    if (n > SPOOL_MAX_MOST / unit)
        return false;
    int64_t value = n * unit;
    if (value < SPOOL_MAX_LEAST || value > SPOOL_MAX_MOST)
        return false;
    bytes = value;
    return true;
}

bool options_duration_ms(const char* text, int64_t& ms)
{
    int64_t n = 0;
    const char* p = readDigits(text, DURATION_DIGITS_MAX, n);
    if (!p || !unitSeconds(p[0]) || p[1] != '\0')
        return false;
    // Eight digits times 86400 is below 8.7e12, so the product fits before the range is tested.
    // "30d" gives 2592000 and passes; "31d" gives 2678400 and does not.
    int64_t seconds = n * unitSeconds(p[0]);
    if (seconds < 1 || seconds > DURATION_MAX_SECONDS)
        return false;
    ms = seconds * 1000;
    return true;
}

int options_parse(int argc, char** argv, Options& out)
{
    // Clears what an earlier use left and gives "not given" its meaning of 0, false or nullptr;
    // the defaults that differ from these follow.
    out = Options{};
    out.parallel = 1;
    out.spoolMaxBytes = static_cast<int64_t>(SPOOL_MAX_DEFAULT_MB) << 20;
    (void)strcat1(out.spoolMaxText, out.spoolMaxText + sizeof out.spoolMaxText, "64M");
    static_assert(SPOOL_MAX_DEFAULT_MB == 64, "the text above");
    int i = 1;
    if (i < argc && strcmp(argv[i], "-v") == 0) {
        out.verbose = true;
        ++i;
    }
    for (; i < argc && isOption(argv[i]); ++i) {
        int result = applyOption(argv[i], out);
        if (result != OPTIONS_OK) {
            out.refused = argv[i];
            return result;
        }
    }
    // The first argument without a leading "--" is taken as the rule file, and nothing after it is
    // read.
    out.ruleFile = i < argc ? argv[i] : nullptr;
    // Done after the loop, so that --keep counts whether it stands before or after --spool.
    applyDefaults(out);
    return OPTIONS_OK;
}

namespace {

// A value's login (up to its last '@', after any "scheme://") is shown as
// "(hidden)": a password must reach no terminal or log, even mistyped.
// The value is told as its first `keep` bytes, `hidden`, then `rest`.
struct Masked {
    int keep;
    const char* hidden;
    const char* rest;
};

Masked masked(const char* value)
{
    const char* at = strrchr(value, '@');
    if (!at)
        return Masked{0, "", value};
    const char* scheme = strstr(value, "://");
    // A "://" after the '@' is not the scheme's; keep is then 0, so that nothing ahead of the '@'
    // is shown.
    int keep = scheme && scheme < at ? static_cast<int>(scheme + 3 - value) : 0;
    return Masked{keep, "(hidden)", at};
}

// An unknown option may be a mistyped --proxy: its value is masked too.
void printUnknown(const char* arg)
{
    const char* eq = strchr(arg, '=');
    if (!eq) {
        tell("unknown option %s\n", arg);
        return;
    }
    Masked m = masked(eq + 1);
    // The first precision covers the name and its '=', the second the scheme that masked() lets
    // through.
    tell("unknown option %.*s%.*s%s%s\n", static_cast<int>(eq + 1 - arg), arg, m.keep, eq + 1,
         m.hidden, m.rest);
}

}  // namespace

void options_print_error(int result, const Options& options)
{
    const char* arg = options.refused ? options.refused : "";
    if (result == OPTIONS_UNKNOWN) {
        printUnknown(arg);
        return;
    }
    const char* value = nullptr;
    const OptionRow* row = findRow(arg, value);
    // The value tells the two refusals apart: text after '=' was bad, or there was no '=' at all.
    if (row && value) {
        Masked m = strcmp(row->name, "--proxy") == 0 ? masked(value) : Masked{0, "", value};
        tell("bad value for %s: \"%.*s%s%s\" (give %s)\n", row->name, m.keep, value, m.hidden,
             m.rest, row->form);
    }
    if (row && !value)
        tell("%s needs a value: %s=%s (%s)\n", row->name, row->name, row->valueName, row->form);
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
