#pragma once
// Internal to delivery/: what can still be read of a spool file judged
// damaged, copied into the new spool that takes its place, before the
// gateway goes on without it (delivery/spool.cpp).
#include <sqlite3.h>

#include <cstdint>

namespace spool_salvage {

// What a salvage found. `lost` counts the ids between the rows read
// before and after each stretch that could not be read: an upper bound,
// since ids removed earlier (their readings delivered) are among them.
// Past the last row read, or before the first, nothing may be readable
// at all: `tailUnread` and `headUnread` say so, with the ids there.
struct Counts {
    uint64_t saved = 0;
    uint64_t lost = 0;
    uint64_t badSums = 0;   // rows read whose checksum failed: left out
    bool headUnread = false;
    bool tailUnread = false;
    int64_t firstId = 0;    // the first and last row read
    int64_t lastId = 0;
};

// Copies every row of the spool file `from` (opened read-only, left as it
// is) that can still be read into the empty spool open on `to`, keeping
// their ids, and its notes and output destinations while they read. A file
// that is not a spool of schema 1 to SPOOL_SCHEMA gives nothing.
void copy(const char* from, sqlite3* to, Counts& counts);

}  // namespace spool_salvage
