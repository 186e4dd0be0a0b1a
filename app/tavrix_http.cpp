// tavrix_http: polls a tavrix USB receiver and reports every recent
// reading to a web server as one HTTP request. Entry point, start-up and
// main loop.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/globals.h"
#include "app/options.h"
#include "measurement/deviceCatalogue.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "receiver/usb_file.h"
#include "receiver/usb_loop.h"
#include "report/delivery.h"
#include "report/rulefile.h"
#include "report/tls_stream.h"

int kbhit();
int usage();

namespace {

constexpr int64_t PAUSE_MS = 2000;    // from the end of one pass to the start of the next
constexpr int64_t ENTER_LOOK_MS = 100;  // how often a pause looks for Enter
// Bound on the requests of one pause, beyond the bound of time: each step
// sends one request or waits for the next one's due time.
constexpr int SEND_STEPS_MAX = 2 * DELIVERY_QUEUE_CAP + 2;

constexpr int CA_WHY_SIZE = 600;  // the path and OpenSSL's reason

// Trusts the CA file of --ca-file for https servers. It is read now, so a
// bad one stops the start. False after saying why.
bool useCaFile(const char* path)
{
    char why[CA_WHY_SIZE];
    if (tls_use_ca_file(path, why, why + sizeof why) == TLS_OK)
        return true;
    fprintf(stderr, "--ca-file: %s\n", why);
    return false;
}

// Takes every byte waiting on standard input straight from descriptor 0,
// bypassing stdio so that nothing typed can hide in a buffer kbhit cannot
// see. True when a newline was among them.
bool enter_pressed(int waiting)
{
    bool newline = false;
    char chunk[256];
    while (waiting > 0) {
        size_t want = waiting < static_cast<int>(sizeof chunk) ? static_cast<size_t>(waiting)
                                                                : sizeof chunk;
        ssize_t got = read(0, chunk, want);
        if (got <= 0)
            break;
        if (memchr(chunk, '\n', static_cast<size_t>(got)))
            newline = true;
        waiting -= static_cast<int>(got);
    }
    return newline;
}

bool enter_now()
{
    int waiting = kbhit();
    return waiting > 0 && enter_pressed(waiting);
}

void sleep_ms(int64_t ms)
{
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Sleeps until `until` (monotonic), looking for Enter now and then. True
// when Enter was pressed.
bool pause_until(int64_t until)
{
    for (;;) {
        int64_t left = until - hostclock_monotonic_ms();
        if (left <= 0)
            return false;
        sleep_ms(left < ENTER_LOOK_MS ? left : ENTER_LOOK_MS);
        if (enter_now())
            return true;
    }
}

// Sends the waiting readings, oldest first, until `windowEnd`; a request
// once begun keeps its own bounds. Enter is looked for between requests;
// once it has been pressed (`stopping`), only readings due now are sent,
// so a kept reading's wait does not hold up the stop. Returns `stopping`,
// made true when Enter came meanwhile.
bool send_waiting(int64_t windowEnd, bool stopping)
{
    for (int step = 0; step < SEND_STEPS_MAX; ++step) {
        delivery_tick();
        int64_t now = hostclock_monotonic_ms();
        int64_t due = delivery_next_due_ms();
        if (now >= windowEnd || due < 0)
            break;
        if (due > now) {
            if (stopping || due >= windowEnd)
                break;
            stopping = pause_until(due);
            continue;
        }
        (void)delivery_send_next();
        stopping = stopping || enter_now();
    }
    return stopping;
}

// Reads the command line; returns -1 to go on, or the exit status.
int read_command_line(int argc, char** argv, Options& options)
{
    int parsed = options_parse(argc, argv, options);
    if (parsed == OPTIONS_HELP) {
        (void)usage();
        options_print_help();
        return 0;
    }
    if (parsed == OPTIONS_UNKNOWN) {
        options_print_error(parsed, options);
        return usage();
    }
    if (parsed != OPTIONS_OK) {
        options_print_error(parsed, options);
        return 1;
    }
    return -1;
}

}  // namespace

int usage()
{
    printf("tavrix_http version %s\n", TAVRIX_VERSION);
    puts("reads data from a tavrix device and sends the measurement data as http requests");
    puts("usage:");
    puts("tavrix_http [options] rule_file");
    puts("options:");
    puts("-v:\tverbose");
    puts("rule_file:\tmessages are sent according to this rule file");
    return 1;
}

// Bytes waiting on standard input; a failed query counts as none.
int kbhit()
{
    int waiting = 0;
    if (ioctl(0, FIONREAD, &waiting) != 0)
        return 0;
    return waiting;
}

void init()
{
    usbCountdown = USB_COUNTDOWN_START;
    basetime = compute_basetime();
    if (bVerbose)
        printf("basetime = %ld\n", static_cast<long>(basetime));
    (void)usbDevice.Open();  // a missing receiver is looked for again every pass
    (void)SetUSBClock();
    (void)LoadConvertInfoXML("./device.xml");
}

int main(int argc, char** argv)
{
    bVerbose = false;
    // Line-buffered even into a pipe or the journal, so status lines are
    // seen when they happen.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc <= 1)
        return usage();
    Options options;
    int status = read_command_line(argc, argv, options);
    if (status >= 0)
        return status;
    if (options.caFile && !useCaFile(options.caFile))
        return 1;

    puts("hit enter to stop");
    if (options.verbose) {
        bVerbose = true;
        puts("verbose output");
    }
    if (!options.ruleFile) {
        fprintf(stderr, "no rule file named on the command line\n");
        return 1;
    }
    if (load_rulefile(options.ruleFile) != RULEFILE_OK)
        return 1;
    (void)rulefile_check(options.ruleFile);

    delivery_configure(options.keepMs, options.keepText);
    init();
    delivery_tick();  // a first pass that never ends gives the queue turns from here
    // One pass, then the pause: the readings it queued are sent while
    // they wait, and what is left of the 2 seconds is slept. Enter during
    // the pause ends the loop after one more pass.
    bool stopping = false;
    for (;;) {
        (void)usb_loop();
        stopping = stopping || enter_now();
        int64_t windowEnd = hostclock_monotonic_ms() + PAUSE_MS;
        if (send_waiting(windowEnd, stopping))
            break;
        stopping = pause_until(windowEnd);
    }
    delivery_finish();
    usbDevice.Close();
    tls_release();
    return 0;
}
