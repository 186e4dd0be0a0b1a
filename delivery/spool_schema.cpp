// The spool's schema, one step a version, and the checks of its opening:
// the lock, the verdict of quick_check, the version, the settings.
#include "delivery/spool_schema.h"

#include <cstring>

#include "delivery/spool.h"
#include "platform/results.h"
#include "platform/str.h"

namespace spool_schema {

namespace {

// One schema step: the SQL that brings a file of user_version `from` to
// `from` + 1, run in the transaction of the open. A file of version 0 is
// new (or was never a spool: spool_open checks that it holds no table).
struct SchemaStep {
    int from;
    const char* sql;
};

const SchemaStep STEPS[] = {
    {0,
     "CREATE TABLE reading("
     " id INTEGER PRIMARY KEY,"   // the order of queueing: oldest first
     " url TEXT NOT NULL,"
     " request BLOB NOT NULL,"    // the finished request text, as it is sent
     " first_ms INTEGER NOT NULL," // calendar ms it was first queued
     " attempts INTEGER NOT NULL);"
     "PRAGMA user_version = 1;"},
    // Readings instead of finished requests, and which outputs owe each:
    // a row of version 1 stays a finished request, owed to the main output.
    {1,
     "ALTER TABLE reading RENAME TO reading_v1;"
     "CREATE TABLE reading("
     " id INTEGER PRIMARY KEY,"
     " first_ms INTEGER NOT NULL,"
     " attempts INTEGER NOT NULL,"
     " owed INTEGER NOT NULL,"    // the outputs that still owe it, bit 0 the main one
     " sensor INTEGER, type INTEGER, time INTEGER, value REAL, signal REAL,"
     " url TEXT, request BLOB);"  // a version-1 row: its finished request
     "INSERT INTO reading(id, first_ms, attempts, owed, url, request)"
     " SELECT id, first_ms, attempts, 1, url, request FROM reading_v1;"
     "DROP TABLE reading_v1;"
     "CREATE TABLE output(bit INTEGER PRIMARY KEY, dest TEXT NOT NULL);"
     "PRAGMA user_version = 2;"},
    // Notes: small values other units keep across restarts (what the page
    // plotted, what the broker was told), and a checksum column for each
    // reading (NULL for a row an older schema wrote: it is not checked).
    {2,
     "CREATE TABLE note(key TEXT PRIMARY KEY, value BLOB NOT NULL);"
     "ALTER TABLE reading ADD COLUMN sum INTEGER;"
     "PRAGMA user_version = 3;"},
};
static_assert(sizeof STEPS / sizeof STEPS[0] == SPOOL_SCHEMA, "one step per schema version");

}  // namespace

void setReason(char* why, const char* whyEnd, const char* text)
{
    if (why && whyEnd > why)
        (void)strcat1(why, whyEnd, text);
}

// Runs constant SQL without parameters; its first result column, when it
// has one, goes to `first`.
int runConst(sqlite3* db, const char* sql, char* first, const char* firstEnd)
{
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW && first) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        (void)strcat1(first, firstEnd, text ? reinterpret_cast<const char*>(text) : "");
    }
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int64_t queryInt(sqlite3* db, const char* sql, int& rc)
{
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return 0;
    rc = sqlite3_step(stmt);
    int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
    sqlite3_finalize(stmt);
    return value;
}

// What a failed call says of the file: the place (no access, read-only,
// full) refuses the start at once; what may pass (an I/O error, a lock,
// memory) is tried again first; anything else is SQLite's verdict that
// the file is not a spool it can read ("file is not a database",
// "database disk image is malformed", a malformed schema), and moves it
// aside. A read that failed with EIO also comes back as "malformed":
// delivery/spool_vfs.cpp tells it apart.
int classOf(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_FULL:
    case SQLITE_NOLFS:
        return SPOOL_ERR;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
        return OPEN_TRANSIENT;
    default:
        return OPEN_CORRUPT;
    }
}

// The reason for a failed call; a lock held elsewhere says who holds it.
void dbReason(sqlite3* db, int rc, char* why, const char* whyEnd)
{
    char* pos = strcat1(why, whyEnd, sqlite3_errmsg(db));
    if ((rc & 0xff) == SQLITE_BUSY)
        (void)strcat1(pos, whyEnd, " (another process uses it)");
}

int fail(sqlite3* db, int rc, char* why, const char* whyEnd)
{
    dbReason(db, rc, why, whyEnd);
    return classOf(rc);
}

