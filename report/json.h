#pragma once
// JSON text, written through the bounded appends of platform/str.h: every
// routine takes the position and the end of the buffer, returns the new
// end, and passes a nullptr position through (see there).
//
// Strings go through one escaping routine: '"' and '\' escaped, control
// bytes as \u00XX, every other byte as it is (text is taken as UTF-8).
#include <cstdint>

// "text", escaped.
[[nodiscard]] char* json_string(char* pos, const char* end, const char* text);
// The member name of an object, with the ',' before every member but the
// first: `,"name":`.
[[nodiscard]] char* json_name(char* pos, const char* end, const char* name, bool first);
// A member whose value is a string, an integer, or a measured value with
// one digit after the point (a value that is not finite is null, which
// JSON has instead of nan and inf).
[[nodiscard]] char* json_text_member(char* pos, const char* end, const char* name,
                                     const char* value, bool first);
[[nodiscard]] char* json_int_member(char* pos, const char* end, const char* name, int64_t value,
                                    bool first);
[[nodiscard]] char* json_value_member(char* pos, const char* end, const char* name, float value,
                                      bool first);
