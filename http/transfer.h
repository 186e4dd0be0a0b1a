#pragma once
// One request as a small state machine for the event loop: the name
// lookup, the connect, the TLS handshake of an https URL, the send and the
// answer, each advanced when its socket is ready and each within its own
// bound on the monotonic clock. Up to TRANSFER_MAX run side by side.
//
// The verbose trace and the results are those of a request that waits
// (http/client.h): the same lines, in the same order for one request.
#include <poll.h>

#include <cstddef>
#include <cstdint>

#include "http/answer.h"
#include "http/url.h"

struct Loop;
struct ProxyServer;

enum : int {
    TRANSFER_MAX = 16,
    TRANSFER_NONE_FREE = -1,  // transfer_begin: every slot is busy
};

// The end of a transfer: HTTP_OK for a 2xx answer, else the HTTP_* failure
// with what the server said in `status`.
using TransferDoneFn = void (*)(uint64_t token, int result, const AnswerStatus& status);

// The bounds of one request's three phases, in milliseconds.
struct TransferBounds {
    int connectMs;  // lookup, connect and TLS handshake together
    int sendMs;
    int answerMs;
};

// Begins `request` (`length` bytes, which stay valid and unchanged until
// the transfer has ended) to `url` on a free slot, tracing `shown`. The
// end is reported through `done` from a later transfer_advance, never from
// here: the transfer registers its descriptor and deadlines on `loop`,
// whose rounds move it on. Returns the slot, or TRANSFER_NONE_FREE.
[[nodiscard]] int transfer_begin(Loop& loop, const HttpUrl& url, const char* request,
                                 size_t length, const char* shown, const TransferBounds& bounds,
                                 uint64_t token, TransferDoneFn done);
// The same through `proxy` (nullptr: direct): an http request goes in
// absolute form, an https one through a CONNECT tunnel opened within the
// connect bound. Its failures before the server is reached end in
// HTTP_PROXY, with "proxy: " and the reason in the status.
[[nodiscard]] int transfer_begin_via(Loop& loop, const HttpUrl& url, const ProxyServer* proxy,
                                     const char* request, size_t length, const char* shown,
                                     const TransferBounds& bounds, uint64_t token,
                                     TransferDoneFn done);
// The slot's descriptor and events to poll (false when it has none now,
// while a name is looked up or its end is due), and the time it must be
// advanced by even without an event (lowers *wakeMs).
bool transfer_poll_entry(int slot, pollfd& entry, int64_t* wakeMs);
// Moves the slot on with what poll said of its descriptor (0: nothing).
void transfer_advance(int slot, short revents);
// Ends the transfer of `token` at once without reporting it: the
// connection is closed.
void transfer_abandon(uint64_t token);
// Transfers under way.
int transfer_active();
