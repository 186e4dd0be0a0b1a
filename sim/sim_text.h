#pragma once
// Bounded text appends of the simulator's own. The simulator writes the
// evidence the tests read (its frame trace above all), so it shares no
// formatting code with the gateway under test: a fault in the gateway's
// routines cannot show up in the trace as well and hide itself.
//
// Each routine writes at `pos`, never at or past `end`, keeps the text
// NUL-terminated and returns the position of the terminator, so calls
// chain. When the text does not fit, as much as fits is written and the
// result is nullptr; a nullptr position writes nothing and stays nullptr.
#include <cstdint>

[[nodiscard]] char* simAppend(char* pos, const char* end, const char* text);
[[nodiscard]] char* simAppendChar(char* pos, const char* end, char ch);
// Decimal of a signed number, zero-padded to at least `width` digits.
[[nodiscard]] char* simAppendDecimal(char* pos, const char* end, int64_t value, int width = 1);
// Two lower-case hexadecimal digits of the byte.
[[nodiscard]] char* simAppendHexByte(char* pos, const char* end, uint8_t byte);
