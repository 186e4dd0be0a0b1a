#pragma once
// The time each request of the status server may take, whatever pace its
// bytes come at: a client that trickles a byte just inside the idle
// time-out would otherwise hold its connection for ever. Each connection
// has its request's start (its first byte, or the end of the request
// before it on the same connection); its headers must be in within
// STATUS_HEADERS_MS and the whole exchange, the answer sent included,
// within STATUS_REQUEST_MS. The server shuts down the descriptors this
// names; the library then closes them as any broken connection.
#include <cstdint>

enum : int {
    STATUS_HEADERS_MS = 5000,
    STATUS_REQUEST_MS = 10000,
    STATUS_DEADLINE_SLOTS = 64,  // more than the server ever holds at once
};

struct StatusDeadlineSlot {
    const void* connection;  // nullptr: free
    int fd;
    int64_t startMs;
    bool headersIn;
    bool overdue;  // already named once
};

struct StatusDeadlines {
    StatusDeadlineSlot slots[STATUS_DEADLINE_SLOTS];
};

// A connection opened at `nowMs`; false when no slot is free (the caller
// then closes it at once).
bool status_deadline_open(StatusDeadlines& d, const void* connection, int fd, int64_t nowMs);
// Its request's headers have arrived.
void status_deadline_headers(StatusDeadlines& d, const void* connection);
// Its request has ended: the next on the same connection starts now.
void status_deadline_done(StatusDeadlines& d, const void* connection, int64_t nowMs);
void status_deadline_close(StatusDeadlines& d, const void* connection);
// The earliest deadline of a connection not yet overdue; INT64_MAX for none.
int64_t status_deadline_next(const StatusDeadlines& d);
// Writes the descriptors of the connections past their deadline at
// `nowMs` into fds[0..room), each once, and returns how many.
int status_deadline_overdue(StatusDeadlines& d, int64_t nowMs, int* fds, int room);
