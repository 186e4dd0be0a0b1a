#pragma once
// The spool: readings kept on disk, so that a restart, a crash or a power
// cut loses none of them. One SQLite file in WAL mode with synchronous=FULL:
// a transaction that returned from COMMIT is on the disk. The queue writes
// the readings of a pass in one transaction before any of them is sent, and
// removes those the server took with a 2xx in one transaction per send
// window. One spool per process; the connection holds an exclusive lock
// for its whole life, so a second gateway on the same file is refused.
//
// Every call that fails tells why in the reason buffer, or for the writes
// of a running gateway on stderr, as "spool <path>: <reason>".
#include <cstddef>
#include <cstdint>

#include "report/reading.h"

enum : int {
    SPOOL_SCHEMA = 3,                   // PRAGMA user_version of the file this build writes
    SPOOL_MAX_DEFAULT_MB = 64,          // --spool-max when not given
    SPOOL_REASON_SIZE = 512,            // a reason without the path, as sqlite3_errmsg gives it
    SPOOL_LINE_EVERY_MS = 60000,        // write fault lines at most this often
    SPOOL_CACHE_KIB = 256,              // SQLite's page cache for the spool
    SPOOL_HEAP_LIMIT_KIB = 2048,        // soft limit on what SQLite allocates in all
    SPOOL_WAL_LIMIT_KIB = 4096,         // the WAL is cut back to this after a checkpoint
    SPOOL_NOTE_MAX = 256 * 1024,        // the largest note kept
};

// 1 MiB .. 16 GiB, as --spool-max allows.
constexpr int64_t SPOOL_MAX_LEAST = 1LL << 20;
constexpr int64_t SPOOL_MAX_MOST = 16LL << 30;

// One reading as the spool keeps it: the reading itself, the outputs that
// still owe it (`owed`, one bit each, bit 0 the main output), and
// `firstMs`, the calendar time (hostclock_wall_ms) it was first queued,
// from which its age counts. A row an older spool kept is a finished
// request instead: `url` and `request` (exactly `requestLength` bytes),
// sent as it is by the main output; nullptr for a reading.
// Every member has its default, so that an array of rows is zero at load
// time: a static one is not written over at the start (memory a run
// without --spool never touches).
struct SpoolRow {
    const char* url = nullptr;
    const char* request = nullptr;
    size_t requestLength = 0;
    int64_t firstMs = 0;
    uint32_t attempts = 0;
    bool isReading = false;
    context reading = {};
    uint16_t owed = 0;
};

// Opens `path`, creating it when it does not exist: the lock, WAL mode,
// synchronous=FULL, the schema (created, or upgraded in place from an
// older user_version), and PRAGMA quick_check. A file that is not a
// database, fails the check, or has a newer schema is renamed to
// <path>.corrupt-<time> (its WAL with it), which stderr tells, and a new
// spool starts with the rows of the old one that can still be read. Rows
// whose checksum fails are left out, and told. `maxBytes` bounds the
// spool's pages (spool_trim). Returns
// SPOOL_OK, or SPOOL_ERR with the reason in `why` (without the path):
// the file cannot be created or written, or another process holds it.
[[nodiscard]] int spool_open(const char* path, int64_t maxBytes, char* why, const char* whyEnd);

// True between a successful spool_open and spool_close.
bool spool_is_open();

// Writes `n` rows in one transaction and gives each its id in `ids`, in
// order. SPOOL_OK, or SPOOL_WRITE when the write failed (a full disk, an
// I/O error): nothing of the batch is kept then, and stderr says so at
// most once a line period. Without an open spool, SPOOL_ERR.
[[nodiscard]] int spool_add_batch(const SpoolRow* rows, size_t n, int64_t* ids);

// A row's attempts so far, and the outputs that still owe it (0: leave
// the mask as it is).
struct SpoolAttempts {
    int64_t id;
    uint32_t attempts;
    uint16_t owed;
};

// Removes the rows of `ids` (ids of 0 are skipped) and sets the attempts
// (and owed mask) of the `m` rows of `attempts`, in one transaction. Once the spool is
// empty its free pages go back to the file system. SPOOL_OK or
// SPOOL_WRITE, as spool_add_batch.
[[nodiscard]] int spool_remove_batch(const int64_t* ids, size_t n,
                                     const SpoolAttempts* attempts = nullptr, size_t m = 0);

