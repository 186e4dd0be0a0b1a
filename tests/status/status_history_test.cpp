// The store's history as a blob and back: the points land on the minutes
// they were taken, counted from the calendar clock, whatever the monotonic
// clock of the run that loads them reads; a blob that is not one, or does
// not hold together, is refused whole and leaves the store empty.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/hostclock.h"
#include "status/status_history.h"
#include "status/status_store.h"

namespace {

int64_t monotonicMs = 0;
int64_t pinnedMonotonic() { return monotonicMs; }
const time_t kSavedTime = 1797649800;  // 2026-12-19 03:10:00 UTC, a whole minute
time_t calendar = kSavedTime;
time_t pinnedCalendar() { return calendar; }

// The first run's clocks at the save: 3 h 20 min of monotonic time.
const int64_t kSavedMono = 200 * 60000;
const int64_t kSavedWallMs = static_cast<int64_t>(kSavedTime) * 1000;

class StatusHistory : public testing::Test {
protected:
    void SetUp() override
    {
        status_store_reset();
        hostclock_set_monotonic_source(pinnedMonotonic);
        hostclock_set_source(pinnedCalendar);
    }
    void TearDown() override
    {
        hostclock_set_monotonic_source(nullptr);
        hostclock_set_source(nullptr);
        status_store_reset();
    }
    // A reading `minutesAgo` before the save, on the first run's clocks.
    static void reading(int32_t id, int32_t type, float value, int64_t minutesAgo)
    {
        monotonicMs = kSavedMono - minutesAgo * 60000;
        calendar = kSavedTime - static_cast<time_t>(minutesAgo * 60);
        (void)status_record_reading(context{type, id, 0, value, -80.0f});
    }
    std::vector<uint8_t> save()
    {
        std::vector<uint8_t> blob(64 * 1024);
        int64_t n = status_history_encode(blob.data(), blob.size(), kSavedWallMs, kSavedMono);
        EXPECT_GT(n, 0);
        blob.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return blob;
    }
};

// Saved at 03:10, loaded 5 minutes later by a run whose monotonic clock
// reads 7 minutes (the host was restarted): each point is where its minute
// was, 5 + its age back, and the readings of the last hour are those of
// its minutes still inside it.
TEST_F(StatusHistory, ThePointsComeBackOnTheirMinutes)
{
    reading(4660, 0x8001, 19.5f, 1439);  // a day ago: gone by the load
    reading(4660, 0x8001, 20.0f, 58);
    reading(18960, 3, 44.8f, 30);
    reading(4660, 0x8001, 21.5f, 0);
    reading(4660, 0x8001, 22.0f, 0);
    std::vector<uint8_t> blob = save();
    status_store_reset();

    const int64_t loadMono = 7 * 60000;
    const int64_t loadWallMs = kSavedWallMs + 5 * 60000;
    ASSERT_EQ(status_history_decode(blob.data(), blob.size(), loadWallMs, loadMono),
              STATUS_HISTORY_OK);
    ASSERT_EQ(status_series_count(), 2);
    const StatusSeries& t = status_series(0);
    EXPECT_EQ(t.id, 4660);
    EXPECT_EQ(t.quantity, 1);
    EXPECT_TRUE(t.hasSignal);
    EXPECT_FLOAT_EQ(t.value, 22.0f);
    EXPECT_EQ(t.total, 4u);
    EXPECT_EQ(t.lastTime, kSavedTime);
    const int64_t loadMinute = 7;
    struct Minute {
        int64_t back;  // minutes before the load
        uint32_t count;
        float min, max, sum;
    };
    const Minute kept[] = {{5, 2, 21.5f, 22.0f, 43.5f}, {63, 1, 20.0f, 20.0f, 20.0f}};
    for (const Minute& m : kept) {
        SCOPED_TRACE(m.back);
        const StatusPoint* p = status_point(t, loadMinute - m.back);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->count, m.count);
        EXPECT_FLOAT_EQ(p->min, m.min);
        EXPECT_FLOAT_EQ(p->max, m.max);
        EXPECT_FLOAT_EQ(p->sum, m.sum);
    }
    EXPECT_EQ(status_point(t, loadMinute - 1444), nullptr) << "older than the history at the load";
    EXPECT_EQ(status_point(t, loadMinute - 4), nullptr);
    EXPECT_EQ(status_readings_last_hour(t, loadMono), 2u) << "03:10's two; 02:12 is over an hour back";
    const StatusSeries& h = status_series(1);
    EXPECT_EQ(h.id, 18960);
    ASSERT_NE(status_point(h, loadMinute - 35), nullptr);
    EXPECT_FLOAT_EQ(status_point(h, loadMinute - 35)->sum, 44.8f);

