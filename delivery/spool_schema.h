#pragma once
// Internal to delivery/: the spool's schema and the checks of its opening,
// each on a connection the caller holds (delivery/spool.cpp).
#include <sqlite3.h>

#include <cstdint>

namespace spool_schema {

enum : int {
    OPEN_CORRUPT = 1,    // the file is not a spool of ours: rename it and start anew
    OPEN_TRANSIENT = 2,  // an I/O error, a lock or memory: try again, then refuse
};

void setReason(char* why, const char* whyEnd, const char* text);
// Runs constant SQL without parameters; its first result column, when it
// has one, goes to `first`.
int runConst(sqlite3* db, const char* sql, char* first = nullptr, const char* firstEnd = nullptr);
int64_t queryInt(sqlite3* db, const char* sql, int& rc);
// The reason for a failed call; a lock held elsewhere says who holds it.
void dbReason(sqlite3* db, int rc, char* why, const char* whyEnd);
// The reason, and SPOOL_ERR, OPEN_TRANSIENT or OPEN_CORRUPT by what `rc`
// says of the file.
int fail(sqlite3* db, int rc, char* why, const char* whyEnd);
// SPOOL_ERR, OPEN_TRANSIENT or OPEN_CORRUPT by what `rc` says of the file.
int classOf(int rc);
int configure(sqlite3* db, char* why, const char* whyEnd);
int lockAndCheckWritable(sqlite3* db, char* why, const char* whyEnd);
int quickCheck(sqlite3* db, char* why, const char* whyEnd);
int checkVersion(sqlite3* db, int64_t& version, char* why, const char* whyEnd);
int upgrade(sqlite3* db, int64_t version, char* why, const char* whyEnd);

}  // namespace spool_schema
