// tavrix_http: polls a tavrix USB receiver and reports every recent
// reading to a web server as one HTTP request. Entry point, start-up and
// main loop.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/options.h"
#include "app/service.h"
#include "app/status_page.h"
#include "delivery/delivery.h"
#include "delivery/spool.h"
#include "delivery/file_output.h"
#include "delivery/mqtt_output.h"
#include "delivery/http_output.h"
#include "http/proxy.h"
#include "measurement/deviceCatalogue.h"
#include "measurement/processData.h"
#include "mqtt/broker.h"
#include "http/transfer.h"
#include "net/tls_stream.h"
#include "platform/loop.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/tell.h"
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
    tell("--ca-file: %s\n", why);
    return false;
}

// The first of the environment variables `lower` and `upper` that is set.
const char* envProxyValue(const char* lower, const char* upper)
{
    const char* value = getenv(lower);
    return value && value[0] ? value : getenv(upper);
}

// One proxy of --proxy=env: unset or empty goes direct; a bad one stops
// the start. False after saying why.
bool envProxy(const char* lower, const char* upper, ProxyServer& out)
{
    const char* value = envProxyValue(lower, upper);
    if (!value || !value[0])
        return true;
    if (proxy_parse(value, out) == PROXY_OK)
        return true;
    tell("--proxy=env: %s is no proxy URL (give http://[user:password@]host:port)\n",
            getenv(lower) && getenv(lower)[0] ? lower : upper);
    return false;
}

// The proxies of --proxy and --no-proxy; the environment is read only for
// --proxy=env, and --no-proxy then wins over no_proxy. False after saying
// why.
bool useProxy(const Options& options, ProxySettings& out)
{
    out = ProxySettings{};
    const char* noProxy = options.noProxy;
    if (strcmp(options.proxy, "env") == 0) {
        if (!envProxy("http_proxy", "HTTP_PROXY", out.http) ||
            !envProxy("https_proxy", "HTTPS_PROXY", out.https))
            return false;
        if (!noProxy)
            noProxy = envProxyValue("no_proxy", "NO_PROXY");
    } else {
        (void)proxy_parse(options.proxy, out.http);  // checked by the option table
        out.https = out.http;
    }
    if (noProxy && !strcat1(out.noProxy, out.noProxy + sizeof out.noProxy, noProxy)) {
        tell("--proxy=env: no_proxy is too long\n");
        return false;
    }
    http_output_use_proxy(&out);
    return true;
}

