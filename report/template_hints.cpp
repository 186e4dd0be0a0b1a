#include "report/template_hints.h"

#include <cstring>

namespace {

bool endsLine(char b)
{
    return b == '\0' || b == '\n' || b == '\r';
}

bool isTag(char b)
{
    return b && strchr("Swiqrv$", b) != nullptr;
}

// One byte that is not a tag, CR or LF: a doubled '=' or '&' is one
// literal, a single one is encoded.
unsigned ordinary(const char*& t, bool& blank)
{
    char b = *t++;
    blank = b == ' ' || b == '\t';
    if (b != '=' && b != '&')
        return 0;
    if (*t == b) {
        ++t;
        return 0;
    }
    return b == '=' ? HINT_SINGLE_EQUALS : HINT_SINGLE_AMPERSAND;
}

// Reads the template as the expansion does, up to where it stops: the NUL,
// an LF, a CR before the end or an LF, or a '$' before either. `blank`:
// the last byte sent was a blank or a tab.
void scan(const char* t, unsigned& hints, char& unknownTag, bool& blank)
{
    while (*t) {
        if (*t == '$') {
            if (endsLine(t[1]))
                break;
            if (!isTag(t[1])) {
                hints |= HINT_UNKNOWN_TAG;
                if (!unknownTag)
                    unknownTag = t[1];
            }
            t += 2;
            blank = false;
        } else if (*t == '\r') {
            if (t[1] == '\0' || t[1] == '\n')
                break;
            ++t;
            hints |= ordinary(t, blank);  // even a '$' or CR here is plain
        } else if (*t == '\n') {
            break;
        } else {
            hints |= ordinary(t, blank);
        }
    }
}

}  // namespace

unsigned template_hints(const char* tmpl, char& unknownTag)
{
    unknownTag = '\0';
    if (!tmpl)
        return 0;
    unsigned hints = 0;
    bool blank = false;
    scan(tmpl, hints, unknownTag, blank);
    return blank ? hints | HINT_TRAILING_BLANK : hints;
}
