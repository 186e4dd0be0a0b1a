#pragma once
// The verbose trace ("-v"): one switch, and the one routine that prints
// to standard output while it is on. Every layer traces through here.
#include <cstdarg>

// True while "-v" is in force.
bool trace_on();
// Turns the trace on or off; off at start.
void trace_set(bool on);

// printf to standard output while the trace is on; nothing otherwise.
__attribute__((format(printf, 1, 2))) void trace(const char* format, ...);
