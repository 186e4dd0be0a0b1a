#include "measurement/neglected.h"

#include <cstdint>

#include "platform/hostclock.h"
#include "platform/tell.h"

namespace {

// At most one line a minute, by the monotonic clock so that a step of the
// host clock neither silences nor repeats it.
constexpr int64_t REPORT_INTERVAL_MS = 60 * 1000;

long long pending = 0;        // readings counted since the last line
time_t newestBehind = 0;      // the least lag among them
TellLimit reportLine{};

}  // namespace

void neglected_count(time_t behindSeconds)
{
    if (pending == 0 || behindSeconds < newestBehind)
        newestBehind = behindSeconds;
    ++pending;
}

void neglected_report()
{
    if (pending == 0)
        return;
    if (!tell_limited(reportLine, hostclock_monotonic_ms(), REPORT_INTERVAL_MS,
                      "%lld readings older than 30 s were not sent (newest %lld s behind the "
                      "host clock)\n",
                      pending, static_cast<long long>(newestBehind)))
        return;  // counted on into the next line
    pending = 0;
}

void neglected_reset()
{
    pending = 0;
    newestBehind = 0;
    reportLine = TellLimit{};
}
