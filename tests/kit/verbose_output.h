#pragma once
// What the gateway's code prints on standard output with the verbose flag
// set, for tests of a unit that traces what it does.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/trace.h"

// Runs `body` with the verbose flag set and returns what it printed.
template <typename Body>
std::string verboseOutput(Body body)
{
    testing::internal::CaptureStdout();
    trace_set(true);
    body();
    trace_set(false);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
