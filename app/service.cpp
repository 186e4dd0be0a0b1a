#include "app/service.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "measurement/deviceCatalogue.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/notify.h"
#include "platform/results.h"
#include "platform/signals.h"
#include "platform/str.h"
#include "receiver/usb_loop.h"
#include "report/rulefile.h"

namespace {

enum : int {
    ALIVE_EVERY_MS = 1000,  // the pause tells the manager this often
    // A pass under way when the stop comes may finish for this long, so that
    // an ordinary pass still ends whole; only one that keeps reading is cut.
    PASS_GRACE_MS = 500,
    STDIN = 0,
};

int (*readInput)() = nullptr;
const char* reloadRuleFile = nullptr;
const char* reloadCatalogue = nullptr;
bool enterSeen = false;
// Standard input is watched in the pause until it turns out to be at its
// end (or not a thing that can be asked), which /dev/null under the
// service manager is from the start.
bool watchInput = true;

int64_t stopSeenInPassAt = -1;  // monotonic ms; -1: not yet
int64_t passAliveAt = -1;

int64_t nextAliveAt = 0;

void (*afterReload)(void*) = nullptr;  // what else a reload reads again
void* afterReloadArg = nullptr;

// The pass's test between exchanges. A pass that keeps reading is busy,
// not stalled: it tells the manager so, once a second, and the requests
// in flight go on meanwhile (a round of the loop that does not wait).
bool pass_interrupted()
{
    int64_t now = hostclock_monotonic_ms();
    if (passAliveAt < 0 || now - passAliveAt >= ALIVE_EVERY_MS) {
        service_alive();
        passAliveAt = now;
    }
    (void)loop_round(now);
    if (!service_interrupted())
        return false;
    if (stopSeenInPassAt < 0)
        stopSeenInPassAt = now;
    return now - stopSeenInPassAt >= PASS_GRACE_MS;
}

bool input_brings_enter()
{
    if (!readInput)
        return false;
    int input = readInput();
    if (input == SERVICE_INPUT_ENTER)
        enterSeen = true;
    return enterSeen;
}

// The service's part of the event loop: the signal pipe, standard input
// while it can be read, and the heartbeat once a second.
int servicePrepare(void*, pollfd* fds, int room, int64_t* wakeMs)
{
    int n = 0;
    if (signals_fd() >= 0 && n < room)
        fds[n++] = pollfd{signals_fd(), POLLIN, 0};
    if (watchInput && n < room)
        fds[n++] = pollfd{STDIN, POLLIN, 0};
    if (nextAliveAt < *wakeMs)
        *wakeMs = nextAliveAt;
    return n;
}

void takeInput()
{
    int input = readInput ? readInput() : SERVICE_INPUT_NONE;
    if (input == SERVICE_INPUT_ENTER)
        enterSeen = true;
    if (input == SERVICE_INPUT_NONE)
        watchInput = false;
}

void serviceDispatch(void*, const pollfd* fds, int count)
{
    for (int i = 0; i < count; ++i) {
        if (!fds[i].revents)
            continue;
        if (fds[i].fd == STDIN)
            takeInput();
        else
            signals_drain();
    }
    if (signals_take_reload() && reloadRuleFile) {
        service_reload(reloadRuleFile, reloadCatalogue);
        if (afterReload)
            afterReload(afterReloadArg);
    }
    int64_t now = hostclock_monotonic_ms();
    if (now >= nextAliveAt) {
        service_alive();
        nextAliveAt = now + ALIVE_EVERY_MS;
    }
}

int serviceTag;

}  // namespace

int service_start(int (*input)(), const char* ruleFile, const char* catalogue)
{
    readInput = input;
    reloadRuleFile = ruleFile;
    reloadCatalogue = catalogue;
    usb_loop_set_interrupt(pass_interrupted);
    int installed = signals_install();
    (void)loop_add(LoopSource{servicePrepare, serviceDispatch, &serviceTag});
    return installed == SIGNALS_OK ? SERVICE_OK : SERVICE_ERR;
}

void service_on_reload(void (*fn)(void* arg), void* arg)
{
    afterReload = fn;
    afterReloadArg = arg;
}

bool service_interrupted()
{
    if (service_stop_wanted())
        return true;
    return input_brings_enter();
}

bool service_stop_wanted() { return enterSeen || signals_stop_requested(); }

bool service_stop_signalled() { return signals_stop_requested(); }

void service_pause(int64_t ms)
{
    loop_run_until(hostclock_monotonic_ms() + ms, service_stop_wanted);
}

void service_reload(const char* ruleFile, const char* catalogue)
{
    (void)notify_reloading();
    char previous[4][RULE_SLOT_SIZE];
    memcpy(previous, lines, sizeof lines);
    if (load_rulefile(ruleFile) == RULEFILE_OK) {
        (void)rulefile_check(ruleFile);
    } else {
        memcpy(lines, previous, sizeof lines);
        fprintf(stderr, "reload: %s; keeping the previous rule file\n", rulefile_refusal());
    }
    (void)LoadConvertInfoXML(catalogue);
    (void)notify_ready();
}

void service_ready() { (void)notify_ready(); }

void service_alive() { (void)notify_watchdog(); }

void service_stopping() { (void)notify_stopping(); }

char* service_status_text(char* pos, const char* end, const ServiceStatus& s)
{
    if (s.bReceiver) {
        pos = strcarlong(strcat1(pos, end, "receiver bus "), end, s.bus);
        pos = strcarlong(strcat1(pos, end, " device "), end, s.device);
    } else {
        pos = strcat1(pos, end, "no receiver");
    }
    pos = strcaru64(strcat1(pos, end, ", "), end, s.delivered);
    pos = strcaru64(strcat1(pos, end, " delivered, "), end, s.notDelivered);
    pos = strcaru64(strcat1(pos, end, " not delivered, "), end, s.kept);
    pos = strcat1(pos, end, " kept, ");
    if (s.bSpool)
        pos = strcat1(strcaru64(pos, end, s.spooled), end, " spooled, ");
    if (!s.bAnyReading)
        return strcat1(pos, end, "no reading yet");
    int64_t ago = s.lastReadingAgo < 0 ? 0 : s.lastReadingAgo;
    pos = strcaru64(strcat1(pos, end, "last reading "), end, static_cast<uint64_t>(ago));
    return strcat1(pos, end, " s ago");
}

void service_status(const ServiceStatus& status)
{
    char text[NOTIFY_STATUS_MAX + 1];
    text[0] = '\0';
    if (service_status_text(text, text + sizeof text, status))
        (void)notify_status(text);
}
