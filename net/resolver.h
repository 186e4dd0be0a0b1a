#pragma once
// Host name lookups with a time bound, through the system's resolver (so
// /etc/hosts, mDNS and the rest of nsswitch keep working), and a cache of
// one name.
//
// A name is looked up at most once per RESOLVER_CACHE_MS, whether it was
// found or not; resolver_forget asks for a new lookup at once (after a
// failed connect). A lookup still running at its deadline is abandoned:
// it goes on in glibc's helper thread in the one lookup slot, no second
// lookup starts while it runs, and its result is taken (or freed) by the
// first call after it ends. IP literals need no lookup.
#include <sys/socket.h>

#include <cstdint>

enum : int {
    RESOLVER_MAX_ADDRESSES = 8,
    RESOLVER_CACHE_MS = 60000,
    RESOLVER_PENDING = 1,  // resolver_begin: the lookup is under way
};

struct ResolvedAddresses {
    int count = 0;
    sockaddr_storage address[RESOLVER_MAX_ADDRESSES] = {};  // port 0
    socklen_t length[RESOLVER_MAX_ADDRESSES] = {};
};

// The addresses of `host`, in the order the resolver gives them, waiting
// for a lookup until `deadline` (hostclock_monotonic_ms). HTTP_OK, or
// HTTP_NO_NAME when the name is not found, the lookup ran out of time, or
// the slot is busy with an abandoned lookup of another name.
[[nodiscard]] int resolver_lookup(const char* host, int64_t deadline, ResolvedAddresses& out);

// The same without waiting, for the event loop: HTTP_OK or HTTP_NO_NAME as
// resolver_lookup gives them once the answer is known, RESOLVER_PENDING
// while the lookup runs (ask again later; glibc's helper thread does the
// lookup). resolver_give_up(host) at the caller's deadline makes the name
// count as not found, as resolver_lookup does when its time runs out.
[[nodiscard]] int resolver_begin(const char* host, ResolvedAddresses& out);
void resolver_give_up(const char* host);
// While a lookup runs, a descriptor that turns readable when it ends, for
// an event loop to watch (POLLIN) instead of asking again and again; -1
// when none runs. Reading it is the resolver's business.
int resolver_wake_fd();

// Drops the cached result of `host`, so the next call looks it up again.
void resolver_forget(const char* host);

// Empties the cache and frees the result of a finished lookup. A lookup
// still running stays in its slot. For tests and the end of the run.
void resolver_release();

// Lookups started since the start of the process: for tests.
unsigned long resolver_lookups_started();
