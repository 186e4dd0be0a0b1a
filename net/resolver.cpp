#include "net/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"

namespace {

constexpr int NAME_SIZE = 256;   // a host name of at most 255 characters
constexpr int MAX_WAITS = 1000;  // gai_suspend calls of one lookup, interruptions included

// The one cached name and what its last lookup gave: its addresses, or
// that it has none. A lookup that failed or ran out of time is not kept.
struct CacheEntry {
    bool valid = false;
    int result = HTTP_NO_NAME;  // HTTP_OK or HTTP_NO_NAME
    int64_t expires = 0;
    char name[NAME_SIZE] = {};
    ResolvedAddresses addresses;
};

// The one lookup slot. glibc's helper thread reads the request, its name
// and its hints until the lookup ends, so all three live here, never on a
// caller's stack, and stay untouched while `busy`.
struct LookupSlot {
    bool busy = false;
    gaicb request{};
    addrinfo hints{};
    char name[NAME_SIZE] = {};
};

CacheEntry cache;
LookupSlot slot;
unsigned long started = 0;
// The end of a lookup writes one byte here from glibc's notification, so
// that an event loop waiting on the read end wakes for it. Made with the
// first lookup and kept for the life of the process.
int wakePipe[2] = {-1, -1};

// glibc calls this on a thread of its own: one write, nothing shared.
void lookupEnded(sigval value)
{
    char byte = 1;
    (void)!write(value.sival_int, &byte, 1);
}

bool haveWakePipe()
{
    if (wakePipe[0] >= 0)
        return true;
    return pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) == 0;
}

void drainWakePipe()
{
    char bytes[16];
    while (wakePipe[0] >= 0 && read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

bool sameName(const char* a, const char* b)
{
    return strncmp(a, b, NAME_SIZE) == 0;
}

void copyName(char (&to)[NAME_SIZE], const char* from)
{
    to[0] = '\0';
    (void)strcat1(to, to + NAME_SIZE, from);  // a longer name is cut, and then not found
}

bool literalAddress(const char* host, ResolvedAddresses& out)
{
    out = ResolvedAddresses{};
    sockaddr_in v4{};
    if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        memcpy(&out.address[0], &v4, sizeof v4);
        out.length[0] = sizeof v4;
        out.count = 1;
        return true;
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        memcpy(&out.address[0], &v6, sizeof v6);
        out.length[0] = sizeof v6;
        out.count = 1;
        return true;
    }
    return false;
}

void copyAddresses(const addrinfo* list, ResolvedAddresses& out)
{
    out = ResolvedAddresses{};
    for (const addrinfo* a = list; a && out.count < RESOLVER_MAX_ADDRESSES; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !a->ai_addr ||
            a->ai_addrlen > sizeof out.address[0])
            continue;
        memcpy(&out.address[out.count], a->ai_addr, a->ai_addrlen);
        out.length[out.count] = a->ai_addrlen;
        ++out.count;
    }
}

// What a lookup's status means: found, no such name (the answer of the
// name server, kept a short while), or a failure that the next attempt
// tries again.
int resultOf(int status, const addrinfo* list)
{
    if (status == 0) {
        ResolvedAddresses any;
        copyAddresses(list, any);
        return any.count > 0 ? HTTP_OK : HTTP_NO_NAME;
    }
    if (status == EAI_NONAME || status == EAI_NODATA || status == EAI_ADDRFAMILY)
        return HTTP_NO_NAME;
    return HTTP_NAME_FAILED;
}

void remember(const char* name, int result, const addrinfo* list)
{
    copyName(cache.name, name);
    cache.valid = true;
    cache.result = result;
    cache.addresses = ResolvedAddresses{};
    int64_t keep = result == HTTP_OK ? RESOLVER_CACHE_MS : RESOLVER_NOT_FOUND_MS;
    cache.expires = hostclock_monotonic_ms() + keep;
    if (result == HTTP_OK)
        copyAddresses(list, cache.addresses);
}

// Takes the result of a lookup that has ended into the cache (a failure
// is not kept) and frees it; a lookup still running is left alone. Returns
// the result when the lookup was one of `host`, RESOLVER_PENDING otherwise.
int harvest(const char* host)
{
    if (!slot.busy)
        return RESOLVER_PENDING;
    int status = gai_error(&slot.request);
    if (status == EAI_INPROGRESS)
        return RESOLVER_PENDING;
    drainWakePipe();
    int result = resultOf(status, slot.request.ar_result);
    if (result != HTTP_NAME_FAILED)
        remember(slot.name, result, slot.request.ar_result);
    bool asked = host && sameName(slot.name, host);
    if (slot.request.ar_result)
        freeaddrinfo(slot.request.ar_result);
    slot.request.ar_result = nullptr;
    slot.busy = false;
    return asked ? result : RESOLVER_PENDING;
}

