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
#include "platform/tell.h"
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

// A SIGHUP is answered between passes only, so that one pass converts all
// its readings with one rule file and one catalogue; a run that is
// stopping reads nothing again.
void reloadIfAsked(ServiceLoop& s)
{
    if (s.inPass || signals_stop_requested() || !signals_take_reload() || !reloadRuleFile)
        return;
    service_reload(reloadRuleFile, reloadCatalogue);
    if (s.afterReload)
        s.afterReload(s.afterReloadArg);
}

// The pass's test between exchanges. A pass that keeps reading is busy,
// not stalled: it tells the manager so, once a second, and the requests
// in flight go on meanwhile (a round of the loop that does not wait).
bool pass_interrupted(void* arg)
{
    ServiceLoop& s = *static_cast<ServiceLoop*>(arg);
    int64_t now = hostclock_monotonic_ms();
    if (s.passAliveAt < 0 || now - s.passAliveAt >= ALIVE_EVERY_MS) {
        service_alive();
        s.passAliveAt = now;
    }
    (void)loop_round(*s.loop, now);
    if (!service_interrupted())
        return false;
    if (s.stopSeenInPassAt < 0)
        s.stopSeenInPassAt = now;
    return now - s.stopSeenInPassAt >= PASS_GRACE_MS;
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

// Standard input is watched until it turns out to be at its end (or not
// a thing that can be asked), which /dev/null under the service manager
// is from the start.
void onInput(void* arg, int, short)
{
    ServiceLoop& s = *static_cast<ServiceLoop*>(arg);
    int input = readInput ? readInput() : SERVICE_INPUT_NONE;
    if (input == SERVICE_INPUT_ENTER)
        enterSeen = true;
    if (input == SERVICE_INPUT_NONE) {
        loop_unwatch(*s.loop, s.inputWatch);
        s.inputWatch = LOOP_NONE;
    }
}

void onSignal(void* arg, int, short)
{
    signals_drain();
    reloadIfAsked(*static_cast<ServiceLoop*>(arg));
}

// The heartbeat, once a second.
void onAlive(void* arg)
{
    ServiceLoop& s = *static_cast<ServiceLoop*>(arg);
    s.aliveTimer = LOOP_NONE;
    service_alive();
    reloadIfAsked(s);
    loop_timer_set(*s.loop, &s.aliveTimer, loop_now(*s.loop) + ALIVE_EVERY_MS, onAlive, &s,
                   "service");
}

bool stopWanted(void*) { return service_stop_wanted(); }

}  // namespace

int service_start(ServiceLoop& s, Loop& loop, int (*input)(), const char* ruleFile,
                  const char* catalogue)
{
    readInput = input;
    reloadRuleFile = ruleFile;
    reloadCatalogue = catalogue;
    s = ServiceLoop{};
    s.loop = &loop;
    usb_loop_set_interrupt(pass_interrupted, &s);
    int installed = signals_install();
    if (signals_fd() >= 0)
        s.signalWatch = loop_watch(loop, signals_fd(), POLLIN, onSignal, &s, "service");
    s.inputWatch = loop_watch(loop, STDIN, POLLIN, onInput, &s, "service");
    loop_timer_set(loop, &s.aliveTimer, hostclock_monotonic_ms(), onAlive, &s, "service");
    return installed == SIGNALS_OK ? SERVICE_OK : SERVICE_ERR;
}

void service_on_reload(ServiceLoop& s, void (*fn)(void* arg), void* arg)
{
    s.afterReload = fn;
    s.afterReloadArg = arg;
}

void service_pass(ServiceLoop& s, bool inPass)
{
    s.inPass = inPass;
    reloadIfAsked(s);
}

bool service_interrupted()
{
    if (service_stop_wanted())
        return true;
    return input_brings_enter();
}

bool service_stop_wanted() { return enterSeen || signals_stop_requested(); }

bool service_stop_signalled() { return signals_stop_requested(); }

void service_pause(ServiceLoop& s, int64_t ms)
{
    loop_run_until(*s.loop, hostclock_monotonic_ms() + ms, stopWanted, nullptr);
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
        tell("reload: %s; keeping the previous rule file\n", rulefile_refusal());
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
