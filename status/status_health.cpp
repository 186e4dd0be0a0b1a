/*
 * Follows delivery by comparing two running counts with those seen last, and words the result for
 * display. The watch must be updated regularly, because its times are those of the look that
 * noticed a change.
 */
#include "status/status_health.h"

#include "platform/str.h"
#include "status/status_render.h"

namespace {

char* twoDigits(char* pos, const char* end, int n)
{
    // The tens digit comes first: 7 gives "07".
    return strcatch(strcatch(pos, end, static_cast<char>('0' + n / 10 % 10)), end,
                    static_cast<char>('0' + n % 10));
}

char* localClock(char* pos, const char* end, time_t t)
{
    tm parts{};
    if (!localtime_r(&t, &parts))
        return strcat1(pos, end, "?");
    return twoDigits(strcatch(twoDigits(pos, end, parts.tm_hour), end, ':'), end, parts.tm_min);
}

}  // namespace

void status_health_watch(StatusHealthWatch& w, uint64_t delivered, uint64_t failures, time_t now)
{
    bool worked = delivered != w.deliveredSeen;
    if (worked) {
        w.deliveredSeen = delivered;
        w.lastSuccessAt = now;
        w.failingSince = 0;
    }
    if (failures != w.failuresSeen) {
        w.failuresSeen = failures;
        w.lastFailureAt = now;
        // Later failures keep the first one's time, so the text shows when the trouble began.
        if (!worked && !w.failingSince)
            w.failingSince = now;
    }
}

char* status_health_text(char* pos, const char* end, const char* destination,
                         const DeliveryStats& d, const StatusHealthWatch& w, time_t now)
{
    if (!destination[0])
        return strcat1(pos, end, "no server");
    if (w.failingSince) {
        pos = localClock(strcat1(pos, end, "failing since "), end, w.failingSince);
        return strcat1(strcaru64(strcat1(pos, end, " \xC2\xB7 "), end, d.kept), end, " kept");
    }
    if (!w.lastSuccessAt)
        return strcat1(pos, end, "no reading sent yet");
    int64_t ago = static_cast<int64_t>(now - w.lastSuccessAt);
    pos = strcat1(pos, end, "delivering \xC2\xB7 last success ");
    // The calendar clock can be set back, which would make the age negative; it is then shown as
    // 0.
    return strcat1(status_age(pos, end, ago < 0 ? 0 : ago), end, " ago");
}
