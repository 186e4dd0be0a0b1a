#pragma once
// What an InfluxDB server's 4xx answer says about a write, from the JSON
// body it sends (AnswerStatus::body): 1.x servers answer
//
//   {"error":"partial write: <reason> dropped=<n>"}
//
// when they kept some points of a batch and refused <n>, and 2.x servers
// {"code":"invalid","message":"partial write ..."}, without the count.
// A pure function over bytes.
#include <cstddef>
#include <cstdint>

enum : int {
    INFLUX_REASON_SIZE = 256,  // the server's words, cut to fit
};

struct InfluxRefusal {
    bool partial;      // "partial write": the points not counted in `dropped` were kept
    bool countKnown;   // the answer gave `dropped`
    uint64_t dropped;  // points refused
    char reason[INFLUX_REASON_SIZE];  // its text after "partial write: ", without " dropped=<n>"
};

// Reads `body` (a NUL-ended text). False when it holds no "error" or
// "message" string; `out` then says nothing.
[[nodiscard]] bool influx_read_refusal(const char* body, InfluxRefusal& out);
