// The spool's rows: readings written a pass at a time, removed and
// changed as their outputs answer, dropped when too old or too many, and
// loaded back oldest first; and the small values kept beside them.
#include <sqlite3.h>

#include <cstring>

#include "delivery/spool.h"
#include "delivery/spool_db.h"
#include "delivery/spool_sum.h"
#include "platform/results.h"
#include "platform/str.h"

using namespace spool_db;

namespace {

enum : int {
    TRIM_ROUNDS_MAX = 16,    // each round drops a share worked out from the average row
};

// Free pages go back to the file system (at the next checkpoint in WAL
// mode).
void vacuumFreePages()
{
    // Each step frees one page; the free pages bound the steps.
    int64_t pages = pragmaValue(state.st.freePages);
    for (int64_t i = 0; i <= pages && sqlite3_step(state.st.vacuum) == SQLITE_ROW; ++i) {
    }
    sqlite3_reset(state.st.vacuum);
}

// Pages freed by removals go back to the file system once nothing is left.
void shrinkWhenEmpty()
{
    if (state.rows == 0)
        vacuumFreePages();
}

// What --spool-max leaves the WAL: a quarter of the bound, at most the
// WAL's own limit.
int64_t walBudget()
{
    int64_t budget = state.maxBytes / 4;
    const int64_t most = static_cast<int64_t>(SPOOL_WAL_LIMIT_KIB) * 1024;
    return budget < most ? budget : most;
}

// The pages in use and the WAL's budget: what the bound is held to.
int64_t boundedBytes() { return spool_used_bytes() + walBudget(); }

// The checksum of what a row holds (delivery/spool_sum.h).
uint64_t rowSum(const SpoolRow& row)
{
    if (row.isReading)
        return spool_sum::ofReading(row.reading, row.firstMs);
    return spool_sum::ofRequest(row.firstMs, row.url ? row.url : "",
                                row.request ? row.request : "", row.requestLength);
}

// A reading's fields, or a finished request's (the others NULL), and the
// checksum of them.
int bindRow(sqlite3_stmt* s, const SpoolRow& row)
{
    int rc = SQLITE_OK;
    if (row.isReading) {
        rc = sqlite3_bind_int64(s, 5, row.owed);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(s, 6, row.reading.id);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(s, 7, row.reading.type);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(s, 8, row.reading.time);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_double(s, 9, row.reading.value);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_double(s, 10, row.reading.signalLevel);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(s, 11, spool_sum::asColumn(rowSum(row)));
        return rc;
    }
    rc = sqlite3_bind_text(s, 1, row.url ? row.url : "", -1, SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob64(s, 2, row.request ? row.request : "", row.requestLength,
                                 SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 5, row.owed ? row.owed : 1);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 11, spool_sum::asColumn(rowSum(row)));
    return rc;
}

int insertRow(const SpoolRow& row, int64_t& id)
{
    sqlite3_stmt* s = state.st.insert;
    int rc = bindRow(s, row);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 3, row.firstMs);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 4, row.attempts);
    if (rc == SQLITE_OK)
        rc = stepDone(s);
    sqlite3_clear_bindings(s);
    id = rc == SQLITE_OK ? sqlite3_last_insert_rowid(state.db) : 0;
    return rc;
}

}  // namespace

namespace {

int removeRows(const int64_t* ids, size_t n, uint64_t& removed)
{
    int rc = SQLITE_OK;
    for (size_t i = 0; i < n && rc == SQLITE_OK; ++i) {
        if (ids[i] == 0)
            continue;
        sqlite3_bind_int64(state.st.remove, 1, ids[i]);
        rc = stepDone(state.st.remove);
        removed += static_cast<uint64_t>(sqlite3_changes(state.db));
    }
    return rc;
}

int changeRows(const SpoolAttempts* changed, size_t m)
{
    int rc = SQLITE_OK;
    for (size_t i = 0; i < m && rc == SQLITE_OK; ++i) {
        sqlite3_bind_int64(state.st.attempts, 1, changed[i].id);
        sqlite3_bind_int64(state.st.attempts, 2, changed[i].attempts);
        rc = stepDone(state.st.attempts);
        if (rc != SQLITE_OK || changed[i].owed == 0)
            continue;
        sqlite3_bind_int64(state.st.owed, 1, changed[i].id);
        sqlite3_bind_int64(state.st.owed, 2, changed[i].owed);
        rc = stepDone(state.st.owed);
    }
    return rc;
}

}  // namespace

