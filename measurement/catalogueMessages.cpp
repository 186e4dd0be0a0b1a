/*
 * Turns findings about a catalogue XML file into lines for a diagnostic stream. A file that cannot
 * be used gets one line printed directly, ending in the fallback note, while smaller findings are
 * warnings that share the counters of one CatalogueWarnings. Messages with variable parts are
 * built in a stack buffer: a write position is handed from one append helper to the next, bounded
 * by the buffer's end. Warnings then pass through emit, which prints up to a cap and counts the
 * rest. finishWarnings belongs after the last warning, because it prints that count.
 */
#include "measurement/catalogueMessages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "measurement/deviceMeasurementConvertor.h"
#include "platform/str.h"
#include "xml/xml_errors.h"

const char kCatalogueFallback[] = "; using the built-in catalogue";

namespace {

// A quoted text is shown up to this many bytes, then "...".
constexpr size_t MAX_SHOWN_TEXT = 48;
// Room for a warning: an escaped name, an escaped text twice and the words.
constexpr size_t WARNING_SIZE = 4 * XML_MAX_NAME + 8 * MAX_SHOWN_TEXT + 256;

// The value is narrowed to 32 bits, so it must fit an int32_t to be shown unchanged.
char* appendNumber(char* pos, const char* end, long value)
{
    return strcarlong(pos, end, static_cast<int32_t>(value));
}

// The code point of the UTF-8 sequence at `s`, or -1 when it is none.
long decodeUtf8(const unsigned char* s)
{
    // Counts the continuation bytes the lead byte announces. Continuation bytes themselves and
    // 0xC0 and 0xC1, which could only start overlong forms, give -1; 0xF5 and above would fall
    // into the 0xE0 case and are therefore refused separately below.
    int extra = (s[0] >= 0xF0 && s[0] <= 0xF4) ? 3 : (s[0] >= 0xE0) ? 2 : (s[0] >= 0xC2) ? 1 : -1;
    if (s[0] >= 0xF5 || extra < 0)
        return -1;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // further bytes. For C2 A0, 0xC2 & 0x1F is 2, and the loop makes it (2 << 6) | 0x20 = 0xA0.
    long cp = s[0] & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        // The terminating NUL fails this test too, so a sequence cut off by the end of the text is
        // never read past it.
        if ((s[k] & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (s[k] & 0x3F);
    }
    return cp;
}

// "U+00A0, a no-break space," or "U+00E9" or "the byte 0xa0": the first
// byte beyond ASCII in the text, as a user can look it up.
char* appendFirstNonAscii(char* pos, const char* end, const char* text)
{
    static const struct {
        long cp;
        const char* what;
    } known[] = {
        {0x00A0, "a no-break space"}, {0x2009, "a thin space"},
        {0x202F, "a narrow no-break space"}, {0x200B, "a zero-width space"},
        {0xFEFF, "a byte order mark"}, {0x2212, "a minus sign"}, {0x2013, "an en dash"},
        {0x201C, "a curly quote"}, {0x201D, "a curly quote"},
    };
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    while (*s && *s < 0x80)
        ++s;
    // A byte that starts no valid sequence, as in Latin-1 text, is named by its raw value instead.
    // Callers make sure the text holds a byte beyond ASCII; otherwise the NUL would be named.
    long cp = *s ? decodeUtf8(s) : -1;
    if (cp < 0) {
        pos = strcat1(pos, end, "the byte 0x");
        return strcarhex(pos, end, static_cast<char>(*s));
    }
    static const char digits[] = "0123456789ABCDEF";
    pos = strcat1(pos, end, "U+");
    // Starting at shift 12 pads to four digits, so 0xE9 is written as 00E9.
    for (int shift = cp > 0xFFFF ? 16 : 12; shift >= 0; shift -= 4)
        pos = strcatch(pos, end, digits[(cp >> shift) & 0xF]);
    // The closing comma sets the name off from the words that follow; a caller that continues with
    // a semicolon has to take it back.
    for (const auto& k : known) {
        if (k.cp == cp) {
            pos = strcat1(pos, end, ", ");
            pos = strcat1(pos, end, k.what);
            pos = strcatch(pos, end, ',');
        }
    }
    return pos;
}

bool hasNonAscii(const char* text)
{
    // Plain char may be signed, which would make bytes from 0x80 up negative; the cast keeps the
    // comparison right.
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80)
            return true;
    return false;
}

// The shortest decimal that reads back as the same float.
char* appendFloat(char* pos, const char* end, float value)
{
    char digits[48];
    // Nine significant digits are enough to restore any finite float, so the loop needs no further
    // step. For 0.1f the first try, "0.1", already reads back equal and ends it.
    for (int precision = 1; precision <= 9; ++precision) {
        snprintf(digits, sizeof digits, "%.*g", precision, static_cast<double>(value));
        if (strtof(digits, nullptr) == value)
            break;
    }
    return strcat1(pos, end, digits);
}

// The value a field's text is read as, as the rule holds it.
char* appendFieldValue(char* pos, const char* end, const CatalogueFieldReading& r)
{
    static const char digits[] = "0123456789ABCDEF";
    switch (r.kind) {
    case FIELD_HEX:
        pos = strcat1(pos, end, "0x");
        // Four digits are written with leading zeros: 0x1A appears as 0x001A.
        for (int shift = 12; shift >= 0; shift -= 4)
            pos = strcatch(pos, end, digits[(r.hex >> shift) & 0xF]);
        return pos;
    case FIELD_REAL:
        return appendFloat(pos, end, r.real);
    default:
        return appendNumber(pos, end, r.integer);
    }
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allHex(const char* text)
{
    // Empty text is refused, so a bare "0x" does not lead to a hint with no digits in it.
    if (!*text)
        return false;
    for (; *text; ++text)
        if (!isHex(*text))
            return false;
    return true;
}

// The text with every byte `drop` removed and every `from` made `to`.
void edited(const char* text, char* out, size_t size, char drop, char from, char to)
{
    // The bound keeps one byte for the NUL, so longer text is cut; appendHint checks the length
    // first to avoid suggesting a cut value.
    size_t n = 0;
    for (; *text && n + 1 < size; ++text) {
        if (*text == drop)
            continue;
        out[n++] = (*text == from) ? to : *text;
    }
    out[n] = '\0';
}

// Only the kind of `like` is used: the edited text is read afresh, so a correction is suggested
// only if the catalogue's own reader accepts all of it.
bool readsWhole(const CatalogueFieldReading& like, const char* text)
{
    CatalogueFieldReading r;
    readCatalogueText(like.kind, text, r);
    return r.whole;
}

size_t countOf(const char* text, char c)
{
    size_t n = 0;
    for (; *text; ++text)
        n += (*text == c);
    return n;
}

// What to write instead, when a likely cause shows; nothing otherwise.
char* appendHint(char* pos, const char* end, const char* text, const CatalogueFieldReading& r)
{
    char fixed[MAX_SHOWN_TEXT + 1];
    if (r.kind == FIELD_HEX && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
        allHex(text + 2)) {
        pos = strcat1(pos, end, " (write the hex digits alone: ");
        pos = strcatshown(pos, end, text + 2, MAX_SHOWN_TEXT);
        return strcatch(pos, end, ')');
    }
    // Tested before commas and blanks because a no-break space looks like a blank, yet the ASCII
    // set given to strpbrk below would not find it.
    if (hasNonAscii(text)) {
        pos = strcat1(pos, end, " (");
        pos = appendFirstNonAscii(pos, end, text);
        return strcat1(pos, end, " cannot stand in a number)");
    }
    if ((r.kind == FIELD_REAL || r.kind == FIELD_FLAG) && countOf(text, ',') == 1 &&
        strlen(text) <= MAX_SHOWN_TEXT) {
        // A drop of NUL removes nothing, as the loop stops there; "1,5" becomes "1.5".
        edited(text, fixed, sizeof fixed, '\0', ',', '.');
        if (readsWhole(r, fixed)) {
            pos = strcat1(pos, end, " (use a point: ");
            pos = strcat1(pos, end, fixed);
            return strcatch(pos, end, ')');
        }
    }
    if (strpbrk(text, " \t\r\n") && strlen(text) <= MAX_SHOWN_TEXT) {
        // Only spaces are removed, so "12 5" is tried as "125", while text with a tab or line
        // break gets no such hint.
        edited(text, fixed, sizeof fixed, ' ', '\0', '\0');
        if (!strpbrk(fixed, "\t\r\n") && readsWhole(r, fixed)) {
            pos = strcat1(pos, end, " (write it without blanks: ");
            pos = strcat1(pos, end, fixed);
            return strcatch(pos, end, ')');
        }
    }
    // Last resort for a flag: its text came out as 0 without a likelier cause, so both accepted
    // spellings are given.
    if (r.kind == FIELD_FLAG && r.integer == 0)
        return strcat1(pos, end, " (write 1 for a signed reading, 0 for an unsigned one)");
    return pos;
}

void emit(CatalogueWarnings& w, int line, const char* text)
{
    // Past the cap only the count grows, which keeps a badly damaged file from flooding the
    // output.
    if (w.shown >= CATALOGUE_MAX_WARNINGS) {
        ++w.hidden;
        return;
    }
    ++w.shown;
    fprintf(w.diag, "%s:%d: %s\n", w.path, line, text);
}

void printUnusedLine(FILE* diag, const char* path, int line, int column, const char* reason)
{
    // Without a positive line number there is no position to show, so only the path is printed.
    if (line > 0)
        fprintf(diag, "%s:%d:%d: %s%s\n", path, line, column, reason, kCatalogueFallback);
    else
        fprintf(diag, "%s: %s%s\n", path, reason, kCatalogueFallback);
}

}  // namespace

void reportRejectedFile(FILE* diag, const char* path, const XMLResults& results)
{
    // A missing file is passed over silently, just like one without an error.
    if (results.error == XML_ERROR_NONE || results.error == XML_ERROR_FILE_NOT_FOUND)
        return;
    char reason[CATALOGUE_REASON_SIZE];
    (void)xmlReason(results, reason, reason + sizeof reason);
    printUnusedLine(diag, path, results.nLine, results.nColumn, reason);
}

void reportUnusedFile(FILE* diag, const char* path, int why, int line, int column,
                      const char* name)
{
    char reason[CATALOGUE_REASON_SIZE];
    char* end = reason + sizeof reason;
    char* pos = reason;
    if (why == UNUSED_TEXT_BEFORE_ROOT) {
        pos = strcat1(pos, end, "text before the root element");
    } else {
        pos = xml_append_tag(pos, end, "<", name ? name : "");
        pos = strcat1(pos, end, why == UNUSED_NO_DEVICETYPES ? " holds no <devicetypes>"
                                                             : " holds no <devicetype>");
    }
    (void)pos;
    printUnusedLine(diag, path, line, column, reason);
}

void warnField(CatalogueWarnings& w, int line, const char* element, const char* text,
               const CatalogueFieldReading& reading, const char* rest)
{
    char message[WARNING_SIZE];
    char* end = message + sizeof message;
    char* pos = xml_append_tag(message, end, "<", element);
    pos = strcat1(pos, end, " \"");
    pos = strcatshown(pos, end, text, MAX_SHOWN_TEXT);
    pos = strcat1(pos, end, "\" is read as ");
    pos = appendFieldValue(pos, end, reading);
    // When `rest` is given, the cut already explains the odd value, so no hint is drawn from the
    // partial text.
    if (rest) {
        pos = strcat1(pos, end, " (a comment or tag inside it cuts the text; \"");
        pos = strcatshown(pos, end, rest, MAX_SHOWN_TEXT);
        pos = strcat1(pos, end, "\" is not read)");
    } else {
        pos = appendHint(pos, end, text, reading);
    }
    (void)pos;
    emit(w, line, message);
}

void warnNonAsciiName(CatalogueWarnings& w, int line, const char* name, const char* meant)
{
    char message[WARNING_SIZE];
    char* end = message + sizeof message;
    char* pos = xml_append_tag(message, end, "element name <", name);
    pos = strcat1(pos, end, " holds ");
    pos = appendFirstNonAscii(pos, end, name);
    // Takes back the comma left after a known character's name, since a semicolon follows; pos is
    // tested first because it may be null.
    if (pos && pos[-1] == ',')
        --pos;
    if (meant) {
        pos = xml_append_tag(pos, end, "; it is not read as <", meant);
    } else {
        pos = strcat1(pos, end, "; the catalogue reads plain ASCII names only");
    }
    (void)pos;
    emit(w, line, message);
}

void warnDeviceTypeNotRead(CatalogueWarnings& w, int line, const char* name)
{
    char message[WARNING_SIZE];
    char* end = message + sizeof message;
    char* pos = xml_append_tag(message, end, "<", name);
    pos = strcat1(pos, end, " is not read here: device types are read only directly inside"
                            " the first <devicetypes> of the root element");
    (void)pos;
    emit(w, line, message);
}

void warnTooManyCoefficients(CatalogueWarnings& w, int line, const char* name, int count)
{
    char message[WARNING_SIZE];
    char* end = message + sizeof message;
    char* pos = xml_append_tag(message, end, "<", name);
    // `count` is the total found, expected to be at least 9: 12 gives "numbers 9 to 12", exactly 9
    // gives the singular.
    if (count > 9) {
        pos = strcat1(pos, end, " numbers 9 to ");
        pos = appendNumber(pos, end, count);
        pos = strcat1(pos, end, " are not read");
    } else {
        pos = strcat1(pos, end, " number 9 is not read");
    }
    pos = strcat1(pos, end, ": a device type takes at most 8");
    (void)pos;
    emit(w, line, message);
}

void warnNestedComment(CatalogueWarnings& w, int line)
{
    // In "<!-- a <!-- b --> c -->" the comment ends after b, leaving " c -->" as ordinary text.
    emit(w, line, "comment holds \"<!--\"; comments do not nest, so it ends at its first \"-->\"");
}

void finishWarnings(CatalogueWarnings& w)
{
    // Prints nothing when every warning was shown.
    if (w.hidden > 0)
        fprintf(w.diag, "%s: %d more warnings not shown\n", w.path, w.hidden);
}
