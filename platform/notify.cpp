// Service notification over libsystemd's sd_notify. The library is opened
// only when NOTIFY_SOCKET is set, at the first message: linking it maps
// libsystemd and the six libraries it needs into every process, over
// 1 MiB of resident memory that a run in a terminal has no use for.
#include "platform/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/dynlib.h"
#include "platform/str.h"
#include "platform/tell.h"

namespace {

// "STATUS=" + text + NUL.
enum : int { STATUS_MESSAGE_SIZE = 7 + NOTIFY_STATUS_MAX + 1 };
// "RELOADING=1\nMONOTONIC_USEC=" + at most 20 digits + NUL.
enum : int { RELOAD_MESSAGE_SIZE = 27 + 20 + 1 };

using NotifyFunction = decltype(&::sd_notify);

// Where sd_notify was found; nullptr until then, or when it cannot be.
NotifyFunction notifyFunction = nullptr;
bool libraryTried = false;

// Opens the library once. A manager that waits for READY=1 and never gets
// it stops the service, so the reason is printed, once.
NotifyFunction notify_function()
{
    if (libraryTried)
        return notifyFunction;
    libraryTried = true;
    NotifyFunction found = nullptr;
    const DynlibSymbol symbols[] = {{"sd_notify", &found}};
    char why[256];
    why[0] = '\0';
    if (!dynlib_open(TAVRIX_LIBSYSTEMD, symbols, 1, why, why + sizeof why)) {
        tell("cannot tell the service manager anything: %s\n", why);
        return nullptr;
    }
    notifyFunction = found;
    return notifyFunction;  // the library stays open for the life of the process
}

// The environment is left as it is (unset_environment 0): a reload sends
// more messages later.
int send(const char* message)
{
    const char* socketName = getenv("NOTIFY_SOCKET");
    if (!socketName || !*socketName)
        return NOTIFY_NONE;
    NotifyFunction notify = notify_function();
    if (!notify)
        return NOTIFY_FAILED;
    int result = notify(0, message);
    if (result > 0)
        return NOTIFY_SENT;
    return result == 0 ? NOTIFY_NONE : NOTIFY_FAILED;
}

// The manager's own clock, not the gateway's seam: it compares the stamp
// with its CLOCK_MONOTONIC.
uint64_t monotonic_usec()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

int notify_ready() { return send("READY=1"); }

int notify_watchdog() { return send("WATCHDOG=1"); }

int notify_stopping() { return send("STOPPING=1"); }

// Newer managers want the moment of the reload with it, to pair it with
// the READY=1 that ends it; older ones ignore the extra line.
int notify_reloading()
{
    char message[RELOAD_MESSAGE_SIZE];
    const char* end = message + sizeof message;
    message[0] = '\0';
    char* pos = strcaru64(strcat1(message, end, "RELOADING=1\nMONOTONIC_USEC="), end,
                           monotonic_usec());
    if (!pos)
        return NOTIFY_FAILED;
    return send(message);
}

int notify_status(const char* text)
{
    char message[STATUS_MESSAGE_SIZE];
    const char* end = message + sizeof message;
    message[0] = '\0';
    char* pos = strcat1(strcat1(message, end, "STATUS="), end, text);
    // A longer text, or one that would start a second assignment, is not sent.
    if (!pos)
        return NOTIFY_FAILED;
    for (const char* c = text; *c; ++c)
        if (*c == '\n')
            return NOTIFY_FAILED;
    return send(message);
}