int spool_write_batch(const SpoolRow* rows, size_t n, int64_t* ids, const int64_t* gone,
                      size_t m, const SpoolAttempts* changed, size_t k)
{
    if (!state.db)
        return SPOOL_ERR;
    if (n == 0 && m == 0 && k == 0)
        return SPOOL_OK;
    // A full disk: the room kept past the WAL is for the removals of
    // delivered readings; new ones stay in memory.
    if (n > 0 && !spool_reserve::renew(state.reserve)) {
        int removed = m > 0 || k > 0 ? spool_write_batch(nullptr, 0, nullptr, gone, m, changed, k)
                                     : SPOOL_OK;
        for (size_t i = 0; i < n; ++i)
            ids[i] = 0;
        if (removed == SPOOL_OK)
            tellFault(SQLITE_FULL, KEEP_IN_MEMORY);
        return SPOOL_WRITE;
    }
    // Removals and changes alone are committed without a sync of their
    // own: a crash keeps them (they are in the file system's cache), and
    // the next write of readings syncs them with it. A power cut before
    // that only sends their readings once more; a sync each would cost a
    // page of the disk a second while the server answers.
    bool unsynced = n == 0;
    if (unsynced)
        (void)sqlite3_exec(state.db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    int rc = beginWrite();
    for (size_t i = 0; i < n && rc == SQLITE_OK; ++i)
        rc = insertRow(rows[i], ids[i]);
    uint64_t removed = 0;
    if (rc == SQLITE_OK)
        rc = removeRows(gone, m, removed);
    if (rc == SQLITE_OK)
        rc = changeRows(changed, k);
    int result = endWrite(rc, n > 0 || m == 0 ? KEEP_IN_MEMORY : STAY_SPOOLED);
    if (unsynced)
        (void)sqlite3_exec(state.db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    for (size_t i = 0; result != SPOOL_OK && i < n; ++i)
        ids[i] = 0;
    if (result != SPOOL_OK)
        return result;
    state.rows += n;
    state.rows = removed < state.rows ? state.rows - removed : 0;
    shrinkWhenEmpty();
    return SPOOL_OK;
}

int spool_add_batch(const SpoolRow* rows, size_t n, int64_t* ids)
{
    return spool_write_batch(rows, n, ids, nullptr, 0, nullptr, 0);
}

int spool_remove_batch(const int64_t* ids, size_t n, const SpoolAttempts* attempts, size_t m)
{
    return spool_write_batch(nullptr, 0, nullptr, ids, n, attempts, m);
}

int spool_set_attempts(int64_t id, uint32_t attempts)
{
    const SpoolAttempts one{id, attempts, 0};
    return spool_remove_batch(nullptr, 0, &one, 1);
}

namespace {

// The rows `stmt` selects (its ?1 bound by the caller), by output, into
// `found`; `owed` takes them once the write they go with is committed.
int countOwed(sqlite3_stmt* stmt, uint16_t outputs, SpoolOwed& found)
{
    sqlite3_bind_int64(stmt, 2, outputs);
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        int64_t mask = sqlite3_column_int64(stmt, 0);
        uint64_t n = static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
        for (int bit = 0; bit < SPOOL_OWED_BITS; ++bit) {
            if ((mask >> bit) & 1)
                found.rows[bit] += n;
        }
    }
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void addOwed(SpoolOwed* owed, const SpoolOwed& found)
{
    for (int bit = 0; owed && bit < SPOOL_OWED_BITS; ++bit)
        owed->rows[bit] += found.rows[bit];
}

}  // namespace

int spool_count_owed(int64_t afterId, SpoolOwed& owed)
{
    if (!state.db)
        return SPOOL_ERR;
    SpoolOwed found{};
    sqlite3_bind_int64(state.st.owedAfter, 1, afterId);
    int rc = countOwed(state.st.owedAfter, owed.outputs, found);
    if (rc != SQLITE_OK) {
        tellFault(rc, "cannot read it");
        return SPOOL_ERR;
    }
    addOwed(&owed, found);
    return SPOOL_OK;
}

namespace {

// What the rows a drop takes were owed (when asked), then the drop: both
// statements take the same bound as their one parameter.
int dropRows(sqlite3_stmt* owedStmt, sqlite3_stmt* dropStmt, int64_t bound, SpoolOwed* owed,
             SpoolOwed& found, uint64_t& gone)
{
    int rc = SQLITE_OK;
    if (owed) {
        sqlite3_bind_int64(owedStmt, 1, bound);
        rc = countOwed(owedStmt, owed->outputs, found);
    }
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(dropStmt, 1, bound);
        rc = stepDone(dropStmt);
        gone = static_cast<uint64_t>(sqlite3_changes(state.db));
    }
    return rc;
}

}  // namespace

int spool_drop_older(int64_t cutoffMs, uint64_t& dropped, SpoolOwed* owed)
{
    if (!state.db)
        return SPOOL_ERR;
    int rc = beginWrite();
    uint64_t gone = 0;
    SpoolOwed found{};
    if (rc == SQLITE_OK)
        rc = dropRows(state.st.owedOlder, state.st.dropOlder, cutoffMs, owed, found, gone);
    int result = endWrite(rc, KEEP_IN_MEMORY);
    if (result == SPOOL_OK) {
        dropped += gone;
        addOwed(owed, found);
        state.rows = gone < state.rows ? state.rows - gone : 0;
        shrinkWhenEmpty();
    }
    return result;
}

int spool_trim(uint64_t& dropped, int64_t& throughId, SpoolOwed* owed)
{
    if (!state.db)
        return SPOOL_ERR;
    for (int round = 0; round < TRIM_ROUNDS_MAX && state.rows > 0; ++round) {
        int64_t used = boundedBytes();
        if (used <= state.maxBytes)
            break;
        // Down to 15/16 of the bound, so that the next passes do not trim
        // again at once.
        int64_t perRow = used / static_cast<int64_t>(state.rows);
        int64_t over = used - state.maxBytes / 16 * 15;
        int64_t k = over / (perRow > 0 ? perRow : 1) + 1;
        if (k > static_cast<int64_t>(state.rows))
            k = static_cast<int64_t>(state.rows);
        int rc = beginWrite();
        int64_t through = 0;
        uint64_t gone = 0;
        SpoolOwed found{};
        if (rc == SQLITE_OK) {
            sqlite3_bind_int64(state.st.nthId, 1, k - 1);
            through = pragmaValue(state.st.nthId);
        }
        if (rc == SQLITE_OK)
            rc = dropRows(state.st.owedThrough, state.st.dropThrough, through, owed, found, gone);
        if (endWrite(rc, KEEP_IN_MEMORY) != SPOOL_OK)
            return SPOOL_WRITE;
        vacuumFreePages();  // so that the file shrinks with what it holds
        dropped += gone;
        addOwed(owed, found);
        if (through > throughId)
            throughId = through;
        state.rows = gone < state.rows ? state.rows - gone : 0;
    }
    return SPOOL_OK;
}

namespace {

// A row's columns as the load statement has them (0 the id, 1 the url ..
// 10 the signal, 11 the sum), read from the statement itself.
struct Columns {
    sqlite3_stmt* s;
    int type(int i) const { return sqlite3_column_type(s, i); }
    int64_t integer(int i) const { return sqlite3_column_int64(s, i); }
    double real(int i) const { return sqlite3_column_double(s, i); }
    const unsigned char* text(int i) const { return sqlite3_column_text(s, i); }
    const void* blob(int i) const { return sqlite3_column_blob(s, i); }
    int bytes(int i) const { return sqlite3_column_bytes(s, i); }
};

// The same, from the arguments of reading_sum (url first: column i is
// argument i - 1).
struct Arguments {
    sqlite3_value** v;
    int type(int i) const { return sqlite3_value_type(v[i - 1]); }
    int64_t integer(int i) const { return sqlite3_value_int64(v[i - 1]); }
    double real(int i) const { return sqlite3_value_double(v[i - 1]); }
    const unsigned char* text(int i) const { return sqlite3_value_text(v[i - 1]); }
    const void* blob(int i) const { return sqlite3_value_blob(v[i - 1]); }
    int bytes(int i) const { return sqlite3_value_bytes(v[i - 1]); }
};

// The fields of a row: a reading, or a finished request.
template <typename Row>
void fillRow(const Row& c, SpoolRow& row)
{
    row.isReading = c.type(1) == SQLITE_NULL;
    if (row.isReading) {
        row.reading.id = static_cast<int32_t>(c.integer(6));
        row.reading.type = static_cast<int32_t>(c.integer(7));
        row.reading.time = static_cast<int32_t>(c.integer(8));
        row.reading.value = static_cast<float>(c.real(9));
        row.reading.signalLevel = static_cast<float>(c.real(10));
    } else {
        const unsigned char* url = c.text(1);
        row.url = url ? reinterpret_cast<const char*>(url) : "";
        row.request = static_cast<const char*>(c.blob(2));
        row.requestLength = static_cast<size_t>(c.bytes(2));
        if (!row.request)
            row.request = "";
    }
    row.firstMs = c.integer(3);
    int64_t owed = c.integer(5);
    row.owed = static_cast<uint16_t>(owed > 0 && owed <= UINT16_MAX ? owed : 1);
}

// reading_sum(url, request, first_ms, attempts, owed, sensor, type, time,
// value, signal): the checksum the row's columns should carry.
void sumFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    SpoolRow row{};
    if (argc == LOAD_COLUMNS - 2)
        fillRow(Arguments{argv}, row);
    sqlite3_result_int64(ctx, spool_sum::asColumn(rowSum(row)));
}

}  // namespace

