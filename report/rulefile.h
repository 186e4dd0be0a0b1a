#pragma once

// The four texts of the rule file, 256 bytes each, in one 1024-byte block.
enum : int {
    RULE_B = 0,  // method selector: 2 selects POST
    RULE_D = 1,  // stored, read by nothing
    RULE_E = 2,  // server URL
    RULE_Z = 3,  // message template
    RULE_SLOT_SIZE = 256,
};
extern char lines[4][RULE_SLOT_SIZE];

// Loads the rule file into `lines`. RULEFILE_OK when a Z line was read.
[[nodiscard]] int load_rulefile(const char* path);

// Names on stderr, one line each, what in the rule file `load_rulefile`
// just read cannot work or will not do what it seems to: no E line, an E
// line that is not a usable URL, a B text that is not a number, a cut Z
// line, and hints on the template. Changes nothing: the gateway starts all
// the same, so a receiver can be watched without a server. Returns the
// number of lines printed.
int rulefile_check(const char* path);
