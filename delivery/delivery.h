#pragma once
// Delivery of readings, apart from their decoding: each recent reading is
// built into its finished request text at once and queued; the queue is
// sent oldest first in the time between polling passes. Failures are told
// on stderr without flooding it, and with a keep duration a reading the
// server did not take waits at the head and is sent again, its bytes as
// first built, until the server takes it or it grows too old.
#include <cstdint>
#include <ctime>

#include "delivery/transport.h"
#include "http/answer.h"
#include "platform/loop.h"
#include "report/reading.h"

enum : int {
    DELIVERY_QUEUE_CAP = 10000,        // readings waiting at most; the oldest go first
    DELIVERY_LINE_EVERY_MS = 60000,    // repeated stderr lines at most this often
    DELIVERY_BACKOFF_FIRST_MS = 2000,  // wait after a failure, with a keep duration...
    DELIVERY_BACKOFF_LAST_MS = 60000,  // ...doubling up to this
    DELIVERY_KEEP_TEXT_SIZE = 16,      // the duration as written, e.g. "1h"
    DELIVERY_NOTHING = -1,             // delivery_send_next: nothing waited
    // A polling pass that goes on reading (the receiver always has more)
    // gives the queue a turn of this long after this long without one.
    DELIVERY_PASS_TURN_EVERY_MS = 2000,
    DELIVERY_PASS_TURN_MS = 1000,
    DELIVERY_PARALLEL_MAX = 16,  // requests in flight at most (--parallel)
    // With a spool, the oldest readings held in memory; the rest wait on
    // disk and are loaded as these are sent.
    DELIVERY_SPOOL_WINDOW = 500,
    // ...and the readings of one pass are written once this many wait:
    // a pass of more is written in parts of this size, each before any of
    // its readings is sent, so that memory stays bounded.
    DELIVERY_SPOOL_PART = 1000,
};

// Counters for a status display. Read-only for callers.
struct DeliveryStats {
    uint64_t delivered;     // readings the server took with a 2xx answer
    uint64_t notDelivered;  // readings lost: failed without a keep duration, too long, dropped
    uint64_t failures;      // attempts that failed, a kept reading's repeats included
    uint64_t dropped;       // readings dropped from the queue, too old or too many
    uint64_t refused;       // readings the server refused for good (4xx), counted in notDelivered
    uint32_t kept;          // readings waiting now
    time_t lastReading;     // calendar time the last reading was queued; 0 before any
};

// Sets the keep duration: 0, each reading gets one attempt; otherwise a
// reading not delivered waits up to `keepMs`. `keepText` is the duration
// as the user wrote it, for the drop lines.
void delivery_configure(int64_t keepMs, const char* keepText);

// Requests in flight at once, 1 to DELIVERY_PARALLEL_MAX; 1 (the start)
// sends strictly oldest first, one after the other.
void delivery_set_parallel(int n);
// The output for URLs of `scheme` (UrlScheme); HTTP and HTTPS have theirs.
void delivery_set_transport(int scheme, const DeliveryTransport& transport);

// Builds the request for one reading and queues it, with the URL it was
// built for. The signature of a processData reporter. Returns HTTP_OK, or
// HTTP_TOO_LONG when the text does not fit (nothing is queued). Sends
// nothing, unless the queue is full or the main loop has not given it a
// turn (called delivery_tick) for DELIVERY_PASS_TURN_EVERY_MS: a pass that
// never ends then sends what is due for up to DELIVERY_PASS_TURN_MS (at
// least one request), so reporting goes on at a steady rate, and a burst
// larger than the queue waits for the server rather than dropping.
int delivery_enqueue(const char* url, const char* tmpl, const context& c, bool post);
// The same for the rule file's server, template and method (report/rulefile.h):
// the reporter the program gives the decoder.
int delivery_enqueue_reading(const context& c);

// The monotonic time (hostclock_monotonic_ms) from which the oldest
// reading may be sent, in the past when it may be sent now; -1 when
// nothing waits.
int64_t delivery_next_due_ms();

// Sends the oldest reading once: one request within its own bounds.
// Returns its HTTP_* result, or DELIVERY_NOTHING when nothing waited.
int delivery_send_next();

// The lines that time brings (kept readings, drops) and the dropping of
// readings older than the keep duration, then the attempts that may begin
// now. Cheap; the queue's timer calls it at least once a second, and
// main as each pause ends, which marks the queue's turn.
void delivery_tick();

// The loop the queue's timer (a reading coming due) and its attempts go
// on; the outputs register their own descriptors on it.
void delivery_use_loop(Loop& loop);

// A polling pass begins (true) or has ended: readings it queues wait for
// its end, unless it goes on reading for DELIVERY_PASS_TURN_EVERY_MS.
// With a spool its start commits the removals of the send window before
// it, and its end writes its readings.
void delivery_pass(bool inPass);
// From now on no attempt is begun (the stop signals).
void delivery_stop_beginning();
int delivery_in_flight();
// True while an attempt is in flight or a reading may be sent now.
bool delivery_due_now();
// Gives up every attempt in flight: each counts as not delivered, or stays
// kept with a keep duration.
void delivery_abandon_all();

// End of the run: the lines still owed, and what is left unsent is told
// and released.
void delivery_finish();

const DeliveryStats& delivery_stats();
// Why the last attempt failed, as the failure lines tell it ("no
// connection", "HTTP 503 Service Unavailable"); "" before any. Read-only.
const char* delivery_last_failure();

// With a spool (delivery/spool.h, opened by the caller) the queue keeps
// its readings there too: the readings of a pass are written in one
// transaction at its end (delivery_pass(false)), before any of them is
// sent; those delivered, refused for good or dropped leave it in one
// transaction when the next pass begins, which ends the send window.
// `maxText` is --spool-max as written, for the drop lines. Call after
// delivery_configure; without it nothing changes.
void delivery_use_spool(const char* maxText);
// The start: readings older than the keep duration are dropped from the
// spool and counted, and the oldest of the rest go to the front of the
// queue, their age counted from their first queue time.
void delivery_spool_restore();
// Readings in the spool now (0 without one).
uint64_t delivery_spooled();

// A sender that waits, for tests: every attempt goes to it at once instead
// of to the outputs on the event loop. nullptr restores the outputs.
using DeliverySendFn = int (*)(const char* url, const char* request, AnswerStatus& status);
void delivery_set_sender(DeliverySendFn fn);

// Empties the queue and zeroes every counter and state, keeping the
// sender. For tests.
void delivery_reset();

// Builds and sends the request for one reading at once, outside the
// queue: GET, or POST when `post`. Its HTTP_* result.
int httpRequest(const char* url, const char* tmpl, const context& c, bool post);