bool start(const char* host)
{
    copyName(slot.name, host);
    slot.hints = addrinfo{};
    slot.hints.ai_family = AF_UNSPEC;
    slot.hints.ai_socktype = SOCK_STREAM;
    slot.request = gaicb{};
    slot.request.ar_name = slot.name;
    slot.request.ar_request = &slot.hints;
    gaicb* list[1] = {&slot.request};
    if (!haveWakePipe())
        return false;
    drainWakePipe();
    sigevent notify{};
    notify.sigev_notify = SIGEV_THREAD;
    notify.sigev_notify_function = lookupEnded;
    notify.sigev_value.sival_int = wakePipe[1];
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &notify) != 0)
        return false;
    ++started;
    slot.busy = true;
    return true;
}

// Waits for the slot's lookup until the deadline. True when it has ended.
bool waitFor(int64_t deadline)
{
    const gaicb* list[1] = {&slot.request};
    for (int i = 0; i < MAX_WAITS; ++i) {
        if (gai_error(&slot.request) != EAI_INPROGRESS)
            return true;
        int64_t left = deadline - hostclock_monotonic_ms();
        if (left <= 0)
            return false;
        timespec timeout{static_cast<time_t>(left / 1000),
                         static_cast<long>(left % 1000) * 1000000};
        (void)gai_suspend(list, 1, &timeout);  // 0, EAI_AGAIN, EAI_INTR: looked at above
    }
    return gai_error(&slot.request) != EAI_INPROGRESS;
}

int fromCache(ResolvedAddresses& out)
{
    if (cache.result != HTTP_OK)
        return cache.result;
    out = cache.addresses;
    return HTTP_OK;
}

bool cachedFor(const char* host)
{
    return cache.valid && sameName(cache.name, host) &&
           hostclock_monotonic_ms() < cache.expires;
}

// What a lookup of `host` that has just ended gave the caller.
int ended(int result, ResolvedAddresses& out)
{
    return result == HTTP_NAME_FAILED ? result : fromCache(out);
}

}  // namespace

int resolver_lookup(const char* host, int64_t deadline, ResolvedAddresses& out)
{
    int found = resolver_begin(host, out);
    if (found != RESOLVER_PENDING)
        return found;
    // Out of time: nothing is kept, and the lookup goes on in its slot for
    // the next caller.
    if (!waitFor(deadline))
        return HTTP_NAME_TIMEOUT;
    int result = harvest(host);
    return result == RESOLVER_PENDING ? HTTP_NAME_TIMEOUT : ended(result, out);
}

void resolver_forget(const char* host)
{
    if (host && cache.valid && sameName(cache.name, host))
        cache.valid = false;
}

void resolver_prefer(const char* host, const sockaddr_storage& address)
{
    if (!host || !cachedFor(host) || cache.result != HTTP_OK)
        return;
    ResolvedAddresses& a = cache.addresses;
    for (int i = 0; i < a.count; ++i) {
        if (a.length[i] == 0 || memcmp(&a.address[i], &address, a.length[i]) != 0)
            continue;
        sockaddr_storage worked = a.address[i];
        socklen_t length = a.length[i];
        for (int j = i; j > 0; --j) {
            a.address[j] = a.address[j - 1];
            a.length[j] = a.length[j - 1];
        }
        a.address[0] = worked;
        a.length[0] = length;
        a.firstWorked = true;
        return;
    }
}

void resolver_release()
{
    (void)harvest(nullptr);
    cache = CacheEntry{};
}

int resolver_wake_fd() { return slot.busy ? wakePipe[0] : -1; }

unsigned long resolver_lookups_started()
{
    return started;
}

int resolver_begin(const char* host, ResolvedAddresses& out)
{
    out = ResolvedAddresses{};
    if (!host || !host[0])
        return HTTP_NO_NAME;
    if (literalAddress(host, out))
        return HTTP_OK;
    int result = harvest(host);
    if (result != RESOLVER_PENDING)
        return ended(result, out);
    if (cachedFor(host))
        return fromCache(out);
    // One slot: an abandoned lookup of another name must end first.
    if (slot.busy && !sameName(slot.name, host))
        return HTTP_NAME_TIMEOUT;
    if (!slot.busy && !start(host))
        return HTTP_NAME_FAILED;
    return RESOLVER_PENDING;
}

void resolver_give_up(const char*)
{
    (void)harvest(nullptr);
}
