#include "report/rulefile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/url.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/tell.h"
#include "report/template_hints.h"

char lines[4][RULE_SLOT_SIZE];
RuleHeaders ruleHeaders;

namespace {

// A rule-file line holds at most 254 characters; the buffer adds the NUL.
constexpr int MAX_LINE = 254;
static_assert(sizeof lines == 1024, "four slots of 256 bytes in one block");
static_assert(MAX_LINE + 1 < RULE_SLOT_SIZE + 1, "a line fits the line buffer");

enum LineStatus : int {
    LINE_OK,        // ended by LF
    LINE_LAST,      // ended by the end of the file or a read error
    LINE_TOO_LONG,  // 254 characters and more to come: reading stops here
};

// The Z line of the last load was longer than its slot and was cut.
bool zLineCut = false;

// Reads one line of at most MAX_LINE characters into buf, without its LF.
// A line of exactly MAX_LINE characters followed by LF is read whole. The
// first `n` bytes of the line are in buf already.
LineStatus read_line(FILE* f, char (&buf)[RULE_SLOT_SIZE], int n = 0)
{
    buf[n] = '\0';
    for (;;) {
        int ch = getc(f);
        if (ch == EOF)
            return LINE_LAST;
        if (ch == '\n')
            return LINE_OK;
        if (n == MAX_LINE)
            return LINE_TOO_LONG;
        buf[n++] = static_cast<char>(ch);
        buf[n] = '\0';
    }
}

// Slot of a line by its first letter, or -1 for a comment or empty line.
int slot_of(char letter)
{
    switch (letter) {
    case 'B': return RULE_B;
    case 'D': return RULE_D;
    case 'E': return RULE_E;
    case 'Z': return RULE_Z;
    default: return -1;
    }
}

const char* refusal = "";

// Skips a UTF-8 byte-order mark at the start of the file: an editor's mark
// is not a comment. The bytes of a partial mark stay the start of the first
// line (which they make a comment); returns how many are in buf.
int skip_byte_order_mark(FILE* f, char (&buf)[RULE_SLOT_SIZE])
{
    static const unsigned char mark[] = {0xEF, 0xBB, 0xBF};
    int n = 0;
    for (; n < 3; ++n) {
        int ch = getc(f);
        if (ch != mark[n]) {
            if (ch != EOF)
                ungetc(ch, f);
            break;
        }
        buf[n] = static_cast<char>(ch);
    }
    return n == 3 ? 0 : n;
}

// fopen takes a directory; reading it then fails. It is refused here with
// the reason, like a file that cannot be opened.
FILE* open_rulefile(const char* path)
{
    FILE* f = fopen(path, "r");
    struct stat st {};
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

void store(RuleLines& to, int slot, const char* text)
{
    char* slotText = to[slot];
    // The text is at most 253 characters and always fits its slot.
    (void)strcat1(slotText, slotText + RULE_SLOT_SIZE, text);
}

// An E line that names a broker, a file or InfluxDB, whose Z line is
// optional and never percent-encoded: its scheme decides, so that a bad
// broker URL is told with its own reason, not as a missing Z line.
bool brokerNamed(const RuleLines& from)
{
    HttpUrl url;
    const char* reason = nullptr;
    (void)url_parse(from[RULE_E], url, reason);
    return url_is_mqtt(url) || url_is_file(url) || url_is_influx(url);
}

// Adds the H line `text` (line `number`) to `headers`; false after a
// line on stderr that says why it cannot be sent.
bool addHeader(const char* path, int number, const char* text, RuleHeaders& headers)
{
    const char* reason = "";
    if (headers.count == RULE_HEADERS_MAX) {
        reason = "more than 8 H lines";
    } else {
        char* at = headers.text + strlen(headers.text);
        if (header_line_append(at, headers.text + sizeof headers.text, text, reason)) {
            ++headers.count;
            return true;
        }
        *at = '\0';
    }
    tell("rulefile %s: line %d: H line: %s\n", path, number, reason);
    return false;
}

}  // namespace

int load_rulefile(const char* path) { return load_rulefile_into(path, lines, ruleHeaders); }

int load_rulefile_into(const char* path, RuleLines& to)
{
    RuleHeaders unused;
    return load_rulefile_into(path, to, unused);
}

int load_rulefile_into(const char* path, RuleLines& to, RuleHeaders& headers)
{
    memset(to, 0, sizeof to);
    zLineCut = false;
    FILE* f = open_rulefile(path);
    if (!f) {
        int error = errno;
        printf("cannot open rulefile %s\n", path);
        tell("rulefile %s: %s\n", path, strerror(error));
        refusal = "cannot open the rule file";
        return RULEFILE_ERR;
    }
    printf("read rulefile %s\n", path);

    char buf[RULE_SLOT_SIZE];
    int start = skip_byte_order_mark(f, buf);
    LineStatus status = LINE_OK;
    RuleHeaders read {};
    int number = 0;
    while (status == LINE_OK) {
        status = read_line(f, buf, start);
        start = 0;
        ++number;
        // A line of H with a colon is a header; without one it is the
        // comment any other first letter makes ("Hello" stays a comment).
        if (buf[0] == 'H' && status != LINE_TOO_LONG && strchr(buf, ':')) {
            if (!addHeader(path, number, buf + 1, read)) {
                fclose(f);
                refusal = "an H line cannot be sent";
                return RULEFILE_ERR;
            }
            continue;
        }
        int slot = slot_of(buf[0]);
        if (slot < 0)
            continue;
        store(to, slot, buf + 1);
        if (slot == RULE_Z) {
            zLineCut = status == LINE_TOO_LONG;
            fclose(f);
            refusal = "";
            headers = read;
            return RULEFILE_OK;
        }
    }
    int error = ferror(f) ? errno : 0;
    fclose(f);
    if (status == LINE_LAST && !error && brokerNamed(to)) {
        refusal = "";  // a broker's payload is the JSON of the reading without one
        headers = read;
        return RULEFILE_OK;
    }
    refusal = status == LINE_TOO_LONG ? "a line is too long"
              : error                 ? "cannot read the rule file"
                                      : "no Z line";
    if (status == LINE_TOO_LONG)
        tell("rulefile %s: a line is longer than %d characters; reading stopped there\n",
                path, MAX_LINE);
    else if (error)
        tell("rulefile %s: %s\n", path, strerror(error));
    else
        tell("rulefile %s: no Z line (message template) found\n", path);
    return RULEFILE_ERR;
}

const char* rulefile_refusal() { return refusal; }

namespace {

// A slot text without the CR of a CR LF line end, for a message.
void shown_text(const char* text, char (&out)[RULE_SLOT_SIZE])
{
    out[0] = '\0';
    (void)strcat1(out, out + sizeof out, text);  // a slot text always fits
    size_t n = strlen(out);
    while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n'))
        out[--n] = '\0';
}

// atol's reading: white space, a sign, then at least one digit.
bool reads_as_number(const char* text)
{
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    return *p >= '0' && *p <= '9';
}

int check_url(const char* path, const RuleLines& lines)
{
    if (!lines[RULE_E][0]) {
        tell("rulefile %s: no E line (server URL): readings cannot be delivered\n",
                path);
        return 1;
    }
    HttpUrl url;
    const char* reason = nullptr;
    if (url_parse(lines[RULE_E], url, reason) == HTTP_OK) {
        if (!url_is_mqtt(url) || url.mqtt.topic[0] != '$')
            return 0;
        tell("rulefile %s: E line: an MQTT topic that begins with '$' is the broker's "
             "own: brokers refuse readings there\n", path);
        return 1;
    }
    tell("rulefile %s: E line: %s\n", path, reason);
    return 1;
}

int check_method(const char* path, const RuleLines& lines)
{
    if (!lines[RULE_B][0] || reads_as_number(lines[RULE_B]))
        return 0;
    char text[RULE_SLOT_SIZE];
    shown_text(lines[RULE_B], text);
    tell("rulefile %s: B line \"%s\" is not a number: readings are sent as GET (B2 sends "
            "POST)\n",
            path, text);
    return 1;
}

int check_template(const char* path, const RuleLines& lines)
{
    int printed = 0;
    if (zLineCut) {
        tell("rulefile %s: Z line longer than 253 characters: only the first 253 are used\n",
                path);
        ++printed;
    }
    char tag = '\0';
    unsigned hints = template_hints(lines[RULE_Z], tag);
    if (brokerNamed(lines))  // a broker's payload is sent as it is written
        hints &= ~(HINT_SINGLE_EQUALS | HINT_SINGLE_AMPERSAND | HINT_TRAILING_BLANK);
    if (hints & HINT_SINGLE_EQUALS) {
        tell("rulefile %s: Z line: a single '=' is sent as %%3D; write '==' for a literal "
                "'='\n",
                path);
        ++printed;
    }
    if (hints & HINT_SINGLE_AMPERSAND) {
        tell("rulefile %s: Z line: a single '&' is sent as %%26; write '&&' for a literal "
                "'&'\n",
                path);
        ++printed;
    }
    if (hints & HINT_UNKNOWN_TAG) {
        unsigned char b = static_cast<unsigned char>(tag);
        if (b >= 0x21 && b <= 0x7E)
            tell("rulefile %s: Z line: unknown tag $%c sends nothing (tags: $S $w $i $q $r "
                    "$v $$)\n",
                    path, tag);
        else
            tell("rulefile %s: Z line: unknown tag $\\x%02x sends nothing (tags: $S $w $i $q "
                    "$r $v $$)\n",
                    path, b);
        ++printed;
    }
    if (hints & HINT_TRAILING_BLANK) {
        tell("rulefile %s: Z line: trailing blanks are sent (as %%20, a tab as %%09)\n",
                path);
        ++printed;
    }
    return printed;
}

}  // namespace

int rulefile_check(const char* path) { return rulefile_check_lines(path, lines); }

int rulefile_check_lines(const char* path, const RuleLines& from)
{
    int printed = check_url(path, from);
    printed += check_method(path, from);
    printed += check_template(path, from);
    return printed;
}
