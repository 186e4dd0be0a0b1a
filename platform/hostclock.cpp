#include "platform/hostclock.h"

namespace {
time_t system_clock_source() { return time(nullptr); }
time_t (*clock_source)() = system_clock_source;
}  // namespace

time_t hostclock_now() { return clock_source(); }

void hostclock_set_source(time_t (*source)())
{
    clock_source = source ? source : system_clock_source;
}
