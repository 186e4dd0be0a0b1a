/*
 * Numbers are laid out byte by byte through putLe, then hashed by fnv1a64, so a sum depends on
 * neither the host's byte order nor struct padding.
 */
#include "delivery/spool_sum.h"

#include <cstring>

namespace spool_sum {

namespace {

constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

// Appends `size` bytes of `value`, least significant first.
unsigned char* putLe(unsigned char* pos, uint64_t value, int size)
{
    // With size 4, 0x0102 becomes 02 01 00 00.
    for (int i = 0; i < size; ++i)
        *pos++ = static_cast<unsigned char>(value >> (8 * i));
    return pos;
}

uint32_t bitsOf(float f)
{
    uint32_t bits = 0;
    // Copied as bits, 0.0 and -0.0 stay distinct; reading through a cast pointer would break the
    // aliasing rules.
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

}  // namespace

uint64_t fnv1a64(const void* bytes, size_t size, uint64_t hash)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ p[i]) * FNV_PRIME;
    return hash;
}

uint64_t ofReading(const context& reading, int64_t firstMs)
{
    // Another width or order here would no longer match sums already stored.
    unsigned char bytes[28];  // 5 fields of 4 bytes, first_ms of 8
    unsigned char* pos = putLe(bytes, static_cast<uint32_t>(reading.id), 4);
    pos = putLe(pos, static_cast<uint32_t>(reading.type), 4);
    pos = putLe(pos, static_cast<uint32_t>(reading.time), 4);
    pos = putLe(pos, bitsOf(reading.value), 4);
    pos = putLe(pos, bitsOf(reading.signalLevel), 4);
    pos = putLe(pos, static_cast<uint64_t>(firstMs), 8);
    return fnv1a64(bytes, static_cast<size_t>(pos - bytes));
}

uint64_t ofRequest(int64_t firstMs, const char* url, const void* request, size_t length)
{
    unsigned char bytes[8];
    (void)putLe(bytes, static_cast<uint64_t>(firstMs), 8);
    uint64_t hash = fnv1a64(bytes, sizeof bytes);
    // Hashing the NUL marks where the URL ends: "ab" then "c" feeds other bytes than "a" then
    // "bc".
    hash = fnv1a64(url, strlen(url) + 1, hash);
    return fnv1a64(request, length, hash);
}

}  // namespace spool_sum
