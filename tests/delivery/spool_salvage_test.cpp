// The rows of a damaged spool that the new one keeps: fixtures made with
// the spool's own calls, then damaged by exact byte writes, with what is
// saved and lost worked out from their layout; and the checksum each row
// carries, against its published values and a row changed on the disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <string>
#include <utility>
#include <vector>

#include "delivery/spool.h"
#include "delivery/spool_sum.h"
#include "kit/process.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "spool_sql.h"

namespace {

// 2026-12-19 03:15:00 UTC, the time the damaged files are renamed at.
const time_t kRenameTime = 1797650100;
const char* const kRenameSuffix = ".corrupt-20261219T031500Z";
time_t renameClock() { return kRenameTime; }

// ---------------------------------------------------------------- the checksum

// FNV-1a 64's published values ("" is its offset basis), and the check
// value of "123456789".
TEST(SpoolSum, GivesThePublishedValues)
{
    const struct {
        const char* text;
        uint64_t sum;
    } rows[] = {
        {"", 0xcbf29ce484222325ULL},
        {"a", 0xaf63dc4c8601ec8cULL},
        {"foobar", 0x85944171f73967e8ULL},
        {"123456789", 0x06d5573923c6cdfcULL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(spool_sum::fnv1a64(row.text, strlen(row.text)), row.sum);
    }
    // In two pieces, the same as in one.
    EXPECT_EQ(spool_sum::fnv1a64("bar", 3, spool_sum::fnv1a64("foo", 3)), 0x85944171f73967e8ULL);
}

// The encoding is the one the header draws: the sum of a reading is the
// sum of its 28 bytes written out by hand here.
TEST(SpoolSum, CoversEveryFieldOfTheReadingInItsEncoding)
{
    context reading{};
    reading.id = 0x0a0b0c0d;
    reading.type = 0x01020304;
    reading.time = 0x11223344;
    reading.value = 1.5f;
    reading.signalLevel = -70.25f;
    const int64_t firstMs = 0x0102030405060708LL;
    const unsigned char bytes[28] = {
        0x0d, 0x0c, 0x0b, 0x0a,  // sensor (the reading's id)
        0x04, 0x03, 0x02, 0x01,  // type
        0x44, 0x33, 0x22, 0x11,  // time
        0x00, 0x00, 0xc0, 0x3f,  // 1.5f
        0x00, 0x80, 0x8c, 0xc2,  // -70.25f
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // first_ms
    };
    const uint64_t sum = spool_sum::ofReading(reading, firstMs);
    EXPECT_EQ(sum, spool_sum::fnv1a64(bytes, sizeof bytes));
    // Each field changes it.
    context changed = reading;
    changed.value = 1.75f;
    EXPECT_NE(spool_sum::ofReading(changed, firstMs), sum);
    changed = reading;
    changed.id ^= 1;
    EXPECT_NE(spool_sum::ofReading(changed, firstMs), sum);
    EXPECT_NE(spool_sum::ofReading(reading, firstMs + 1), sum);
    // A finished request: first_ms, the URL and its NUL, the request.
    const unsigned char request[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                     'h', '\0', 'G', 'E', 'T'};
    EXPECT_EQ(spool_sum::ofRequest(firstMs, "h", "GET", 3),
              spool_sum::fnv1a64(request, sizeof request));
}

// ---------------------------------------------------------------- fixtures

using spooltest::sql_on;

// A spool of `n` readings made by the spool's own calls, closed again.
// Row i (1..n) is sensor 1000 + i at device time 800000000 + i, value
// i + 0.5, signal -70.25, first queued at 1797650100000 ms. Each row is a
// record of 49 bytes: a header of 13 (its size and 12 serial types) and
// 36 of data (first_ms 6, sensor 2, time 4, value, signal and sum 8 each;
// attempts 0, owed 1 and type 1 take none). With its length and rowid
// varints and its 2-byte cell pointer, a row takes 53 bytes of a leaf page
// while its id is below 128 and 54 after: a 1024-byte page (8 of header)
// holds 19 of the first and 18 of the rest. Pages 1..6 hold the header,
// the pointer map and the tables' roots (page 3 the readings'); the leaves
// follow from page 7, in id order: ids 1..133 on pages 7..13 (19 each),
// then 18 a page, ids 134 + 18k .. 151 + 18k on page 14 + k.
// Rows first .. first + n - 1 of that pattern, added to the open spool.
void add_readings(int first, int n)
{
    std::vector<SpoolRow> rows(static_cast<size_t>(n));
    for (int i = first; i < first + n; ++i) {
        SpoolRow& r = rows[static_cast<size_t>(i - first)];
        r.isReading = true;
        r.owed = 1;
        r.firstMs = 1797650100000LL;
        r.reading = context{1, 1000 + i, 800000000 + i, static_cast<float>(i) + 0.5f, -70.25f};
    }
    std::vector<int64_t> ids(rows.size());
    ASSERT_EQ(spool_add_batch(rows.data(), rows.size(), ids.data()), SPOOL_OK);
}

void make_readings(const std::string& path, int n)
{
    char why[SPOOL_REASON_SIZE];
    ASSERT_EQ(spool_open(path.c_str(), 64LL << 20, why, why + sizeof why), SPOOL_OK) << why;
    add_readings(1, n);
    ASSERT_EQ(spool_note_set("plotted", "xyz", 3), SPOOL_OK);
    ASSERT_EQ(spool_set_output_dest(0, "http://127.0.0.1:9/store"), SPOOL_OK);
    spool_close();
}

void put_byte(const std::string& path, off_t at, unsigned char byte)
{
    std::string bytes = read_file(path);
    ASSERT_GT(bytes.size(), static_cast<size_t>(at));
    bytes[static_cast<size_t>(at)] = static_cast<char>(byte);
    write_file(path, bytes);
}

// Page p's first byte, its b-tree page type: 0 is none of the four.
void break_page(const std::string& path, int page) { put_byte(path, (page - 1) * 1024, 0); }

// The ids of the rows loaded, as inclusive ranges; each row checked to be
// the reading the fixture wrote under its id.
std::vector<std::pair<int64_t, int64_t>> loaded_ranges()
{
    struct Seen {
        std::vector<std::pair<int64_t, int64_t>> ranges;
        int wrong = 0;
    } seen;
    auto take = [](void* arg, int64_t id, const SpoolRow& row) {
        Seen& s = *static_cast<Seen*>(arg);
        if (!row.isReading || row.reading.id != 1000 + id || row.reading.time != 800000000 + id ||
            row.reading.value != static_cast<float>(id) + 0.5f)
            ++s.wrong;
        if (!s.ranges.empty() && s.ranges.back().second + 1 == id)
            s.ranges.back().second = id;
        else
            s.ranges.push_back({id, id});
        return true;
    };
    EXPECT_EQ(spool_load(0, 1000000, take, &seen), SPOOL_OK);
    EXPECT_EQ(seen.wrong, 0);
    return seen.ranges;
}

struct DamageRow {
    const char* name;
    int rows;                     // of the fixture
    void (*damage)(const std::string& path);
    const char* reason;           // the open's verdict, as stderr tells it
    const char* saved;            // what the line adds; "" when nothing could be saved
    std::vector<std::pair<int64_t, int64_t>> kept;  // the ids the new spool holds
};

void PrintTo(const DamageRow& row, std::ostream* os) { *os << row.name; }

std::vector<DamageRow> damageRows()
{
    return {
        // Page 50 = 14 + 36: ids 134 + 648 = 782 .. 799, 18 rows lost.
        {"leaf_page", 2000, [](const std::string& p) { break_page(p, 50); },
         "database disk image is malformed",
         " with 1982 readings saved from it, 18 lost",
         {{1, 781}, {800, 2000}}},
        // The root of the readings: no row can be found.
        {"root_page", 2000, [](const std::string& p) { break_page(p, 3); },
         "quick_check: Page 3: btreeInitPage() returns error code 11", "", {}},
        // 20,000 rows need a second level: page 394 is the interior page
        // over the 112 leaves of ids 6074..8089 (18 each: 2016 rows), as
        // the fixture's b-tree was built.
        {"interior_page", 20000, [](const std::string& p) { break_page(p, 394); },
         "quick_check: Page 394: btreeInitPage() returns error code 11", " with 17984 readings saved from it, 2016 lost",
         {{1, 6073}, {8090, 20000}}},
        // 100 pages of 117 left: the leaves up to page 100 hold ids up to
        // 151 + 18 * 86 = 1699; those past it are gone, how many is not
        // known from what is left.
        {"truncated_tail", 2000,
         [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 100 * 1024), 0); },
         "database disk image is malformed",
         " with 1699 readings saved from it, 0 lost; any past id 1699 could not be read",
         {{1, 1699}}},
        // The first leaf (ids 1..19, page 7): what came before the first
        // row read is not known either.
        {"first_leaf", 2000, [](const std::string& p) { break_page(p, 7); },
         "database disk image is malformed",
         " with 1981 readings saved from it, 0 lost; any before id 20 could not be read",
         {{20, 2000}}},
    };
}