// The connection's settings once the file has been checked: pages freed
// back to the file system on request (takes effect for a new file only),
// WAL, a sync at every commit, a bounded page cache, and a WAL cut back
// after each checkpoint.
int configure(sqlite3* db, char* why, const char* whyEnd)
{
    // Small pages: a pass's transaction rewrites a page or two, whose size
    // is then most of what a reading costs the disk (takes effect for a
    // new file only).
    const char* const settings[] = {
        "PRAGMA page_size = 1024",
        "PRAGMA auto_vacuum = INCREMENTAL",
        "PRAGMA synchronous = FULL",
        "PRAGMA cache_size = -256",
        "PRAGMA journal_size_limit = 4194304",
    };
    static_assert(SPOOL_CACHE_KIB == 256 && SPOOL_WAL_LIMIT_KIB == 4096, "the pragmas above");
    for (const char* sql : settings) {
        int rc = runConst(db, sql);
        if (rc != SQLITE_OK)
            return fail(db, rc, why, whyEnd);
    }
    char mode[16] = "";
    int rc = runConst(db, "PRAGMA journal_mode = WAL", mode, mode + sizeof mode);
    if (rc != SQLITE_OK)
        return fail(db, rc, why, whyEnd);
    if (strcmp(mode, "wal") != 0) {
        setReason(why, whyEnd, "cannot use WAL mode");
        return SPOOL_ERR;
    }
    return SPOOL_OK;
}

// Before the first access: the lock is held for the whole run once taken
// (and no -shm file is made), and a file the process may not write is
// refused before anything reads it.
int lockAndCheckWritable(sqlite3* db, char* why, const char* whyEnd)
{
    int rc = runConst(db, "PRAGMA locking_mode = EXCLUSIVE");
    if (rc != SQLITE_OK)
        return fail(db, rc, why, whyEnd);
    if (sqlite3_db_readonly(db, "main") == 1) {
        setReason(why, whyEnd, "read-only file or file system");
        return SPOOL_ERR;
    }
    return SPOOL_OK;
}

int quickCheck(sqlite3* db, char* why, const char* whyEnd)
{
    char verdict[SPOOL_REASON_SIZE - 32] = "";
    int rc = runConst(db, "PRAGMA quick_check", verdict, verdict + sizeof verdict);
    if (rc != SQLITE_OK)
        return fail(db, rc, why, whyEnd);
    if (strcmp(verdict, "ok") == 0)
        return SPOOL_OK;
    // "*** in database main ***\n<problem>\n<problem>...": the first problem.
    const char* problem = verdict;
    const char* header = strstr(verdict, "***\n");
    if (header)
        problem = header + 4;
    char* pos = strcat1(why, whyEnd, "quick_check: ");
    for (; pos && *problem && *problem != '\n'; ++problem)
        pos = strcatch(pos, whyEnd, *problem);
    return OPEN_CORRUPT;
}

// The schema version, checked before anything is written: a newer one,
// or tables of another program in a file of version 0, is not ours.
int checkVersion(sqlite3* db, int64_t& version, char* why, const char* whyEnd)
{
    int rc = SQLITE_OK;
    version = queryInt(db, "PRAGMA user_version", rc);
    if (rc != SQLITE_OK)
        return fail(db, rc, why, whyEnd);
    if (version > SPOOL_SCHEMA || version < 0) {
        char* pos = strcat1(why, whyEnd, "schema version ");
        pos = strcarlong(pos, whyEnd, static_cast<int32_t>(version));
        pos = strcat1(pos, whyEnd, version < 0 ? " is not one of this gateway's, up to "
                                               : " is newer than this gateway's ");
        (void)strcarlong(pos, whyEnd, SPOOL_SCHEMA);
        return OPEN_CORRUPT;
    }
    int64_t tables = queryInt(db, "SELECT count(*) FROM sqlite_schema", rc);
    int64_t ours = queryInt(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'reading'", rc);
    if (rc != SQLITE_OK)
        return fail(db, rc, why, whyEnd);
    if (version == 0 && tables > 0) {
        setReason(why, whyEnd, "not a spool (tables of another program, schema version 0)");
        return OPEN_CORRUPT;
    }
    if (version > 0 && ours != 1) {
        setReason(why, whyEnd, "not a spool (no table of readings)");
        return OPEN_CORRUPT;
    }
    return SPOOL_OK;
}

// Brings the schema to SPOOL_SCHEMA in one transaction; the transaction
// is also the first write, which takes the lock for the run.
int upgrade(sqlite3* db, int64_t version, char* why, const char* whyEnd)
{
    int rc = runConst(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return fail(db, rc, why, whyEnd);
    for (const SchemaStep& step : STEPS) {
        if (rc != SQLITE_OK || step.from < version)
            continue;
        rc = sqlite3_exec(db, step.sql, nullptr, nullptr, nullptr);
    }
    // Always written, so that this first write takes the lock for the run.
    if (rc == SQLITE_OK)
        rc = runConst(db, "PRAGMA user_version = 3");
    static_assert(SPOOL_SCHEMA == 3, "the user_version written above");
    if (rc == SQLITE_OK)
        rc = runConst(db, "COMMIT");
    if (rc != SQLITE_OK) {
        int result = fail(db, rc, why, whyEnd);
        (void)runConst(db, "ROLLBACK");
        return result;
    }
    return SPOOL_OK;
}


}  // namespace spool_schema
