// The spool unit on real files: what it keeps across a close, oldest
// first; the bound and the drops; the corrupt files it moves aside; the
// files it refuses; and a full or read-only file system, with their
// exact stderr lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "delivery/spool.h"
#include "kit/process.h"
#include "kit/tmpfs.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "spool_sql.h"

namespace {

// 2026-12-19 03:15:00 UTC, the time the corrupt files are renamed at.
const time_t kRenameTime = 1797650100;
const char* const kRenameSuffix = ".corrupt-20261219T031500Z";
time_t renameClock() { return kRenameTime; }

struct Loaded {
    int64_t id;
    std::string url, request;
    int64_t firstMs;
    uint32_t attempts;
    bool operator==(const Loaded& o) const
    {
        return id == o.id && url == o.url && request == o.request && firstMs == o.firstMs &&
               attempts == o.attempts;
    }
};

void PrintTo(const Loaded& l, std::ostream* os)
{
    *os << "{" << l.id << ", " << l.url << ", " << l.request.size() << " bytes, " << l.firstMs
        << ", " << l.attempts << "}";
}

struct Taker {
    std::vector<Loaded> rows;
    size_t stopAfter = SIZE_MAX;
};

bool take(void* arg, int64_t id, const SpoolRow& row)
{
    Taker& t = *static_cast<Taker*>(arg);
    t.rows.push_back({id, row.url, std::string(row.request, row.requestLength), row.firstMs,
                      row.attempts});
    return t.rows.size() < t.stopAfter;
}

std::vector<Loaded> load_all(int64_t afterId = 0, size_t limit = 1000000, size_t stopAfter = SIZE_MAX)
{
    Taker t;
    t.stopAfter = stopAfter;
    EXPECT_EQ(spool_load(afterId, limit, take, &t), SPOOL_OK);
    return t.rows;
}

std::string request_of(int i, size_t size = 0)
{
    std::string text = "GET /store?id=" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (text.size() < size)
        text += std::string(size - text.size(), 'p');
    return text;
}

// Adds rows i = first .. first + n - 1, each first queued at 1000 * i ms.
std::vector<int64_t> add_rows(int first, int n, size_t size = 0)
{
    std::vector<std::string> texts;
    for (int i = first; i < first + n; ++i)
        texts.push_back(request_of(i, size));
    std::vector<SpoolRow> rows;
    for (int i = 0; i < n; ++i)
        rows.push_back({"http://127.0.0.1:9/store", texts[static_cast<size_t>(i)].data(),
                        texts[static_cast<size_t>(i)].size(), 1000LL * (first + i), 0});
    std::vector<int64_t> ids(static_cast<size_t>(n), -1);
    EXPECT_EQ(spool_add_batch(rows.data(), rows.size(), ids.data()), SPOOL_OK);
    return ids;
}

using spooltest::sql_on;

off_t file_size(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class SpoolUnit : public ::testing::Test {
protected:
    void TearDown() override
    {
        spool_close();
        spool_reset_lines();
        hostclock_set_source(nullptr);
    }
    bool open(const std::string& path, int64_t maxBytes = 64LL << 20)
    {
        char why[SPOOL_REASON_SIZE];
        int result = spool_open(path.c_str(), maxBytes, why, why + sizeof why);
        lastWhy = why;
        return result == SPOOL_OK;
    }
    TempDir dir;
    std::string lastWhy;
};

// ---------------------------------------------------------------- what it keeps

TEST_F(SpoolUnit, KeepsEveryCommittedRowAcrossACloseOldestFirst)
{
    const std::string path = dir.file("spool.db");
    ASSERT_TRUE(open(path)) << lastWhy;
    EXPECT_EQ(spool_count(), 0u);
    const std::string binary("POST /s HTTP/1.1\r\n\r\n\xff\x01", 22);
    SpoolRow rows[] = {
        {"http://127.0.0.1:9/a", "GET /a HTTP/1.1\r\n\r\n", 19, 1797650000123, 0},
        {"https://[::1]:8443/b", binary.data(), binary.size(), 1797650001000, 3},
        {"http://127.0.0.1:9/c", "GET /c HTTP/1.1\r\n\r\n", 19, 1797650002000, 1},
    };
    int64_t ids[3] = {};
    ASSERT_EQ(spool_add_batch(rows, 3, ids), SPOOL_OK);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 3);
    EXPECT_EQ(spool_set_attempts(ids[2], 7), SPOOL_OK);
    int64_t gone[] = {ids[0], 0};
    ASSERT_EQ(spool_remove_batch(gone, 2), SPOOL_OK);
    EXPECT_EQ(spool_count(), 2u);
    spool_close();

    EXPECT_EQ(sql_on(path, "PRAGMA user_version; PRAGMA journal_mode; PRAGMA auto_vacuum"),
              "3\nwal\n2\n");
    ASSERT_TRUE(open(path)) << lastWhy;
    EXPECT_EQ(spool_count(), 2u);
    EXPECT_EQ(load_all(), (std::vector<Loaded>{
                              {2, "https://[::1]:8443/b", binary, 1797650001000, 3},
                              {3, "http://127.0.0.1:9/c", "GET /c HTTP/1.1\r\n\r\n", 1797650002000, 7},
                          }));
}

TEST_F(SpoolUnit, LoadsAPageAfterAnId)
{
    ASSERT_TRUE(open(dir.file("spool.db"))) << lastWhy;
    std::vector<int64_t> ids = add_rows(1, 10);
    ASSERT_EQ(ids.back(), 10);
    struct Row {
        int64_t after;
        size_t limit, stopAfter;
        std::vector<int64_t> want;
    } rows[] = {
        {0, 3, SIZE_MAX, {1, 2, 3}},
        {3, 4, SIZE_MAX, {4, 5, 6, 7}},
        {8, 100, SIZE_MAX, {9, 10}},
        {10, 100, SIZE_MAX, {}},
        {0, 100, 2, {1, 2}},  // the taker stops early
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.after);
        std::vector<int64_t> got;
        for (const Loaded& l : load_all(row.after, row.limit, row.stopAfter))
            got.push_back(l.id);
        EXPECT_EQ(got, row.want);
    }
}

