#pragma once
// Whether delivery works now, as the top of the page and its tab title
// tell it: "delivering · last success 3 s ago" or "failing since 05:32 ·
// 97 kept". One watch and one line per output, so that several outputs
// can each have theirs.
#include <cstdint>
#include <ctime>

#include "delivery/delivery.h"

struct StatusHealthWatch {
    uint64_t deliveredSeen;
    uint64_t failuresSeen;
    time_t lastSuccessAt;  // calendar time the delivered count last grew; 0 before
    time_t lastFailureAt;  // ...and the failure count
    time_t failingSince;   // the first failure after the last success; 0 while it works
};

// Notes what changed since the last look, to the loop round: a round in
// which readings were delivered counts as working, whatever else failed.
void status_health_watch(StatusHealthWatch& w, uint64_t delivered, uint64_t failures, time_t now);

// The output's line: "no server", "no reading sent yet", "delivering ·
// last success 3 s ago" or "failing since HH:MM · N kept", the time local.
[[nodiscard]] char* status_health_text(char* pos, const char* end, const char* destination,
                                       const DeliveryStats& d, const StatusHealthWatch& w,
                                       time_t now);
