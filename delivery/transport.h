#pragma once
// How the queue hands one attempt to the output that carries it, without
// waiting for it: an output begins an attempt, drives it from the event
// loop (platform/loop.h), and reports its end through the queue's `done`.
// HTTP and HTTPS are one output; a broker connection is another.
#include <cstddef>
#include <cstdint>

#include "http/answer.h"

struct Loop;

enum : int {
    DELIVERY_BEGUN = 102,  // begin: the attempt is under way (no other code is 102)
};

// An attempt carries one reading, or for an InfluxDB output a batch of
// them in one request; its end stands for all it carries.
//
// The end of an attempt: HTTP_OK when its readings were taken, otherwise
// the HTTP_* failure with what the peer said in `status` (a 4xx answer's
// body with it, where a server says which readings of a batch it refused).
// Called from the loop, never from inside begin.
using DeliveryDoneFn = void (*)(uint64_t token, int result, const AnswerStatus& status);

struct DeliveryTransport {
    // Begins sending `request` on `loop` (`length` bytes, as the queue built and
    // keeps it) to `url`; `token` names this attempt in the later call of
    // `done`. Returns DELIVERY_BEGUN, or an HTTP_* failure at once (`done`
    // is then not called for the token).
    int (*begin)(Loop& loop, const char* url, const char* request, size_t length, uint64_t token,
                 DeliveryDoneFn done);
    // Gives up the attempt `token` at once (the stop's bound ran out); no
    // `done` follows for it.
    void (*abandon)(uint64_t token);
};
