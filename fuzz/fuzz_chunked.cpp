// Arbitrary bytes as a chunked body, fed whole, in pieces and a byte at a
// time, and again behind a chunked header block through the answer's scan.
// However the bytes are cut, the body ends in the same place the same way;
// once ended, more bytes change nothing; no size kept exceeds the bound.
//
// Input: 1 byte that picks the piece size (1 to 256), then the body.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/answer.h"
#include "http/chunked.h"

namespace {

// Feeds `size` bytes in pieces of `piece`; the bytes after which it first
// ended (0: never) and the result at the end.
int feedInPieces(const char* body, size_t size, size_t piece, ChunkedScan& scan, size_t& endedAt)
{
    chunked_start(scan);
    endedAt = 0;
    int result = CHUNKED_MORE;
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        result = chunked_feed(scan, body + at, n);
        if (scan.size > CHUNK_SIZE_MAX || scan.left > CHUNK_SIZE_MAX)
            abort();
        if (result != CHUNKED_MORE && !endedAt)
            endedAt = at + n;
    }
    return result;
}

void checkBehindHead(const char* body, size_t size, int result)
{
    static const char HEAD[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    AnswerScan scan;
    answer_scan_start(scan);
    answer_scan_feed(scan, HEAD, sizeof HEAD - 1);
    answer_scan_feed(scan, body, size);
    if (answer_scan_done(scan) != (result != CHUNKED_MORE))
        abort();
    if (answer_scan_broken(scan) != (result == CHUNKED_BROKEN))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    size_t piece = static_cast<size_t>(data[0]) + 1;
    const char* body = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1;

    ChunkedScan whole;
    chunked_start(whole);
    int result = chunked_feed(whole, body, len);
    if (result != chunked_result(whole))
        abort();

    ChunkedScan pieces, bytewise;
    size_t endedInPieces = 0, endedBytewise = 0;
    if (feedInPieces(body, len, piece, pieces, endedInPieces) != result ||
        feedInPieces(body, len, 1, bytewise, endedBytewise) != result)
        abort();
    // A byte at a time tells the exact end; a piece ends with the piece that holds it.
    if (endedInPieces != (endedBytewise == 0 ? 0 : std::min(len, (endedBytewise + piece - 1) / piece * piece)))
        abort();
    if (result != CHUNKED_MORE && chunked_feed(whole, body, len) != result)
        abort();  // ended for good
    checkBehindHead(body, len, result);
    return 0;
}
