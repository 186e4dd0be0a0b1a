#pragma once
// Internal to delivery/: room kept on the disk past the end of the
// spool's WAL, so that removals can still be committed once the file
// system is full. The blocks are allocated without changing the file's
// size (SQLite sees the WAL it wrote); a write of the WAL that lands in
// them needs no new block. When the room cannot be renewed, the disk is
// full: readings are then kept in memory, and the room left is for the
// removals of delivered ones.
#include <cstdint>

namespace spool_reserve {

enum : int {
    RESERVE_BYTES = 256 * 1024,  // the removals of some 4,000 readings in windows of 256
};

struct Reserve {
    int fd = -1;            // the WAL, opened again for the allocation
    int64_t end = 0;        // allocated up to here
    int64_t walEnd = 0;     // the furthest byte of the WAL written
    bool low = false;       // the last renewal failed: the disk is full
};

// Opens `walPath` for the reserve (a failure leaves it without one).
void attach(Reserve& r, const char* walPath);
// After a write of the WAL that ended at `end`: renews the room past it
// when half of it is used.
void wrote(Reserve& r, int64_t end);
// Tries to renew the room now; true when it is whole.
bool renew(Reserve& r);
// The WAL was cut back to `size` bytes: the blocks past it are gone.
void truncated(Reserve& r, int64_t size);
void detach(Reserve& r);

}  // namespace spool_reserve
