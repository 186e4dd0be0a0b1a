#pragma once
// Internal to delivery/: the one open spool's connection, its prepared
// statements and the steps every write shares (delivery/spool.cpp opens
// and closes it, delivery/spool_rows.cpp reads and writes its rows).
#include <sqlite3.h>

#include <cstdint>

#include "delivery/spool.h"
#include "delivery/spool_vfs.h"
#include "platform/tell.h"

namespace spool_db {

enum : int {
    PATH_SIZE = 4096,        // PATH_MAX with its NUL
    LOAD_COLUMNS = 12,       // id, url, request, first_ms, attempts, owed, sensor, type,
                             // time, value, signal, sum: a row as the load reads it
};

struct Statements {
    sqlite3_stmt* begin;
    sqlite3_stmt* commit;
    sqlite3_stmt* rollback;
    sqlite3_stmt* insert;
    sqlite3_stmt* remove;
    sqlite3_stmt* attempts;
    sqlite3_stmt* owed;
    sqlite3_stmt* load;
    sqlite3_stmt* dropOlder;
    sqlite3_stmt* nthId;
    sqlite3_stmt* dropThrough;
    sqlite3_stmt* pageCount;
    sqlite3_stmt* freePages;
    sqlite3_stmt* vacuum;
    sqlite3_stmt* outputDest;
    sqlite3_stmt* setOutputDest;
    sqlite3_stmt* note;
    sqlite3_stmt* setNote;
    sqlite3_stmt* owedAfter;    // rows by the outputs that owe them: above an id
    sqlite3_stmt* owedOlder;    // ...first queued before a time
    sqlite3_stmt* owedThrough;  // ...up to an id
    sqlite3_stmt* loadOwed;     // the load, of the rows one output owes up to an id
    sqlite3_stmt* forgetOnly;   // rows owed only by an output that was ended: they go
    sqlite3_stmt* forgetBit;    // ...and its bit in the rest
};


struct State {
    sqlite3* db = nullptr;
    Statements st{};
    char path[PATH_SIZE] = "";
    char file[PATH_SIZE] = "";  // what it opened: the path, or a symlink's target
    int64_t maxBytes = 0;
    int64_t pageSize = 4096;
    uint64_t rows = 0;
    uint64_t badSums = 0;  // rows left out since the open: their checksum failed
    TellLimit faultLine{};
    spool_vfs::Faults faults;
    spool_reserve::Reserve reserve;
};

// One spool per process: the state of the open one.
extern State state;

extern const char* const KEEP_IN_MEMORY;
extern const char* const STAY_SPOOLED;

// The fault line of a read or a write, at most once a line period.
void tellFault(int rc, const char* what);
// Steps a statement that returns no row worth keeping, and resets it.
int stepDone(sqlite3_stmt* stmt);
int beginWrite();
// COMMIT when everything in the transaction went well, ROLLBACK otherwise
// (or when COMMIT itself failed): SPOOL_OK or SPOOL_WRITE.
int endWrite(int rc, const char* what);
// Holds the WAL to its share of the bound (delivery/spool_rows.cpp).
void applyBound();
// The first column of a one-row statement, reset after.
int64_t pragmaValue(sqlite3_stmt* stmt);

// A row of a statement whose columns are LOAD_COLUMNS (the load's): false
// when it carries a checksum that its fields do not give.
bool readRow(sqlite3_stmt* s, SpoolRow& row);
// reading_sum(url, request, first_ms, attempts, owed, sensor, type, time,
// value, signal) on a connection: the checksum a row should carry.
int addSumFunction(sqlite3* db);

}  // namespace spool_db