TEST_F(SpoolUnit, DropsAndCountsWhatIsTooOld)
{
    ASSERT_TRUE(open(dir.file("spool.db"))) << lastWhy;
    (void)add_rows(1, 5);  // first queued at 1000 .. 5000 ms
    uint64_t dropped = 10;
    ASSERT_EQ(spool_drop_older(3000, dropped), SPOOL_OK);
    EXPECT_EQ(dropped, 12u) << "1000 and 2000 are older; 3000 is not";
    EXPECT_EQ(spool_count(), 3u);
    EXPECT_EQ(load_all().front().id, 3);
}

// Five rows of readings owed by outputs 1, 2, 3, 6 and 4 (masks), then
// one finished request of the first schema, owed by the main output;
// first queued at 1000, 2000, ... 6000 ms when `apart`, else all at 1000.
// Their ids, none when the write failed.
std::vector<int64_t> add_owed_rows(bool apart)
{
    const uint16_t masks[] = {1, 2, 3, 6, 4};
    std::vector<SpoolRow> rows;
    for (size_t i = 0; i < sizeof masks / sizeof masks[0]; ++i) {
        SpoolRow row{nullptr, nullptr, 0, apart ? 1000LL * static_cast<int64_t>(i + 1) : 1000, 0};
        row.isReading = true;
        row.reading = context{1, static_cast<int32_t>(i), 600, 21.5f, 0.0f};
        row.owed = masks[i];
        rows.push_back(row);
    }
    rows.push_back({"http://127.0.0.1:9/store", "GET / HTTP/1.1\r\n\r\n", 18, apart ? 6000 : 1000, 0});
    std::vector<int64_t> ids(rows.size());
    if (spool_add_batch(rows.data(), rows.size(), ids.data()) != SPOOL_OK)
        ids.clear();
    return ids;
}

// Rows owed by the outputs of a mask, counted for each output: with
// outputs 0 and 1 there, a row of mask 6 is output 1's, one of mask 4
// (an output gone since) and a finished request of the first schema are
// the main output's. The drops count the rows they remove the same way.
TEST_F(SpoolUnit, CountsRowsByTheOutputsThatOweThem)
{
    ASSERT_TRUE(open(dir.file("spool.db"), 64 << 20)) << lastWhy;
    const std::vector<int64_t> ids = add_owed_rows(true);
    ASSERT_EQ(ids.size(), 6u);

    struct Step {
        const char* what;
        uint64_t rows0, rows1;  // of the rows named, those owed by output 0 and by 1
    };
    SpoolOwed all{};
    all.outputs = 3;
    ASSERT_EQ(spool_count_owed(0, all), SPOOL_OK);
    SpoolOwed afterTwo{};
    afterTwo.outputs = 3;
    ASSERT_EQ(spool_count_owed(ids[1], afterTwo), SPOOL_OK);
    uint64_t dropped = 0;
    SpoolOwed older{};
    older.outputs = 3;
    ASSERT_EQ(spool_drop_older(3000, dropped, &older), SPOOL_OK);  // masks 1 and 2
    EXPECT_EQ(dropped, 2u);
    const Step steps[] = {
        {"every row", 4, 3},
        {"after the second", 3, 2},
        {"dropped as too old", 1, 1},
    };
    const SpoolOwed* got[] = {&all, &afterTwo, &older};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(steps[i].what);
        EXPECT_EQ(got[i]->rows[0], steps[i].rows0);
        EXPECT_EQ(got[i]->rows[1], steps[i].rows1);
        for (int bit = 2; bit < SPOOL_OWED_BITS; ++bit)
            EXPECT_EQ(got[i]->rows[bit], 0u) << "bit " << bit << " is no output there is";
    }
}

