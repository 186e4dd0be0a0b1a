/*
 * Passes messages to vprintf while a file-local flag is set; otherwise returns before touching the
 * arguments.
 */
#include "platform/trace.h"

#include <cstdio>

namespace {
bool traceOn = false;
}  // namespace

bool trace_on() { return traceOn; }

void trace_set(bool on) { traceOn = on; }

void trace(const char* format, ...)
{
    if (!traceOn)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}