class DamagedSpool : public ::testing::TestWithParam<DamageRow> {
protected:
    void TearDown() override
    {
        spool_close();
        hostclock_set_source(nullptr);
    }
    TempDir dir;
};

// The file is moved aside as it was found; the new spool holds every row
// that could still be read, under its id, with the notes and the outputs'
// destinations; the line says how many were saved and lost.
TEST_P(DamagedSpool, KeepsWhatCanStillBeRead)
{
    const DamageRow& row = GetParam();
    const std::string path = dir.file("spool.db");
    make_readings(path, row.rows);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(sql_on(path, "SELECT count(*) FROM reading"), std::to_string(row.rows) + "\n");
    row.damage(path);
    if (HasFatalFailure())
        return;
    const std::string before = read_file(path);
    hostclock_set_source(renameClock);
    char why[SPOOL_REASON_SIZE];
    testing::internal::CaptureStderr();
    int opened = spool_open(path.c_str(), 64LL << 20, why, why + sizeof why);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, SPOOL_OK) << why;
    const std::string aside = path + kRenameSuffix;
    EXPECT_EQ(err, "spool " + path + ": " + row.reason + "; renamed to " + aside +
                       ", starting a new spool" + row.saved + "\n");
    EXPECT_TRUE(read_file(aside) == before) << "moved, not changed";
    EXPECT_FALSE(access((aside + "-wal").c_str(), F_OK) == 0 ||
                 access((aside + "-shm").c_str(), F_OK) == 0)
        << "nothing made beside it";
    uint64_t saved = 0;
    for (const auto& [first, last] : row.kept)
        saved += static_cast<uint64_t>(last - first + 1);
    EXPECT_EQ(spool_count(), saved);
    EXPECT_EQ(loaded_ranges(), row.kept);
    if (saved > 0) {
        char note[8] = "";
        size_t size = 0;
        EXPECT_EQ(spool_note_get("plotted", note, sizeof note, size), SPOOL_OK);
        EXPECT_EQ(std::string(note, size), "xyz");
        char dest[64];
        spool_output_dest(0, dest, dest + sizeof dest);
        EXPECT_STREQ(dest, "http://127.0.0.1:9/store");
    }
    spool_close();
    EXPECT_EQ(sql_on(path, "PRAGMA quick_check"), "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedSpool, ::testing::ValuesIn(damageRows()),
                         [](const ::testing::TestParamInfo<DamageRow>& info) {
                             return std::string(info.param.name);
                         });

