#pragma once

// The four texts of the rule file, 256 bytes each, in one 1024-byte block.
enum : int {
    RULE_B = 0,  // method selector: 2 selects POST
    RULE_D = 1,  // stored, read by nothing
    RULE_E = 2,  // server URL
    RULE_Z = 3,  // message template
    RULE_SLOT_SIZE = 256,
};
using RuleLines = char[4][RULE_SLOT_SIZE];
extern RuleLines lines;

// Loads the rule file into `lines`. RULEFILE_OK when a Z line was read.
[[nodiscard]] int load_rulefile(const char* path);
// The same into `to`: another output's rule file.
[[nodiscard]] int load_rulefile_into(const char* path, RuleLines& to);

// Names on stderr, one line each, what in the rule file `load_rulefile`
// just read cannot work or will not do what it seems to: no E line, an E
// line that is not a usable URL, a B text that is not a number, a cut Z
// line, and hints on the template. Changes nothing: the gateway starts all
// the same, so a receiver can be watched without a server. Returns the
// number of lines printed.
int rulefile_check(const char* path);
// The same for the texts of `from`, which load_rulefile_into just read.
int rulefile_check_lines(const char* path, const RuleLines& from);
// Why the last load_rulefile failed, in a few words ("" after a success).
const char* rulefile_refusal();
