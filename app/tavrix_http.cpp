// tavrix_http: polls a tavrix USB receiver and reports every recent
// reading to a web server as one HTTP request. Entry point, start-up and
// main loop.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/options.h"
#include "app/service.h"
#include "app/status_page.h"
#include "delivery/delivery.h"
#include "delivery/spool.h"
#include "delivery/mqtt_output.h"
#include "measurement/deviceCatalogue.h"
#include "measurement/processData.h"
#include "mqtt/broker.h"
#include "http/transfer.h"
#include "net/tls_stream.h"
#include "platform/loop.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/trace.h"
#include "receiver/usb_file.h"
#include "receiver/usb_loop.h"
#include "report/rulefile.h"

int kbhit();
int usage();

namespace {

constexpr int64_t PAUSE_MS = 2000;    // from the end of one pass to the start of the next
// Once Enter has been seen, what the last pass queued is still sent for
// at most this long, so that a receiver that floods the queue cannot hold
// up the stop; then requests in flight get STOP_FLIGHT_MS more.
constexpr int64_t STOP_SEND_MS = 1000;
// After a stop, requests in flight get this long before they are given up.
constexpr int64_t STOP_FLIGHT_MS = 1000;
const char* const CATALOGUE_PATH = "./device.xml";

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

// Opens the spool of --spool, which then holds the queue's readings too.
// False after saying why: the start is refused.
bool useSpool(const Options& options, DeliveryQueue& queue)
{
    char why[SPOOL_REASON_SIZE];
    if (spool_open(options.spoolPath, options.spoolMaxBytes, why, why + sizeof why) != SPOOL_OK) {
        fprintf(stderr, "spool %s: %s\n", options.spoolPath, why);
        return false;
    }
    delivery_use_spool(queue, options.spoolMaxText);
    return true;
}

// The outputs of --also, each read and checked as the rule file is. False
// after saying why one cannot be used: the start is refused.
bool addOutputs(const Options& options, DeliveryQueue& queue)
{
    for (int i = 0; i < options.alsoCount; ++i) {
        const char* path = options.also[i];
        RuleLines rule;
        if (load_rulefile_into(path, rule) != RULEFILE_OK)
            return false;
        (void)rulefile_check_lines(path, rule);
        char why[HTTP_DEST_SIZE + 64] = "";
        if (delivery_add_output(queue, rule, path, why, why + sizeof why) < 0) {
            fprintf(stderr, "--also=%s: %s\n", path, why);
            return false;
        }
    }
    return true;
}

// The queue the decoder's readings go to, and whether the status page
// sees them first: the reporter's signature carries no argument.
DeliveryQueue* reportQueue = nullptr;
bool reportStatus = false;

int report_reading(const context& c)
{
    if (reportStatus)
        status_page_report(c);
    return delivery_enqueue(*reportQueue, c);
}

void reload_outputs(void* queue) { delivery_reload_outputs(*static_cast<DeliveryQueue*>(queue)); }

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

// The pause after Enter ends once nothing is due now and nothing is in
// flight; a kept reading's wait does not hold up the stop.
bool nothing_due() { return service_stop_signalled() || !delivery_due_now(*reportQueue); }

bool nothing_in_flight() { return delivery_in_flight(*reportQueue) == 0; }

// The requests a stop finds in flight get a bounded time to end; no new
// one is begun. Answers that have come already are taken first, so that
// a reading the server took counts as delivered.
void finish_in_flight(DeliveryQueue& queue)
{
    delivery_stop_beginning(queue);
    if (delivery_in_flight(queue) > 0)
        (void)loop_round(hostclock_monotonic_ms());
    if (delivery_in_flight(queue) > 0)
        loop_run_until(hostclock_monotonic_ms() + STOP_FLIGHT_MS, nothing_in_flight);
    delivery_abandon_all(queue);
}

int transfersTag;  // the requests' loop source

// One polling pass; the readings it queues wait for its end.
void run_pass(DeliveryQueue& queue)
{
    delivery_pass(queue, true);
    (void)usb_loop();
    delivery_pass(queue, false);
    service_alive();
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

namespace {

// What waits on standard input, taken whole.
int read_input()
{
    int waiting = kbhit();
    if (waiting <= 0)
        return SERVICE_INPUT_NONE;
    return enter_pressed(waiting) ? SERVICE_INPUT_ENTER : SERVICE_INPUT_OTHER;
}

// The manager's status line: the receiver and the delivery counters.
void report_status(const DeliveryQueue& queue)
{
    ServiceStatus status;
    status.bReceiver = usbDevice.Where(&status.bus, &status.device);
    const DeliveryStats& stats = delivery_stats(queue);
    status.delivered = stats.delivered;
    status.notDelivered = stats.notDelivered;
    status.kept = stats.kept;
    status.bSpool = spool_is_open();
    status.spooled = delivery_spooled(queue);
    status.bAnyReading = stats.lastReading != 0;
    status.lastReadingAgo = static_cast<int64_t>(hostclock_now() - stats.lastReading);
    service_status(status);
}

}  // namespace

void init()
{
    usbCountdown = USB_COUNTDOWN_START;
    basetime = compute_basetime();
    if (trace_on())
        printf("basetime = %ld\n", static_cast<long>(basetime));
    (void)usbDevice.Open();  // a missing receiver is looked for again every pass
    (void)SetUSBClock();
    (void)LoadConvertInfoXML(CATALOGUE_PATH);
}

int main(int argc, char** argv)
{
    trace_set(false);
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
        trace_set(true);
        puts("verbose output");
    }
    if (!options.ruleFile) {
        fprintf(stderr, "no rule file named on the command line\n");
        return 1;
    }
    if (load_rulefile(options.ruleFile) != RULEFILE_OK)
        return 1;
    (void)rulefile_check(options.ruleFile);
    if (options.receiverPort && usbDevice.SetPort(options.receiverPort) != USB_OK)
        return 1;  // refused by the option table already

    // The queue and its outputs, for the whole run; too large for the stack.
    static DeliveryQueue queue;
    delivery_init(queue, lines);
    delivery_configure(queue, options.keepMs, options.keepText);
    delivery_set_parallel(queue, options.parallel);
    if (!addOutputs(options, queue))
        return 1;
    if (options.spoolPath && !useSpool(options, queue))
        return 1;
    delivery_spool_restore(queue);
    if (!status_page_start(options, queue))
        return 1;
    mqtt_configure(options.receiverPort, options.caFile);
    mqtt_output_install(queue);  // the broker connection adds its loop source when it is made
    reportQueue = &queue;
    reportStatus = options.statusOn;
    processData_set_reporter(report_reading);
    if (service_start(read_input, options.ruleFile, CATALOGUE_PATH) != SERVICE_OK)
        fputs("cannot handle SIGTERM, SIGINT and SIGHUP; Enter still stops\n", stderr);
    service_on_reload(reload_outputs, &queue);
    (void)loop_add(LoopSource{transfer_loop_prepare, transfer_loop_dispatch, &transfersTag});
    (void)loop_add(delivery_loop_source(queue));
    init();
    service_ready();
    delivery_tick(queue);
    // One pass, then the pause, on one event loop: the readings the pass
    // queued are sent while the pause runs, requests in flight go on across
    // passes, and nothing a server does holds up the next pass. Enter ends
    // the loop after one more pass and what is due then; SIGTERM and SIGINT
    // end it at once, after the exchange under way.
    for (;;) {
        run_pass(queue);
        if (service_stop_signalled())
            break;
        bool stopping = service_interrupted();
        int64_t windowEnd = hostclock_monotonic_ms() + (stopping ? STOP_SEND_MS : PAUSE_MS);
        // A stop with nothing to send ends now, not at the loop's next wake.
        if (!stopping || !nothing_due())
            loop_run_until(windowEnd, stopping ? nothing_due : service_stop_wanted);
        report_status(queue);
        if (stopping || service_stop_signalled())
            break;
    }
    finish_in_flight(queue);
    service_stopping();
    status_page_stop();
    delivery_finish(queue);
    mqtt_finish(STOP_FLIGHT_MS);  // "offline" and the DISCONNECT, within the bound
    spool_close();
    usbDevice.Close();
    tls_release();
    return 0;
}
