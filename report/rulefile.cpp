#include "report/rulefile.h"

#include <cstdio>
#include <cstring>

#include "platform/results.h"
#include "report/str.h"

char lines[4][RULE_SLOT_SIZE];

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

// Reads one line of at most MAX_LINE characters into buf, without its LF.
// A line of exactly MAX_LINE characters followed by LF is read whole.
LineStatus read_line(FILE* f, char (&buf)[RULE_SLOT_SIZE])
{
    int n = 0;
    buf[0] = '\0';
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

void store(int slot, const char* text)
{
    char* slotText = lines[slot];
    // The text is at most 253 characters and always fits its slot.
    (void)strcat1(slotText, slotText + RULE_SLOT_SIZE, text);
}

}  // namespace

int load_rulefile(const char* path)
{
    memset(lines, 0, sizeof lines);
    FILE* f = fopen(path, "r");
    if (!f) {
        printf("cannot open rulefile %s\n", path);
        refusal = "cannot open the rule file";
        return RULEFILE_ERR;
    }
    printf("read rulefile %s\n", path);

    char buf[RULE_SLOT_SIZE];
    LineStatus status = LINE_OK;
    while (status == LINE_OK) {
        status = read_line(f, buf);
        int slot = slot_of(buf[0]);
        if (slot < 0)
            continue;
        store(slot, buf + 1);
        if (slot == RULE_Z) {
            fclose(f);
            refusal = "";
            return RULEFILE_OK;
        }
    }
    fclose(f);
    refusal = status == LINE_TOO_LONG ? "a line is too long" : "no Z line";
    if (status == LINE_TOO_LONG)
        fprintf(stderr, "rulefile %s: a line is longer than %d characters; reading stopped there\n",
                path, MAX_LINE);
    else
        fprintf(stderr, "rulefile %s: no Z line (message template) found\n", path);
    return RULEFILE_ERR;
}

const char* rulefile_refusal() { return refusal; }
