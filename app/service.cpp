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

// The pass's test between exchanges. A pass that keeps reading is busy,
// not stalled: it tells the manager so, once a second.
bool pass_interrupted()
{
    int64_t now = hostclock_monotonic_ms();
    if (passAliveAt < 0 || now - passAliveAt >= ALIVE_EVERY_MS) {
        service_alive();
        passAliveAt = now;
    }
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

// With sources in the event loop (the status server), the pause gives the
// loop a round at least this often.
constexpr int LOOP_SLICE_MS = 50;
bool loopInPause = false;

// One slice of the pause; false when the pause should end now.
bool pause_slice(int ms)
{
    if (loopInPause) {
        (void)loop_round(hostclock_monotonic_ms());
        if (ms > LOOP_SLICE_MS)
            ms = LOOP_SLICE_MS;
    }
    int wake = signals_wait(ms, watchInput ? STDIN : -1);
    if (wake == SIGNALS_WAKE_SIGNAL) {
        if (signals_take_reload() && reloadRuleFile)
            service_reload(reloadRuleFile, reloadCatalogue);
        return !signals_stop_requested();
    }
    if (wake == SIGNALS_WAKE_INPUT) {
        int input = readInput ? readInput() : SERVICE_INPUT_NONE;
        if (input == SERVICE_INPUT_ENTER)
            enterSeen = true;
        if (input == SERVICE_INPUT_NONE)
            watchInput = false;
    }
    return !enterSeen;
}

}  // namespace

int service_start(int (*input)(), const char* ruleFile, const char* catalogue)
{
    readInput = input;
    reloadRuleFile = ruleFile;
    reloadCatalogue = catalogue;
    usb_loop_set_interrupt(pass_interrupted);
    return signals_install() == SIGNALS_OK ? SERVICE_OK : SERVICE_ERR;
}

void service_loop_in_pause(bool on) { loopInPause = on; }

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
    int64_t deadline = hostclock_monotonic_ms() + ms;
    for (;;) {
        int64_t left = deadline - hostclock_monotonic_ms();
        if (left <= 0 || service_stop_wanted())
            return;
        int slice = left < ALIVE_EVERY_MS ? static_cast<int>(left) : ALIVE_EVERY_MS;
        bool goOn = pause_slice(slice);
        service_alive();
        if (!goOn)
            return;
    }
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
