#pragma once
// The values the delivery queue lives in, complete so that their owner
// (app/, or a test) holds them; only delivery/ reads or writes their
// fields. delivery/delivery.h is the interface.
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "delivery/spool.h"
#include "delivery/transport.h"
#include "http/answer.h"
#include "http/request_text.h"
#include "net/connect.h"
#include "platform/loop.h"
#include "report/reading.h"
#include "report/rulefile.h"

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
    DELIVERY_PARALLEL_MAX = 16,  // attempts in flight at most, each output (--parallel)
    DELIVERY_ALSO_MAX = 8,       // --also outputs at most
    DELIVERY_OUTPUTS_MAX = 1 + DELIVERY_ALSO_MAX,
    DELIVERY_PATH_SIZE = 4096,   // an --also file's path
    // With a spool, the oldest readings held in memory; the rest wait on
    // disk and are loaded as these are sent.
    DELIVERY_SPOOL_WINDOW = 500,
    // ...and the readings of one pass are written once this many wait:
    // a pass of more is written in parts of this size, each before any of
    // its readings is sent, so that memory stays bounded.
    DELIVERY_SPOOL_PART = 1000,
    // ...and with several outputs, one that has sent all it may of the
    // ring while rows it owes wait on disk loads more, up to this many in
    // memory, rather than wait for another output to drain the ring.
    DELIVERY_SPOOL_REACH = 4 * DELIVERY_SPOOL_WINDOW,
    // The removals of delivered readings are committed this soon after
    // the first answer among them, or once this many wait, so that a
    // crash loop sends a reading at most once more.
    DELIVERY_SPOOL_GONE_WITHIN_MS = 1000,
    DELIVERY_SPOOL_GONE_AT = 256,
    // An InfluxDB output sends what is due in one request of at most
    // this many lines and bytes of body; a 413 halves the lines.
    DELIVERY_BATCH_LINES = 5000,
    DELIVERY_BATCH_BYTES = 1 << 20,
    DELIVERY_SCHEMES = 8,                  // transports by UrlScheme
    DELIVERY_REASON_SIZE = 16 + ANSWER_REASON_SIZE,  // "HTTP 404 " and a reason phrase
};

// Why a reading was dropped, for the lines that tell it.
enum : int {
    DELIVERY_DROP_OVERFLOW = 0,  // more than DELIVERY_QUEUE_CAP waiting
    DELIVERY_DROP_AGED = 1,      // older than the keep duration
    DELIVERY_DROP_TRIMMED = 2,   // the spool larger than --spool-max
    DELIVERY_DROP_KINDS = 3,
};

// Counters for a status display.
struct DeliveryStats {
    uint64_t delivered;     // readings the server took with a 2xx answer
    uint64_t notDelivered;  // readings lost: failed without a keep duration, too long, dropped
    uint64_t failures;      // attempts that failed, a kept reading's repeats included
    uint64_t dropped;       // readings dropped from the queue, too old or too many
    uint64_t refused;       // readings the server refused for good (4xx, 3xx), counted in notDelivered
    uint32_t kept;          // readings waiting now
    time_t lastReading;     // calendar time the last reading was queued; 0 before any
};

// What an output has told on stderr and when: one run of failures (from
// the first reading not delivered after a delivered one to the next
// delivered one), its counting windows, the kept readings sent since.
struct DeliveryLines {
    bool failing;
    uint64_t outageCount;  // readings not delivered in it
    uint64_t outageLost;   // with a keep duration: those of them lost for good
    uint32_t window;       // counting window, renewed with every line
    uint64_t windowCount;  // readings not delivered since the window began
    uint64_t windowUntold; // of them, those no line has told yet
    int64_t windowStartMs;
    bool anyFailedLine;
    int64_t failedLineMs;  // the last "failed" line: one pair per line period
    bool pairOpen;         // that line's "works again" has not been told
    int64_t lastLineMs;
    char lastReason[DELIVERY_REASON_SIZE];
    char lastDest[HTTP_DEST_SIZE];

    bool hadFailures;      // the queue has held a reading of this output's that failed
    uint64_t keptSent;     // readings sent since then
    bool keptSentShown;    // "kept readings sent": at most once a line period
    int64_t keptSentLineMs;
    uint64_t keptSentOwed; // sent, not yet told by that line
    bool worksAgainOwed;   // told once the kept readings are sent
    char worksAgainDest[HTTP_DEST_SIZE];

    // Readings the server refused for good (4xx, 3xx), summed between
    // lines; a redirect's line names the server and the target.
    uint64_t refused;
    char refusedStatus[DELIVERY_REASON_SIZE];
    char refusedDest[HTTP_DEST_SIZE];
    char refusedTarget[ANSWER_LOCATION_SIZE];
    bool refusedRedirect;
    int64_t refusedLineMs;
    bool refusedLineShown;

    // Readings it owed that were dropped, not yet told, by DELIVERY_DROP_*.
    uint64_t drops[DELIVERY_DROP_KINDS];
};

// One attempt in flight: its readings (their progress names the slot)
// and the request text of a single one, kept while it is in flight; a
// batch's is the output's batch area.
struct DeliverySlot {
    uint64_t token;  // 0: free
    uint32_t count;  // readings it carries still
    bool batch;
    char request[HTTP_REQUEST_SIZE];
};

