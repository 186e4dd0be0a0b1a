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

// The one cached name and what its last lookup gave.
struct CacheEntry {
    bool valid = false;
    bool found = false;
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

void remember(const char* name, bool found, const addrinfo* list)
{
    copyName(cache.name, name);
    cache.valid = true;
    cache.found = found;
    cache.expires = hostclock_monotonic_ms() + RESOLVER_CACHE_MS;
    if (found)
        copyAddresses(list, cache.addresses);
    cache.found = found && cache.addresses.count > 0;
}

// Takes the result of a lookup that has ended into the cache and frees it;
// a lookup still running is left alone.
void harvest()
{
    if (!slot.busy)
        return;
    int status = gai_error(&slot.request);
    if (status == EAI_INPROGRESS)
        return;
    drainWakePipe();
    remember(slot.name, status == 0, slot.request.ar_result);
    if (slot.request.ar_result)
        freeaddrinfo(slot.request.ar_result);
    slot.request.ar_result = nullptr;
    slot.busy = false;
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
    if (!cache.found)
        return HTTP_NO_NAME;
    out = cache.addresses;
    return HTTP_OK;
}

bool cachedFor(const char* host)
{
    return cache.valid && sameName(cache.name, host) &&
           hostclock_monotonic_ms() < cache.expires;
}

}  // namespace

int resolver_lookup(const char* host, int64_t deadline, ResolvedAddresses& out)
{
    int found = resolver_begin(host, out);
    if (found != RESOLVER_PENDING)
        return found;
    if (!waitFor(deadline)) {
        // Out of time: the name counts as not found until the cache time
        // has passed or the abandoned lookup ends and brings its answer.
        remember(host, false, nullptr);
        return HTTP_NO_NAME;
    }
    harvest();
    return fromCache(out);
}

void resolver_forget(const char* host)
{
    if (host && cache.valid && sameName(cache.name, host))
        cache.valid = false;
}

void resolver_release()
{
    harvest();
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
    harvest();
    if (cachedFor(host))
        return fromCache(out);
    // One slot: an abandoned lookup of another name must end first.
    if (slot.busy && !sameName(slot.name, host))
        return HTTP_NO_NAME;
    if (!slot.busy && !start(host))
        return HTTP_NO_NAME;
    return RESOLVER_PENDING;
}

void resolver_give_up(const char* host)
{
    harvest();
    if (slot.busy && sameName(slot.name, host))
        remember(host, false, nullptr);
}
