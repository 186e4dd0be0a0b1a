#include "http/answer.h"

#include <cstring>

#include "http/chunked.h"
#include "platform/results.h"
#include "platform/str.h"

namespace {

// Scan states, in the order a well-formed header block passes them.
enum : int {
    SCAN_STATUS_LINE,  // the first line, up to its LF
    SCAN_LINE_START,   // at the start of a header line, or of the blank line
    SCAN_BLANK_CR,     // a CR at the start of a line: the blank line's LF should follow
    SCAN_NAME,         // matching the header name against the names that frame the body
    SCAN_VALUE_LEAD,   // blanks after the colon of a Content-Length
    SCAN_VALUE_DIGITS,
    SCAN_VALUE_TRAIL,  // blanks after the digits
    SCAN_CODINGS,      // the value of a Transfer-Encoding, up to its line end
    SCAN_SKIP_LINE,    // any other header: up to its LF
    SCAN_BODY,
};

// The header names the scan looks for, one bit each in AnswerScan::names.
constexpr const char* FRAMING_NAMES[] = {"content-length", "transfer-encoding"};
enum : int {
    NAME_LENGTH = 1,
    NAME_CODING = 2,
    NAME_ANY = NAME_LENGTH | NAME_CODING,
};
constexpr char CHUNKED[] = "chunked";
constexpr int CHUNKED_LEN = sizeof CHUNKED - 1;
constexpr uint64_t LENGTH_CAP = 1000000000000000ull;  // beyond any real answer: unusable

bool isDigit(unsigned char b) { return b >= '0' && b <= '9'; }
bool isBlank(unsigned char b) { return b == ' ' || b == '\t'; }
unsigned char lower(unsigned char b) { return b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b; }

// The value ends: a second Content-Length must agree with the first.
void commitLength(AnswerScan& s)
{
    if (s.lengthSeen && s.length != s.value)
        s.lengthBad = true;
    s.lengthSeen = true;
    s.length = s.value;
}

// Where a line goes after a byte that breaks it off: its LF starts the next
// line, anything else waits for the LF.
int afterBreak(unsigned char b) { return b == '\n' ? SCAN_LINE_START : SCAN_SKIP_LINE; }

// The name whose every character has been matched, or 0.
int nameMatched(const AnswerScan& s)
{
    for (int i = 0; i < 2; ++i) {
        int bit = 1 << i;
        if ((s.names & bit) && FRAMING_NAMES[i][s.nameAt] == '\0')
            return bit;
    }
    return 0;
}

int stepName(unsigned char b, AnswerScan& s)
{
    if (b == ':') {
        int name = nameMatched(s);
        s.value = 0;
        s.codingAt = 0;
        s.codingBad = false;
        s.codingEnded = false;
        if (name == NAME_LENGTH)
            return SCAN_VALUE_LEAD;
        return name == NAME_CODING ? SCAN_CODINGS : SCAN_SKIP_LINE;
    }
    for (int i = 0; i < 2; ++i) {
        int bit = 1 << i;
        if (!(s.names & bit))
            continue;  // dropped: its name may be shorter than nameAt
        char want = FRAMING_NAMES[i][s.nameAt];
        if (want == '\0' || lower(b) != static_cast<unsigned char>(want))
            s.names &= ~bit;
    }
    if (!s.names)
        return afterBreak(b);
    ++s.nameAt;
    return SCAN_NAME;
}

// One coding of the list has ended: only the last one that is not empty
// counts, and the body is chunked when that is "chunked".
void endCoding(AnswerScan& s)
{
    if (s.codingAt > 0 || s.codingBad)
        s.chunked = !s.codingBad && s.codingAt == CHUNKED_LEN;
    s.codingAt = 0;
    s.codingBad = false;
    s.codingEnded = false;
}

int stepCodings(unsigned char b, AnswerScan& s)
{
    if (b == '\r' || b == '\n') {
        endCoding(s);
        s.codingSeen = true;
        return afterBreak(b);
    }
    if (b == ',') {
        endCoding(s);
    } else if (isBlank(b)) {
        s.codingEnded = s.codingAt > 0 || s.codingBad;
    } else if (s.codingEnded || s.codingAt == CHUNKED_LEN ||
               lower(b) != static_cast<unsigned char>(CHUNKED[s.codingAt])) {
        s.codingBad = true;  // another coding, or one with parameters
    } else {
        ++s.codingAt;
    }
    return SCAN_CODINGS;
}

// The header block has ended: a chunked body is followed from here.
int startBody(AnswerScan& s)
{
    chunked_start(s.body);
    return SCAN_BODY;
}

int stepLineStart(unsigned char b, AnswerScan& s)
{
    if (b == '\n')
        return startBody(s);
    if (b == '\r')
        return SCAN_BLANK_CR;
    s.nameAt = 0;
    s.names = NAME_ANY;
    return stepName(b, s);
}

int stepValue(int state, unsigned char b, AnswerScan& s)
{
    if (isDigit(b) && state != SCAN_VALUE_TRAIL) {
        if (s.value >= LENGTH_CAP)
            s.lengthBad = true;
        else
            s.value = s.value * 10 + (b - '0');
        return SCAN_VALUE_DIGITS;
    }
    if (isBlank(b))
        return state == SCAN_VALUE_LEAD ? SCAN_VALUE_LEAD : SCAN_VALUE_TRAIL;
    if ((b == '\r' || b == '\n') && state != SCAN_VALUE_LEAD)
        commitLength(s);
    else
        s.lengthBad = true;  // empty, a list, or other text: no usable length
    return afterBreak(b);
}

int step(int state, unsigned char b, AnswerScan& s)
{
    switch (state) {
    case SCAN_STATUS_LINE:
    case SCAN_SKIP_LINE:
        return b == '\n' ? SCAN_LINE_START : state;
    case SCAN_LINE_START:
        return stepLineStart(b, s);
    case SCAN_BLANK_CR:
        return b == '\n' ? startBody(s) : afterBreak(b);
    case SCAN_NAME:
        return stepName(b, s);
    case SCAN_CODINGS:
        return stepCodings(b, s);
    default:
        return stepValue(state, b, s);
    }
}

// "HTTP/1.<digit> <3 digits>" at the start of the answer; a code begins
// with 1 to 9 (there is no status 000 to 099).
bool statusLineAt(const char* p)
{
    const char* prefix = "HTTP/1.";
    for (int i = 0; i < 7; ++i)
        if (p[i] != prefix[i])
            return false;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return isDigit(u[7]) && u[8] == ' ' && isDigit(u[9]) && u[9] != '0' && isDigit(u[10]) &&
           isDigit(u[11]);
}

// The reason phrase after "HTTP/1.x nnn ", up to the line's end or the
// head's; cut when it does not fit.
void copyReason(const char* head, size_t len, AnswerStatus& out)
{
    char* pos = out.reason;
    const char* end = out.reason + sizeof out.reason;
    for (size_t i = ANSWER_STATUS_LINE_MIN + 1; i < len && pos; ++i) {
        unsigned char b = static_cast<unsigned char>(head[i]);
        if (b == '\r' || b == '\n')
            break;
        char* next = answer_escape_byte(pos, end, b);
        if (!next) {
            *pos = '\0';  // no half-written escape
            break;
        }
        pos = next;
    }
}

// The body is chunked when the last transfer coding named is; that
// overrides any Content-Length.
bool chunkedBody(const AnswerScan& s) { return s.codingSeen && s.chunked; }

}  // namespace

