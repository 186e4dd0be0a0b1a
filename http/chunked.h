#pragma once
// The body of an answer sent with "Transfer-Encoding: chunked", followed
// as it arrives to find where it ends: after the last (zero) chunk and its
// trailer. Constant memory, whatever the chunk and trailer lengths; a line
// may end with CR LF or a bare LF, as in the header block.
//
// The framing is checked as it goes: a chunk size that is no hexadecimal
// number or exceeds CHUNK_SIZE_MAX, and chunk data not followed by a line
// end (its size lied), break the body. A broken body ends the answer as
// surely as a whole one: nothing after it can be framed.
#include <cstddef>
#include <cstdint>

enum : int {
    CHUNKED_MORE = 0,    // the body goes on
    CHUNKED_DONE = 1,    // the last chunk and the trailer have arrived
    CHUNKED_BROKEN = 2,  // the framing broke
};

// Far beyond any answer to a reading, and far from overflowing.
constexpr uint64_t CHUNK_SIZE_MAX = uint64_t{1} << 40;

struct ChunkedScan {
    int state;
    uint64_t size;  // of the chunk whose size line is read
    uint64_t left;  // data bytes of the chunk still to come
};

void chunked_start(ChunkedScan& scan);
// Takes the next `len` body bytes; returns CHUNKED_MORE, CHUNKED_DONE or
// CHUNKED_BROKEN. Once done or broken, later bytes change nothing.
int chunked_feed(ChunkedScan& scan, const char* bytes, size_t len);
// Where the scan stands, as chunked_feed last returned it.
int chunked_result(const ChunkedScan& scan);
