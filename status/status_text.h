#pragma once
// The escaping writers of the status outputs, platform/str.h rules (append
// at pos, never past end, nullptr on overflow). Text that may come from
// outside (a server's reason phrase) may hold any bytes: a byte that does
// not start a well-formed UTF-8 sequence is written as U+FFFD, so every
// output stays valid UTF-8 for a browser, a JSON parser and Prometheus.
#include <cstdint>

// Text for HTML element content and quoted attribute values: & < > " '
// as character references.
[[nodiscard]] char* status_html(char* pos, const char* end, const char* text);
// A JSON string with its quotes: " \ and control characters escaped.
[[nodiscard]] char* status_json_string(char* pos, const char* end, const char* text);
// The same without the quotes, for a string written in parts.
[[nodiscard]] char* status_json_text(char* pos, const char* end, const char* text);
// A Prometheus label value without its quotes: \ " and newline escaped.
[[nodiscard]] char* status_label(char* pos, const char* end, const char* text);

// A finite number with `digits` places after the point ("21.49",
// "-0.50"); "NaN" for a value that is not finite. JSON callers write null
// for those themselves.
[[nodiscard]] char* status_number(char* pos, const char* end, double value, int digits);

// A reading's value as the wire writes it (report/number_format.h, one
// digit after the point), "NaN" when it is not finite; a signal level in
// whole dBm, truncated toward zero as $r has it.
[[nodiscard]] char* status_value(char* pos, const char* end, float value);
[[nodiscard]] char* status_signal(char* pos, const char* end, float level);
// A signed integer.
[[nodiscard]] char* status_int(char* pos, const char* end, int64_t n);

// Length of the well-formed UTF-8 sequence at `text` (1..4), 0 when the
// byte there does not start one. For the writers above.
int status_utf8_length(const char* text);
