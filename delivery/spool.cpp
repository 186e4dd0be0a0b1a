#include "delivery/spool.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "delivery/spool_db.h"
#include "delivery/spool_place.h"
#include "delivery/spool_schema.h"
#include "delivery/spool_vfs.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/tell.h"

using namespace spool_db;
using namespace spool_schema;

namespace {

enum : int {
    SUFFIX_SIZE = 32,        // ".corrupt-20261219T031500Z-wal"
    OPEN_TRIES = 4,          // an open that meets an I/O error, a lock or no memory
    OPEN_PAUSE_MS = 250,     // between them: all within a second
};

struct Text {
    sqlite3_stmt* Statements::*slot;
    const char* sql;
};

const Text STATEMENTS[] = {
    {&Statements::begin, "BEGIN IMMEDIATE"},
    {&Statements::commit, "COMMIT"},
    {&Statements::rollback, "ROLLBACK"},
    {&Statements::insert,
     "INSERT INTO reading(url, request, first_ms, attempts, owed, sensor, type, time, value, "
     "signal) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
    {&Statements::remove, "DELETE FROM reading WHERE id = ?1"},
    {&Statements::attempts, "UPDATE reading SET attempts = ?2 WHERE id = ?1"},
    {&Statements::owed, "UPDATE reading SET owed = ?2 WHERE id = ?1"},
    {&Statements::load,
     "SELECT id, url, request, first_ms, attempts, owed, sensor, type, time, value, signal "
     "FROM reading WHERE id > ?1 ORDER BY id LIMIT ?2"},
    {&Statements::dropOlder, "DELETE FROM reading WHERE first_ms < ?1"},
    {&Statements::nthId, "SELECT id FROM reading ORDER BY id LIMIT 1 OFFSET ?1"},
    {&Statements::dropThrough, "DELETE FROM reading WHERE id <= ?1"},
    {&Statements::pageCount, "PRAGMA page_count"},
    {&Statements::freePages, "PRAGMA freelist_count"},
    {&Statements::vacuum, "PRAGMA incremental_vacuum"},
    {&Statements::outputDest, "SELECT dest FROM output WHERE bit = ?1"},
    {&Statements::setOutputDest, "INSERT OR REPLACE INTO output(bit, dest) VALUES(?1, ?2)"},
    {&Statements::note, "SELECT value FROM note WHERE key = ?1"},
    {&Statements::setNote, "INSERT OR REPLACE INTO note(key, value) VALUES(?1, ?2)"},
    // ?2 is the mask of the outputs there are: a row owed by none of them
    // is the main output's (bit 0), as a load hands it on.
    {&Statements::owedAfter, "SELECT CASE WHEN owed & ?2 = 0 THEN 1 ELSE owed & ?2 END AS m, "
                             "COUNT(*) FROM reading WHERE id > ?1 GROUP BY m"},
    {&Statements::owedOlder, "SELECT CASE WHEN owed & ?2 = 0 THEN 1 ELSE owed & ?2 END AS m, "
                             "COUNT(*) FROM reading WHERE first_ms < ?1 GROUP BY m"},
    {&Statements::owedThrough, "SELECT CASE WHEN owed & ?2 = 0 THEN 1 ELSE owed & ?2 END AS m, "
                               "COUNT(*) FROM reading WHERE id <= ?1 GROUP BY m"},
};

}  // namespace

namespace spool_db {

State state;

// The fault line of a read or a write, at most once a line period. A
// failed read of the disk is told as the I/O error it is, not as the
// damage SQLite reports it as.
void tellFault(int rc, const char* what)
{
    char why[SPOOL_REASON_SIZE] = "";
    if ((state.faults.code & 0xff) == SQLITE_IOERR)
        setReason(why, why + sizeof why, sqlite3_errstr(state.faults.code));
    else if (rc == SQLITE_FULL)
        setReason(why, why + sizeof why, sqlite3_errstr(rc));  // also the reserve's refusal
    else
        dbReason(state.db, rc, why, why + sizeof why);
    (void)tell_limited(state.faultLine, hostclock_monotonic_ms(), SPOOL_LINE_EVERY_MS,
                       "spool %s: %s; %s\n", state.path, why, what);
}

const char* const KEEP_IN_MEMORY = "keeping readings in memory";
const char* const STAY_SPOOLED = "their removal is tried again at the next pass";

int stepDone(sqlite3_stmt* stmt)
{
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

int beginWrite()
{
    state.faults = spool_vfs::Faults{};
    return stepDone(state.st.begin);
}

// Ends a write transaction: COMMIT when everything in it went well,
// ROLLBACK otherwise (or when COMMIT itself failed).
int endWrite(int rc, const char* what)
{
    if (rc == SQLITE_OK)
        rc = stepDone(state.st.commit);
    if (rc != SQLITE_OK) {
        tellFault(rc, what);
        if (!sqlite3_get_autocommit(state.db))
            (void)stepDone(state.st.rollback);
        return SPOOL_WRITE;
    }
    return SPOOL_OK;
}

int64_t pragmaValue(sqlite3_stmt* stmt)
{
    int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_reset(stmt);
    return value;
}

}  // namespace spool_db

namespace {

void finalizeAll()
{
    for (const Text& t : STATEMENTS) {
        sqlite3_finalize(state.st.*t.slot);
        state.st.*t.slot = nullptr;
    }
}

int prepareAll(sqlite3* db, char* why, const char* whyEnd)
{
    for (const Text& t : STATEMENTS) {
        int rc = sqlite3_prepare_v2(db, t.sql, -1, &(state.st.*t.slot), nullptr);
        if (rc != SQLITE_OK) {
            finalizeAll();
            if ((rc & 0xff) != SQLITE_ERROR)
                return fail(db, rc, why, whyEnd);
            // A table of readings without the columns of one.
            char* pos = strcat1(why, whyEnd, "not a spool (");
            (void)strcat1(strcat1(pos, whyEnd, sqlite3_errmsg(db)), whyEnd, ")");
            return OPEN_CORRUPT;
        }
    }
    return SPOOL_OK;
}

void closeDb()
{
    finalizeAll();
    sqlite3_close(state.db);
    state.db = nullptr;
}

// The checks of an open on a connection, in order; those come before
// anything that writes, so a file moved aside is moved as it was found.
int checkAndPrepare(sqlite3* db, char* why, const char* whyEnd)
{
    int64_t version = 0;
    int result = lockAndCheckWritable(db, why, whyEnd);
    if (result == SPOOL_OK)
        result = quickCheck(db, why, whyEnd);
    if (result == SPOOL_OK)
        result = checkVersion(db, version, why, whyEnd);
    if (result == SPOOL_OK)
        result = configure(db, why, whyEnd);
    if (result == SPOOL_OK)
        result = upgrade(db, version, why, whyEnd);
    if (result == SPOOL_OK)
        result = prepareAll(db, why, whyEnd);
    if (result == SPOOL_OK) {
        int rc = SQLITE_OK;
        state.rows = static_cast<uint64_t>(queryInt(db, "SELECT count(*) FROM reading", rc));
        if (rc == SQLITE_OK)
            state.pageSize = queryInt(db, "PRAGMA page_size", rc);
        if (rc != SQLITE_OK)
            result = fail(db, rc, why, whyEnd);
    }
    return result;
}

// One try at opening: SPOOL_OK, SPOOL_ERR, OPEN_TRANSIENT or OPEN_CORRUPT
// (closed again). A verdict of damage that came with a failed read is the
// disk's fault, not the file's.
int openOnce(const char* path, char* why, const char* whyEnd)
{
    if (why && whyEnd > why)
        why[0] = '\0';
    state.faults = spool_vfs::Faults{};
    const char* vfs = spool_vfs::name(&state.faults, &state.reserve);
    int rc = sqlite3_open_v2(path, &state.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
    if (rc != SQLITE_OK) {
        setReason(why, whyEnd, state.db ? sqlite3_errmsg(state.db) : sqlite3_errstr(rc));
        closeDb();
        return SPOOL_ERR;
    }
    (void)sqlite3_extended_result_codes(state.db, 1);
    int result = checkAndPrepare(state.db, why, whyEnd);
    if (result == OPEN_CORRUPT && (state.faults.code & 0xff) == SQLITE_IOERR) {
        why[0] = '\0';
        setReason(why, whyEnd, sqlite3_errstr(state.faults.code));
        result = OPEN_TRANSIENT;
    }
    if (result != SPOOL_OK)
        closeDb();
    return result;
}

// An open tried again while what failed may pass, within a second.
int openTrying(const char* path, char* why, const char* whyEnd)
{
    int result = openOnce(path, why, whyEnd);
    for (int i = 1; i < OPEN_TRIES && result == OPEN_TRANSIENT; ++i) {
        (void)sqlite3_sleep(OPEN_PAUSE_MS);
        result = openOnce(path, why, whyEnd);
    }
    return result == OPEN_TRANSIENT ? SPOOL_ERR : result;
}

// Zero-padded two-digit field of a time stamp.
char* twoDigits(char* pos, const char* end, int value)
{
    pos = strcatch(pos, end, static_cast<char>('0' + value / 10 % 10));
    return strcatch(pos, end, static_cast<char>('0' + value % 10));
}

// ".corrupt-YYYYmmddTHHMMSSZ", in UTC.
char* corruptSuffix(char* pos, const char* end, time_t now)
{
    struct tm t {};
    (void)gmtime_r(&now, &t);
    pos = strcarlong(strcat1(pos, end, ".corrupt-"), end, t.tm_year + 1900);
    pos = twoDigits(twoDigits(pos, end, t.tm_mon + 1), end, t.tm_mday);
    pos = twoDigits(strcatch(pos, end, 'T'), end, t.tm_hour);
    pos = twoDigits(twoDigits(pos, end, t.tm_min), end, t.tm_sec);
    return strcatch(pos, end, 'Z');
}

// Moves the file (and its WAL) aside; true when the file itself moved.
bool renameAside(const char* path, const char* why)
{
    char suffix[SUFFIX_SIZE] = "";
    (void)corruptSuffix(suffix, suffix + sizeof suffix, hostclock_now());
    char to[PATH_SIZE + SUFFIX_SIZE] = "";
    char* pos = strcat1(strcat1(to, to + sizeof to, path), to + sizeof to, suffix);
    if (!pos || rename(path, to) != 0) {
        tell("spool %s: %s; cannot rename it: %s\n", path, why, strerror(errno));
        return false;
    }
    char walFrom[PATH_SIZE + 8] = "";
    char walTo[PATH_SIZE + SUFFIX_SIZE + 8] = "";
    (void)strcat1(strcat1(walFrom, walFrom + sizeof walFrom, path), walFrom + sizeof walFrom,
                  "-wal");
    (void)strcat1(strcat1(walTo, walTo + sizeof walTo, to), walTo + sizeof walTo, "-wal");
    (void)rename(walFrom, walTo);  // a WAL may not be there
    tell("spool %s: %s; renamed to %s, starting a new spool\n", path, why, to);
    return true;
}

}  // namespace

int spool_open(const char* path, int64_t maxBytes, char* why, const char* whyEnd)
{
    if (why && whyEnd > why)
        why[0] = '\0';
    if (state.db)
        spool_close();
    if (!path || !path[0] || !strcat1(state.path, state.path + sizeof state.path, path)) {
        setReason(why, whyEnd, "no usable path");
        state.path[0] = '\0';
        return SPOOL_ERR;
    }
    state.maxBytes = maxBytes;
    (void)sqlite3_soft_heap_limit64(static_cast<int64_t>(SPOOL_HEAP_LIMIT_KIB) * 1024);
    char file[PATH_SIZE] = "";
    int result = spool_place::settle(path, file, file + sizeof file, why, whyEnd);
    if (result == SPOOL_OK)
        result = openTrying(file, why, whyEnd);
    if (result == OPEN_CORRUPT) {
        char told[SPOOL_REASON_SIZE] = "";
        (void)strcat1(told, told + sizeof told, why);
        why[0] = '\0';
        char fresh[PATH_SIZE] = "";
        result = renameAside(file, told)
                     ? spool_place::settle(file, fresh, fresh + sizeof fresh, why, whyEnd)
                     : SPOOL_ERR;
        if (result == SPOOL_OK)
            result = openTrying(fresh, why, whyEnd);
        if (result == OPEN_CORRUPT)
            result = SPOOL_ERR;  // a new file that is corrupt at once: give up
        if (result == SPOOL_ERR && !why[0])
            setReason(why, whyEnd, told);
    }
    state.file[0] = '\0';
    if (result == SPOOL_OK) {
        (void)strcat1(state.file, state.file + sizeof state.file, file);
        applyBound();
    }
    if (result != SPOOL_OK)
        state.path[0] = '\0';
    return result;
}

bool spool_is_open() { return state.db != nullptr; }

int64_t spool_used_bytes()
{
    if (!state.db)
        return 0;
    int64_t pages = pragmaValue(state.st.pageCount) - pragmaValue(state.st.freePages);
    return pages * state.pageSize;
}

const char* spool_path() { return state.path; }

int64_t spool_file_bytes()
{
    if (!state.db)
        return 0;
    int64_t total = 0;
    struct stat st {};
    if (stat(state.file, &st) == 0)
        total += st.st_size;
    char wal[PATH_SIZE + 8] = "";
    if (strcat1(strcat1(wal, wal + sizeof wal, state.file), wal + sizeof wal, "-wal") &&
        stat(wal, &st) == 0)
        total += st.st_size;
    return total;
}

void spool_close()
{
    if (!state.db)
        return;
    closeDb();
    state.path[0] = '\0';
    state.file[0] = '\0';
    state.rows = 0;
}

void spool_reset_lines()
{
    state.faultLine = TellLimit{};
}
