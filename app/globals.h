#pragma once
// The verbose flag: set by "-v", read by every subsystem that traces.
extern bool bVerbose;
