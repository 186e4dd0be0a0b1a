/*
 * Reads a script file into items and hands them to the receiver model. simLoadScript opens the
 * file, and parseAll takes it line by line through readLine and simParseScriptLine, which splits a
 * line into tokens and lets parseFrame or parseRecord fill the item. Items wait in a vector until
 * the whole file has parsed; only then are they queued, in file order. Messages about a line's
 * content are made without a position, and failAt puts the path and line number in front.
 */
#include "sim/sim_script.h"

#include "sim/hex.h"
#include "sim/sim_text.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The longest item, a record with a signal, has six words, so a record with a word too many still
// reaches the more precise message of parseRecord.
enum : int { MAX_TOKENS = 8 };

// A view into the line, not a copy: it has no terminator of its own, so readers must go by len,
// and it is valid only as long as the line buffer.
struct Token {
    const char* p;
    size_t len;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Splits at blanks; false when there are more than MAX_TOKENS words.
bool tokenize(const char* line, Token* tokens, int* count)
{
    int n = 0;
    const char* p = line;
    for (;;) {
        while (*p && isBlank(*p))
            p++;
        if (!*p)
            break;
        // Tested before the store, so an eighth word still fits and a ninth never writes past the
        // array.
        if (n == MAX_TOKENS)
            return false;
        const char* start = p;
        while (*p && !isBlank(*p))
            p++;
        tokens[n++] = {start, static_cast<size_t>(p - start)};
    }
    *count = n;
    return true;
}

bool tokenIs(const Token& t, const char* word)
{
    // The length is compared first, so "frames" is no match for "frame" and memcmp stays inside
    // the token.
    return t.len == strlen(word) && memcmp(t.p, word, t.len) == 0;
}

// 1 to 4 hex digits, with an optional 0x in front.
bool parseHex16(Token t, uint16_t* out)
{
    // Token is passed by value, so cutting off the prefix does not touch the caller's copy. A bare
    // "0x" is not stripped and fails at its x.
    if (t.len > 2 && t.p[0] == '0' && (t.p[1] == 'x' || t.p[1] == 'X')) {
        t.p += 2;
        t.len -= 2;
    }
    // At most four digits keep v within 16 bits, so the cast below loses nothing. "0x1A2" gives 1
    // * 256 + 10 * 16 + 2 = 418.
    if (t.len < 1 || t.len > 4)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < t.len; i++) {
        int d = hex_digit_value(t.p[i]);
        if (d < 0)
            return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

// A decimal integer with an optional sign, within lo..hi.
bool parseDecimal(Token t, int64_t lo, int64_t hi, int64_t* out)
{
    size_t i = 0;
    bool negative = false;
    if (t.len > 0 && (t.p[0] == '-' || t.p[0] == '+')) {
        negative = t.p[0] == '-';
        i = 1;
    }
    // The first test refuses a lone sign. Leading zeros count towards the 12 digits.
    if (i == t.len || t.len - i > 12)  // 12 digits cannot overflow int64
        return false;
    int64_t v = 0;
    for (; i < t.len; i++) {
        if (t.p[i] < '0' || t.p[i] > '9')
            return false;
        v = v * 10 + (t.p[i] - '0');
    }
    if (negative)
        v = -v;
    if (v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

int fail(char* err, const char* errEnd, const char* message)
{
    (void)simAppend(err, errEnd, message);
    return SIM_SCRIPT_ERR;
}

int parseFrame(const Token* tokens, int count, SimScriptItem* item, char* err,
               const char* errEnd)
{
    // The exact length is what keeps the index 2 * i + 1 below inside the token.
    if (count != 2 || tokens[1].len != 2 * SIM_FRAME_SIZE)
        return fail(err, errEnd, "frame needs exactly 128 hex digits");
    for (size_t i = 0; i < SIM_FRAME_SIZE; i++) {
        int hi = hex_digit_value(tokens[1].p[2 * i]);
        int lo = hex_digit_value(tokens[1].p[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return fail(err, errEnd, "frame holds a character that is not a hex digit");
        // The high digit comes first: "a5" gives 10 * 16 + 5 = 165.
        item->frame[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    // Set only after the last digit has passed, so a bad frame leaves the kind at NONE even though
    // some bytes are already stored.
    item->kind = SIM_ITEM_FRAME;
    return SIM_SCRIPT_OK;
}

int parseRecord(const Token* tokens, int count, SimScriptItem* item, char* err,
                const char* errEnd)
{
    // The count includes the word "record" itself: five words without a signal, six with one.
    if (count < 5 || count > 6)
        return fail(err, errEnd,
                    "record needs: <length 8|9|10> <sensorCode hex> <rawValue hex> "
                    "<offset seconds> [signal byte]");
    int64_t length = 0;
    if (!parseDecimal(tokens[1], 8, 10, &length))
        return fail(err, errEnd, "record length must be 8, 9 or 10");
    SimRecord& record = item->record;
    record = SimRecord{};
    record.length = static_cast<uint8_t>(length);
    if (!parseHex16(tokens[2], &record.sensorCode))
        return fail(err, errEnd, "record sensorCode must be 1 to 4 hex digits");
    if (!parseHex16(tokens[3], &record.rawValue))
        return fail(err, errEnd, "record rawValue must be 1 to 4 hex digits");
    if (!parseDecimal(tokens[4], INT32_MIN, INT32_MAX, &record.time))
        return fail(err, errEnd, "record time offset must be a decimal number of seconds");
    // Marks time as an offset in seconds rather than an absolute time.
    record.relative = true;
    if (count == 6) {
        int64_t signal = 0;
        // A record of length 10 may also leave the signal out; it then keeps the default of
        // SimRecord.
        if (record.length != 10)
            return fail(err, errEnd, "only a record of length 10 carries a signal byte");
        if (!parseDecimal(tokens[5], 0, 255, &signal))
            return fail(err, errEnd, "record signal byte must be 0 to 255");
        record.signal = static_cast<uint8_t>(signal);
    }
    item->kind = SIM_ITEM_RECORD;
    return SIM_SCRIPT_OK;
}

}  // namespace

int simParseScriptLine(const char* line, SimScriptItem* item, char* err, const char* errEnd)
{
    *item = SimScriptItem{};
    Token tokens[MAX_TOKENS];
    int count = 0;
    if (!tokenize(line, tokens, &count))
        return fail(err, errEnd, "too many words on the line");
    if (count == 0 || tokens[0].p[0] == '#')
        return SIM_SCRIPT_OK;
    if (tokenIs(tokens[0], "frame"))
        return parseFrame(tokens, count, item, err, errEnd);
    if (tokenIs(tokens[0], "record"))
        return parseRecord(tokens, count, item, err, errEnd);
    return fail(err, errEnd, "unknown item (expected frame, record or #)");
}

namespace {

// "<path>:<line>: " in front of the message of a bad line.
int failAt(const char* path, long lineNo, const char* message, char* err, const char* errEnd)
{
    // Gives for example "a.txt:3: line too long". When err is full, the position becomes nullptr
    // and the remaining appends write nothing.
    char* pos = simAppend(err, errEnd, path);
    pos = simAppendChar(pos, errEnd, ':');
    pos = simAppendDecimal(pos, errEnd, lineNo);
    pos = simAppend(pos, errEnd, ": ");
    (void)simAppend(pos, errEnd, message);
    return SIM_SCRIPT_ERR;
}

// LINE_END means that not one character was left, so a last line without a line feed is still
// returned as a line and the end is reported by the next call.
enum LineResult { LINE_OK, LINE_END, LINE_TOO_LONG, LINE_NUL };

// Reads one line into buf (size bytes with the NUL) and drops its line
// feed. A line too long or holding a NUL byte is skipped to its end and
// reported, so that it cannot be taken for a shorter one.
LineResult readLine(FILE* f, char* buf, size_t size)
{
    size_t len = 0;
    bool tooLong = false;
    bool nul = false;
    int c = fgetc(f);
    if (c == EOF)
        return LINE_END;
    for (; c != EOF && c != '\n'; c = fgetc(f)) {
        if (c == 0)
            nul = true;
        // One byte stays reserved for the terminator: with a size of 513, 512 characters fit and
        // the next one sets tooLong. Reading goes on to the line feed, so the rest is not taken
        // for a new line.
        if (len + 1 < size)
            buf[len++] = static_cast<char>(c);
        else
            tooLong = true;
    }
    buf[len] = '\0';
    if (nul)
        return LINE_NUL;
    return tooLong ? LINE_TOO_LONG : LINE_OK;
}

int parseAll(FILE* f, const char* path, std::vector<SimScriptItem>& items, char* err,
             const char* errEnd)
{
    char line[SIM_MAX_SCRIPT_LINE + 1];
    long lineNo = 0;
    LineResult got;
    while ((got = readLine(f, line, sizeof line)) != LINE_END) {
        lineNo++;
        if (got == LINE_TOO_LONG)
            return failAt(path, lineNo, "line too long", err, errEnd);
        if (got == LINE_NUL)
            return failAt(path, lineNo, "NUL byte in line", err, errEnd);
        SimScriptItem item;
        // A buffer apart from err, because the path and line number have to be written before the
        // message.
        char message[160] = "";
        if (simParseScriptLine(line, &item, message, message + sizeof message) != SIM_SCRIPT_OK)
            return failAt(path, lineNo, message, err, errEnd);
        // Dropping NONE here lets simLoadScript treat whatever is not a frame as a record.
        if (item.kind != SIM_ITEM_NONE)
            items.push_back(item);
    }
    // readLine returns LINE_END for a read error as well as for the end of the file; only ferror
    // tells them apart.
    if (ferror(f)) {
        (void)simAppend(simAppend(err, errEnd, path), errEnd, ": read error");
        return SIM_SCRIPT_NO_FILE;
    }
    return SIM_SCRIPT_OK;
}

}  // namespace

int simLoadScript(const char* path, CReceiverModel& model, char* err, const char* errEnd)
{
    FILE* f = fopen(path, "r");
    if (!f) {
        (void)simAppend(simAppend(err, errEnd, path), errEnd, ": cannot open script");
        return SIM_SCRIPT_NO_FILE;
    }
    std::vector<SimScriptItem> items;
    int rc = parseAll(f, path, items, err, errEnd);
    // Closed before rc is looked at, so that the failure return below does not leak the file.
    fclose(f);
    if (rc != SIM_SCRIPT_OK)
        return rc;
    for (const SimScriptItem& item : items) {
        if (item.kind == SIM_ITEM_FRAME)
            model.QueueFrame(item.frame);
        else
            model.QueueRecord(item.record);
    }
    return SIM_SCRIPT_OK;
}
