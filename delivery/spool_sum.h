#pragma once
// Internal to delivery/: the checksum each spool row carries of what it
// holds, so that a row damaged on the disk is left out rather than sent
// with a wrong sensor or value. FNV-1a 64 over a fixed little-endian
// encoding of the reading:
//
//   sensor  int32   4 bytes
//   type    int32   4 bytes
//   time    int32   4 bytes
//   value   float   4 bytes (its IEEE-754 bits)
//   signal  float   4 bytes (its IEEE-754 bits)
//   first_ms int64  8 bytes
//
// and of a finished request an older spool kept: first_ms as above, then
// the URL, a NUL, and the request's bytes. The owed mask and the attempts
// change as outputs answer and are not covered.
#include <cstddef>
#include <cstdint>

#include "report/reading.h"

namespace spool_sum {

constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;

// FNV-1a 64 of `size` bytes, continuing from `hash` (FNV_OFFSET to start).
uint64_t fnv1a64(const void* bytes, size_t size, uint64_t hash = FNV_OFFSET);

uint64_t ofReading(const context& reading, int64_t firstMs);
uint64_t ofRequest(int64_t firstMs, const char* url, const void* request, size_t length);

// As the spool's INTEGER column keeps it (the same 64 bits, signed).
inline int64_t asColumn(uint64_t sum) { return static_cast<int64_t>(sum); }

}  // namespace spool_sum
