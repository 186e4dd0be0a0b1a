// The rows of a damaged spool that can still be read, copied into the new
// one. SQLite reads a table in id order through its b-tree; a damaged page
// fails the read at the rows it holds, but a search for a larger id goes
// down another branch and reads on. So the copy reads from an id until it
// fails, then looks for the smallest id from which a read starts again
// (doubling the step past the damage, then halving back), and goes on
// from there.
#include "delivery/spool_salvage.h"

#include <sys/stat.h>
#include <unistd.h>

#include "delivery/spool.h"
#include "delivery/spool_db.h"
#include "delivery/spool_schema.h"
#include "platform/str.h"

#include <cctype>

namespace spool_salvage {

namespace {

enum : int {
    CHUNK_ROWS = 4096,       // rows a transaction of the new spool takes
    ROUNDS_MAX = 1 << 24,    // stretches of damage looked past; each read begins with a row
    URI_SIZE = 3 * 4096 + 32, // a path of PATH_MAX, every byte escaped, and the query
};

// The rows from an id on, in the load's columns (delivery/spool_db.h),
// by the schema the file has.
const char* const SELECT_BY_VERSION[] = {
    nullptr,
    "SELECT id, url, request, first_ms, attempts, 1, NULL, NULL, NULL, NULL, NULL, NULL "
    "FROM reading WHERE id >= ?1 ORDER BY id",
    "SELECT id, url, request, first_ms, attempts, owed, sensor, type, time, value, signal, "
    "NULL FROM reading WHERE id >= ?1 ORDER BY id",
    "SELECT id, url, request, first_ms, attempts, owed, sensor, type, time, value, signal, "
    "sum FROM reading WHERE id >= ?1 ORDER BY id",
};
static_assert(sizeof SELECT_BY_VERSION / sizeof SELECT_BY_VERSION[0] == SPOOL_SCHEMA + 1,
              "a query for each schema");

const char* const INSERT_ROW =
    "INSERT INTO reading(id, url, request, first_ms, attempts, owed, sensor, type, time, value, "
    "signal, sum) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

struct Salvage {
    sqlite3* to;
    sqlite3_stmt* select;
    sqlite3_stmt* insert;
    Counts& counts;
    int inChunk = 0;       // rows inserted in the open transaction
    int64_t chunkLast = 0; // the last of them
    int64_t savedLast = 0; // the last row committed
    bool any = false;      // a row has been read
    bool writeFailed = false;
};

// Where a read from `from` begins: SQLITE_ROW (with the row's id),
// SQLITE_DONE (nothing from there on), or the error that stops it.
int probe(Salvage& s, int64_t from, int64_t& id)
{
    sqlite3_bind_int64(s.select, 1, from);
    int rc = sqlite3_step(s.select);
    if (rc == SQLITE_ROW)
        id = sqlite3_column_int64(s.select, 0);
    sqlite3_reset(s.select);
    return rc;
}

bool readable(int rc) { return rc == SQLITE_ROW || rc == SQLITE_DONE; }

// Commits the rows of the open transaction; they count as saved then.
void endChunk(Salvage& s)
{
    if (s.inChunk == 0)
        return;
    if (spool_schema::runConst(s.to, "COMMIT") == SQLITE_OK) {
        s.counts.saved += static_cast<uint64_t>(s.inChunk);
        s.savedLast = s.chunkLast;
    } else {
        (void)spool_schema::runConst(s.to, "ROLLBACK");
        s.writeFailed = true;
    }
    s.inChunk = 0;
}

// Copies the row the select stands on, as it is.
void insertCopy(Salvage& s)
{
    if (s.inChunk == 0 && spool_schema::runConst(s.to, "BEGIN IMMEDIATE") != SQLITE_OK) {
        s.writeFailed = true;
        return;
    }
    int rc = SQLITE_OK;
    for (int i = 0; i < spool_db::LOAD_COLUMNS && rc == SQLITE_OK; ++i)
        rc = sqlite3_bind_value(s.insert, i + 1, sqlite3_column_value(s.select, i));
    if (rc == SQLITE_OK)
        rc = spool_db::stepDone(s.insert);
    sqlite3_clear_bindings(s.insert);
    if (rc != SQLITE_OK) {
        (void)spool_schema::runConst(s.to, "ROLLBACK");
        s.inChunk = 0;
        s.writeFailed = true;
        return;
    }
    ++s.inChunk;
    s.chunkLast = sqlite3_column_int64(s.select, 0);
    if (s.inChunk == CHUNK_ROWS)
        endChunk(s);
}

// Copies the rows from `from` on until the read ends or fails: SQLITE_DONE
// or the error.
int copyFrom(Salvage& s, int64_t from)
{
    sqlite3_bind_int64(s.select, 1, from);
    int rc;
    while (!s.writeFailed && (rc = sqlite3_step(s.select)) == SQLITE_ROW) {
        SpoolRow row{};
        bool good = spool_db::readRow(s.select, row);
        int64_t id = sqlite3_column_int64(s.select, 0);
        if (!s.any)
            s.counts.firstId = id;
        s.any = true;
        s.counts.lastId = id;
        if (!good) {
            ++s.counts.badSums;
            continue;
        }
        insertCopy(s);
    }
    sqlite3_reset(s.select);
    return s.writeFailed ? SQLITE_DONE : rc;
}

// The smallest id at or past `start` from which a read begins without an
// error; false when there is none up to the largest id.
bool nextReadable(Salvage& s, int64_t start, int64_t& key)
{
    int64_t id = 0;
    if (readable(probe(s, start, id))) {
        key = start;
        return true;
    }
    // In unsigned arithmetic: the ids may span the whole int64 range.
    int64_t bad = start;   // a read from here fails
    int64_t good = 0;      // one from here does not
    for (uint64_t step = 1;; step = step < (1ULL << 62) ? step * 2 : step) {
        uint64_t room = static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(bad);
        int64_t next = room <= step ? INT64_MAX
                                    : static_cast<int64_t>(static_cast<uint64_t>(bad) + step);
        if (readable(probe(s, next, id))) {
            good = next;
            break;
        }
        if (next == INT64_MAX)
            return false;
        bad = next;
    }
    for (;;) {
        uint64_t gap = static_cast<uint64_t>(good) - static_cast<uint64_t>(bad);
        if (gap <= 1)
            break;
        int64_t mid = static_cast<int64_t>(static_cast<uint64_t>(bad) + gap / 2);
        if (readable(probe(s, mid, id)))
            good = mid;
        else
            bad = mid;
    }
    key = good;
    return true;
}

// The rows, stretch by stretch past the damage.
void copyRows(Salvage& s)
{
    int64_t from = INT64_MIN;
    for (int round = 0; round < ROUNDS_MAX; ++round) {
        int64_t before = s.counts.lastId;
        bool hadRows = s.any;
        if (copyFrom(s, from) == SQLITE_DONE)
            return;
        bool readSome = s.any && (!hadRows || s.counts.lastId != before);
        int64_t start = readSome ? s.counts.lastId : from;
        int64_t key = 0;
        int64_t id = 0;
        if (start == INT64_MAX || !nextReadable(s, start + 1, key) ||
            probe(s, key, id) != SQLITE_ROW) {
            s.counts.tailUnread = true;
            return;
        }
        if (s.any)
            s.counts.lost += static_cast<uint64_t>(id) - static_cast<uint64_t>(s.counts.lastId) - 1;
        else
            s.counts.headUnread = true;
        from = id;
    }
    s.counts.tailUnread = true;
}

// Copies the rows of a small table by `select` into `insert` of as many
// columns, in one transaction, up to the first that cannot be read.
void copyTable(sqlite3* old, sqlite3* to, const char* select, const char* insert, int columns)
{
    sqlite3_stmt* from = nullptr;
    sqlite3_stmt* into = nullptr;
    if (sqlite3_prepare_v2(old, select, -1, &from, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(to, insert, -1, &into, nullptr) == SQLITE_OK &&
        spool_schema::runConst(to, "BEGIN IMMEDIATE") == SQLITE_OK) {
        int rc = SQLITE_OK;
        while (rc == SQLITE_OK && sqlite3_step(from) == SQLITE_ROW) {
            for (int i = 0; i < columns && rc == SQLITE_OK; ++i)
                rc = sqlite3_bind_value(into, i + 1, sqlite3_column_value(from, i));
            if (rc == SQLITE_OK)
                rc = spool_db::stepDone(into);
        }
        if (rc != SQLITE_OK || spool_schema::runConst(to, "COMMIT") != SQLITE_OK)
            (void)spool_schema::runConst(to, "ROLLBACK");
    }
    sqlite3_finalize(from);
    sqlite3_finalize(into);
}

bool exists(const char* path)
{
    struct stat st {};
    return lstat(path, &st) == 0;
}

bool suffixed(char* out, const char* end, const char* path, const char* suffix)
{
    return strcat1(strcat1(out, end, path), end, suffix) != nullptr;
}

// The file opened read-only, as it is: with "immutable" when it has no
// WAL, so that SQLite makes none beside it; with a WAL, the committed rows
// there count too, and SQLite needs a -shm file to read it.
bool uriOf(char* out, const char* end, const char* path, bool hasWal)
{
    static const char HEX[] = "0123456789ABCDEF";
    char* pos = strcat1(out, end, "file:");
    for (const char* p = path; pos && *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '.' || c == '-' || c == '_' || isalnum(c)) {
            pos = strcatch(pos, end, static_cast<char>(c));
            continue;
        }
        pos = strcatch(strcatch(strcatch(pos, end, '%'), end, HEX[c >> 4]), end, HEX[c & 15]);
    }
    return strcat1(pos, end, hasWal ? "?mode=ro" : "?mode=ro&immutable=1") != nullptr;
}

// The file's schema version when it is one of this gateway's; 0 otherwise.
int versionOf(sqlite3* old)
{
    int rc = SQLITE_OK;
    int64_t version = spool_schema::queryInt(old, "PRAGMA user_version", rc);
    return rc == SQLITE_OK && version >= 1 && version <= SPOOL_SCHEMA ? static_cast<int>(version)
                                                                      : 0;
}

}  // namespace

void copy(const char* from, sqlite3* to, Counts& counts)
{
    counts = Counts{};
    char uri[URI_SIZE] = "";
    char wal[URI_SIZE] = "";
    char shm[URI_SIZE] = "";
    bool named = suffixed(wal, wal + sizeof wal, from, "-wal") &&
                 suffixed(shm, shm + sizeof shm, from, "-shm");
    bool hasWal = named && exists(wal);
    bool hadShm = named && exists(shm);
    sqlite3* old = nullptr;
    int rc = named && uriOf(uri, uri + sizeof uri, from, hasWal)
                 ? sqlite3_open_v2(uri, &old, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
                 : SQLITE_CANTOPEN;
    // A file shorter than its header says is read as far as it goes.
    if (rc == SQLITE_OK)
        rc = spool_schema::runConst(old, "PRAGMA writable_schema = ON");
    int version = rc == SQLITE_OK ? versionOf(old) : 0;
    Salvage s{to, nullptr, nullptr, counts};
    if (version > 0 &&
        sqlite3_prepare_v2(old, SELECT_BY_VERSION[version], -1, &s.select, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(to, INSERT_ROW, -1, &s.insert, nullptr) == SQLITE_OK) {
        copyRows(s);
        endChunk(s);
        if (s.writeFailed) {  // the rest stay in the file moved aside
            counts.tailUnread = true;
            counts.lastId = s.savedLast;
        }
    }
    sqlite3_finalize(s.select);
    sqlite3_finalize(s.insert);
    if (version >= 2 && !s.writeFailed)
        copyTable(old, to, "SELECT bit, dest FROM output",
                  "INSERT OR REPLACE INTO output(bit, dest) VALUES(?1, ?2)", 2);
    if (version >= 3 && !s.writeFailed)
        copyTable(old, to, "SELECT key, value FROM note",
                  "INSERT OR REPLACE INTO note(key, value) VALUES(?1, ?2)", 2);
    sqlite3_close(old);
    if (hasWal && !hadShm)
        (void)unlink(shm);  // the index of its WAL, made for this read alone
}

}  // namespace spool_salvage
