#include "http/chunked.h"

#include <cstring>

#include "platform/str.h"

namespace {

// States, in the order a well-formed body passes them.
enum : int {
    CH_SIZE_START,    // the first digit of a chunk size
    CH_SIZE,          // more digits
    CH_SIZE_BLANK,    // blanks after the digits, before ';' or the line end
    CH_EXTENSION,     // ";name=value" up to the line end, not interpreted
    CH_SIZE_CR,       // a CR ends the size line: its LF must follow
    CH_DATA,
    CH_DATA_END,      // the line end after the data
    CH_DATA_CR,
    CH_TRAILER_START, // at the start of a trailer line, or of the blank line
    CH_TRAILER_LINE,  // a trailer field: up to its LF
    CH_TRAILER_CR,    // a CR at the start of a line: the final LF must follow
    CH_DONE,
    CH_BROKEN,
};

bool isBlank(unsigned char b) { return b == ' ' || b == '\t'; }

// The size line has ended: the data of a chunk, or the trailer after the
// last one.
int sizeLineEnd(ChunkedScan& s)
{
    s.left = s.size;
    return s.size == 0 ? CH_TRAILER_START : CH_DATA;
}

int stepSize(int state, unsigned char b, ChunkedScan& s)
{
    int digit = str_hex_value(static_cast<char>(b));
    if (digit >= 0 && state != CH_SIZE_BLANK) {
        if (s.size > (CHUNK_SIZE_MAX - static_cast<uint64_t>(digit)) / 16)
            return CH_BROKEN;  // too big to be true, and before it could overflow
        s.size = s.size * 16 + static_cast<uint64_t>(digit);
        return CH_SIZE;
    }
    if (state == CH_SIZE_START)
        return CH_BROKEN;  // no digit at all
    if (isBlank(b))
        return CH_SIZE_BLANK;
    if (b == ';')
        return CH_EXTENSION;
    if (b == '\r')
        return CH_SIZE_CR;
    if (b == '\n')
        return sizeLineEnd(s);
    return CH_BROKEN;
}

int step(int state, unsigned char b, ChunkedScan& s)
{
    switch (state) {
    case CH_SIZE_START:
    case CH_SIZE:
    case CH_SIZE_BLANK:
        return stepSize(state, b, s);
    case CH_EXTENSION:
        return b == '\n' ? sizeLineEnd(s) : CH_EXTENSION;
    case CH_SIZE_CR:
        return b == '\n' ? sizeLineEnd(s) : CH_BROKEN;
    case CH_DATA_END:
        if (b == '\r')
            return CH_DATA_CR;
        return b == '\n' ? CH_SIZE_START : CH_BROKEN;
    case CH_DATA_CR:
        return b == '\n' ? CH_SIZE_START : CH_BROKEN;
    case CH_TRAILER_START:
        if (b == '\n')
            return CH_DONE;
        return b == '\r' ? CH_TRAILER_CR : CH_TRAILER_LINE;
    case CH_TRAILER_LINE:
        return b == '\n' ? CH_TRAILER_START : CH_TRAILER_LINE;
    case CH_TRAILER_CR:
        return b == '\n' ? CH_DONE : CH_BROKEN;
    default:
        return state;
    }
}

}  // namespace

void chunked_start(ChunkedScan& scan)
{
    scan = ChunkedScan{};
    scan.state = CH_SIZE_START;
}

int chunked_feed(ChunkedScan& scan, const char* bytes, size_t len)
{
    size_t i = 0;
    while (i < len && scan.state != CH_DONE && scan.state != CH_BROKEN) {
        if (scan.state == CH_DATA) {
            // Data is skipped whole, however large the chunk.
            uint64_t take = len - i < scan.left ? len - i : scan.left;
            i += static_cast<size_t>(take);
            scan.left -= take;
            if (scan.left == 0)
                scan.state = CH_DATA_END;
            continue;
        }
        if (scan.state == CH_TRAILER_LINE || scan.state == CH_EXTENSION) {
            // Nothing in such a line matters but its end.
            const void* lf = memchr(bytes + i, '\n', len - i);
            if (!lf)
                break;
            i = static_cast<size_t>(static_cast<const char*>(lf) - bytes);
        }
        if (scan.state == CH_SIZE_START)
            scan.size = 0;
        scan.state = step(scan.state, static_cast<unsigned char>(bytes[i++]), scan);
    }
    return chunked_result(scan);
}

int chunked_result(const ChunkedScan& scan)
{
    if (scan.state == CH_DONE)
        return CHUNKED_DONE;
    return scan.state == CH_BROKEN ? CHUNKED_BROKEN : CHUNKED_MORE;
}
