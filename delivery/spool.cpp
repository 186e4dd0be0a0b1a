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
#include "delivery/spool_salvage.h"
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
    COUNT_TEXT_SIZE = 32,    // "18446744073709551615 readings"
    // "<n> readings saved from it, <n> lost; any before id <id> or past id
    // <id> could not be read": counts of 20 digits, ids of 20 characters,
    // 76 more and the NUL
    SAVED_TEXT_SIZE = 2 * 20 + 2 * 20 + 76 + 1,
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
     "signal, sum) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"},
    {&Statements::remove, "DELETE FROM reading WHERE id = ?1"},
    {&Statements::attempts, "UPDATE reading SET attempts = ?2 WHERE id = ?1"},
    {&Statements::owed, "UPDATE reading SET owed = ?2 WHERE id = ?1"},
    {&Statements::load,
     "SELECT id, url, request, first_ms, attempts, owed, sensor, type, time, value, signal, "
     "sum FROM reading WHERE id > ?1 ORDER BY id LIMIT ?2"},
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
    // ?3 is the output's bit, ?4 the mask of the outputs there are.
    {&Statements::loadOwed,
     "SELECT id, url, request, first_ms, attempts, owed, sensor, type, time, value, signal, "
     "sum FROM reading WHERE id > ?1 AND id <= ?2 AND "
     "(owed & ?3 != 0 OR (?3 = 1 AND owed & ?4 = 0)) ORDER BY id LIMIT ?5"},
    {&Statements::forgetOnly, "DELETE FROM reading WHERE owed & ?1 != 0 AND owed & ?2 = 0"},
    {&Statements::forgetBit, "UPDATE reading SET owed = owed & ~?1 WHERE owed & ?1 != 0"},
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

