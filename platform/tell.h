#pragma once
// What the gateway tells on standard error: the one routine every layer
// tells through, each line written whole in one write so that lines from
// anywhere never interleave, and a limited form for lines that repeat,
// whose clock its caller holds.
#include <cstdint>

enum : int {
    // One line at most, its newline and the terminator included; a longer
    // one is cut and still ends with its newline. A path (4095) and a rule
    // line (1023) with their words fit.
    TELL_LINE_SIZE = 8192,
};

// A line told at most once a period: when the last was told, and how many
// were held back since. Zero-initialised, its first line is told.
struct TellLimit {
    bool told;       // a line has been told
    int64_t lastMs;  // when, on the caller's clock
    uint32_t held;   // lines held back since it; 0 again when one is told
};

// printf to standard error in one write. Text meant as a line ends with
// "\n" in the format; text that does not fit TELL_LINE_SIZE is cut, and
// then ends with a newline.
__attribute__((format(printf, 1, 2))) void tell(const char* format, ...);

// tell, unless a line of `limit` was told less than `everyMs` before
// `nowMs`: then nothing is written and the line counts in `limit.held`.
// True when the line was told.
__attribute__((format(printf, 4, 5))) bool tell_limited(TellLimit& limit, int64_t nowMs,
                                                        int64_t everyMs, const char* format,
                                                        ...);
