#pragma once
// What in a message template is probably not what its writer meant. The
// template is read with the rules of the expansion (strcatReplaceTags1),
// so a hint never depends on text the expansion would not reach.

enum : unsigned {
    HINT_SINGLE_EQUALS = 1u << 0,     // a single '=' is sent as %3D
    HINT_SINGLE_AMPERSAND = 1u << 1,  // a single '&' is sent as %26
    HINT_UNKNOWN_TAG = 1u << 2,       // a '$' and a letter that is no tag: sends nothing
    HINT_TRAILING_BLANK = 1u << 3,    // blanks or tabs before the end are sent, encoded
};

// The hints of `tmpl` (may be null) as a set of HINT_* bits. `unknownTag`
// gets the letter of the first unknown tag, or '\0'.
unsigned template_hints(const char* tmpl, char& unknownTag);
