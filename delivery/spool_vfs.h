#pragma once
// Internal to delivery/: the VFS the spool opens its files through. It is
// the system's own, with every read, write and sync watched, because
// SQLite reports a read that failed with EIO as a corrupt file
// ("database disk image is malformed"): only the VFS sees the difference.
#include <sqlite3.h>

#include "delivery/spool_reserve.h"

namespace spool_vfs {

// What the VFS saw fail since the last clear: the SQLite code of the
// first failed read, write or sync (0: none), and its errno.
struct Faults {
    int code = 0;
    int sysErrno = 0;
};

// The name to pass to sqlite3_open_v2, registering the VFS on first use
// with `faults` as where it notes what failed, and `reserve` as the room
// it keeps past the end of the WAL it opens; nullptr when SQLite has no
// default VFS to wrap.
const char* name(Faults* faults, spool_reserve::Reserve* reserve);

}  // namespace spool_vfs
