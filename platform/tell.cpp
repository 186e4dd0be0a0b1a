#include "platform/tell.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {

// Formats into one buffer and writes it with a single write; only a write
// that a signal cut short or the kernel took in part is carried on.
void tellv(const char* format, va_list args)
{
    char line[TELL_LINE_SIZE];
    int n = vsnprintf(line, sizeof line, format, args);
    if (n <= 0)
        return;
    size_t length = static_cast<size_t>(n);
    if (length >= sizeof line) {
        length = sizeof line - 1;
        line[length - 1] = '\n';
    }
    const char* pos = line;
    while (length > 0) {
        ssize_t wrote = write(STDERR_FILENO, pos, length);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;  // nowhere to tell it: the line is lost, not the run
        pos += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

}  // namespace

void tell(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    tellv(format, args);
    va_end(args);
}

bool tell_limited(TellLimit& limit, int64_t nowMs, int64_t everyMs, const char* format, ...)
{
    if (limit.told && nowMs - limit.lastMs < everyMs) {
        ++limit.held;
        return false;
    }
    va_list args;
    va_start(args, format);
    tellv(format, args);
    va_end(args);
    limit.told = true;
    limit.lastMs = nowMs;
    limit.held = 0;
    return true;
}
