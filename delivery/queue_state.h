#pragma once
// Internal to delivery/: the queue's state and the calls its units share.
// queue.cpp holds the ring and what is sent when, lines.cpp what is told
// on stderr and when, spool_link.cpp the queue's side of the spool.
#include <cstddef>
#include <cstdint>

#include "delivery/delivery.h"
#include "delivery/spool.h"
#include "delivery/transport.h"
#include "http/answer.h"
#include "net/connect.h"
#include "platform/loop.h"
#include "platform/results.h"

namespace delivery_queue {

// A reason for a failure line: "HTTP 404 " and a reason phrase at most.
constexpr size_t REASON_SIZE = 16 + ANSWER_REASON_SIZE;
constexpr size_t COUNT_SIZE = 48;  // "18446744073709551615 kept readings"
constexpr int SCHEMES = 8;         // transports by UrlScheme

// One queued reading: its URL and its finished request text, in one block
// of exactly their length, "url\0request\0".
struct Entry {
    char* block;
    size_t urlLength;
    size_t requestLength;
    int64_t queuedMs;  // monotonic time it was queued, for its age
    int64_t dueMs;     // not sent again before (after a failure with a keep duration)
    uint64_t serial;   // names its attempts; 0 for a hole
    uint32_t window;   // the failure window it was last counted in
    bool failed;       // counted among the readings of the current outage
    bool inFlight;
    int64_t spoolId;      // its row in the spool; 0 when not written (yet)
    int64_t firstWallMs;  // calendar time it was first queued, as the spool keeps it
    bool spoolTried;      // a write of it failed: it is sent from memory meanwhile
    uint32_t attempts;    // attempts that failed
};

inline const char* entryUrl(const Entry& e) { return e.block; }
inline const char* entryRequest(const Entry& e) { return e.block + e.urlLength + 1; }
inline bool isHole(const Entry& e) { return e.block == nullptr; }

// The queue, a ring of fixed size: its own memory never grows. With
// requests in parallel a reading may be done before an older one; it
// leaves a hole that goes when the head reaches it.
extern Entry ring[DELIVERY_QUEUE_CAP];
extern size_t ringHead;
extern size_t ringSpan;  // entries from the head on, holes included
extern size_t ringLive;  // readings waiting or in flight

struct State {
    int64_t keepMs = 0;
    char keepText[DELIVERY_KEEP_TEXT_SIZE] = "";
    int parallel = 1;
    DeliverySendFn sender = nullptr;  // a test's sender that waits; nullptr: the outputs
    DeliveryTransport transports[SCHEMES] = {};
    DeliveryStats stats{};
    uint64_t nextSerial = 1;
    int inFlight = 0;
    bool beginsStopped = false;  // after SIGTERM or SIGINT no request is begun
    bool inPass = false;
    int64_t passTurnUntilMs = 0;  // a turn within a long pass lets attempts begin until
    int64_t serverAwayUntilMs = 0;  // no attempt before: the server could not be reached
    // The queue's timer on the loop the program hands it, and its time.
    Loop* loop = nullptr;
    int timer = LOOP_NONE;
    int64_t timerAtMs = -1;

    // A run of failures: from the first reading not delivered after a
    // delivered one to the next delivered one.
    bool failing = false;
    uint64_t outageCount = 0;  // readings not delivered in it
    uint64_t outageLost = 0;   // with a keep duration: those of them lost for good
    uint32_t window = 1;       // counting window, renewed with every line
    uint64_t windowCount = 0;  // readings not delivered since the window began
    uint64_t windowUntold = 0; // of them, those no line has told yet
    int64_t windowStartMs = 0;
    bool anyFailedLine = false;
    int64_t failedLineMs = 0;  // the last "failed" line: one pair per line period
    bool pairOpen = false;     // that line's "works again" has not been told
    int64_t lastLineMs = 0;
    char lastReason[REASON_SIZE] = "";
    char lastDest[HTTP_DEST_SIZE] = "";

    // With a keep duration.
    int64_t backoffMs = DELIVERY_BACKOFF_FIRST_MS;
    bool hadFailures = false;  // the queue has held a reading that failed
    uint64_t keptSent = 0;     // readings sent since then
    int64_t keptLineMs = 0;
    bool worksAgainOwed = false;  // told once the kept readings are sent
    char worksAgainDest[HTTP_DEST_SIZE] = "";

    // Drops not yet told; told at once, then at most once a line period.
    uint64_t overflowDrops = 0;
    uint64_t agedDrops = 0;
    int64_t dropLineMs = 0;
    bool dropLineShown = false;

    // Readings the server refused for good (4xx, 3xx), summed between
    // lines; a redirect's line names the server and the target.
    uint64_t refused = 0;
    char refusedStatus[REASON_SIZE] = "";
    char refusedDest[HTTP_DEST_SIZE] = "";
    char refusedTarget[ANSWER_LOCATION_SIZE] = "";
    bool refusedRedirect = false;
    int64_t refusedLineMs = 0;
    bool refusedLineShown = false;

    // The last turn the queue had; none before the main loop's first.
    bool turnSeen = false;
    int64_t turnMs = 0;
};

extern State state;

// With --spool: the queue's readings are rows of the spool, and the ring
// holds only the oldest DELIVERY_SPOOL_WINDOW of them, with the readings
// of the pass under way (not yet written, spoolId 0). Rows newer than the
// ring's live on disk only and are loaded as the ring drains.
struct SpoolLink {
    bool on = false;
    char maxText[DELIVERY_KEEP_TEXT_SIZE] = "";
    int64_t gone[DELIVERY_QUEUE_CAP];  // delivered, refused or dropped: removed at the window's end
    size_t goneCount = 0;
    SpoolAttempts attempted[DELIVERY_PARALLEL_MAX * 4];  // failed attempts, written with them
    size_t attemptedCount = 0;
    size_t inRing = 0;       // ring entries with a row
    int64_t lastId = 0;      // rows above it are on disk only
    uint64_t trimDrops = 0;  // dropped by --spool-max, not yet told
};

extern SpoolLink spool;

inline bool keeping() { return state.keepMs > 0; }

// ---------------------------------------------------------------- queue.cpp

// Arms the queue's timer for what it holds now.
void follow();

Entry& entryAt(size_t i);
void updateKept();
void releaseEntry(Entry& e);
void append(char* block, size_t urlLength, size_t requestLength, int64_t now);

// ---------------------------------------------------------------- lines.cpp

const char* counted(char (&out)[COUNT_SIZE], uint64_t n, const char* what);
int64_t secondsSince(int64_t thenMs, int64_t nowMs);
void countLoss();
void failed(Entry* e, int result, const AnswerStatus& status, const char* dest, int64_t now);
void delivered(const char* dest);
void countRefused(const AnswerStatus& status, const char* dest, int64_t now);
void tellDrops(int64_t now, bool force);
void tellRefused(int64_t now, bool force);
void tellKeptSent();
void tellKept(int64_t now);
uint64_t tellFailuresAtFinish(int64_t now);
void tellSpoolStays();
void tellUnsent(size_t unsent, uint64_t owed);

// ---------------------------------------------------------------- spool_link.cpp

void noteGone(const Entry& e);
void noteAttempt(Entry& e);
uint64_t spoolDiskOnly();
void commitGone();
void spoolFlush();
void spoolTrim();
void spoolRefill();

}  // namespace delivery_queue
