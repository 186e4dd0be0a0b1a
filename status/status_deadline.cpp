/*
 * Holds a fixed table of connections and measures the current request of each against the time the
 * caller passes in. Opening a slot or finishing a request sets the start, and the arrival of the
 * headers swaps the short limit for the long one. A slot reported as overdue stays occupied until
 * it is closed.
 */
#include "status/status_deadline.h"

#include <cstdint>

namespace {

// Searching for nullptr finds a free slot, so the public functions test for a null connection
// first.
StatusDeadlineSlot* find(StatusDeadlines& d, const void* connection)
{
    for (StatusDeadlineSlot& s : d.slots)
        if (s.connection == connection)
            return &s;
    return nullptr;
}

int64_t deadlineOf(const StatusDeadlineSlot& s)
{
    // Both limits count from the same start: with 1000 it is 6000 before the headers and 11000
    // after.
    return s.startMs + (s.headersIn ? STATUS_REQUEST_MS : STATUS_HEADERS_MS);
}

}  // namespace

bool status_deadline_open(StatusDeadlines& d, const void* connection, int fd, int64_t nowMs)
{
    StatusDeadlineSlot* s = connection ? find(d, nullptr) : nullptr;
    if (!s)
        return false;
    *s = StatusDeadlineSlot{connection, fd, nowMs, false, false};
    return true;
}

void status_deadline_headers(StatusDeadlines& d, const void* connection)
{
    StatusDeadlineSlot* s = connection ? find(d, connection) : nullptr;
    if (s)
        s->headersIn = true;
}

void status_deadline_done(StatusDeadlines& d, const void* connection, int64_t nowMs)
{
    StatusDeadlineSlot* s = connection ? find(d, connection) : nullptr;
    if (s && !s->overdue) {
        s->startMs = nowMs;
        s->headersIn = false;
    }
}

void status_deadline_close(StatusDeadlines& d, const void* connection)
{
    StatusDeadlineSlot* s = connection ? find(d, connection) : nullptr;
    if (s)
        *s = StatusDeadlineSlot{};
}

int64_t status_deadline_next(const StatusDeadlines& d)
{
    int64_t next = INT64_MAX;
    for (const StatusDeadlineSlot& s : d.slots)
        if (s.connection && !s.overdue && deadlineOf(s) < next)
            next = deadlineOf(s);
    return next;
}

int status_deadline_overdue(StatusDeadlines& d, int64_t nowMs, int* fds, int room)
{
    int n = 0;
    for (StatusDeadlineSlot& s : d.slots) {
        // Connections left over when `fds` is full stay unmarked, so a later call can name them.
        if (n == room)
            break;
        if (!s.connection || s.overdue || nowMs < deadlineOf(s))
            continue;
        s.overdue = true;
        fds[n++] = s.fd;
    }
    return n;
}
