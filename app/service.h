#pragma once
// Running unattended: the stop and reload requests (Enter, SIGTERM, SIGINT,
// SIGHUP), the pause between passes that they cut short, and what the
// service manager is told along the way (ready, alive, status, reloading,
// stopping). In a terminal without NOTIFY_SOCKET only the stop and reload
// parts have any effect.
#include <cstdint>

#include "platform/loop.h"

enum : int {
    SERVICE_OK = 0,
    SERVICE_ERR = -1,  // the signal handlers could not be installed
};

// What waited on standard input, as the main unit's reader found it.
enum : int {
    SERVICE_INPUT_NONE = 0,   // nothing to read (or input at its end)
    SERVICE_INPUT_OTHER = 1,  // characters, but no newline among them
    SERVICE_INPUT_ENTER = 2,  // a newline
};

// What the service keeps on the loop; its owner (main) passes it down.
struct ServiceLoop {
    Loop* loop = nullptr;
    int signalWatch = LOOP_NONE;
    int inputWatch = LOOP_NONE;  // until standard input is at its end
    int aliveTimer = LOOP_NONE;
    bool inPass = false;
    int64_t stopSeenInPassAt = -1;  // monotonic ms; -1: not yet
    int64_t passAliveAt = -1;
    void (*afterReload)(void* arg) = nullptr;  // what else a reload reads again
    void* afterReloadArg = nullptr;
};

// Installs the signal handlers, watches the signal pipe and standard
// input on `loop` with a heartbeat every second, and hooks the stop test
// into the polling pass, which then ends at most half a second after a
// stop is seen. `input` takes whatever waits on standard input; the two
// files are what a reload reads again.
[[nodiscard]] int service_start(ServiceLoop& s, Loop& loop, int (*input)(), const char* ruleFile,
                                const char* catalogue);
// A polling pass begins (true) or has ended. A SIGHUP that came during the
// pass is answered at its end, never inside it.
void service_pass(ServiceLoop& s, bool inPass);

// Looks at standard input and the stop signals; true once Enter or a stop
// signal has been seen. Cheap enough to ask between exchanges and requests.
bool service_interrupted();
// True once a stop was seen, without looking at the input again.
bool service_stop_wanted();
// True once SIGTERM or SIGINT came (Enter alone does not count).
bool service_stop_signalled();

// The pause between passes: up to `ms`, telling the manager every second
// that the gateway is alive. It ends at once for a stop; a SIGHUP is
// answered within it by a reload (service_reload of the two files given to
// service_start), after which the pause goes on.
void service_pause(ServiceLoop& s, int64_t ms);
// Reads the rule file again with the checks of the start; a refused one
// leaves the previous texts in use, and the reason goes to stderr. Then
// the device catalogue is loaded again from `catalogue`, falling back as
// at the start.
void service_reload(const char* ruleFile, const char* catalogue);
// Called after each reload of a SIGHUP, with `arg`: the other rule files.
void service_on_reload(ServiceLoop& s, void (*fn)(void* arg), void* arg);

void service_ready();
void service_alive();
void service_stopping();

// How delivery goes, for the manager's status line.
struct ServiceStatus {
    bool bReceiver = false;  // the receiver is open
    int bus = 0;
    int device = 0;
    uint64_t delivered = 0;
    uint64_t notDelivered = 0;
    uint64_t kept = 0;
    bool bSpool = false;      // --spool is given: the line tells the spooled readings
    uint64_t spooled = 0;
    bool bAnyReading = false;    // a reading has come in since the start
    int64_t lastReadingAgo = 0;  // seconds since the newest one
};

// The status line, platform/str.h rules: "receiver bus 1 device 2, 5
// delivered, 0 not delivered, 0 kept, last reading 3 s ago", with
// "4 spooled, " after the kept count when there is a spool.
[[nodiscard]] char* service_status_text(char* pos, const char* end, const ServiceStatus& status);
void service_status(const ServiceStatus& status);