// One output's rows, by the same rule (outputs 0 and 1 there): an id
// range, its bit, and a limit; then output 2 is ended: a row only it owed
// goes, counted, and one it shared forgets its bit.
TEST_F(SpoolUnit, LoadsTheRowsOfOneOutputAndForgetsAnEndedOne)
{
    ASSERT_TRUE(open(dir.file("spool.db"), 64 << 20)) << lastWhy;
    ASSERT_EQ(add_owed_rows(false), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));

    auto idsOf = [](int64_t after, int64_t through, int bit, uint16_t outputs, size_t limit) {
        std::vector<int64_t> out;
        auto takeId = [](void* arg, int64_t id, const SpoolRow&) {
            static_cast<std::vector<int64_t>*>(arg)->push_back(id);
            return true;
        };
        EXPECT_EQ(spool_load_owed(after, through, bit, outputs, limit, takeId, &out), SPOOL_OK);
        return out;
    };
    struct Case {
        const char* what;
        int64_t after, through;
        int bit;
        size_t limit;
        std::vector<int64_t> ids;
    };
    const Case cases[] = {
        {"output 1", 0, 6, 1, 100, {2, 3, 4}},
        {"the main output: its own, mask 4, the request", 0, 6, 0, 100, {1, 3, 5, 6}},
        {"within ids 2 .. 4", 1, 4, 0, 100, {3}},
        {"at most two", 0, 6, 0, 2, {1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(idsOf(c.after, c.through, c.bit, 3, c.limit), c.ids);
    }

    uint64_t dropped = 0;
    ASSERT_EQ(spool_forget_output(2, 3, dropped), SPOOL_OK);
    EXPECT_EQ(dropped, 1u) << "mask 4";
    EXPECT_EQ(spool_count(), 5u);
    EXPECT_EQ(idsOf(0, 6, 2, 7, 100), (std::vector<int64_t>{})) << "no row owes output 2";
    EXPECT_EQ(idsOf(0, 6, 1, 7, 100), (std::vector<int64_t>{2, 3, 4}));
    EXPECT_EQ(spool_forget_output(0, 3, dropped), SPOOL_ERR) << "the main output is never ended";
}

// 8,000 rows of 400 bytes against a bound of 1 MiB: after every trim the
// pages in use fit it, what is left is the newest, and every row is either
// left or counted.
TEST_F(SpoolUnit, TrimHoldsTheBoundDroppingTheOldest)
{
    const int64_t bound = 1 << 20;
    ASSERT_TRUE(open(dir.file("spool.db"), bound)) << lastWhy;
    uint64_t dropped = 0;
    int64_t through = 0;
    for (int batch = 0; batch < 16; ++batch) {
        (void)add_rows(1 + 500 * batch, 500, 400);
        ASSERT_EQ(spool_trim(dropped, through), SPOOL_OK);
        EXPECT_LE(spool_used_bytes(), bound) << "batch " << batch;
        EXPECT_EQ(through, static_cast<int64_t>(dropped)) << "ids 1 .. through are gone";
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(dropped + spool_count(), 8000u);
    std::vector<Loaded> left = load_all();
    ASSERT_EQ(left.size(), spool_count());
    EXPECT_EQ(left.front().id, static_cast<int64_t>(dropped + 1));
    EXPECT_EQ(left.back().id, 8000);
}

TEST_F(SpoolUnit, FileShrinksOnceDrained)
{
    const std::string path = dir.file("spool.db");
    ASSERT_TRUE(open(path)) << lastWhy;
    std::vector<int64_t> ids = add_rows(1, 5000, 400);
    spool_close();
    off_t full = file_size(path);
    EXPECT_GT(full, 2 << 20);
    ASSERT_TRUE(open(path)) << lastWhy;
    ASSERT_EQ(spool_remove_batch(ids.data(), ids.size()), SPOOL_OK);
    EXPECT_EQ(spool_count(), 0u);
    spool_close();
    EXPECT_EQ(sql_on(path, "PRAGMA freelist_count"), "0\n");
    EXPECT_LT(file_size(path), 64 << 10) << "from " << full << " bytes";
    EXPECT_FALSE(exists(path + "-wal")) << "closing checkpoints and removes the WAL";
}

// What the kernel counts this process as having written: a page of the
// page cache each time a clean one turns dirty; -1 when it cannot tell.
int64_t written_bytes()
{
    FILE* f = fopen("/proc/self/io", "r");
    if (!f)
        return -1;
    char line[128];
    long long bytes = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "write_bytes: %lld", &bytes) == 1)
            break;
    fclose(f);
    return bytes;
}