namespace spool_db {

bool readRow(sqlite3_stmt* s, SpoolRow& row)
{
    const Columns c{s};
    fillRow(c, row);
    int64_t attempts = c.integer(4);
    row.attempts = attempts < 0 ? 0 : attempts > UINT32_MAX ? UINT32_MAX
                                                            : static_cast<uint32_t>(attempts);
    return c.type(11) == SQLITE_NULL || c.integer(11) == spool_sum::asColumn(rowSum(row));
}

int addSumFunction(sqlite3* db)
{
    return sqlite3_create_function(db, "reading_sum", LOAD_COLUMNS - 2,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                   nullptr, sumFunction, nullptr, nullptr);
}

}  // namespace spool_db

namespace {

// Hands the rows a bound load statement selects to `take`.
int loadRows(sqlite3_stmt* s, SpoolTakeFn take, void* arg)
{
    state.faults = spool_vfs::Faults{};
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        SpoolRow row{};
        if (!readRow(s, row)) {
            ++state.badSums;  // left out, never sent
            continue;
        }
        if (!take(arg, sqlite3_column_int64(s, 0), row)) {
            rc = SQLITE_DONE;
            break;
        }
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        tellFault(rc, "cannot read it");
        return SPOOL_ERR;
    }
    return SPOOL_OK;
}

}  // namespace

