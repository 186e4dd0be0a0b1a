/*
 * Writes whole lines to a file, to stderr or, while no output is chosen, nowhere. Frame formats on
 * the stack and passes its text to Line; Line and Printf hold the mutex for one line. Choosing the
 * output takes no lock, so do it before other threads write.
 */
#include "sim/sim_trace.h"

#include "sim/sim_text.h"

#include <cstdarg>

char* simFormatFrame(char* pos, const char* end, const char* tag, const uint8_t* frame)
{
    pos = simAppendChar(simAppend(pos, end, tag), end, ' ');
    for (int i = 0; i < 64; i++)
        pos = simAppendHexByte(pos, end, frame[i]);
    return pos;
}

CSimOutput::~CSimOutput()
{
    // stderr is borrowed and must stay open.
    if (bOwned && file)
        fclose(file);
}

bool CSimOutput::OpenFile(const char* path)
{
    FILE* f = fopen(path, "we");  // not inherited by the child
    if (!f)
        return false;
    file = f;
    bOwned = true;
    return true;
}

void CSimOutput::UseStderr()
{
    file = stderr;
    bOwned = false;
}

void CSimOutput::Line(const char* text)
{
    if (!file)
        return;
    std::lock_guard<std::mutex> guard(lock);
    fputs(text, file);
    fputc('\n', file);
    fflush(file);
}

void CSimOutput::Frame(const char* tag, const uint8_t* frame)
{
    if (!file)
        return;
    char line[SIM_TRACE_LINE_SIZE];
    // Line takes the lock itself; holding it here would lock the non-recursive mutex twice.
    if (simFormatFrame(line, line + sizeof line, tag, frame))
        Line(line);
}

void CSimOutput::Printf(const char* format, ...)
{
    if (!file)
        return;
    std::lock_guard<std::mutex> guard(lock);
    fputs(prefix, file);
    va_list args;
    va_start(args, format);
    vfprintf(file, format, args);
    va_end(args);
    fputc('\n', file);
    fflush(file);
}
