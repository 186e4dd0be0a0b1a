#pragma once
#include <cstddef>
#include <cstdint>

#include "http/chunked.h"

// The server's answer: the status decision, and the scan that tells when
// the answer has ended. Pure functions over bytes, no I/O.

enum : int {
    ANSWER_STATUS_LINE_MIN = 12,  // "HTTP/1.1 200", the shortest status line
    ANSWER_REASON_SIZE = 64,      // reason phrase shown, at most 63 characters
    ANSWER_LOCATION_SHOWN = 100,  // bytes of a redirect's Location shown
    ANSWER_LOCATION_SIZE = 4 * ANSWER_LOCATION_SHOWN + 1,  // each as \xNN at worst
    ANSWER_BODY_SIZE = 512,  // the first bytes of a 4xx answer's body, kept for its output
};

// What the status line said. `code` is 0 when the answer is not HTTP.
struct AnswerStatus {
    int code;
    char reason[ANSWER_REASON_SIZE];  // escaped as for the trace, "" when none was sent
    int retryAfterS;  // a Retry-After in seconds (1..3600) of a 429 or 503, else 0
    char location[ANSWER_LOCATION_SIZE];  // a 3xx's Location, cut and escaped; "" when none
    // A 4xx's body as far as it came, at most ANSWER_BODY_SIZE - 1 bytes,
    // each control byte as a blank; "" for any other answer. An InfluxDB
    // server says there which points of a batch it refused.
    char body[ANSWER_BODY_SIZE];
};

// Decides the first `len` bytes of an answer (all of it when the server
// closed sooner). A status line is "HTTP/1.<digit> <3 digits>", the code
// 100 or more, followed by
// the end of the answer, a blank, CR or LF. Returns HTTP_OK for a 2xx code,
// HTTP_STATUS for any other code, HTTP_NOT_HTTP when there is no status
// line (fewer than 12 bytes included). Fills `out`.
[[nodiscard]] int answer_decide(const char* head, size_t len, AnswerStatus& out);

// Follows the header block of an answer as it arrives, to find where the
// answer ends: after the last chunk when the last transfer coding is
// chunked (http/chunked.h), at the end of the body when a Content-Length
// was given (and no transfer coding), otherwise at the close. Constant
// memory, whatever the header lengths.
struct AnswerScan {
    int state;             // where in the header block the scan is
    int nameAt;            // characters of the header name matched on this line
    int names;             // the framing names still matching it
    bool lengthSeen;       // a valid Content-Length has been read
    bool lengthBad;        // an unusable or contradictory one: read to the close
    uint64_t length;       // its value
    uint64_t value;        // the value being read
    uint64_t bodySeen;     // body bytes after the header block
    bool codingSeen;       // a Transfer-Encoding has been read
    bool chunked;          // the last coding it named is "chunked"
    int codingAt;          // characters of "chunked" matched in the coding under way
    bool codingBad;        // the coding under way is another one
    bool codingEnded;      // blanks after it: another character would make it bad
    ChunkedScan body;      // a chunked body
};

void answer_scan_start(AnswerScan& scan);
void answer_scan_feed(AnswerScan& scan, const char* bytes, size_t len);
// True when the answer has ended before the close: its body of the given
// length, or its last chunk and trailer, have arrived, or its chunked
// framing broke (answer_scan_broken).
bool answer_scan_done(const AnswerScan& scan);
// True when the chunked framing broke: a size that is no number, too big,
// or data longer than its size said. Nothing after it can be read as the
// answer.
bool answer_scan_broken(const AnswerScan& scan);
// True once the header block has ended.
bool answer_scan_in_body(const AnswerScan& scan);

// Writes `b` for a human reader: printable ASCII as it is, anything else as
// \xNN (two lower-case hex digits). Returns the new end, nullptr when it did
// not fit (see platform/str.h).
[[nodiscard]] char* answer_escape_byte(char* pos, const char* end, unsigned char b);
