#pragma once
// An H line of a rule file, "HName: value": a header added to every HTTP
// request of that output.

enum : int {
    RULE_HEADERS_MAX = 8,  // H lines in one rule file at most
};

// Checks the text after the H of one line and, when it can be sent,
// appends "Name: value\r\n" at `pos`. A CR that ends the line (a CR LF
// file) is not part of the value; blanks around the value are dropped.
// Returns the end of the appended text, or nullptr with `reason` set:
// the name is missing or not a token, it names a header the gateway
// writes itself, or the value holds CR or another control character.
// The reason never quotes the value.
[[nodiscard]] char* header_line_append(char* pos, const char* end, const char* text,
                                       const char*& reason);
