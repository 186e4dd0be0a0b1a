/*
 * Turns the simulator's argument list into a filled SimOptions and decides whether a numbered
 * transfer is hit by a fault. simParseOptions walks argv and hands each option to parseOne, which
 * splits off the name and passes it with its value to applyValue, or alone to applyFlag. The small
 * number parsers check digits and ranges, and parseOne turns a false from them into an error text.
 * Parsing stops at the first bad option and leaves the earlier ones applied, so the struct is
 * meaningful only after SIM_OPTIONS_OK.
 */
#include "sim/sim_options.h"

#include "sim/sim_text.h"

#include <cstring>

// Nothing ties this text to the parsers: a changed option name, default or range has to be changed
// here by hand as well.
const char simUsage[] =
    "usage: tavrix_sim [options] -- command [arguments...]\n"
    "Runs the command inside a umockdev testbed that holds an emulated tavrix\n"
    "receiver (USB 0451:3211, bus 1, device 2) and exits with its status\n"
    "(128+signal when it was killed).\n"
    "\n"
    "Diagnostics (never on standard output):\n"
    "  -q, --quiet               no diagnostics (default)\n"
    "  -v, --verbose             diagnostics on standard error\n"
    "  --log FILE                diagnostics into FILE\n"
    "  --trace FILE              every frame and event, one line each, flushed:\n"
    "                            OUT <hex> / IN <hex> (OUT2 / IN2: second receiver),\n"
    "                            PLUG <bus> <addr>, UNPLUG, STALL OUT|IN,\n"
    "                            PIPE OUT|IN, and at exit\n"
    "                            STATS exchanges=<n> outstanding=<urbs>\n"
    "Receivers:\n"
    "  --no-receiver             no receiver at all\n"
    "  --second-receiver         a second receiver at bus 1, device 3, listed\n"
    "                            after the first\n"
    "  --unplug-after N          unplug the receiver after N exchanges\n"
    "  --replug-delay MS         back at a new address MS ms after the unplug\n"
    "                            (default 3000; negative: never back)\n"
    "Transfer faults (N[@SKIP]: transfers SKIP+1..SKIP+N of that endpoint):\n"
    "  --stall-out N[@SKIP]      OUT transfers never complete (time-out)\n"
    "  --stall-in N[@SKIP]       IN transfers never complete (time-out)\n"
    "  --stall-out-every N       every Nth OUT transfer never completes\n"
    "  --stall-in-every N        every Nth IN transfer never completes\n"
    "  --pipe-out N[@SKIP]       OUT transfers fail with -EPIPE\n"
    "  --pipe-in N[@SKIP]        IN transfers fail with -EPIPE\n"
    "  --pipe-out-every N        every Nth OUT transfer fails with -EPIPE\n"
    "  --pipe-in-every N         every Nth IN transfer fails with -EPIPE\n"
    "Content:\n"
    "  --script FILE             queue frames and records from FILE:\n"
    "                              frame <128 hex digits>\n"
    "                              record <8|9|10> <code hex> <raw hex> <offset s> [signal]\n"
    "                              # comment\n"
    "  --burst N:S               queue N records stamped S seconds ahead\n"
    "  --storm                   every read answered with at least one record\n"
    "  --random SEED             every reply is 64 random bytes (seeded)\n"
    "  --random-records SEED     every plain read answered with status 0 and\n"
    "                            0 to 6 random records (seeded)\n"
    "  --no-nodes                no sensor nodes (only scripted content)\n"
    "  --period S                seconds between readings of a node (default 5)\n"
    "  --drift S                 device clock minus host clock at start (default 0)\n"
    "  --slow PPM                the device clock loses PPM millionths of a second\n"
    "                            every second (negative: gains; default 0)\n"
    "  -h, --help                this text\n";

bool simFaultHits(const SimFault& fault, uint64_t n)
{
    // The first test keeps the unsigned subtraction from wrapping, and subtracting avoids a skip +
    // count that could overflow 32 bits. With count 2 and skip 3, transfers 4 and 5 are hit: 5 - 3
    // = 2 is within count, 6 - 3 = 3 is not. A count of 0 hits nothing here.
    if (n > fault.skip && n - fault.skip <= fault.count)
        return true;
    // Adds to the range above, and skip has no effect on it. The zero test also guards the modulo
    // against division by zero.
    return fault.every != 0 && n % fault.every == 0;
}

