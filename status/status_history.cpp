/*
 * Packs the store's series into a byte blob and reads such a blob back. Writer and Reader each
 * keep a sticky error flag, so most calls go unchecked and the flag is tested later. Times move
 * from the monotonic clock to the calendar when written, and onto the loading run's monotonic
 * clock when read. Decoding walks the blob twice with the same code, first to check it and then to
 * store it, so a bad blob changes nothing.
 */
#include "status/status_history.h"

#include <cmath>
#include <cstring>

#include "status/status_store.h"

namespace {

const uint8_t MAGIC0 = 'T';
const uint8_t MAGIC1 = 'H';
// Two magic bytes, the version, a zero byte, 8 bytes of save time and 2 of series count.
constexpr size_t HEAD_SIZE = 14;
constexpr size_t SERIES_HEAD_SIZE = 4 + 4 + 1 + 4 + 4 + 8 + 8 + 8 + 2;
constexpr int VARINT_MAX = 10;  // a 64-bit value, 7 bits a byte
constexpr double TENTHS = 10.0;

// Minute numbers round down, before 1970 and before the monotonic zero too.
int64_t minuteOf(int64_t ms)
{
    // Plain division rounds towards zero and would put -1 ms in minute 0. Here, with M as the
    // milliseconds in a minute, it gives -((1 + M - 1) / M) = -1.
    return ms >= 0 ? ms / STATUS_MINUTE_MS : -((-ms + STATUS_MINUTE_MS - 1) / STATUS_MINUTE_MS);
}

// ---------------------------------------------------------------- writing

struct Writer {
    uint8_t* pos;
    uint8_t* end;
    bool full;

