/* A preload library for tests that watches and breaks the disk access of
 * the one process it is loaded into.
 *
 * TAVRIX_IOSHIM_SYNC_FILE: after every fsync() and fdatasync() that
 * returned 0, that file holds the number of them so far, as a decimal
 * line (written to a new file and renamed over the old one, so a reader
 * never sees half a number, and what a SIGKILL leaves is still whole).
 * With TAVRIX_IOSHIM_SYNC_PATH only the syncs of a descriptor open on
 * exactly that path count (a database's WAL, say, whose sync is its
 * commit's).
 *
 * TAVRIX_IOSHIM_EIO_PATH: every read(), pread() and pread64() at or beyond the
 * byte offset TAVRIX_IOSHIM_EIO_FROM (0 when not given; a read() at the
 * descriptor's position) of a descriptor open on exactly that path fails with EIO, as a
 * failing disk would; every other read is as it is. An offset past the
 * first page lets a database open and fail at its first real read.
 * With TAVRIX_IOSHIM_EIO_WHILE, only while that file exists (so a test
 * can break the disk of a running process).
 *
 * Built without sanitizers, so it loads into sanitized and plain programs
 * alike. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static long syncs;

/* True when `fd` is open on the path the variable `name` gives. */
static int open_on(int fd, const char* name)
{
    const char* path = getenv(name);
    if (!path || !*path)
        return 0;
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    return strcmp(target, path) == 0;
}

static void record_syncs(void)
{
    const char* path = getenv("TAVRIX_IOSHIM_SYNC_FILE");
    if (!path || !*path)
        return;
    char temp[4096];
    if (snprintf(temp, sizeof temp, "%s.new", path) >= (int)sizeof temp)
        return;
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", syncs);
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t put = write(fd, text, (size_t)n);
    close(fd);
    if (put == n)
        (void)rename(temp, path);
}

typedef int (*sync_fn)(int);

static int counted_sync(const char* name, int fd)
{
    sync_fn real = (sync_fn)dlsym(RTLD_NEXT, name);
    int rc = real ? real(fd) : -1;
    const char* only = getenv("TAVRIX_IOSHIM_SYNC_PATH");
    if (rc == 0 && (!only || !*only || open_on(fd, "TAVRIX_IOSHIM_SYNC_PATH"))) {
        ++syncs;
        record_syncs();
    }
    return rc;
}

int fsync(int fd) { return counted_sync("fsync", fd); }
int fdatasync(int fd) { return counted_sync("fdatasync", fd); }

static int broken(int fd, long long offset)
{
    const char* from = getenv("TAVRIX_IOSHIM_EIO_FROM");
    if (from && *from && offset < atoll(from))
        return 0;
    const char* flag = getenv("TAVRIX_IOSHIM_EIO_WHILE");
    if (flag && *flag && access(flag, F_OK) != 0)
        return 0;
    return open_on(fd, "TAVRIX_IOSHIM_EIO_PATH");
}

typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
typedef ssize_t (*pread64_fn)(int, void*, size_t, off64_t);

ssize_t read(int fd, void* buf, size_t count)
{
    off_t at = lseek(fd, 0, SEEK_CUR);  /* SQLite may seek, then read */
    if (broken(fd, at < 0 ? 0 : (long long)at)) {
        errno = EIO;
        return -1;
    }
    read_fn real = (read_fn)dlsym(RTLD_NEXT, "read");
    return real(fd, buf, count);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset)
{
    if (broken(fd, (long long)offset)) {
        errno = EIO;
        return -1;
    }
    pread_fn real = (pread_fn)dlsym(RTLD_NEXT, "pread");
    return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset)
{
    if (broken(fd, (long long)offset)) {
        errno = EIO;
        return -1;
    }
    pread64_fn real = (pread64_fn)dlsym(RTLD_NEXT, "pread64");
    return real(fd, buf, count, offset);
}