// A power cut's copy: rows 61..65 were committed to the WAL alone (the
// file as the last checkpoint left it holds 1..60), and page 8 of the
// file (ids 20..38) is broken. The WAL moves aside with the file; the rows
// of both that still read are saved, and nothing is made beside them.
TEST(DamagedSpoolWithItsWal, KeepsTheRowsOfTheWalToo)
{
    TempDir dir;
    const std::string path = dir.file("spool.db");
    const std::string cut = dir.file("cut.db");
    make_readings(path, 60);
    if (::testing::Test::HasFatalFailure())
        return;
    char why[SPOOL_REASON_SIZE];
    ASSERT_EQ(spool_open(path.c_str(), 64LL << 20, why, why + sizeof why), SPOOL_OK) << why;
    add_readings(61, 5);
    if (::testing::Test::HasFatalFailure())
        return;
    write_file(cut, read_file(path));
    write_file(cut + "-wal", read_file(path + "-wal"));
    spool_close();
    ASSERT_FALSE(read_file(cut + "-wal").empty());
    put_byte(cut, 7 * 1024, 0);
    const std::string before = read_file(cut);
    const std::string walBefore = read_file(cut + "-wal");
    hostclock_set_source(renameClock);
    testing::internal::CaptureStderr();
    int opened = spool_open(cut.c_str(), 64LL << 20, why, why + sizeof why);
    std::string err = testing::internal::GetCapturedStderr();
    hostclock_set_source(nullptr);
    ASSERT_EQ(opened, SPOOL_OK) << why;
    const std::string aside = cut + kRenameSuffix;
    EXPECT_EQ(err, "spool " + cut + ": database disk image is malformed; renamed to " + aside +
                       ", starting a new spool with 46 readings saved from it, 19 lost\n");
    EXPECT_EQ(loaded_ranges(), (std::vector<std::pair<int64_t, int64_t>>{{1, 19}, {39, 65}}));
    spool_close();
    EXPECT_TRUE(read_file(aside) == before);
    EXPECT_TRUE(read_file(aside + "-wal") == walBefore);
    EXPECT_NE(access((aside + "-shm").c_str(), F_OK), 0) << "its index is not left behind";
}

