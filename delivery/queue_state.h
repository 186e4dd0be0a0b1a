#pragma once
// Internal to delivery/: the calls its units share. queue.cpp holds the
// ring of readings and what is due, queue_loop.cpp its timer and a long
// pass's turn, output.cpp one destination's pace and its attempts,
// batch.cpp an InfluxDB output's attempts of many readings, lines.cpp
// what is told on stderr and when, spool_link.cpp the queue's side of
// the spool.
#include <cstddef>
#include <cstdint>

#include "delivery/delivery.h"
#include "delivery/spool.h"
#include "delivery/transport.h"
#include "http/answer.h"
#include "platform/results.h"

namespace delivery_queue {

constexpr size_t COUNT_SIZE = 48;  // "18446744073709551615 kept readings"

inline bool keeping(const DeliveryQueue& q) { return q.keepMs > 0; }
inline uint16_t bitOf(const DeliveryOutput& o) { return static_cast<uint16_t>(1u << o.index); }
inline size_t placeOf(const DeliveryQueue& q, const DeliveryEntry& e)
{
    return static_cast<size_t>(&e - q.ring);
}
inline DeliveryProgress& progressOf(DeliveryQueue& q, const DeliveryOutput& o,
                                    const DeliveryEntry& e)
{
    return q.progress[o.index][placeOf(q, e)];
}
inline bool owes(const DeliveryOutput& o, const DeliveryEntry& e)
{
    return e.live && (e.owed & bitOf(o)) != 0;
}

// Rows on disk only that `o` owes (0 without a spool).
inline uint64_t diskOwedBy(const DeliveryQueue& q, const DeliveryOutput& o)
{
    return q.spool.on ? q.spool.diskOwed[o.index] : 0;
}

// A row of `o`'s that was let go from memory and not loaded yet is older
// than `e`: `o` does not send `e` before it.
inline bool awaitsReload(const DeliveryQueue& q, const DeliveryOutput& o, const DeliveryEntry& e)
{
    int64_t from = q.spool.reloadFrom[o.index];
    return from != 0 && (e.spoolId == 0 || e.spoolId >= from);
}

// ---------------------------------------------------------------- queue.cpp

DeliveryEntry& entryAt(DeliveryQueue& q, size_t i);
const DeliveryEntry& entryAt(const DeliveryQueue& q, size_t i);
void updateKept(DeliveryQueue& q);
// The output is done with the reading (delivered, refused, lost); the
// reading goes once no output owes it.
void outputDone(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& e);
void releaseEntry(DeliveryQueue& q, DeliveryEntry& e);
DeliveryEntry* append(DeliveryQueue& q, const context& c, uint16_t owed, int64_t now);
// After SIGTERM or SIGINT, or delivery_stop_beginning: no attempt begins.
bool stopped(const DeliveryQueue& q);
// Begins what every output may begin now; inside a pass only during its
// turn (`passTurn`, or before passTurnUntilMs).
void pump(DeliveryQueue& q, int64_t now, bool passTurn);

// ---------------------------------------------------------------- queue_loop.cpp

// Arms the queue's timer for what it holds now.
void follow(DeliveryQueue& q);
// A pass that reads on, or a full queue: what is due goes for a bounded time.
void turnDuringPass(DeliveryQueue& q, int64_t now);

// ---------------------------------------------------------------- output.cpp

void outputReset(DeliveryOutput& o, int index, int parallel);
// The rule's E text, its template and whether it posts.
const char* outputUrl(const DeliveryOutput& o);
// The request `o` would send for `e` now, into out..end. HTTP_OK or the
// build's failure.
int buildFor(const DeliveryOutput& o, const DeliveryEntry& e, char* out, const char* end,
             const char*& url);
// True when no reading's request for `o` can fail to build (plain HTTP
// to a usable URL, a template that cannot outgrow the text's bound), so
// the check at enqueue need not build it.
bool surelyBuilds(const DeliveryOutput& o);
void destinationOf(const char* url, char* out, const char* end);
// Begins what `o` may begin now, in queue order, up to its slots.
void pumpOutput(DeliveryQueue& q, DeliveryOutput& o, int64_t now);
// The time `o` may begin its next attempt; -1 when it owes nothing.
int64_t outputDueMs(const DeliveryQueue& q, const DeliveryOutput& o, int64_t now);
void abandonAttempt(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& e);
// The end of one attempt of `o` over `e`.
void settle(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& e, int result,
            const AnswerStatus& status);
bool mayBegin(const DeliveryQueue& q, const DeliveryOutput& o, const DeliveryEntry& e,
              int64_t now);
int sendNow(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& e);
void registerQueue(DeliveryQueue& q);

// The token of an attempt whose first reading is `e`, and its output.
uint64_t tokenOf(const DeliveryQueue& q, const DeliveryOutput& o, const DeliveryEntry& e);
const DeliveryTransport* transportFor(const DeliveryQueue& q, const char* url);
// The attempt slot of `token` (0: a free one); nullptr when none.
DeliverySlot* slotOf(DeliveryOutput& o, uint64_t token);
void joinFlight(DeliveryOutput& o, DeliverySlot& s, DeliveryProgress& p, int64_t now);
void leaveFlight(DeliveryOutput& o, DeliveryProgress& p);
// The readings of slot `s`, in queue order, out of flight (at most `max`).
size_t takeFlight(DeliveryQueue& q, DeliveryOutput& o, DeliverySlot& s, DeliveryEntry** out,
                  size_t max);
// DeliveryTransport::begin's `done` for every output.
void attemptDone(uint64_t token, int result, const AnswerStatus& status);

// ---------------------------------------------------------------- batch.cpp

// True when `o` sends its readings in batches: an InfluxDB URL, on the
// event loop (a sender that waits gets one reading at a time).
bool batching(const DeliveryQueue& q, const DeliveryOutput& o);
// The first reading `o` may begin now: with one at a time, the oldest it
// owes or none.
DeliveryEntry* firstDue(DeliveryQueue& q, DeliveryOutput& o, int64_t now);
// Begins one request with `first` and what is due after it, up to the
// batch's bounds. False when not even `first` went into one (a single
// attempt then tells why).
bool beginBatch(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry& first, int64_t now);
// The end of a batch of `n` readings, in queue order.
void settleBatch(DeliveryQueue& q, DeliveryOutput& o, DeliveryEntry** taken, size_t n, int result,
                 const AnswerStatus& status);
// The batch area goes (the run ends, the output is ended).
void releaseBatch(DeliveryOutput& o);

// ---------------------------------------------------------------- lines.cpp

const char* counted(char (&out)[COUNT_SIZE], uint64_t n, const char* what);
int64_t secondsSince(int64_t thenMs, int64_t nowMs);
void countLoss(DeliveryQueue& q, DeliveryOutput& o, uint64_t n = 1);
// `n` readings `o` owed dropped, by DELIVERY_DROP_*: counted, told later.
void countDrops(DeliveryQueue& q, DeliveryOutput& o, int kind, uint64_t n);
void failed(DeliveryQueue& q, DeliveryOutput& o, DeliveryProgress* p, int result,
            const AnswerStatus& status, const char* dest, int64_t now);
void delivered(DeliveryQueue& q, DeliveryOutput& o, const char* dest);
void countRefused(DeliveryQueue& q, DeliveryOutput& o, const AnswerStatus& status,
                  const char* dest, int64_t now);
void countBrokerRefusal(DeliveryQueue& q, DeliveryOutput& o, const char* dest,
                        const AnswerStatus& status, int64_t now);
// Of a batch of `n`, `refused` refused for good by the server, which
// said `reason`; one line, at most once a line period (the rest join the
// output's refusal line).
void countPartialRefusal(DeliveryQueue& q, DeliveryOutput& o, const char* dest, uint64_t refused,
                         uint64_t n, const char* reason, int64_t now);
// A batch the server found too large: from now on at most `lines` a request.
void tellBatchHalved(const char* dest, const char* why, uint64_t n, uint32_t lines);
void tellDrops(DeliveryQueue& q, int64_t now, bool force);
void tellRefused(const DeliveryQueue& q, DeliveryOutput& o, int64_t now, bool force);
void tellKeptSent(DeliveryQueue& q, DeliveryOutput& o, int64_t now, bool force);
void tellKept(DeliveryQueue& q, int64_t now);
uint64_t tellFailuresAtFinish(DeliveryQueue& q, DeliveryOutput& o, int64_t now);
void tellSpoolStays(const DeliveryQueue& q);
void tellUnsent(const DeliveryQueue& q, const DeliveryOutput& o, uint64_t unsent, uint64_t owed);
void tellDestination(DeliveryQueue& q, DeliveryOutput& o);

// ---------------------------------------------------------------- spool_link.cpp

void noteGone(DeliveryQueue& q, const DeliveryEntry& e);
void noteChanged(DeliveryQueue& q, DeliveryEntry& e);
uint64_t spoolDiskOnly(const DeliveryQueue& q);
void commitGone(DeliveryQueue& q);
int64_t spoolGoneDueMs(const DeliveryQueue& q);
void spoolFlush(DeliveryQueue& q);
void spoolTrim(DeliveryQueue& q);
void spoolRefill(DeliveryQueue& q);
uint16_t outputMask(const DeliveryQueue& q);
bool entryInFlight(const DeliveryQueue& q, const DeliveryEntry& e);
// Keeps the ring entries for which `keep(q, e, arg)` holds, in their
// order; the rest leave memory. Their rows stay in the spool when
// `rowsStay` (then they are counted among the rows on disk only).
using KeepFn = bool (*)(const DeliveryQueue& q, const DeliveryEntry& e, int64_t arg);
void compactRing(DeliveryQueue& q, KeepFn keep, int64_t arg, bool rowsStay);
// The ring entry of spool row `id` (a finished request's text copied),
// owed to those of `outputs` its mask names; false when out of memory.
bool entryOfRow(int64_t id, const SpoolRow& row, uint16_t outputs, int64_t nowMono,
                DeliveryEntry& e);

// ---------------------------------------------------------------- spool_window.cpp

// With several outputs: one that has sent all it may of the ring while
// rows it owes wait on disk lets go of the entries no output can send now
// and loads its own. True when one of them wants the rows above the
// ring's (the refill then loads up to DELIVERY_SPOOL_REACH).
bool spoolBalance(DeliveryQueue& q, int64_t now);
// Output `o` is ended: its rows on disk only go (their number; those
// others owe forget it).
uint64_t spoolForget(DeliveryQueue& q, DeliveryOutput& o);

}  // namespace delivery_queue
