#pragma once
#include <ctime>

// Readings that were not sent because they were older than the recent
// window. They are counted with or without -v, so that a receiver clock
// fallen behind the host's, or a backlog, shows in the journal.

// Counts one such reading, `behindSeconds` older than the host clock.
void neglected_count(time_t behindSeconds);

// Prints on stderr, when readings were counted since the last line and no
// line came in the last 60 s:
//   "<n> readings older than 30 s were not sent (newest <s> s behind the host clock)"
void neglected_report();

// Forgets the count and the last line, as at start-up. For tests only.
void neglected_reset();