    // A reading after the load goes on from the load's minute, and the
    // history's minutes stay.
    monotonicMs = loadMono + 60000;
    calendar = static_cast<time_t>(loadWallMs / 1000 + 60);
    (void)status_record_reading(context{0x8001, 4660, 0, 23.0f, -80.0f});
    EXPECT_EQ(status_readings_last_hour(t, monotonicMs), 3u);
    EXPECT_NE(status_point(t, loadMinute - 5), nullptr);
    EXPECT_EQ(t.total, 5u);
}

// Blobs that are not a history, or one that does not hold together: each
// is refused whole, and the store stays empty.
TEST_F(StatusHistory, AForeignOrBrokenBlobIsRefusedWhole)
{
    reading(4660, 1, 21.5f, 3);
    reading(4660, 1, 21.7f, 1);
    const std::vector<uint8_t> good = save();
    status_store_reset();
    // Offsets of the first series' flags, point count and first point.
    const size_t flags = 14 + 8;
    const size_t points = 14 + 41;
    const size_t first = points + 2;
    struct Row {
        const char* why;
        std::vector<uint8_t> blob;
        int result;
    };
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> b = good;
        b[at] = value;
        return b;
    };
    // The first point's gap of 1 minute made 1440 (0x20 + 0x0b << 7).
    std::vector<uint8_t> dayBack = good;
    dayBack[first] = 0xa0;
    dayBack.insert(dayBack.begin() + static_cast<long>(first) + 1, uint8_t{0x0b});
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    const Row rows[] = {
        {"empty", {}, STATUS_HISTORY_FOREIGN},
        {"another magic", with(0, 'X'), STATUS_HISTORY_FOREIGN},
        {"another version", with(2, 2), STATUS_HISTORY_FOREIGN},
        {"the spare byte set", with(3, 1), STATUS_HISTORY_BAD},
        {"cut short", cut, STATUS_HISTORY_BAD},
        {"a byte more", longer, STATUS_HISTORY_BAD},
        {"more series than there may be", with(13, 0x01), STATUS_HISTORY_BAD},
        {"more points than a day", with(points + 1, 0x06), STATUS_HISTORY_BAD},
        {"flags out of range", with(flags, 2), STATUS_HISTORY_BAD},
        {"a point a day back", dayBack, STATUS_HISTORY_BAD},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(status_history_decode(row.blob.data(), row.blob.size(), kSavedWallMs, kSavedMono),
                  row.result);
        EXPECT_EQ(status_series_count(), 0);
    }
    // A count of 0, and a second point 0 minutes from the first: the first
    // point's count is found past its four varints (gap, min, max, sum).
    std::vector<uint8_t> zeroCount = good;
    size_t at = first;
    for (int field = 0; field < 4; ++field)
        while (zeroCount[at++] & 0x80) {
        }
    zeroCount[at] = 0;  // the first point's count
    EXPECT_EQ(status_history_decode(zeroCount.data(), zeroCount.size(), kSavedWallMs, kSavedMono),
              STATUS_HISTORY_BAD);
    std::vector<uint8_t> sameMinute = good;
    sameMinute[at + 1] = 0;  // the second point's gap
    EXPECT_EQ(status_history_decode(sameMinute.data(), sameMinute.size(), kSavedWallMs, kSavedMono),
              STATUS_HISTORY_BAD);
    EXPECT_EQ(status_series_count(), 0);
    EXPECT_EQ(status_history_decode(good.data(), good.size(), kSavedWallMs, kSavedMono),
              STATUS_HISTORY_OK)
        << "the blob the rows were made from";
}

TEST_F(StatusHistory, ABufferTooSmallIsToldNotCut)
{
    reading(4660, 1, 21.5f, 3);
    uint8_t blob[40];
    EXPECT_EQ(status_history_encode(blob, sizeof blob, kSavedWallMs, kSavedMono),
              STATUS_HISTORY_TOO_LARGE);
    EXPECT_EQ(status_history_encode(blob, 14, kSavedWallMs, kSavedMono), STATUS_HISTORY_TOO_LARGE);
    const uint64_t before = status_history_generation();
    reading(4660, 1, 21.6f, 2);
    EXPECT_NE(status_history_generation(), before) << "a reading changes what is worth writing";
}

}  // namespace