// The three in one transaction: the rows of `rows` added (their ids in
// `ids`), those of `gone` removed, those of `changed` set. SPOOL_OK or
// SPOOL_WRITE (nothing of it is kept then).
[[nodiscard]] int spool_write_batch(const SpoolRow* rows, size_t n, int64_t* ids,
                                    const int64_t* gone, size_t m, const SpoolAttempts* changed,
                                    size_t k);

// Sets the attempts of one row. SPOOL_OK or SPOOL_WRITE.
[[nodiscard]] int spool_set_attempts(int64_t id, uint32_t attempts);

// Rows counted by the outputs that owe them, for each output's counts:
// of the outputs in `outputs` (bit 0 the main one), how many rows each
// owes, added to `rows`. A row owed by none of them counts for bit 0, as
// a load hands it to the main output.
enum : int { SPOOL_OWED_BITS = 16 };
struct SpoolOwed {
    uint16_t outputs;
    uint64_t rows[SPOOL_OWED_BITS];
};

// The rows with an id above `afterId`, by output. SPOOL_OK, or SPOOL_ERR
// when the file could not be read or the spool is not open.
[[nodiscard]] int spool_count_owed(int64_t afterId, SpoolOwed& owed);

// Removes the rows first queued before `cutoffMs` (calendar time) and adds
// their number to `dropped` (and by output to `owed`, when given).
// SPOOL_OK or SPOOL_WRITE.
[[nodiscard]] int spool_drop_older(int64_t cutoffMs, uint64_t& dropped,
                                   SpoolOwed* owed = nullptr);

// Removes the oldest rows while the spool's pages hold more than its
// maxBytes, adds their number to `dropped` (and by output to `owed`,
// when given), and sets `throughId` to the highest id removed (every row
// up to it is gone). SPOOL_OK or SPOOL_WRITE.
[[nodiscard]] int spool_trim(uint64_t& dropped, int64_t& throughId, SpoolOwed* owed = nullptr);

// Hands the rows with an id above `afterId` to `take`, oldest first, at
// most `limit` of them; `take` returns false to stop early. The row's
// texts live only during the call. SPOOL_OK, or SPOOL_ERR when the file
// could not be read (stderr says why).
using SpoolTakeFn = bool (*)(void* arg, int64_t id, const SpoolRow& row);
[[nodiscard]] int spool_load(int64_t afterId, size_t limit, SpoolTakeFn take, void* arg);

// The same, of the rows with an id above `afterId` and at most `throughId`
// that output `bit` owes (a row owed by none of `outputs` is bit 0's).
[[nodiscard]] int spool_load_owed(int64_t afterId, int64_t throughId, int bit, uint16_t outputs,
                                  size_t limit, SpoolTakeFn take, void* arg);

// An output that was ended: the rows owed only by it (of it and
// `outputs`, the outputs there are still) are removed and their number
// added to `dropped`; the rest forget its bit. SPOOL_OK or SPOOL_WRITE.
[[nodiscard]] int spool_forget_output(int bit, uint16_t outputs, uint64_t& dropped);

// True when the spool's pages hold more than its maxBytes (spool_trim).
bool spool_over_max();

// The destination each output bit stood for when the spool was last
// written ("" for a bit never recorded), and its recording for the run.
// SPOOL_OK or SPOOL_WRITE.
void spool_output_dest(int bit, char* out, const char* end);
[[nodiscard]] int spool_set_output_dest(int bit, const char* dest);

// Notes: a small value (at most SPOOL_NOTE_MAX bytes) kept under a key
// across restarts, for units that must remember something beside the
// readings. Setting one commits it (SPOOL_OK, SPOOL_WRITE, or SPOOL_ERR
// without an open spool or for a value too large). Reading one copies it
// into `out` (up to `cap` bytes) and its whole size into `size`: SPOOL_OK,
// or SPOOL_ERR when there is none (size 0) or the spool is not open.
[[nodiscard]] int spool_note_set(const char* key, const void* value, size_t size);
[[nodiscard]] int spool_note_get(const char* key, void* out, size_t cap, size_t& size);

// Rows in the spool now; 0 without an open spool.
uint64_t spool_count();
// Bytes its pages hold now (page size times pages in use).
int64_t spool_used_bytes();
// Bytes its files take on the disk now: the database and its WAL.
int64_t spool_file_bytes();

// The path given to spool_open, "" without an open spool.
const char* spool_path();

// Closes the spool; the file and every committed row stay.
void spool_close();

// Forgets when the last write fault line was told. For tests.
void spool_reset_lines();
