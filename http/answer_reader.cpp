#include "http/answer_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/results.h"
#include "platform/str.h"
#include "platform/trace.h"

namespace {

// A piece of at most 31 bytes, each written as at most 4 characters, the
// held CR and the terminator.
constexpr size_t SHOWN_SIZE = 4 * ANSWER_PIECE_SIZE + 8;

// The verbose trace shows the answer as it arrives, with every byte that
// could drive a terminal written as \xNN. Line ends (LF, CR LF) and tabs
// stay as they are; a CR is held back until the next byte shows whether it
// ends a line.
char* appendShown(char* pos, const char* end, bool& pendingCR, unsigned char b)
{
    if (b == '\r') {
        if (pendingCR)
            pos = strcat1(pos, end, "\\x0d");
        pendingCR = true;
        return pos;
    }
    if (pendingCR) {
        pendingCR = false;
        pos = b == '\n' ? strcat1(pos, end, "\r") : strcat1(pos, end, "\\x0d");
    }
    if (b == '\n' || b == '\t')
        return strcatch(pos, end, static_cast<char>(b));
    return answer_escape_byte(pos, end, b);
}

void traceShown(AnswerReader& r, const char* piece, size_t n)
{
    if (!trace_on())
        return;
    char shown[SHOWN_SIZE];
    char* pos = strcat1(shown, shown + sizeof shown, "");
    for (size_t i = 0; i < n; ++i)
        pos = appendShown(pos, shown + sizeof shown, r.pendingCR, static_cast<unsigned char>(piece[i]));
    trace("%s", shown);
}

void traceShownEnd(AnswerReader& r)
{
    if (r.pendingCR)
        trace("\\x0d");
    r.pendingCR = false;
}

// An interim answer's code: 1xx, but not 101, which would switch protocols.
bool isInterim(const char* head, int len)
{
    AnswerStatus status;
    if (answer_decide(head, static_cast<size_t>(len), status) != HTTP_STATUS)
        return false;
    return status.code >= 100 && status.code <= 199 && status.code != 101;
}

bool lowerEquals(const char* text, const char* lower, int n)
{
    for (int i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

// "Retry-After: <seconds>" in the line just ended; 0 for anything else
// (an HTTP date included, which the backoff then covers).
int retryAfterOf(const char* line, int len)
{
    constexpr char NAME[] = "retry-after:";
    constexpr int NAME_LEN = sizeof NAME - 1;
    if (len <= NAME_LEN || !lowerEquals(line, NAME, NAME_LEN))
        return 0;
    int i = NAME_LEN;
    while (i < len && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    int seconds = 0;
    int digits = 0;
    for (; i < len && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        if (digits == 5)
            return 0;
        seconds = seconds * 10 + (line[i] - '0');
    }
    while (i < len && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
        ++i;
    if (digits == 0 || i != len || seconds > 3600)
        return 0;
    return seconds;
}

// "Location: <target>" in the line just ended (as far as it was kept):
// its first bytes, written for a human reader.
void takeLocation(AnswerReader& r)
{
    constexpr char NAME[] = "location:";
    constexpr int NAME_LEN = sizeof NAME - 1;
    int len = r.lineLen < static_cast<int>(sizeof r.line) ? r.lineLen : static_cast<int>(sizeof r.line);
    if (len <= NAME_LEN || !lowerEquals(r.line, NAME, NAME_LEN))
        return;
    int i = NAME_LEN;
    while (i < len && (r.line[i] == ' ' || r.line[i] == '\t'))
        ++i;
    int last = len;
    while (last > i && (r.line[last - 1] == '\r' || r.line[last - 1] == ' ' || r.line[last - 1] == '\t'))
        --last;
    if (last - i > ANSWER_LOCATION_SHOWN)
        last = i + ANSWER_LOCATION_SHOWN;
    char* pos = r.location;
    *pos = '\0';
    for (; i < last && pos; ++i)
        pos = answer_escape_byte(pos, r.location + sizeof r.location, static_cast<unsigned char>(r.line[i]));
}

// Follows the header line under way through `n` bytes that hold no LF
// but perhaps the last: only the first bytes of a line are kept, enough to
// tell a Retry-After and show a Location.
void followHeaderLine(AnswerReader& r, const char* bytes, size_t n)
{
    bool ends = n > 0 && bytes[n - 1] == '\n';
    size_t text = ends ? n - 1 : n;
    constexpr size_t ROOM = sizeof r.line;
    size_t at = static_cast<size_t>(r.lineLen);
    size_t kept = at < ROOM ? std::min(text, ROOM - at) : 0;
    memcpy(r.line + at, bytes, kept);
    r.lineLen = static_cast<int>(std::min(at + text, ROOM + 1));  // past the room: too long
    if (!ends)
        return;
    int seconds = r.lineLen <= static_cast<int>(ROOM) ? retryAfterOf(r.line, r.lineLen) : 0;
    if (seconds > 0)
        r.retryAfterS = seconds;
    takeLocation(r);
    r.lineLen = 0;
}

void keepHead(AnswerReader& r, const char* bytes, size_t n)
{
    size_t room = sizeof r.head - static_cast<size_t>(r.headLen);
    size_t kept = std::min(n, room);
    memcpy(r.head + r.headLen, bytes, kept);
    r.headLen += static_cast<int>(kept);
}

// The first body bytes of the answer that decides, each control byte
// (a line end of a JSON body, a chunk's size line) as a blank.
void keepBody(AnswerReader& r, const char* bytes, size_t n)
{
    size_t room = sizeof r.body - 1 - static_cast<size_t>(r.bodyLen);
    size_t kept = std::min(n, room);
    for (size_t i = 0; i < kept; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        r.body[r.bodyLen++] = c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    r.body[r.bodyLen] = '\0';
}

// The bytes of the answer that decides: up to the end of each interim
// answer's header block, the reader starts afresh. The header block is
// taken a line at a time, as only an LF can end it.
void takeHeadBytes(AnswerReader& r, const char* bytes, size_t n)
{
    size_t i = 0;
    while (i < n && !answer_scan_in_body(r.scan)) {
        const void* lf = memchr(bytes + i, '\n', n - i);
        size_t line = lf ? static_cast<size_t>(static_cast<const char*>(lf) - (bytes + i)) + 1
                         : n - i;
        keepHead(r, bytes + i, line);
        answer_scan_feed(r.scan, bytes + i, line);
        followHeaderLine(r, bytes + i, line);
        i += line;
        if (answer_scan_in_body(r.scan) && isInterim(r.head, r.headLen)) {
            r.headLen = 0;
            r.interim = true;
            r.retryAfterS = 0;
            r.location[0] = '\0';
            r.lineLen = 0;
            answer_scan_start(r.scan);
        }
    }
    if (i < n) {
        answer_scan_feed(r.scan, bytes + i, n - i);
        keepBody(r, bytes + i, n - i);
    }
}

}  // namespace

void answer_reader_start(AnswerReader& r)
{
    r.headLen = 0;
    r.total = 0;
    r.showing = true;
    r.pendingCR = false;
    r.interim = false;
    r.lineLen = 0;
    r.retryAfterS = 0;
    r.location[0] = '\0';
    r.body[0] = '\0';
    r.bodyLen = 0;
    answer_scan_start(r.scan);
}

size_t answer_reader_room(const AnswerReader& r, size_t bufferSize)
{
    size_t piece = ANSWER_PIECE_SIZE - 1;
    return r.showing && piece < bufferSize ? piece : bufferSize;
}

void answer_reader_feed(AnswerReader& r, const char* bytes, size_t n)
{
    if (r.showing) {
        traceShown(r, bytes, n);
        r.total += static_cast<int>(n);
    }
    takeHeadBytes(r, bytes, n);
}

bool answer_reader_shown_enough(const AnswerReader& r)
{
    return r.total >= ANSWER_ENOUGH || answer_scan_done(r.scan);
}

bool answer_reader_done(const AnswerReader& r)
{
    return answer_scan_done(r.scan);
}

bool answer_reader_decidable(const AnswerReader& r)
{
    // One byte past the code, which tells "HTTP/1.1 200 " from "HTTP/1.1 2000".
    if (r.headLen <= ANSWER_STATUS_LINE_MIN)
        return false;
    return !isInterim(r.head, r.headLen);
}

void answer_reader_end_shown(AnswerReader& r)
{
    if (!r.showing)
        return;
    traceShownEnd(r);
    trace("\nreceived %d bytes\n", r.total);
    r.showing = false;
}

int answer_reader_decide(AnswerReader& r, AnswerStatus& status)
{
    answer_reader_end_shown(r);
    if (r.total == 0) {
        status = AnswerStatus{};
        return HTTP_CLOSED_EMPTY;  // not a byte came before the close
    }
    if ((r.interim && r.headLen == 0) || isInterim(r.head, r.headLen)) {
        status = AnswerStatus{};
        return HTTP_NO_RECEIVE;  // interim answers only: the answer never came
    }
    return answer_decide(r.head, static_cast<size_t>(r.headLen), status);
}

void answer_reader_details(const AnswerReader& r, int result, AnswerStatus& status)
{
    status.body[0] = '\0';
    if (result != HTTP_STATUS)
        return;
    if (status.code == 429 || status.code == 503)
        status.retryAfterS = r.retryAfterS;
    if (status.code >= 300 && status.code <= 399)
        memcpy(status.location, r.location, sizeof status.location);
    if (status.code >= 400 && status.code <= 499)
        memcpy(status.body, r.body, sizeof status.body);
}

int answer_reader_broken(AnswerReader& r, AnswerStatus& status)
{
    if (r.showing)
        trace("no receive\n");
    r.showing = false;
    // A whole status line that arrived still decides, so a reading the
    // server took with a 2xx status is never sent again; anything less is
    // no answer.
    if (r.headLen < ANSWER_STATUS_LINE_MIN || isInterim(r.head, r.headLen))
        return HTTP_NO_RECEIVE;
    int result = answer_decide(r.head, static_cast<size_t>(r.headLen), status);
    return result == HTTP_NOT_HTTP ? HTTP_NO_RECEIVE : result;
}