namespace {

// A decimal integer with an optional sign and nothing after it, lo..hi.
bool parseInteger(const char* text, int64_t lo, int64_t hi, int64_t* out)
{
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    // An empty text or a lone sign has no digits and is refused.
    if (!*p)
        return false;
    int64_t v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        int digit = *p - '0';
        // Has to come before the multiplication, since signed overflow is undefined behaviour.
        if (v > (INT64_MAX - digit) / 10)  // exact: INT64_MAX itself still fits
            return false;
        v = v * 10 + digit;
    }
    // Cannot overflow, as v is at most INT64_MAX; INT64_MIN itself is therefore out of reach.
    if (negative)
        v = -v;
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Parses in 64 bits so that a negative value or one above UINT32_MAX is refused instead of
// wrapping in the cast.
bool parseCount(const char* text, uint32_t lo, uint32_t* out)
{
    int64_t v = 0;
    if (!parseInteger(text, lo, UINT32_MAX, &v))
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A seed of the random replies, 0 .. 2^63-1.
bool parseSeed(const char* text, uint64_t* seed)
{
    int64_t v = 0;
    if (!parseInteger(text, 0, INT64_MAX, &v))
        return false;
    *seed = static_cast<uint64_t>(v);
    return true;
}

// "N" or "N@SKIP".
bool parseRange(const char* text, SimFault* fault)
{
    // parseInteger accepts nothing after the digits, so the part before the @ is copied out and
    // terminated. "5@2" gives count 5 and skip 2, which hits transfers 3 to 7.
    char buf[32];
    const char* at = strchr(text, '@');
    size_t len = at ? static_cast<size_t>(at - text) : strlen(text);
    if (len >= sizeof buf)
        return false;
    memcpy(buf, text, len);
    buf[len] = '\0';
    if (!parseCount(buf, 1, &fault->count))
        return false;
    return !at || parseCount(at + 1, 0, &fault->skip);
}

// "N:S".
bool parseBurst(const char* text, SimOptions* o)
{
    char buf[32];
    const char* colon = strchr(text, ':');
    if (!colon)
        return false;
    size_t len = static_cast<size_t>(colon - text);
    if (len >= sizeof buf)
        return false;
    memcpy(buf, text, len);
    buf[len] = '\0';
    // N is at least 1, while S may be negative: "3:-60" gives burstCount 3 and burstAheadSeconds
    // -60.
    return parseCount(buf, 1, &o->burstCount) &&
           parseInteger(colon + 1, INT32_MIN, INT32_MAX, &o->burstAheadSeconds);
}

// Options that take a value, and where it goes.
bool applyValue(const char* name, const char* value, SimOptions* o)
{
    int64_t v = 0;
    if (!strcmp(name, "--log")) {
        // The path is kept as a pointer into argv, not copied, so argv has to outlive the options.
        // -q, -v and --log all set logMode, and the last one given wins.
        o->logMode = SIM_LOG_FILE;
        o->logPath = value;
        return *value != '\0';
    }
    // Stores the pointer and tests its first character in one expression; an empty path is a bad
    // value.
    if (!strcmp(name, "--trace"))
        return *(o->tracePath = value) != '\0';
    if (!strcmp(name, "--script"))
        return *(o->scriptPath = value) != '\0';
    if (!strcmp(name, "--unplug-after"))
        return parseCount(value, 1, &o->unplugAfter);
    if (!strcmp(name, "--replug-delay"))
        return parseInteger(value, INT32_MIN, INT32_MAX, &o->replugDelayMs);
    if (!strcmp(name, "--stall-out"))
        return parseRange(value, &o->stallOut);
    if (!strcmp(name, "--stall-in"))
        return parseRange(value, &o->stallIn);
    if (!strcmp(name, "--pipe-out"))
        return parseRange(value, &o->pipeOut);
    if (!strcmp(name, "--pipe-in"))
        return parseRange(value, &o->pipeIn);
    if (!strcmp(name, "--stall-out-every"))
        return parseCount(value, 1, &o->stallOut.every);
    if (!strcmp(name, "--stall-in-every"))
        return parseCount(value, 1, &o->stallIn.every);
    if (!strcmp(name, "--pipe-out-every"))
        return parseCount(value, 1, &o->pipeOut.every);
    if (!strcmp(name, "--pipe-in-every"))
        return parseCount(value, 1, &o->pipeIn.every);
    if (!strcmp(name, "--burst"))
        return parseBurst(value, o);
    // Shares randomSeed with --random-records: when both are given, both flags are set and the
    // later seed stays.
    if (!strcmp(name, "--random")) {
        o->model.randomReplies = true;
        return parseSeed(value, &o->model.randomSeed);
    }
    if (!strcmp(name, "--random-records")) {
        o->model.randomRecords = true;
        return parseSeed(value, &o->model.randomSeed);
    }
    // periodSeconds is an int, so the value goes through v and is narrowed only after the range
    // check.
    if (!strcmp(name, "--period")) {
        if (!parseInteger(value, 1, 86400, &v))
            return false;
        o->model.periodSeconds = static_cast<int>(v);
        return true;
    }
    if (!strcmp(name, "--drift"))
        return parseInteger(value, INT32_MIN, INT32_MAX, &o->model.driftSeconds);
    if (!strcmp(name, "--slow"))
        return parseInteger(value, -1000000, 1000000, &o->model.slowPpm);
    // Reached only by a name that is listed in kValueOptions but has no branch above; parseOne
    // would report it as a bad value.
    return false;
}

// Decides whether parseOne looks for a value at all. An option handled in applyValue but absent
// here would go to applyFlag and be refused as unknown.
const char* const kValueOptions[] = {
    "--log", "--trace", "--script", "--unplug-after", "--replug-delay", "--stall-out",
    "--stall-in", "--pipe-out", "--pipe-in", "--stall-out-every", "--stall-in-every",
    "--pipe-out-every", "--pipe-in-every", "--burst", "--random", "--random-records", "--period",
    "--drift", "--slow",
};

bool takesValue(const char* name)
{
    for (const char* option : kValueOptions)
        if (!strcmp(name, option))
            return true;
    return false;
}

// Options without a value; false when the name is not one of them.
bool applyFlag(const char* name, SimOptions* o)
{
    if (!strcmp(name, "-h") || !strcmp(name, "--help"))
        o->bHelp = true;
    else if (!strcmp(name, "-q") || !strcmp(name, "--quiet"))
        o->logMode = SIM_LOG_QUIET;
    else if (!strcmp(name, "-v") || !strcmp(name, "--verbose"))
        o->logMode = SIM_LOG_STDERR;
    else if (!strcmp(name, "--no-receiver"))
        o->bNoReceiver = true;
    else if (!strcmp(name, "--second-receiver"))
        o->bSecondReceiver = true;
    else if (!strcmp(name, "--storm"))
        o->model.storm = true;
    else if (!strcmp(name, "--no-nodes"))
        o->model.nodes = false;
    else
        return false;
    return true;
}

// Returns the error code so that callers can report and leave in one statement. A text too long
// for err is cut short, which is why the result of the append is dropped.
int fail(char* err, const char* errEnd, const char* what, const char* name)
{
    (void)simAppend(simAppend(err, errEnd, what), errEnd, name);
    return SIM_OPTIONS_ERR;
}

// One option at argv[*i]; moves *i past its value.
int parseOne(int argc, char** argv, int* i, SimOptions* o, char* err, const char* errEnd)
{
    const char* arg = argv[*i];
    char name[32];
    const char* value = nullptr;
    // Only the first = splits, so a value may hold further ones. "--stall-out=5@2" gives the name
    // --stall-out and the value 5@2.
    const char* eq = strchr(arg, '=');
    size_t len = eq ? static_cast<size_t>(eq - arg) : strlen(arg);
    // The known names are all shorter than the buffer, so one that does not fit cannot be known.
    if (len >= sizeof name)
        return fail(err, errEnd, "unknown option: ", arg);
    memcpy(name, arg, len);
    name[len] = '\0';
    if (!takesValue(name)) {
        // A flag with a value attached, such as --storm=1, is refused too.
        if (eq || !applyFlag(name, o))
            return fail(err, errEnd, "unknown option: ", arg);
        return SIM_OPTIONS_OK;
    }
    if (eq) {
        value = eq + 1;
    } else {
        if (*i + 1 >= argc)
            return fail(err, errEnd, "missing value for ", name);
        // The next word is taken whatever it looks like, so "--drift -5" works. Moving *i makes
        // the caller's loop step over the value.
        value = argv[++*i];
    }
    // The inner appends run first and build the text from left to right, as in: bad value "0" for
    // --period.
    if (!applyValue(name, value, o))
        return fail(simAppend(simAppend(err, errEnd, "bad value \""), errEnd, value), errEnd,
                    "\" for ", name);
    return SIM_OPTIONS_OK;
}

}  // namespace

int simParseOptions(int argc, char** argv, SimOptions* o, char* err, const char* errEnd)
{
    *o = SimOptions{};
    int i = 1;
    for (; i < argc; i++) {
        if (!strcmp(argv[i], "--")) {
            // The -- itself is not part of the command. For "tavrix_sim -v -- ls -l" commandIndex
            // becomes 3.
            i++;
            break;
        }
        // A lone - counts as the start of the command, not as an option.
        if (argv[i][0] != '-' || argv[i][1] == '\0')
            break;
        if (parseOne(argc, argv, &i, o, err, errEnd) != SIM_OPTIONS_OK)
            return SIM_OPTIONS_ERR;
    }
    // i is at least 1 here, so 0 stays free to mean that there is no command.
    if (i < argc)
        o->commandIndex = i;
    else if (!o->bHelp)
        return fail(err, errEnd, "no command given after --", "");
    return SIM_OPTIONS_OK;
}
