#pragma once
// The store's series (status/status_store.h) as one compact blob, so that
// the per-minute history the page plots can be kept across a restart (in
// the spool's notes, by app/). Times are written on the calendar clock and
// read back onto the monotonic one of the run that loads them.
//
// The blob, every number little-endian:
//   0  'T' 'H'                 magic
//   2  u8  version             STATUS_HISTORY_VERSION
//   3  u8  0
//   4  i64 saved at            calendar ms
//  12  u16 series              at most STATUS_SERIES_MAX
//  then each series:
//      i32 id, i32 quantity, u8 flags (bit 0: the last record had a signal
//      byte), u32 value and u32 signal level (IEEE float bits), i64 last
//      reading (calendar ms), i64 last reading (calendar s), u64 total,
//      u16 points (at most STATUS_HISTORY_POINTS), then each point, the
//      newest first, as varints (7 bits a byte, low first):
//        gap    minutes back from the saved minute (the first) or from the
//               point before (at least 1); all of them within the history
//        min, max, sum   tenths (the wire's one digit), zigzag
//        count  at least 1
// A blob that ends early, runs on, or holds a value out of range is
// refused whole: nothing of it is taken.
#include <cstddef>
#include <cstdint>

enum : int {
    STATUS_HISTORY_VERSION = 1,
    STATUS_HISTORY_OK = 0,
    STATUS_HISTORY_FOREIGN = -1,   // not a history blob, or another version
    STATUS_HISTORY_BAD = -2,       // a history blob that does not hold together
    STATUS_HISTORY_TOO_LARGE = -3, // encode: the series do not fit `cap`
};

// The store's series as a blob into out[0, cap): its size, or
// STATUS_HISTORY_TOO_LARGE. `nowWallMs`/`nowMonoMs` are the same moment on
// the two clocks. Points older than the history are left out.
[[nodiscard]] int64_t status_history_encode(uint8_t* out, size_t cap, int64_t nowWallMs,
                                            int64_t nowMonoMs);

// Takes a blob into an empty store: its series with their history, whose
// points older than the history (counted from `nowWallMs`) are dropped.
// STATUS_HISTORY_OK, or FOREIGN or BAD with the store untouched.
[[nodiscard]] int status_history_decode(const uint8_t* blob, size_t size, int64_t nowWallMs,
                                        int64_t nowMonoMs);

// A number that changes whenever the store takes a reading: the history
// is worth writing again when it differs from the last one written.
uint64_t status_history_generation();
