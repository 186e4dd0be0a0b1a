#pragma once
// Delivery of readings, apart from their decoding: each recent reading is
// queued once, as the reading it is, and every output (the rule file's,
// and one for each --also file) carries it at its own pace. An output
// builds its request from the rule file in force when it begins an
// attempt; a reading leaves the queue (and the spool) once every output
// has delivered it, refused it or dropped it. Failures are told on stderr
// without flooding it, each output's named by its destination.
//
// The state is in values the caller owns and hands down: a DeliveryQueue
// (with its DeliveryOutputs inside), so that a test can make two.
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "delivery/queue_types.h"
#include "delivery/transport.h"
#include "http/answer.h"
#include "platform/loop.h"
#include "report/reading.h"

// Readies `q` (which may hold a previous run's state) with the main
// output, whose rule is read from `ruleLines` (report/rulefile.h's lines,
// which a reload changes) whenever it builds a request. Every other
// setting starts as the defaults: no keep duration, one at a time.
void delivery_init(DeliveryQueue& q, const char (*ruleLines)[RULE_SLOT_SIZE]);

// Adds an output with its own rule (a copy of `ruleLines`), read again
// from `ruleFile` at a reload. Its index, or -1 when DELIVERY_OUTPUTS_MAX
// are in or it names the destination of one already in (`why` says which).
int delivery_add_output(DeliveryQueue& q, const char (*ruleLines)[RULE_SLOT_SIZE],
                        const char* ruleFile, char* why, const char* whyEnd);
// After a reload: the --also files read again. An output whose file can no
// longer be used is ended: the readings only it still owed are dropped and
// counted in one line. Outputs whose file reads keep going with its rule.
void delivery_reload_outputs(DeliveryQueue& q);

// Sets the keep duration: 0, each reading gets one attempt; otherwise a
// reading not delivered waits up to `keepMs`. `keepText` is the duration
// as the user wrote it, for the drop lines.
void delivery_configure(DeliveryQueue& q, int64_t keepMs, const char* keepText);

// Attempts in flight at once for each output, 1 to DELIVERY_PARALLEL_MAX;
// 1 (the start) sends strictly oldest first, one after the other.
void delivery_set_parallel(DeliveryQueue& q, int n);
// The output for URLs of `scheme` (UrlScheme); HTTP and HTTPS have theirs.
void delivery_set_transport(DeliveryQueue& q, int scheme, const DeliveryTransport& transport);

// Queues one reading for every output. The request of each output is
// checked now (its text must fit): an output it cannot be built for
// counts it as not delivered at once, and HTTP_TOO_LONG (or another
// build failure) is returned when it fits none. Sends nothing, unless the
// queue is full or the main loop has not given it a turn (delivery_tick)
// for DELIVERY_PASS_TURN_EVERY_MS: a pass that never ends then sends what
// is due for up to DELIVERY_PASS_TURN_MS, so reporting goes on at a steady
// rate, and a burst larger than the queue waits for the servers rather
// than dropping.
int delivery_enqueue(DeliveryQueue& q, const context& c);

// The monotonic time (hostclock_monotonic_ms) from which some output may
// begin an attempt, in the past when one may begin now; -1 when nothing
// waits.
int64_t delivery_next_due_ms(const DeliveryQueue& q);

// With a test's sender: sends the oldest reading an output may send now,
// once. Its HTTP_* result, or DELIVERY_NOTHING when nothing waited.
int delivery_send_next(DeliveryQueue& q);

// The lines that time brings (kept readings, drops) and the dropping of
// readings older than the keep duration, then the attempts that may begin
// now. Cheap; the queue's timer calls it at least once a second, and
// main as each pause ends, which marks the queue's turn.
void delivery_tick(DeliveryQueue& q);

// The loop the queue's timer (a reading coming due for some output) and
// its outputs' attempts go on; the outputs register their own
// descriptors on it.
void delivery_use_loop(DeliveryQueue& q, Loop& loop);

// A polling pass begins (true) or has ended: readings it queues wait for
// its end, unless it goes on reading for DELIVERY_PASS_TURN_EVERY_MS.
// With a spool its end writes its readings and the removals of the send
// window before it, in one transaction.
void delivery_pass(DeliveryQueue& q, bool inPass);
// From now on no attempt is begun (the stop signals).
void delivery_stop_beginning(DeliveryQueue& q);
int delivery_in_flight(const DeliveryQueue& q);
// True while an attempt is in flight or an output may begin one now.
bool delivery_due_now(const DeliveryQueue& q);
// Gives up every attempt in flight: each counts as not delivered, or stays
// kept with a keep duration.
void delivery_abandon_all(DeliveryQueue& q);

// End of the run: the lines still owed, and what is left unsent is told
// and released.
void delivery_finish(DeliveryQueue& q);

// The sums over every output (kept: readings waiting). Read-only.
const DeliveryStats& delivery_stats(const DeliveryQueue& q);
// Why the main output's last attempt failed, as the failure lines tell it
// ("no connection", "HTTP 503 Service Unavailable"); "" before any.
const char* delivery_last_failure(const DeliveryQueue& q);
int delivery_output_count(const DeliveryQueue& q);
// One output, 0 the main one; for a status display. Read-only.
const DeliveryOutput& delivery_output(const DeliveryQueue& q, int index);

// With a spool (delivery/spool.h, opened by the caller) the queue keeps
// its readings there too: the readings of a pass are written in one
// transaction at its end (delivery_pass(false)), before any of them is
// sent, with the removals of those delivered, refused or dropped by every
// output since the last one. `maxText` is --spool-max as written, for the
// drop lines. Call after delivery_configure and the outputs.
void delivery_use_spool(DeliveryQueue& q, const char* maxText);
// The start: readings older than the keep duration are dropped from the
// spool and counted, and the oldest of the rest go to the front of the
// queue, their age counted from their first queue time.
void delivery_spool_restore(DeliveryQueue& q);
// Readings in the spool now (0 without one).
uint64_t delivery_spooled(const DeliveryQueue& q);

// A sender that waits, for tests: every attempt goes to it at once instead
// of to the outputs on the event loop. nullptr restores the outputs.
using DeliverySendFn = int (*)(const char* url, const char* request, AnswerStatus& status);
void delivery_set_sender(DeliveryQueue& q, DeliverySendFn fn);

// Builds and sends the request for one reading at once, outside the
// queue: GET, or POST when `post`. Its HTTP_* result.
int httpRequest(const char* url, const char* tmpl, const context& c, bool post);