// A synced commit that changes one page of the database turns exactly one
// page of the page cache dirty: the commit before it padded the WAL to
// the end of a page and synced there, so this one never writes again into
// a page that sync cleaned (unpadded 1,048-byte frames cross into a second
// page about one commit in four). The WAL copied as it stands after the
// last commit, as a power cut leaves it, opens with every commit in it.
TEST_F(SpoolUnit, ASyncedCommitOfOnePageDirtiesOnePageOfTheCache)
{
    const std::string path = dir.file("spool.db");
    ASSERT_TRUE(open(path)) << lastWhy;
    int64_t firstMs = 1797650000000;
    auto addOne = [&firstMs]() {
        SpoolRow row{"u", "x", 1, firstMs++, 0};
        int64_t id = 0;
        EXPECT_EQ(spool_add_batch(&row, 1, &id), SPOOL_OK);
    };
    addOne();
    int64_t before = written_bytes();
    addOne();
    if (before < 0 || written_bytes() == before)
        GTEST_SKIP() << "this file system does not count written pages to the process";
    // The kernel's own writeback may clean a page between two commits (and
    // the next one counts it again): up to three rounds of 16 commits, one
    // of which must cost a page each; unpadded, every round has four that
    // cost two.
    const std::vector<int64_t> onePageEach(16, sysconf(_SC_PAGESIZE));
    std::vector<int64_t> costs;
    for (int round = 0; round < 3 && costs != onePageEach; ++round) {
        costs.clear();
        for (int i = 0; i < 16; ++i) {
            before = written_bytes();
            addOne();
            costs.push_back(written_bytes() - before);
        }
    }
    EXPECT_EQ(costs, onePageEach);

    const std::string copy = dir.file("copy.db");
    write_file(copy, read_file(path));
    write_file(copy + "-wal", read_file(path + "-wal"));
    spool_close();
    ASSERT_TRUE(open(copy)) << lastWhy;
    std::vector<Loaded> rows = load_all();
    // Row n was first queued at 1797650000000 + n - 1 ms.
    const int64_t added = firstMs - 1797650000000;
    ASSERT_EQ(static_cast<int64_t>(rows.size()), added);
    EXPECT_EQ(rows.back(), (Loaded{added, "u", "x", firstMs - 1, 0}));
}

// Another process cannot read or write the spool while a gateway holds it.
TEST_F(SpoolUnit, HoldsItsLockAgainstOtherProcesses)
{
    const std::string path = dir.file("spool.db");
    ASSERT_TRUE(open(path)) << lastWhy;
    (void)add_rows(1, 2);
    ChildProcess shell = child_run({"/usr/bin/sqlite3", path, "SELECT count(*) FROM reading"}, "", 20);
    EXPECT_NE(shell.status, 0);
    EXPECT_NE(shell.stderrText.find("database is locked"), std::string::npos) << shell.stderrText;
    spool_close();
    shell = child_run({"/usr/bin/sqlite3", path, "SELECT count(*) FROM reading"}, "", 20);
    EXPECT_EQ(shell.stdoutText, "2\n") << shell.stderrText;
}