int spool_load(int64_t afterId, size_t limit, SpoolTakeFn take, void* arg)
{
    if (!state.db)
        return SPOOL_ERR;
    sqlite3_stmt* s = state.st.load;
    sqlite3_bind_int64(s, 1, afterId);
    sqlite3_bind_int64(s, 2, static_cast<int64_t>(limit));
    return loadRows(s, take, arg);
}

int spool_load_owed(int64_t afterId, int64_t throughId, int bit, uint16_t outputs, size_t limit,
                    SpoolTakeFn take, void* arg)
{
    if (!state.db || bit < 0 || bit >= SPOOL_OWED_BITS)
        return SPOOL_ERR;
    sqlite3_stmt* s = state.st.loadOwed;
    sqlite3_bind_int64(s, 1, afterId);
    sqlite3_bind_int64(s, 2, throughId);
    sqlite3_bind_int64(s, 3, int64_t{1} << bit);
    sqlite3_bind_int64(s, 4, outputs);
    sqlite3_bind_int64(s, 5, static_cast<int64_t>(limit));
    return loadRows(s, take, arg);
}

int spool_forget_output(int bit, uint16_t outputs, uint64_t& dropped)
{
    if (!state.db || bit <= 0 || bit >= SPOOL_OWED_BITS)
        return SPOOL_ERR;
    const int64_t mask = int64_t{1} << bit;
    int rc = beginWrite();
    uint64_t gone = 0;
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(state.st.forgetOnly, 1, mask);
        sqlite3_bind_int64(state.st.forgetOnly, 2, outputs & ~mask);
        rc = stepDone(state.st.forgetOnly);
        gone = static_cast<uint64_t>(sqlite3_changes(state.db));
    }
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(state.st.forgetBit, 1, mask);
        rc = stepDone(state.st.forgetBit);
    }
    int result = endWrite(rc, KEEP_IN_MEMORY);
    if (result == SPOOL_OK) {
        dropped += gone;
        state.rows = gone < state.rows ? state.rows - gone : 0;
        shrinkWhenEmpty();
    }
    return result;
}