// ---------------------------------------------------------------- a row changed on the disk

// A value changed in place (the row's record still reads): the row is
// left out at the open and told in one line, the others load; a row of an
// older schema (no checksum) loads as it is.
TEST(SpoolSumAtOpen, ARowThatFailsItsChecksumIsLeftOutAndTold)
{
    TempDir dir;
    const std::string path = dir.file("spool.db");
    make_readings(path, 5);
    if (::testing::Test::HasFatalFailure())
        return;
    EXPECT_EQ(sql_on(path, "UPDATE reading SET value = 99.5 WHERE id = 2;"
                           "UPDATE reading SET sensor = 1013 WHERE id = 3;"
                           "UPDATE reading SET value = 77.5, sum = NULL WHERE id = 4;"),
              "");
    char why[SPOOL_REASON_SIZE];
    testing::internal::CaptureStderr();
    int opened = spool_open(path.c_str(), 64LL << 20, why, why + sizeof why);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(opened, SPOOL_OK) << why;
    EXPECT_EQ(err, "spool " + path + ": 2 readings failed their checksum and are left out\n");
    EXPECT_EQ(spool_count(), 3u);
    std::vector<std::pair<int64_t, float>> got;
    auto take = [](void* arg, int64_t id, const SpoolRow& row) {
        static_cast<std::vector<std::pair<int64_t, float>>*>(arg)->push_back({id, row.reading.value});
        return true;
    };
    ASSERT_EQ(spool_load(0, 100, take, &got), SPOOL_OK);
    EXPECT_EQ(got, (std::vector<std::pair<int64_t, float>>{{1, 1.5f}, {4, 77.5f}, {5, 5.5f}}));
    spool_close();
    // Told once: they are gone from the file.
    testing::internal::CaptureStderr();
    ASSERT_EQ(spool_open(path.c_str(), 64LL << 20, why, why + sizeof why), SPOOL_OK) << why;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    spool_close();
}

}  // namespace