TEST_F(SpoolUnit, NotesAreKeptUnderTheirKeyAcrossAClose)
{
    const std::string path = dir.file("spool.db");
    ASSERT_TRUE(open(path)) << lastWhy;
    const std::string history("h\0\x01\xff", 4);
    ASSERT_EQ(spool_note_set("history", history.data(), history.size()), SPOOL_OK);
    ASSERT_EQ(spool_note_set("configs", "a/b", 3), SPOOL_OK);
    ASSERT_EQ(spool_note_set("configs", "c", 1), SPOOL_OK) << "a second set replaces";
    ASSERT_EQ(spool_note_set("empty", "", 0), SPOOL_OK);
    std::vector<char> big(SPOOL_NOTE_MAX + 1, 'x');
    EXPECT_EQ(spool_note_set("big", big.data(), big.size()), SPOOL_ERR);
    spool_close();

    ASSERT_TRUE(open(path)) << lastWhy;
    char out[8];
    size_t size = 99;
    ASSERT_EQ(spool_note_get("history", out, sizeof out, size), SPOOL_OK);
    EXPECT_EQ(std::string(out, size), history);
    ASSERT_EQ(spool_note_get("configs", out, sizeof out, size), SPOOL_OK);
    EXPECT_EQ(std::string(out, size), "c");
    ASSERT_EQ(spool_note_get("empty", out, sizeof out, size), SPOOL_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(spool_note_get("big", out, sizeof out, size), SPOOL_ERR);
    EXPECT_EQ(spool_note_get("nothing", out, sizeof out, size), SPOOL_ERR);
    EXPECT_EQ(size, 0u);
    // A note larger than the buffer: its head, and its whole size.
    ASSERT_EQ(spool_note_set("long", "0123456789", 10), SPOOL_OK);
    ASSERT_EQ(spool_note_get("long", out, 4, size), SPOOL_OK);
    EXPECT_EQ(std::string(out, 4), "0123");
    EXPECT_EQ(size, 10u);
    spool_close();
    EXPECT_EQ(spool_note_set("history", "x", 1), SPOOL_ERR) << "no spool open";
}

TEST_F(SpoolUnit, ASpoolOfTheReadingsSchemaGainsNotesAndKeepsItsRows)
{
    const std::string path = dir.file("spool.db");
    (void)sql_on(path,
                 "CREATE TABLE reading(id INTEGER PRIMARY KEY, first_ms INTEGER NOT NULL,"
                 " attempts INTEGER NOT NULL, owed INTEGER NOT NULL, sensor INTEGER, type INTEGER,"
                 " time INTEGER, value REAL, signal REAL, url TEXT, request BLOB);"
                 "CREATE TABLE output(bit INTEGER PRIMARY KEY, dest TEXT NOT NULL);"
                 "INSERT INTO reading VALUES(5, 1797650001000, 2, 3, 12, 1, 1797650000, 21.5, -70,"
                 " NULL, NULL);"
                 "INSERT INTO output VALUES(1, 'http://127.0.0.1:9/also');"
                 "PRAGMA user_version = 2;");
    ASSERT_TRUE(open(path)) << lastWhy;
    EXPECT_EQ(spool_count(), 1u);
    SpoolRow got{};
    int64_t gotId = 0;
    auto keep = [](void* arg, int64_t id, const SpoolRow& row) {
        auto* out = static_cast<std::pair<int64_t*, SpoolRow*>*>(arg);
        *out->first = id;
        *out->second = row;
        return true;
    };
    std::pair<int64_t*, SpoolRow*> into{&gotId, &got};
    ASSERT_EQ(spool_load(0, 10, keep, &into), SPOOL_OK);
    EXPECT_EQ(gotId, 5);
    EXPECT_TRUE(got.isReading);
    EXPECT_EQ(got.owed, 3u);
    EXPECT_EQ(got.attempts, 2u);
    EXPECT_EQ(got.firstMs, 1797650001000);
    char dest[64];
    spool_output_dest(1, dest, dest + sizeof dest);
    EXPECT_STREQ(dest, "http://127.0.0.1:9/also");
    ASSERT_EQ(spool_note_set("k", "v", 1), SPOOL_OK);
    spool_close();
    EXPECT_EQ(sql_on(path, "PRAGMA user_version; SELECT key, value FROM note"), "3\nk|v\n");
}

// ---------------------------------------------------------------- corrupt files

// A spool file of `rows` rows of 400 bytes, closed again.
void make_spool(const std::string& path, int rows)
{
    char why[SPOOL_REASON_SIZE];
    ASSERT_EQ(spool_open(path.c_str(), 64LL << 20, why, why + sizeof why), SPOOL_OK) << why;
    if (rows > 0)
        (void)add_rows(1, rows, 400);
    spool_close();
}

std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct CorruptRow {
    const char* name;
    void (*make)(const std::string& path);
    const char* reason;  // as stderr tells it
    const char* saved = "";  // what the line adds of the rows saved
    uint64_t rows = 0;       // and how many the new spool holds
};

void PrintTo(const CorruptRow& row, std::ostream* os) { *os << row.name; }

std::vector<CorruptRow> corruptRows()
{
    return {
        {"garbage", [](const std::string& p) { write_file(p, std::string(8192, 'Z')); },
         "file is not a database"},
        {"short_text", [](const std::string& p) { write_file(p, "this is not a database\n"); },
         "file is not a database"},
        {"truncated",
         [](const std::string& p) {
             make_spool(p, 3000);
             ASSERT_EQ(truncate(p.c_str(), file_size(p) * 2 / 5), 0);
         },
         // The leaves up to id 1136 are left; past it nothing is known.
         "database disk image is malformed",
         " with 1136 readings saved from it, 0 lost; any past id 1136 could not be read", 1136},
        {"page_overwritten",
         [](const std::string& p) {
             make_spool(p, 3000);
             std::string bytes = read_file(p);
             ASSERT_GT(bytes.size(), 40u * 4096);
             bytes.replace(20 * 4096, 4096, std::string(4096, '\x7f'));
             write_file(p, bytes);
         },
         // Pages 81..84 of 1024 bytes, each a leaf of two 400-byte rows.
         "database disk image is malformed", " with 2992 readings saved from it, 8 lost", 2992},
        {"quick_check_fails",  // bytes 36..39 of the header: the free page count
         [](const std::string& p) {
             make_spool(p, 3000);
             std::string bytes = read_file(p);
             bytes.replace(36, 4, std::string("\0\0\0\5", 4));
             write_file(p, bytes);
         },
         // Every row still reads.
         "quick_check: Main freelist: size is 0 but should be 5",
         " with 3000 readings saved from it, 0 lost", 3000},
        {"unsupported_file_format",  // found by the fuzzer: a header, then another one
         [](const std::string& p) { write_file(p, from_hex("53514c69746520666f726d6174203300100001010040202000000003000000030000000000000000000053514c69746520666f726d617420330010000101004020200000000300000100000004000000000000000300000001")); },
         "unsupported file format"},
        {"newer_schema",
         [](const std::string& p) { (void)sql_on(p, "CREATE TABLE t(x); PRAGMA user_version = 7;"); },
         "schema version 7 is newer than this gateway's 3"},
        {"another_programs_database",
         [](const std::string& p) { (void)sql_on(p, "CREATE TABLE notes(x); INSERT INTO notes VALUES(1);"); },
         "not a spool (tables of another program, schema version 0)"},
        {"version_without_table",
         [](const std::string& p) { (void)sql_on(p, "CREATE TABLE t(x); PRAGMA user_version = 1;"); },
         "not a spool (no table of readings)"},
    };
}

class CorruptTable : public SpoolUnit, public ::testing::WithParamInterface<CorruptRow> {};

// The file is moved aside whole, stderr says so in one line, and a new
// spool opens in its place, with the rows that could still be read.
TEST_P(CorruptTable, IsRenamedAndANewSpoolStarts)
{
    const CorruptRow& row = GetParam();
    const std::string path = dir.file("spool.db");
    row.make(path);
    if (HasFatalFailure())
        return;
    const std::string before = read_file(path);
    hostclock_set_source(renameClock);
    testing::internal::CaptureStderr();
    bool opened = open(path);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << lastWhy;
    const std::string aside = path + kRenameSuffix;
    EXPECT_EQ(err, "spool " + path + ": " + row.reason + "; renamed to " + aside +
                       ", starting a new spool" + row.saved + "\n");
    EXPECT_TRUE(read_file(aside) == before) << "moved, not changed";
    EXPECT_EQ(spool_count(), row.rows);
    (void)add_rows(5000, 1);
    spool_close();
    EXPECT_EQ(sql_on(path, "SELECT count(*) FROM reading"), std::to_string(row.rows + 1) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Files, CorruptTable, ::testing::ValuesIn(corruptRows()),
                         [](const ::testing::TestParamInfo<CorruptRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- refusals and faults

TEST_F(SpoolUnit, RefusesWhatItCannotCreateOrOpen)
{
    mkdir(dir.file("adir").c_str(), 0700);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(dir.file("gone.db").c_str(), dir.file("dangling").c_str()), 0);
    struct Row {
        std::string path;
        const char* why;
    } rows[] = {
        {dir.file("missing/spool.db"), "unable to open database file"},
        {dir.file("adir"), "not a regular file (a directory)"},
        {dir.file("fifo"), "not a regular file"},
        {dir.file("dangling"), "a symlink to nothing"},
        {"", "no usable path"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_FALSE(open(row.path));
        EXPECT_EQ(lastWhy, row.why);
        EXPECT_FALSE(spool_is_open());
        EXPECT_STREQ(spool_path(), "");
        // Refused before SQLite looked: nothing made beside it.
        for (const char* beside : {"-journal", "-wal"})
            EXPECT_FALSE(exists(row.path + beside)) << beside;
    }
    EXPECT_FALSE(exists(dir.file("gone.db")));
}

// A new spool and its WAL are its owner's alone, whatever the umask.
TEST_F(SpoolUnit, NewFilesAreTheOwnersAloneWhateverTheUmask)
{
    const std::string path = dir.file("spool.db");
    mode_t was = umask(0);
    bool opened = open(path);
    umask(was);
    ASSERT_TRUE(opened) << lastWhy;
    (void)add_rows(1, 3);
    for (const std::string& file : {path, path + "-wal"}) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
}

// A symlink is followed: its target holds the rows, and a damaged target
// is what moves aside, the link staying a link to the new spool.
TEST_F(SpoolUnit, ASymlinkIsFollowedToItsTarget)
{
    const std::string target = dir.file("real.db");
    const std::string link = dir.file("link.db");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    write_file(target, std::string(8192, 'Z'));
    hostclock_set_source(renameClock);
    testing::internal::CaptureStderr();
    bool opened = open(link);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << lastWhy;
    EXPECT_EQ(err, "spool " + target + ": file is not a database; renamed to " + target +
                       kRenameSuffix + ", starting a new spool\n");
    (void)add_rows(1, 2);
    spool_close();
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(sql_on(target, "SELECT count(*) FROM reading"), "2\n");
    EXPECT_EQ(read_file(target + kRenameSuffix), std::string(8192, 'Z'));
}

TEST_F(SpoolUnit, ReadOnlyFileSystemRefusesTheOpen)
{
    Tmpfs fs(1 << 20);
    if (fs.path.empty())
        GTEST_SKIP() << fs.why;
    const std::string spooled = fs.path + "/spool.db";
    make_spool(spooled, 3);
    ASSERT_TRUE(fs.setReadOnly(true));
    struct Row {
        std::string path;
        const char* why;
    } rows[] = {
        {spooled, "read-only file or file system"},
        {fs.path + "/new.db", "unable to open database file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_FALSE(open(row.path));
        EXPECT_EQ(lastWhy, row.why);
    }
    ASSERT_TRUE(fs.setReadOnly(false));
    ASSERT_TRUE(open(spooled)) << lastWhy;
    EXPECT_EQ(spool_count(), 3u) << "a refused open changes nothing";
}

// A full file system: the batch that does not fit fails whole, stderr says
// so once a line period, what was committed before stays, and once there
// is room again writes go on.
TEST_F(SpoolUnit, FullFileSystemFailsTheBatchWithOneLine)
{
    Tmpfs fs(1 << 20);  // the spool, the room it keeps past its WAL, and the rows below
    if (fs.path.empty())
        GTEST_SKIP() << fs.why;
    const std::string path = fs.path + "/spool.db";
    ASSERT_TRUE(open(path)) << lastWhy;
    std::vector<int64_t> committed = add_rows(1, 100, 400);
    // Fill the rest of the file system with a file of the test's own.
    write_file(fs.path + "/filler", std::string(1 << 20, 'f'));
    std::vector<std::string> texts(300, request_of(0, 400));
    std::vector<SpoolRow> rows;
    for (const std::string& t : texts)
        rows.push_back({"http://127.0.0.1:9/store", t.data(), t.size(), 5, 0});
    std::vector<int64_t> ids(rows.size(), -1);
    testing::internal::CaptureStderr();
    int first = spool_add_batch(rows.data(), rows.size(), ids.data());
    int second = spool_add_batch(rows.data(), rows.size(), ids.data());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, SPOOL_WRITE);
    EXPECT_EQ(second, SPOOL_WRITE);
    EXPECT_EQ(ids, std::vector<int64_t>(rows.size(), 0)) << "no id for a row not kept";
    EXPECT_EQ(err, "spool " + path + ": database or disk is full; keeping readings in memory\n")
        << "once a line period";
    EXPECT_EQ(spool_count(), 100u);

    ASSERT_EQ(unlink((fs.path + "/filler").c_str()), 0);
    ASSERT_EQ(spool_add_batch(rows.data(), rows.size(), ids.data()), SPOOL_OK);
    EXPECT_EQ(ids.front(), 101);
    spool_close();
    EXPECT_EQ(sql_on(path, "SELECT count(*), min(id), max(id) FROM reading"), "400|1|400\n");
}

}  // namespace

namespace {

// Passes of reading rows, as the queue writes them: `passes` of `each`.
std::vector<int64_t> add_reading_passes(int passes, int each)
{
    std::vector<int64_t> all;
    for (int p = 0; p < passes; ++p) {
        std::vector<SpoolRow> rows(static_cast<size_t>(each));
        for (int i = 0; i < each; ++i) {
            SpoolRow& r = rows[static_cast<size_t>(i)];
            r.isReading = true;
            r.owed = 1;
            r.firstMs = 1000LL * (p * each + i);
            r.reading.id = p * each + i;
            r.reading.type = 1;
            r.reading.time = 946684800 + p;
            r.reading.value = 21.5f;
            r.reading.signalLevel = -60.0f;
        }
        std::vector<int64_t> ids(rows.size(), 0);
        if (spool_add_batch(rows.data(), rows.size(), ids.data()) != SPOOL_OK)
            break;
        all.insert(all.end(), ids.begin(), ids.end());
    }
    return all;
}

// Fills the file system to its last byte with a file of the test's own.
void fill_up(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);
    std::string block(4096, 'f');
    for (int i = 0; i < 1 << 20 && fwrite(block.data(), 1, block.size(), f) == block.size(); ++i) {
    }
    for (int i = 0; i < 8192 && fwrite("f", 1, 1, f) == 1; ++i) {
    }
    fclose(f);
}

}  // namespace

// The disk fills up with delivered readings still to remove: the room the
// spool keeps past its WAL takes their removals, windows of 256 as the
// queue commits them, and nothing is left to send again. 2,400 rows in
// passes of 24 (worked out: 100 passes), removed in 10 windows. Each
// synced pass takes at least a page of the WAL (padded to its end): 100
// passes stay short of the checkpoint at 1,000 frames, after which the
// WAL would be written again from its start, within the file (room a
// full disk does not refuse), and 2 MiB of disk holds them.
TEST_F(SpoolUnit, RemovalsAreCommittedOnAFullDisk)
{
    Tmpfs fs(2 << 20);
    if (fs.path.empty())
        GTEST_SKIP() << fs.why;
    const std::string path = fs.path + "/spool.db";
    ASSERT_TRUE(open(path)) << lastWhy;
    std::vector<int64_t> ids = add_reading_passes(100, 24);
    ASSERT_EQ(ids.size(), 2400u);
    fill_up(fs.path + "/filler");
    std::vector<SpoolRow> more(8);
    for (SpoolRow& r : more)
        r = SpoolRow{nullptr, nullptr, 0, 5, 0, true, {}, 1};
    std::vector<int64_t> moreIds(more.size(), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(spool_add_batch(more.data(), more.size(), moreIds.data()), SPOOL_WRITE)
        << "new readings do not take the removals' room";
    std::vector<int> results;
    for (size_t i = 0; i < ids.size(); i += 256)
        results.push_back(
            spool_remove_batch(ids.data() + i, std::min<size_t>(256, ids.size() - i)));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(results, std::vector<int>(10, SPOOL_OK));
    EXPECT_EQ(spool_count(), 0u);
    EXPECT_EQ(err, "spool " + path + ": database or disk is full; keeping readings in memory\n");
    spool_close();
    ASSERT_EQ(unlink((fs.path + "/filler").c_str()), 0);
    EXPECT_EQ(sql_on(path, "SELECT count(*) FROM reading"), "0\n");
}

// A long outage against the least bound: 100 passes of 1,000 readings (the
// largest part the queue writes at once), trimmed after each as the queue
// does. The files themselves, database and WAL, stay within the bound,
// and every reading is either left or counted.
TEST_F(SpoolUnit, TrimHoldsTheFilesOnDiskWithinTheBound)
{
    const int64_t bound = 1 << 20;
    const std::string path = dir.file("spool.db");
    ASSERT_TRUE(open(path, bound)) << lastWhy;
    uint64_t dropped = 0;
    int64_t through = 0;
    int64_t most = 0;
    for (int pass = 0; pass < 100; ++pass) {
        ASSERT_EQ(add_reading_passes(1, 1000).size(), 1000u) << "pass " << pass;
        ASSERT_EQ(spool_trim(dropped, through), SPOOL_OK);
        int64_t files = static_cast<int64_t>(file_size(path) + file_size(path + "-wal"));
        most = std::max(most, files);
        EXPECT_LE(files, bound) << "pass " << pass;
    }
    EXPECT_EQ(dropped + spool_count(), 100000u);
    EXPECT_GT(dropped, 80000u) << "1 MiB holds some 19,000 readings";
    printf("figures spool_bound: files at most %lld bytes against %lld, %llu kept\n",
           static_cast<long long>(most), static_cast<long long>(bound),
           static_cast<unsigned long long>(spool_count()));
}
