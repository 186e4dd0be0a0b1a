// Room past the WAL's end, allocated with fallocate(FALLOC_FL_KEEP_SIZE).
#include "delivery/spool_reserve.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace spool_reserve {

void attach(Reserve& r, const char* walPath)
{
    detach(r);
    r.fd = open(walPath, O_WRONLY | O_CLOEXEC);
    r.end = r.walEnd = 0;
    r.low = false;
}

bool renew(Reserve& r)
{
    if (r.fd < 0)
        return true;  // a file system without it: nothing to keep
    if (fallocate(r.fd, FALLOC_FL_KEEP_SIZE, r.walEnd, RESERVE_BYTES) == 0) {
        r.end = r.walEnd + RESERVE_BYTES;
        r.low = false;
    } else if (errno == ENOSPC || errno == EDQUOT) {
        r.low = true;
    } else {
        detach(r);  // a file system that cannot: no reserve, as before it
    }
    return !r.low;
}

void wrote(Reserve& r, int64_t end)
{
    if (end > r.walEnd)
        r.walEnd = end;
    if (r.fd >= 0 && r.walEnd + RESERVE_BYTES / 2 > r.end)
        (void)renew(r);
}

void truncated(Reserve& r, int64_t size)
{
    if (r.walEnd > size)
        r.walEnd = size;
    if (r.end > size)
        r.end = size;
}

void detach(Reserve& r)
{
    if (r.fd >= 0)
        close(r.fd);
    r = Reserve{};
}

}  // namespace spool_reserve
