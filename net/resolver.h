#pragma once
// Host name lookups with a time bound, through the system's resolver (so
// /etc/hosts, mDNS and the rest of nsswitch keep working), and a cache of
// one name.
//
// A name found is looked up again after RESOLVER_CACHE_MS, a name the
// name server says has no address after RESOLVER_NOT_FOUND_MS; a lookup
// that failed or ran out of time is not kept, so the next attempt asks
// again. resolver_forget asks for a new lookup at once (after a failed
// connect). A lookup still running at its deadline is abandoned: it goes
// on in glibc's helper thread in the one lookup slot, no second lookup
// starts while it runs (the next caller of the same name waits for it),
// and its result is taken (or freed) by the first call after it ends. IP
// literals need no lookup.
#include <sys/socket.h>

#include <cstdint>

#include "platform/results.h"

enum : int {
    RESOLVER_MAX_ADDRESSES = 8,
    RESOLVER_CACHE_MS = 60000,
    RESOLVER_NOT_FOUND_MS = 10000,
};

struct ResolvedAddresses {
    int count = 0;
    sockaddr_storage address[RESOLVER_MAX_ADDRESSES] = {};  // port 0
    socklen_t length[RESOLVER_MAX_ADDRESSES] = {};
    bool firstWorked = false;  // address[0] connected last time (resolver_prefer)
};

// The addresses of `host`, in the order the resolver gives them, waiting
// for a lookup until `deadline` (hostclock_monotonic_ms). HTTP_OK;
// HTTP_NO_NAME when the name has no address; HTTP_NAME_TIMEOUT when the
// lookup ran out of time or the slot is busy with an abandoned lookup of
// another name; HTTP_NAME_FAILED when the name server failed.
[[nodiscard]] int resolver_lookup(const char* host, int64_t deadline, ResolvedAddresses& out);

// The same without waiting, for the event loop: the results of
// resolver_lookup once the answer is known, RESOLVER_PENDING while the
// lookup runs (ask again later; glibc's helper thread does the lookup).
// At the caller's deadline the caller counts HTTP_NAME_TIMEOUT and calls
// resolver_give_up(host), which keeps nothing: the lookup goes on in its
// slot for the next attempt.
[[nodiscard]] int resolver_begin(const char* host, ResolvedAddresses& out);
void resolver_give_up(const char* host);
// While a lookup runs, a descriptor that turns readable when it ends, for
// an event loop to watch (POLLIN) instead of asking again and again; -1
// when none runs. Reading it is the resolver's business.
int resolver_wake_fd();

// Drops the cached result of `host`, so the next call looks it up again.
void resolver_forget(const char* host);

// `address` (port 0) of the cached addresses of `host` connected: it is
// given first, with firstWorked, while the lookup is cached.
void resolver_prefer(const char* host, const sockaddr_storage& address);

// Empties the cache and frees the result of a finished lookup. A lookup
// still running stays in its slot. For tests and the end of the run.
void resolver_release();

// Lookups started since the start of the process: for tests.
unsigned long resolver_lookups_started();
