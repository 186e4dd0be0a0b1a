// The spool's VFS: the default one, with a copy of each file's methods
// whose read, write and sync note a failure before passing it on.
#include "delivery/spool_vfs.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace spool_vfs {

namespace {

const char* const NAME = "tavrix_spool";

enum : int {
    METHOD_TABLES = 4,  // the default VFS uses one or two tables of methods
};

// Each table of methods the real VFS handed out, and our copy of it.
struct Wrapped {
    const sqlite3_io_methods* real;
    sqlite3_io_methods ours;
};

struct Vfs {
    sqlite3_vfs vfs{};
    sqlite3_vfs* real = nullptr;
    Faults* faults = nullptr;
    spool_reserve::Reserve* reserve = nullptr;
    sqlite3_file* wal = nullptr;  // the WAL the reserve is for
    Wrapped tables[METHOD_TABLES]{};
    int used = 0;
};

Vfs the;  // one per process: SQLite keeps registered VFSes by name

const sqlite3_io_methods* realOf(sqlite3_file* f)
{
    for (int i = 0; i < the.used; ++i)
        if (f->pMethods == &the.tables[i].ours)
            return the.tables[i].real;
    return f->pMethods;
}

int noted(int rc)
{
    // A short read is how SQLite learns a file's end, not a fault.
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ && the.faults &&
        the.faults->code == 0) {
        the.faults->code = rc;
        the.faults->sysErrno = errno;
    }
    return rc;
}

int readWatched(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset)
{
    return noted(realOf(f)->xRead(f, buf, amount, offset));
}

int writeWatched(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset)
{
    int rc = realOf(f)->xWrite(f, buf, amount, offset);
    if (rc == SQLITE_OK && f == the.wal && the.reserve)
        spool_reserve::wrote(*the.reserve, offset + amount);
    return noted(rc);
}

int truncateWatched(sqlite3_file* f, sqlite3_int64 size)
{
    int rc = realOf(f)->xTruncate(f, size);
    if (f == the.wal && the.reserve)
        spool_reserve::truncated(*the.reserve, size);
    return rc;
}

int closeWatched(sqlite3_file* f)
{
    if (f == the.wal) {
        if (the.reserve)
            spool_reserve::detach(*the.reserve);
        the.wal = nullptr;
    }
    return realOf(f)->xClose(f);
}

int syncWatched(sqlite3_file* f, int flags) { return noted(realOf(f)->xSync(f, flags)); }

// Once the WAL is open, the database file says that a write may harm the
// rest of its sector at a power cut: SQLite then pads each commit to the
// end of a sector and syncs there, so the next commit starts on a sector
// of its own and never writes again into a page the last sync cleaned.
// That is one page-cache page dirtied a small commit instead of 1.26 on
// average. Not said before the WAL is open: the pager reads it when it
// opens the file, and a sector larger than the database's page would
// make it write every page of a sector that one of them changed.
int characteristicsWatched(sqlite3_file* f)
{
    int dc = realOf(f)->xDeviceCharacteristics(f);
    if (the.wal && f != the.wal)
        dc &= ~SQLITE_IOCAP_POWERSAFE_OVERWRITE;
    return dc;
}

// The WAL's sector is a page of the page cache, what the kernel writes
// back (and counts) as a whole.
int sectorWatched(sqlite3_file* f)
{
    long page = sysconf(_SC_PAGESIZE);
    if (f == the.wal && page >= 512 && page <= 65536)
        return static_cast<int>(page);
    return realOf(f)->xSectorSize(f);
}

// Our copy of `real`, made on first sight; nullptr when the table is full.
const sqlite3_io_methods* wrap(const sqlite3_io_methods* real)
{
    for (int i = 0; i < the.used; ++i)
        if (the.tables[i].real == real)
            return &the.tables[i].ours;
    if (the.used == METHOD_TABLES)
        return nullptr;
    Wrapped& w = the.tables[the.used++];
    w.real = real;
    w.ours = *real;
    w.ours.xRead = readWatched;
    w.ours.xWrite = writeWatched;
    w.ours.xSync = syncWatched;
    w.ours.xTruncate = truncateWatched;
    w.ours.xClose = closeWatched;
    w.ours.xDeviceCharacteristics = characteristicsWatched;
    w.ours.xSectorSize = sectorWatched;
    return &w.ours;
}

int openWatched(sqlite3_vfs*, sqlite3_filename path, sqlite3_file* f, int flags, int* outFlags)
{
    int rc = the.real->xOpen(the.real, path, f, flags, outFlags);
    if (rc == SQLITE_OK && f->pMethods) {
        const sqlite3_io_methods* ours = wrap(f->pMethods);
        if (ours)
            f->pMethods = ours;
        if (ours && (flags & SQLITE_OPEN_WAL) && path) {
            the.wal = f;
            if (the.reserve)
                spool_reserve::attach(*the.reserve, path);
        }
    }
    return noted(rc);
}

}  // namespace

const char* name(Faults* faults, spool_reserve::Reserve* reserve)
{
    the.faults = faults;
    the.reserve = reserve;
    if (the.real)
        return NAME;
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (!real)
        return nullptr;
    the.vfs = *real;
    the.vfs.zName = NAME;
    the.vfs.pNext = nullptr;
    the.vfs.xOpen = openWatched;
    the.real = real;
    if (sqlite3_vfs_register(&the.vfs, 0) != SQLITE_OK) {
        the.real = nullptr;
        return nullptr;
    }
    return NAME;
}

}  // namespace spool_vfs
