#pragma once
#include <cstddef>
#include <cstdint>

// Bounded append routines. Every buffer of the gateway is written through
// these. Each takes the position to write at and the end of the buffer (one
// past its last byte), never writes at or past `end`, always leaves the text
// NUL-terminated, and returns the position of that terminator so that calls
// chain. When the text does not fit, as much as fits is written, the buffer
// is terminated at end - 1 and the result is nullptr; a nullptr position
// passed in writes nothing and gives nullptr again, so one check at the end
// of a chain sees any overflow in it.

// Scratch space for printing one number before it is appended.
extern char scratchbuf[32];

[[nodiscard]] char* strcat1(char* pos, const char* end, const char* text);
// Appends one byte (which may be any value but NUL).
[[nodiscard]] char* strcatch(char* pos, const char* end, char ch);
// "%ld"-style decimal of a signed 32-bit number.
[[nodiscard]] char* strcarlong(char* pos, const char* end, int32_t number);
// Decimal of an unsigned 32-bit number, 0 .. 4294967295.
[[nodiscard]] char* strcarulong(char* pos, const char* end, uint32_t number);
// Decimal of an unsigned 64-bit number (counts, microsecond stamps).
[[nodiscard]] char* strcaru64(char* pos, const char* end, uint64_t number);
// The value of one hexadecimal digit in either case, or -1 for any other
// byte.
int str_hex_value(char c);

// Two lower-case hexadecimal digits of the byte's value 0..255.
[[nodiscard]] char* strcarhex(char* pos, const char* end, char byte);
// Copies src to out with every non-overlapping occurrence of pattern
// (non-empty) replaced, left to right.
[[nodiscard]] char* str_replace(char* out, const char* end, const char* src,
                                const char* pattern, const char* replacement);

// At most `limit` bytes of `text`, each byte outside printable ASCII as
// \xhh so that an invisible or look-alike character shows for what it is,
// and "..." when the text goes on.
[[nodiscard]] char* strcatshown(char* pos, const char* end, const char* text, size_t limit);
