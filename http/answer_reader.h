#pragma once
// Reading the server's answer as it arrives, the same for a request driven
// by the event loop and for one that waits: the first bytes are shown in
// the verbose trace and decide, the rest is read and dropped until the
// answer ends, so the server never sees its answer cut off by a reset.
//
// Interim answers (1xx other than 101 Switching Protocols) are skipped
// whole, header block and all, and the next status line decides.
#include <cstddef>

#include "http/answer.h"

enum : int {
    ANSWER_PIECE_SIZE = 32,  // one shown piece, at most 31 bytes and a NUL
    ANSWER_ENOUGH = 100,     // the shown part ends once this many bytes have arrived
};

struct AnswerReader {
    char head[ANSWER_ENOUGH + ANSWER_PIECE_SIZE];  // the first bytes of the answer that decides
    int headLen;
    int total;       // bytes received in the shown part
    bool showing;    // still in the shown part
    bool pendingCR;  // the trace holds back a CR until it sees the next byte
    bool interim;    // an interim answer has been skipped
    // The header line under way, as far as a Retry-After or a Location
    // (its first ANSWER_LOCATION_SHOWN bytes) needs it.
    char line[ANSWER_LOCATION_SHOWN + 32];
    int lineLen;
    int retryAfterS;  // of the answer that decides, 0 when it gave none (or more than 3600)
    char location[ANSWER_LOCATION_SIZE];  // of the answer that decides, escaped; "" when none
    char body[ANSWER_BODY_SIZE];  // the first bytes of its body (AnswerStatus::body)
    int bodyLen;
    AnswerScan scan;
};

void answer_reader_start(AnswerReader& r);
// How many bytes the next receive should ask for: pieces while showing.
size_t answer_reader_room(const AnswerReader& r, size_t bufferSize);
// Takes `n` received bytes (traced while showing).
void answer_reader_feed(AnswerReader& r, const char* bytes, size_t n);
// True when the shown part is over: enough bytes, or the answer is whole.
// It also ends with the peer's close or a failure (answer_reader_end).
bool answer_reader_shown_enough(const AnswerReader& r);
// True when the answer has ended before the close: whole by its
// Content-Length or its last chunk, or its chunked framing broken.
bool answer_reader_done(const AnswerReader& r);
// True when the bytes so far decide: a status line that is not an
// interim answer's, or the shown part's worth of bytes that are not HTTP.
bool answer_reader_decidable(const AnswerReader& r);
// Ends the shown part: traces "received N bytes". Receiving goes on
// unshown, until the answer decides.
void answer_reader_end_shown(AnswerReader& r);
// Ends the shown part if it has not ended (traces "received N bytes") and decides: HTTP_OK,
// HTTP_STATUS, HTTP_NOT_HTTP, or HTTP_CLOSED_EMPTY when the server closed
// before its first byte. Call once the shown part is over, or at the close.
int answer_reader_decide(AnswerReader& r, AnswerStatus& status);
// What the header lines and the body of the answer that decided add to
// its status, once it has ended: a 429's or 503's Retry-After, a 3xx's
// Location, a 4xx's body.
void answer_reader_details(const AnswerReader& r, int result, AnswerStatus& status);
// The answer broke off (receive failed, time ran out) while showing: traces
// "no receive" and decides by what came, a whole status line included.
int answer_reader_broken(AnswerReader& r, AnswerStatus& status);