// One destination: its rule, its pace (slots, backoff, Retry-After), its
// lines and its counts.
struct DeliveryOutput {
    bool on;            // false once ended (its --also file gone at a reload)
    int index;          // its bit in each reading's mask
    const char (*rule)[RULE_SLOT_SIZE];  // B, D, E, Z as report/rulefile.h holds them
    char own[4][RULE_SLOT_SIZE];         // an --also output's copy, which `rule` points at
    const RuleHeaders* headers;          // its H lines, added to each HTTP request; may be null
    RuleHeaders ownHeaders;              // an --also output's, which `headers` points at
    char path[DELIVERY_PATH_SIZE];       // its --also file; "" for the main output
    char dest[HTTP_DEST_SIZE];           // as the lines name it, the last one told
    int parallel;
    int inFlight;
    int64_t backoffMs;
    int64_t awayUntilMs;  // no attempt before: the server could not be reached
    int64_t roundMs;      // when the current wait was set: attempts begun before it are its round
    int64_t roundDueMs;   // the wait that round set
    uint64_t owing;       // readings in memory it still owes
    DeliveryLines lines;
    DeliveryStats stats;
    DeliverySlot slots[DELIVERY_PARALLEL_MAX];
    // An InfluxDB output's batch: its body and its request, allocated at
    // the first one and kept to the end of the run; at most this many lines.
    char* batch;
    uint32_t batchLines;
};

// One output's progress over one reading.
struct DeliveryProgress {
    int64_t dueMs;      // not sent again before (after a failure with a keep duration)
    int64_t beganMs;    // when its attempt in flight began
    uint32_t window;    // the failure window it was last counted in
    uint16_t attempts;  // attempts that failed
    uint8_t failed;     // counted among the readings of the current outage
    uint8_t inFlight;   // 0, or its attempt's slot of the output's, counted from 1
};

// One queued reading. A reading kept by an older spool is a finished
// request instead (`legacy`, "url\0request\0"), owed to the main output.
struct DeliveryEntry {
    context reading;
    bool live;            // false: a hole, left by a reading done before an older one
    uint16_t owed;        // outputs that still owe it, one bit each
    uint16_t spoolOwed;   // the mask its spool row holds
    char* legacy;
    uint32_t legacyUrlLength;
    uint32_t legacyRequestLength;
    int64_t queuedMs;     // monotonic time it was queued, for its age
    uint64_t serial;      // names its attempts
    int64_t spoolId;      // its row in the spool; 0 when not written (yet)
    int64_t firstWallMs;  // calendar time it was first queued, as the spool keeps it
    bool spoolTried;      // a write of it failed: it is sent from memory meanwhile
    uint32_t attempts;    // attempts that failed, every output's
};

// With --spool: the queue's readings are rows of the spool, and the ring
// holds only the oldest DELIVERY_SPOOL_WINDOW of them, with the readings
// of the pass under way (not yet written, spoolId 0). Rows newer than the
// ring's live on disk only and are loaded as the ring drains.
struct DeliverySpoolLink {
    bool on;
    char maxText[DELIVERY_KEEP_TEXT_SIZE];
    int64_t gone[DELIVERY_QUEUE_CAP];  // done by every output: removed at the window's end
    size_t goneCount;
    int64_t goneSinceMs;  // when the oldest of `gone` was answered (monotonic)
    SpoolAttempts changed[DELIVERY_OUTPUTS_MAX * DELIVERY_PARALLEL_MAX * 4];  // attempts, owed
    size_t changedCount;
    size_t inRing;       // ring entries with a row
    int64_t lastId;      // rows above it are on disk only
    uint64_t unremoved;  // delivered, but their removal was given up: sent again after a restart
    // Rows on disk only, by the output that owes them (rows newer than
    // the ring's), so that each output's kept count is its own.
    uint64_t diskOwed[DELIVERY_OUTPUTS_MAX];
    // Rows let go from memory while every output that owed them was away
    // or waiting (so that another could go on): by output, the lowest id
    // of them (0: none). It loads its own from there, oldest first, before
    // it sends a newer row, once it may send again (reloadAtMs).
    int64_t reloadFrom[DELIVERY_OUTPUTS_MAX];
    int64_t reloadAtMs[DELIVERY_OUTPUTS_MAX];
};

struct DeliveryQueue {
    // A ring of fixed size: its memory never grows. With attempts in
    // parallel a reading may be done before an older one; it leaves a
    // hole that goes when the head reaches it.
    DeliveryEntry ring[DELIVERY_QUEUE_CAP];
    size_t head;
    size_t span;  // entries from the head on, holes included
    size_t live;  // readings waiting or in flight
    // By output, then by place in the ring: an output's column is touched
    // only when it is there.
    DeliveryProgress progress[DELIVERY_OUTPUTS_MAX][DELIVERY_QUEUE_CAP];
    DeliveryOutput outputs[DELIVERY_OUTPUTS_MAX];
    int outputCount;
    int slot;  // its place among the queues the outputs' done calls reach

    int64_t keepMs;
    char keepText[DELIVERY_KEEP_TEXT_SIZE];
    int parallel;
    int (*sender)(const char* url, const char* request, AnswerStatus& status);
    DeliveryTransport transports[DELIVERY_SCHEMES];
    DeliveryStats stats;  // sums over the outputs
    uint64_t nextSerial;
    bool beginsStopped;   // after SIGTERM or SIGINT no attempt is begun
    bool inPass;
    int64_t passTurnUntilMs;  // a turn within a long pass lets attempts begin until
    bool turnSeen;            // the last turn the queue had; none before the main loop's first
    int64_t turnMs;
    int64_t keptLineMs;
    // The queue's timer on the loop its owner hands it, and its time.
    Loop* loop;
    int timer;
    int64_t timerAtMs;

    // Drops not yet told (each output's are in its lines); told at once,
    // then at most once a line period.
    uint64_t endedDrops;  // owed only to an output that was ended
    char endedDest[HTTP_DEST_SIZE];
    int64_t dropLineMs;
    bool dropLineShown;

    DeliverySpoolLink spool;
};