char* answer_escape_byte(char* pos, const char* end, unsigned char b)
{
    if (b >= 0x20 && b <= 0x7E)
        return strcatch(pos, end, static_cast<char>(b));
    char* start = pos;
    pos = strcat1(pos, end, "\\x");
    pos = strcarhex(pos, end, static_cast<char>(b));
    if (!pos && start)
        *start = '\0';
    return pos;
}

int answer_decide(const char* head, size_t len, AnswerStatus& out)
{
    out.code = 0;
    out.reason[0] = '\0';
    if (len < ANSWER_STATUS_LINE_MIN || !statusLineAt(head))
        return HTTP_NOT_HTTP;
    if (len > ANSWER_STATUS_LINE_MIN) {
        char after = head[ANSWER_STATUS_LINE_MIN];
        if (after != ' ' && after != '\r' && after != '\n')
            return HTTP_NOT_HTTP;  // "HTTP/1.1 2000": not three digits
    }
    out.code = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    if (len > ANSWER_STATUS_LINE_MIN && head[ANSWER_STATUS_LINE_MIN] == ' ')
        copyReason(head, len, out);
    return out.code >= 200 && out.code <= 299 ? HTTP_OK : HTTP_STATUS;
}

void answer_scan_start(AnswerScan& scan)
{
    scan = AnswerScan{};
    scan.state = SCAN_STATUS_LINE;
}

void answer_scan_feed(AnswerScan& scan, const char* bytes, size_t len)
{
    size_t i = 0;
    while (i < len && scan.state != SCAN_BODY) {
        if (scan.state == SCAN_STATUS_LINE || scan.state == SCAN_SKIP_LINE) {
            // Nothing in such a line matters but its end.
            const void* lf = memchr(bytes + i, '\n', len - i);
            if (!lf)
                return;
            i = static_cast<size_t>(static_cast<const char*>(lf) - bytes);
        }
        scan.state = step(scan.state, static_cast<unsigned char>(bytes[i++]), scan);
    }
    uint64_t rest = len - i;
    scan.bodySeen = rest > UINT64_MAX - scan.bodySeen ? UINT64_MAX : scan.bodySeen + rest;
    if (rest > 0 && chunkedBody(scan))
        (void)chunked_feed(scan.body, bytes + i, len - i);
}

bool answer_scan_done(const AnswerScan& scan)
{
    if (scan.state != SCAN_BODY)
        return false;
    if (chunkedBody(scan))
        return chunked_result(scan.body) != CHUNKED_MORE;
    // A transfer coding other than chunked is framed by the close alone.
    return !scan.codingSeen && scan.lengthSeen && !scan.lengthBad && scan.bodySeen >= scan.length;
}

bool answer_scan_broken(const AnswerScan& scan)
{
    return scan.state == SCAN_BODY && chunkedBody(scan) &&
           chunked_result(scan.body) == CHUNKED_BROKEN;
}

bool answer_scan_in_body(const AnswerScan& scan)
{
    return scan.state == SCAN_BODY;
}