    void byte(uint8_t b)
    {
        // Once the buffer is full further bytes are dropped, so nothing is written past `end` and
        // one look at `full` when done is enough.
        if (pos == end) {
            full = true;
            return;
        }
        *pos++ = b;
    }
    void fixed(uint64_t v, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    void varint(uint64_t v)
    {
        // The high bit says that more bytes follow: 300 is written as 0xAC, then 0x02.
        while (v >= 0x80) {
            byte(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        byte(static_cast<uint8_t>(v));
    }
    void zigzag(int64_t v)
    {
        // Moves the sign to the lowest bit, so that small negative numbers stay short too: 0, -1,
        // 1, -2 become 0, 1, 2, 3.
        varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
    }
};

uint32_t floatBits(float f)
{
    uint32_t bits = 0;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

// A value in tenths, as the wire writes it, within TENTHS_MOST; what is
// not a number is 0.
constexpr int64_t TENTHS_MOST = 10000000000000000;  // 1e15 in tenths
int64_t tenths(double v)
{
    // NaN must go first, as it fails both comparisons below. Those clamp before the rounding,
    // which has no defined result for a value outside the integer's range.
    if (std::isnan(v))
        return 0;
    if (v * TENTHS >= static_cast<double>(TENTHS_MOST))
        return TENTHS_MOST;
    if (v * TENTHS <= -static_cast<double>(TENTHS_MOST))
        return -TENTHS_MOST;
    return static_cast<int64_t>(std::llround(v * TENTHS));
}

int pointsOf(const StatusSeries& s, int64_t nowMonoMinute)
{
    int n = 0;
    // This must pick the same points as the loop in writeSeries. The count is written ahead of the
    // points, and a reader would lose its place if the two differed.
    for (int64_t m = s.lastMinute; m > s.lastMinute - STATUS_HISTORY_POINTS; --m)
        n += m > nowMonoMinute - STATUS_HISTORY_POINTS && status_point(s, m) ? 1 : 0;
    return n;
}

void writeSeries(Writer& w, const StatusSeries& s, int64_t nowWallMs, int64_t nowMonoMs)
{
    const int64_t nowMonoMinute = minuteOf(nowMonoMs);
    const int64_t savedMinute = minuteOf(nowWallMs);
    w.fixed(static_cast<uint32_t>(s.id), 4);
    w.fixed(static_cast<uint32_t>(s.quantity), 4);
    w.byte(s.hasSignal ? 1 : 0);
    w.fixed(floatBits(s.value), 4);
    w.fixed(floatBits(s.signalLevel), 4);
    // Keeps the reading's age and changes the clock: 9000 at monotonic 10000 and calendar 500000
    // becomes 499000.
    w.fixed(static_cast<uint64_t>(s.lastMs - nowMonoMs + nowWallMs), 8);
    w.fixed(static_cast<uint64_t>(s.lastTime), 8);
    w.fixed(s.total, 8);
    w.fixed(static_cast<uint64_t>(pointsOf(s, nowMonoMinute)), 2);
    int64_t previous = savedMinute;
    for (int64_t m = s.lastMinute; m > s.lastMinute - STATUS_HISTORY_POINTS; --m) {
        const StatusPoint* p = status_point(s, m);
        if (!p || m <= nowMonoMinute - STATUS_HISTORY_POINTS)
            continue;
        // With the current minute 100 and the saved minute 5000, points at 100, 98 and 95 become
        // 5000, 4998 and 4995, and their gaps are 0, 2 and 3.
        int64_t wall = m - nowMonoMinute + savedMinute;
        int64_t min = tenths(p->min);
        int64_t max = tenths(p->max);
        w.varint(static_cast<uint64_t>(previous - wall));
        w.zigzag(min);
        w.zigzag(max > min ? max : min);  // a NaN among the values leaves no order
        w.zigzag(tenths(p->sum));
        w.varint(p->count);
        previous = wall;
    }
}

// ---------------------------------------------------------------- reading

struct Reader {
    const uint8_t* pos;
    const uint8_t* end;
    bool bad;

    uint64_t fixed(int bytes)
    {
        // A short read returns 0 and sets `bad`, which stays set, so a caller may read several
        // fields before testing it.
        if (end - pos < bytes) {
            bad = true;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= static_cast<uint64_t>(pos[i]) << (8 * i);
        pos += bytes;
        return v;
    }
    uint64_t varint()
    {
        uint64_t v = 0;
        // The limit also keeps the shift below the width of the value: the tenth byte is shifted
        // by 63.
        for (int i = 0; i < VARINT_MAX; ++i) {
            if (pos == end) {
                bad = true;
                return 0;
            }
            uint8_t b = *pos++;
            v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
            if (!(b & 0x80))
                return v;
        }
        bad = true;  // more than ten bytes: no 64-bit value
        return 0;
    }
    int64_t zigzag()
    {
        uint64_t v = varint();
        // Undoes the writer's step: 3 is 1 with the sign bit set, and 1 ^ -1 is -2.
        return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
    }
};

float bitsFloat(uint32_t bits)
{
    float f = 0;
    memcpy(&f, &bits, sizeof f);
    return f;
}

bool inRange(int64_t t) { return t >= -TENTHS_MOST && t <= TENTHS_MOST; }

float fromTenths(int64_t t) { return static_cast<float>(static_cast<double>(t) / TENTHS); }

// Where the blob's minutes land on this run's monotonic clock.
struct Clocks {
    int64_t savedMinute;
    int64_t nowWallMs, nowMonoMs;
    int64_t nowWallMinute() const { return minuteOf(nowWallMs); }
    int64_t nowMonoMinute() const { return minuteOf(nowMonoMs); }
};

// One series, read and checked; taken into the store only when `take`.
// A point older than the history as the load counts it, or in its future
// (a clock stepped back), is left out.
void readSeries(Reader& r, const Clocks& c, bool take)
{
    int32_t id = static_cast<int32_t>(r.fixed(4));
    int32_t quantity = static_cast<int32_t>(r.fixed(4));
    uint64_t flags = r.fixed(1);
    float value = bitsFloat(static_cast<uint32_t>(r.fixed(4)));
    float signal = bitsFloat(static_cast<uint32_t>(r.fixed(4)));
    int64_t lastWallMs = static_cast<int64_t>(r.fixed(8));
    int64_t lastTime = static_cast<int64_t>(r.fixed(8));
    uint64_t total = r.fixed(8);
    uint64_t points = r.fixed(2);
    if (flags > 1 || points > static_cast<uint64_t>(STATUS_HISTORY_POINTS))
        r.bad = true;
    // Without a series the points below are still read and checked, so the checking pass covers
    // the same bytes as the storing one.
    StatusSeries* s = take && !r.bad ? status_series_make(id, quantity) : nullptr;
    if (s) {
        s->hasSignal = flags == 1;
        s->value = value;
        s->signalLevel = signal;
        // The time between save and load counts as age: a reading 3 s old at the save and loaded
        // 60 s later lands 63 s before `nowMonoMs`.
        s->lastMs = lastWallMs - c.nowWallMs + c.nowMonoMs;
        s->lastTime = static_cast<time_t>(lastTime);
        s->total = total;
    }
    int64_t back = 0;  // minutes before the saved one
    bool any = false;
    for (uint64_t i = 0; i < points && !r.bad; ++i) {
        uint64_t gap = r.varint();
        int64_t min = r.zigzag(), max = r.zigzag(), sum = r.zigzag();
        uint64_t count = r.varint();
        // The gap is bounded before it is cast and added, so the signed sum cannot overflow. Only
        // the first gap may be 0; a later one would put two points in the same minute.
        if ((i > 0 && gap == 0) || gap >= static_cast<uint64_t>(STATUS_HISTORY_POINTS) ||
            back + static_cast<int64_t>(gap) >= STATUS_HISTORY_POINTS || count == 0 ||
            count > UINT32_MAX || min > max || !inRange(min) || !inRange(max) ||
            !inRange(sum)) {
            r.bad = true;
            break;
        }
        back += static_cast<int64_t>(gap);
        int64_t wall = c.savedMinute - back;
        if (!s || wall > c.nowWallMinute() || wall <= c.nowWallMinute() - STATUS_HISTORY_POINTS)
            continue;
        // Saved at minute 5000, a point 3 back is 4997. Loaded at calendar minute 5010 and
        // monotonic minute 2 it becomes -11, so minutes below zero are normal here.
        int64_t mono = wall - c.nowWallMinute() + c.nowMonoMinute();
        StatusPoint& p = s->points[status_slot_of(mono)];
        p = StatusPoint{fromTenths(min), fromTenths(max), fromTenths(sum),
                        static_cast<uint32_t>(count)};
        any = true;
    }
    // The ring's minutes after the newest point are empty up to the
    // load's: the next reading goes on from there.
    if (s && any)
        s->lastMinute = c.nowMonoMinute();
}

bool readAll(const uint8_t* blob, size_t size, const Clocks& base, bool take)
{
    Reader r{blob, blob + size, false};
    (void)r.fixed(4);
    Clocks c = base;
    c.savedMinute = minuteOf(static_cast<int64_t>(r.fixed(8)));
    uint64_t n = r.fixed(2);
    if (n > static_cast<uint64_t>(STATUS_SERIES_MAX))
        return false;
    for (uint64_t i = 0; i < n && !r.bad; ++i)
        readSeries(r, c, take);
    // Bytes left over after the last series make the blob bad, just as missing ones do.
    return !r.bad && r.pos == r.end;
}

}  // namespace

int64_t status_history_encode(uint8_t* out, size_t cap, int64_t nowWallMs, int64_t nowMonoMs)
{
    Writer w{out, out + cap, false};
    w.byte(MAGIC0);
    w.byte(MAGIC1);
    w.byte(STATUS_HISTORY_VERSION);
    w.byte(0);
    w.fixed(static_cast<uint64_t>(nowWallMs), 8);
    int n = status_series_count();
    w.fixed(static_cast<uint64_t>(n), 2);
    for (int i = 0; i < n && !w.full; ++i)
        writeSeries(w, status_series(i), nowWallMs, nowMonoMs);
    // When the series do not fit, `out` has already been partly written and its content is of no
    // use.
    return w.full ? static_cast<int64_t>(STATUS_HISTORY_TOO_LARGE) : w.pos - out;
}

int status_history_decode(const uint8_t* blob, size_t size, int64_t nowWallMs, int64_t nowMonoMs)
{
    // The size test comes first, as it makes the reads of the leading bytes valid.
    if (size < HEAD_SIZE || blob[0] != MAGIC0 || blob[1] != MAGIC1 ||
        blob[2] != STATUS_HISTORY_VERSION)
        return STATUS_HISTORY_FOREIGN;
    Clocks c{0, nowWallMs, nowMonoMs};
    // The checking pass takes nothing into the store. The second pass reads the same bytes, so its
    // result needs no test.
    if (blob[3] != 0 || !readAll(blob, size, c, false))
        return STATUS_HISTORY_BAD;
    (void)readAll(blob, size, c, true);
    return STATUS_HISTORY_OK;
}

uint64_t status_history_generation()
{
    uint64_t n = 0;
    for (int i = 0; i < status_series_count(); ++i)
        n += status_series(i).total;
    // Adding the number of series makes a new series count even while its total is 0.
    return n + static_cast<uint64_t>(status_series_count());
}

static_assert(SERIES_HEAD_SIZE == 43, "the series head as drawn above");
