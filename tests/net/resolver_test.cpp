// Name lookups: IP literals without a lookup, one lookup per name and
// cache time, a fresh one after resolver_forget, and an abandoned lookup
// whose answer is taken once it has ended. Only names of /etc/hosts are
// looked up, so no query leaves the machine.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "net/resolver.h"
#include "platform/hostclock.h"
#include "platform/results.h"

namespace {

int64_t offsetMs = 0;

int64_t realMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The monotonic clock moved on by `offsetMs`.
int64_t shiftedMs()
{
    return realMs() + offsetMs;
}

class Resolver : public ::testing::Test {
protected:
    void SetUp() override
    {
        offsetMs = 0;
        hostclock_set_monotonic_source(shiftedMs);
        resolver_release();
    }
    void TearDown() override
    {
        resolver_release();
        hostclock_set_monotonic_source(nullptr);
    }
    static int64_t in5s() { return hostclock_monotonic_ms() + 5000; }
};

TEST_F(Resolver, LiteralsNeedNoLookup)
{
    struct Row {
        const char* host;
        int family;
    };
    const Row rows[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}, {"2001:db8::1", AF_INET6}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        unsigned long before = resolver_lookups_started();
        ResolvedAddresses out;
        ASSERT_EQ(resolver_lookup(row.host, in5s(), out), HTTP_OK);
        ASSERT_EQ(out.count, 1);
        EXPECT_EQ(out.address[0].ss_family, row.family);
        EXPECT_EQ(resolver_lookups_started(), before);
    }
    ResolvedAddresses out;
    EXPECT_EQ(resolver_lookup("", in5s(), out), HTTP_NO_NAME);
    EXPECT_EQ(out.count, 0);
}

TEST_F(Resolver, OneLookupPerCacheTime)
{
    ResolvedAddresses out;
    unsigned long before = resolver_lookups_started();
    ASSERT_EQ(resolver_lookup("localhost", in5s(), out), HTTP_OK);
    EXPECT_GE(out.count, 1);
    EXPECT_EQ(resolver_lookups_started(), before + 1);

    offsetMs = RESOLVER_CACHE_MS - 1000;
    ASSERT_EQ(resolver_lookup("localhost", in5s(), out), HTTP_OK);
    EXPECT_EQ(resolver_lookups_started(), before + 1) << "within the cache time";

    offsetMs = RESOLVER_CACHE_MS + 1000;
    ASSERT_EQ(resolver_lookup("localhost", in5s(), out), HTTP_OK);
    EXPECT_EQ(resolver_lookups_started(), before + 2) << "after the cache time";

    resolver_forget("localhost");
    ASSERT_EQ(resolver_lookup("localhost", in5s(), out), HTTP_OK);
    EXPECT_EQ(resolver_lookups_started(), before + 3) << "after a failed connect";
}

// A deadline already past abandons the lookup; it finishes in its slot and
// the next call takes its answer instead of starting another.
TEST_F(Resolver, AbandonedLookupIsTakenOnceEnded)
{
    ResolvedAddresses out;
    unsigned long before = resolver_lookups_started();
    int first = resolver_lookup("localhost", hostclock_monotonic_ms() - 1, out);
    EXPECT_TRUE(first == HTTP_NAME_TIMEOUT || first == HTTP_OK);
    EXPECT_EQ(resolver_lookups_started(), before + 1);
    int result = first;
    for (int i = 0; i < 100 && result != HTTP_OK; ++i) {
        usleep(50 * 1000);
        result = resolver_lookup("localhost", hostclock_monotonic_ms(), out);
    }
    EXPECT_EQ(result, HTTP_OK);
    EXPECT_GE(out.count, 1);
    EXPECT_EQ(resolver_lookups_started(), before + 1);
}

}  // namespace