void spool_output_dest(int bit, char* out, const char* end)
{
    out[0] = '\0';
    if (!state.db)
        return;
    sqlite3_stmt* s = state.st.outputDest;
    sqlite3_bind_int64(s, 1, bit);
    if (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(s, 0);
        (void)strcat1(out, end, text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_reset(s);
}

int spool_set_output_dest(int bit, const char* dest)
{
    if (!state.db)
        return SPOOL_ERR;
    int rc = beginWrite();
    sqlite3_stmt* s = state.st.setOutputDest;
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 1, bit);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(s, 2, dest, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = stepDone(s);
    sqlite3_clear_bindings(s);
    return endWrite(rc, KEEP_IN_MEMORY);
}

int spool_note_set(const char* key, const void* value, size_t size)
{
    if (!state.db || size > SPOOL_NOTE_MAX)
        return SPOOL_ERR;
    int rc = beginWrite();
    sqlite3_stmt* s = state.st.setNote;
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob(s, 2, size ? value : "", static_cast<int>(size), SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = stepDone(s);
    sqlite3_clear_bindings(s);
    return endWrite(rc, "a note is not kept");
}

int spool_note_get(const char* key, void* out, size_t cap, size_t& size)
{
    size = 0;
    if (!state.db)
        return SPOOL_ERR;
    sqlite3_stmt* s = state.st.note;
    int result = SPOOL_ERR;
    if (sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        const void* blob = sqlite3_column_blob(s, 0);
        int bytes = sqlite3_column_bytes(s, 0);
        size = bytes > 0 ? static_cast<size_t>(bytes) : 0;
        if (blob && size > 0 && out && cap > 0)
            memcpy(out, blob, size < cap ? size : cap);
        result = SPOOL_OK;
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return result;
}

uint64_t spool_count() { return state.db ? state.rows : 0; }

bool spool_over_max() { return state.db && boundedBytes() > state.maxBytes; }

namespace spool_db {

// The WAL within its budget: a checkpoint once a quarter of it is written,
// and cut back to it. The rest is room for what comes before the next
// checkpoint: a pass's part of 1,000 readings, its trim and the pages the
// trim moves, and the freed pages the database file still holds until
// that checkpoint cuts it.
void applyBound()
{
    int64_t budget = walBudget();
    int64_t frames = budget / 4 / (state.pageSize + 24);
    const int64_t defaultFrames = 1000;  // SQLite's own
    char sql[96] = "PRAGMA journal_size_limit = ";
    (void)strcarlong(sql + strlen(sql), sql + sizeof sql, static_cast<int32_t>(budget));
    (void)sqlite3_exec(state.db, sql, nullptr, nullptr, nullptr);
    (void)sqlite3_wal_autocheckpoint(
        state.db, static_cast<int>(frames < defaultFrames ? (frames > 16 ? frames : 16) : defaultFrames));
}

}  // namespace spool_db