// Opens the spool of --spool, which then holds the queue's readings too.
// False after saying why: the start is refused.
bool useSpool(const Options& options, DeliveryQueue& queue)
{
    char why[SPOOL_REASON_SIZE];
    if (spool_open(options.spoolPath, options.spoolMaxBytes, why, why + sizeof why) != SPOOL_OK) {
        tell("spool %s: %s\n", options.spoolPath, why);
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
        RuleHeaders headers;
        if (load_rulefile_into(path, rule, headers) != RULEFILE_OK)
            return false;
        (void)rulefile_check_lines(path, rule);
        char why[HTTP_DEST_SIZE + 64] = "";
        if (delivery_add_output(queue, rule, path, why, why + sizeof why, &headers) < 0) {
            tell("--also=%s: %s\n", path, why);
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

void reload_outputs(void* queue)
{
    file_output_reopen();  // a rotated file is followed: the next line opens the path
    delivery_reload_outputs(*static_cast<DeliveryQueue*>(queue));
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

// The pause after Enter ends once nothing is due now and nothing is in
// flight; a kept reading's wait does not hold up the stop.
bool nothing_due(const DeliveryQueue& queue)
{
    return service_stop_signalled() || !delivery_due_now(queue);
}

bool nothing_in_flight(void* queue)
{
    return delivery_in_flight(*static_cast<const DeliveryQueue*>(queue)) == 0;
}

// The requests a stop finds in flight get a bounded time to end; no new
// one is begun. The rounds take the answers that have come already first,
// so that a reading the server took counts as delivered.
void finish_in_flight(Loop& loop, DeliveryQueue& queue)
{
    delivery_stop_beginning(queue);
    if (delivery_in_flight(queue) > 0)
        loop_run_until(loop, hostclock_monotonic_ms() + STOP_FLIGHT_MS, nothing_in_flight, &queue);
    delivery_abandon_all(queue);
}

// What main owns and hands down: the loop, the service's part of it, the
// queue, and where the passes and pauses stand.
struct Gateway {
    Loop loop;
    ServiceLoop service;
    DeliveryQueue* queue = nullptr;
    int passTimer = LOOP_NONE;
    bool pausing = false;
    bool stopping = false;  // the pause is the last one, after Enter
    bool done = false;
    int64_t pauseEnd = 0;
    StatusPageRun status;
};

// One polling pass; the readings it queues wait for its end. The queue's
// turn is marked as the pause ends, as every round of the pause did.
void run_pass(Gateway& g)
{
    delivery_tick(*g.queue);
    service_pass(g.service, true);
    delivery_pass(*g.queue, true);
    (void)usb_loop();
    delivery_pass(*g.queue, false);
    service_pass(g.service, false);
    service_alive();
}

void report_status(const DeliveryQueue& queue);
void on_pass_time(void* arg);

// The pause has ended, by time or cut short: the status line, then false
// when the run ends here.
bool end_pause(Gateway& g)
{
    g.pausing = false;
    report_status(*g.queue);
    if (g.stopping || service_stop_signalled())
        g.done = true;
    return !g.done;
}

// A pass, then the pause, whose end the pass timer marks: the readings
// the pass queued are sent while it runs. Enter makes it the last pause,
// with STOP_SEND_MS for what is due; SIGTERM and SIGINT end the run at
// once, after the exchange under way.
void on_pass_time(void* arg)
{
    Gateway& g = *static_cast<Gateway*>(arg);
    g.passTimer = LOOP_NONE;
    if (g.pausing && !end_pause(g))
        return;
    run_pass(g);
    if (service_stop_signalled()) {
        g.done = true;
        return;
    }
    g.stopping = service_interrupted();
    g.pausing = true;
    g.pauseEnd = hostclock_monotonic_ms() + (g.stopping ? STOP_SEND_MS : PAUSE_MS);
    loop_timer_set(g.loop, &g.passTimer, g.pauseEnd, on_pass_time, &g, "pass");
}

// Asked after every round: a pause is cut short by a stop (after Enter,
// once nothing is due); after Enter in a pause the next pass begins now.
bool run_over(void* arg)
{
    Gateway& g = *static_cast<Gateway*>(arg);
    if (g.done || !g.pausing)
        return g.done;
    if (!(g.stopping ? nothing_due(*g.queue) : service_stop_wanted()))
        return false;
    if (!end_pause(g))
        return true;
    loop_timer_set(g.loop, &g.passTimer, loop_now(g.loop), on_pass_time, &g, "pass");
    return false;
}

// The loop's longest hold, for a benchmark's eyes.
void trace_holds(const Loop& loop)
{
    const LoopStats& stats = loop_stats(loop);
    trace("loop: longest hold %lld ms (%s)\n", static_cast<long long>(stats.longestHoldMs),
          stats.longestHoldName);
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
    ProxySettings proxies;
    if (options.proxy && !useProxy(options, proxies))
        return 1;

    puts("hit enter to stop");
    if (options.verbose) {
        trace_set(true);
        puts("verbose output");
    }
    if (!options.ruleFile) {
        tell("no rule file named on the command line\n");
        return 1;
    }
    if (load_rulefile(options.ruleFile) != RULEFILE_OK)
        return 1;
    (void)rulefile_check(options.ruleFile);
    if (options.receiverPort && usbDevice.SetPort(options.receiverPort) != USB_OK)
        return 1;  // refused by the option table already

    // The queue and its outputs, for the whole run; too large for the stack.
    static DeliveryQueue queue;
    delivery_init(queue, lines, &ruleHeaders);
    delivery_configure(queue, options.keepMs, options.keepText);
    delivery_set_parallel(queue, options.parallel);
    if (!addOutputs(options, queue))
        return 1;
    if (options.spoolPath && !useSpool(options, queue))
        return 1;
    delivery_spool_restore(queue);
    Gateway g;
    g.queue = &queue;
    loop_init(g.loop);
    delivery_use_loop(queue, g.loop);
    if (!status_page_start(g.status, g.loop, options, queue))
        return 1;
    mqtt_configure(options.receiverPort, options.caFile);
    char pageUrl[STATUS_PAGE_URL_SIZE];
    status_page_url(options, pageUrl, pageUrl + sizeof pageUrl);
    mqtt_set_status_url(pageUrl);  // the gateway device's link in Home Assistant
    mqtt_output_install(queue);
    file_output_install(queue);  // the broker registers on the loop with its first attempt
    reportQueue = &queue;
    reportStatus = options.statusOn;
    processData_set_reporter(report_reading);
    if (service_start(g.service, g.loop, read_input, options.ruleFile, CATALOGUE_PATH) !=
        SERVICE_OK)
        tell("cannot handle SIGTERM, SIGINT and SIGHUP; Enter still stops\n");
    service_on_reload(g.service, reload_outputs, &queue);
    init();
    service_ready();
    delivery_tick(queue);
    // One pass, then the pause, on one event loop: requests in flight go on
    // across passes, and nothing a server does holds up the next pass.
    loop_timer_set(g.loop, &g.passTimer, hostclock_monotonic_ms(), on_pass_time, &g, "pass");
    while (!g.done)
        loop_run_until(g.loop, hostclock_monotonic_ms() + 60000, run_over, &g);
    loop_timer_cancel(g.loop, g.passTimer);
    finish_in_flight(g.loop, queue);
    service_stopping();
    status_page_stop(g.status);
    delivery_finish(queue);
    mqtt_finish(STOP_FLIGHT_MS);  // "offline" and the DISCONNECT, within the bound
    spool_close();
    trace_holds(g.loop);  // before the receiver's last line, which ends every run
    usbDevice.Close();
    tls_release();
    return 0;
}