// The rows of the spool, counted; those whose checksum fails are left out
// before anything reads them (one pass over the table; a second only
// when there are some): a damaged row is never sent. Rows of an older
// schema carry none.
int countRows(sqlite3* db, char* why, const char* whyEnd)
{
    const char* const BAD = "sum IS NOT NULL AND sum IS NOT reading_sum(url, request, first_ms, "
                            "attempts, owed, sensor, type, time, value, signal)";
    char count[256] = "";
    char* pos = strcat1(count, count + sizeof count, "SELECT count(*), count(CASE WHEN ");
    (void)strcat1(strcat1(pos, count + sizeof count, BAD), count + sizeof count,
                  " THEN 1 END) FROM reading");
    char drop[256] = "";
    (void)strcat1(strcat1(drop, drop + sizeof drop, "DELETE FROM reading WHERE "),
                  drop + sizeof drop, BAD);
    sqlite3_stmt* stmt = nullptr;
    int rc = addSumFunction(db);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db, count, -1, &stmt, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(stmt);
    int64_t all = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    int64_t bad = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 1) : 0;
    rc = rc == SQLITE_ROW ? SQLITE_OK : rc;
    sqlite3_finalize(stmt);
    state.badSums = 0;
    if (rc == SQLITE_OK && bad > 0) {
        rc = runConst(db, drop);
        state.badSums = static_cast<uint64_t>(sqlite3_changes(db));
    }
    if (rc != SQLITE_OK)
        return fail(db, rc, why, whyEnd);
    state.rows = static_cast<uint64_t>(all) - state.badSums;
    return SPOOL_OK;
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
    if (result == SPOOL_OK)
        result = countRows(db, why, whyEnd);
    if (result == SPOOL_OK) {
        int rc = SQLITE_OK;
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
    char wal[PATH_SIZE + 8] = "";
    struct stat st {};
    bool hadWal = strcat1(strcat1(wal, wal + sizeof wal, path), wal + sizeof wal, "-wal") &&
                  lstat(wal, &st) == 0;
    int rc = sqlite3_open_v2(path, &state.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
    if (rc != SQLITE_OK) {
        // The open reads the header: a failed read there may pass again.
        setReason(why, whyEnd, state.db ? sqlite3_errmsg(state.db) : sqlite3_errstr(rc));
        closeDb();
        return classOf(rc) == OPEN_TRANSIENT ? static_cast<int>(OPEN_TRANSIENT) : SPOOL_ERR;
    }
    (void)sqlite3_extended_result_codes(state.db, 1);
    int result = checkAndPrepare(state.db, why, whyEnd);
    if (result == OPEN_CORRUPT && (state.faults.code & 0xff) == SQLITE_IOERR) {
        why[0] = '\0';
        setReason(why, whyEnd, sqlite3_errstr(state.faults.code));
        result = OPEN_TRANSIENT;
    }
    if (result != SPOOL_OK) {
        // Closed as it was found: a WAL it had is not checkpointed into a
        // file that is moved aside or left for another try (one the open
        // made goes again at the close).
        if (hadWal)
            (void)sqlite3_db_config(state.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        closeDb();
    }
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

// Moves the file (and its WAL) aside to `to`; true when the file itself
// moved.
bool renameAside(const char* path, const char* why, char* to, const char* toEnd)
{
    char suffix[SUFFIX_SIZE] = "";
    (void)corruptSuffix(suffix, suffix + sizeof suffix, hostclock_now());
    char* pos = strcat1(strcat1(to, toEnd, path), toEnd, suffix);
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
    return true;
}

char* strcari64(char* pos, const char* end, int64_t n)
{
    if (n >= 0)
        return strcaru64(pos, end, static_cast<uint64_t>(n));
    return strcaru64(strcatch(pos, end, '-'), end, 0 - static_cast<uint64_t>(n));
}

// "<n> reading(s)".
char* readings(char* pos, const char* end, uint64_t n)
{
    return strcat1(strcaru64(pos, end, n), end, n == 1 ? " reading" : " readings");
}

// The line of a file moved aside, with what of it the new spool holds.
void tellAside(const char* path, const char* why, const char* to,
               const spool_salvage::Counts& c)
{
    if (c.saved == 0) {
        tell("spool %s: %s; renamed to %s, starting a new spool\n", path, why, to);
        return;
    }
    char told[SAVED_TEXT_SIZE] = "";
    const char* end = told + sizeof told;
    char* pos = strcat1(readings(told, end, c.saved), end, " saved from it, ");
    pos = strcat1(strcaru64(pos, end, c.lost), end, " lost");
    if (c.headUnread || c.tailUnread)
        pos = strcat1(pos, end, "; any");
    if (c.headUnread)
        pos = strcari64(strcat1(pos, end, " before id "), end, c.firstId);
    if (c.headUnread && c.tailUnread)
        pos = strcat1(pos, end, " or");
    if (c.tailUnread)
        pos = strcari64(strcat1(pos, end, " past id "), end, c.lastId);
    if (c.headUnread || c.tailUnread)
        (void)strcat1(pos, end, " could not be read");
    tell("spool %s: %s; renamed to %s, starting a new spool with %s\n", path, why, to, told);
}

// The rows of a file with a bad checksum, left out: one line.
void tellBadSums(const char* path, uint64_t n)
{
    char told[COUNT_TEXT_SIZE] = "";
    (void)readings(told, told + sizeof told, n);
    tell("spool %s: %s failed %s checksum and %s left out\n", path, told, n == 1 ? "its" : "their",
         n == 1 ? "is" : "are");
}

// A file judged damaged: moved aside, a new spool opened in its place, and
// what can still be read of the old one copied into it.
int startAnew(const char* file, char* why, const char* whyEnd)
{
    char told[SPOOL_REASON_SIZE] = "";
    (void)strcat1(told, told + sizeof told, why);
    why[0] = '\0';
    char aside[PATH_SIZE + SUFFIX_SIZE] = "";
    if (!renameAside(file, told, aside, aside + sizeof aside)) {
        setReason(why, whyEnd, told);
        return SPOOL_ERR;
    }
    char fresh[PATH_SIZE] = "";
    int result = spool_place::settle(file, fresh, fresh + sizeof fresh, why, whyEnd);
    if (result == SPOOL_OK)
        result = openTrying(fresh, why, whyEnd);
    spool_salvage::Counts counts;
    if (result == SPOOL_OK) {
        spool_salvage::copy(aside, state.db, counts);
        state.rows = counts.saved;
        state.badSums += counts.badSums;
    }
    tellAside(file, told, aside, counts);
    if (result == OPEN_CORRUPT)
        result = SPOOL_ERR;  // a new file that is corrupt at once: give up
    if (result == SPOOL_ERR && !why[0])
        setReason(why, whyEnd, told);
    return result;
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
    if (result == OPEN_CORRUPT)
        result = startAnew(file, why, whyEnd);
    if (result == SPOOL_OK && state.badSums > 0)
        tellBadSums(path, state.badSums);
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
