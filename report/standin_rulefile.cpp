// Temporary stand-in until the rule-file loader lands.
#include "report/rulefile.h"
#include "platform/results.h"
char lines[4][RULE_SLOT_SIZE];
int load_rulefile(const char*) { return RULEFILE_ERR; }
