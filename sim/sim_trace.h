#pragma once
// The simulator's two outputs besides the child's own: the frame trace
// that tests read, and the diagnostics log. Both are written one whole
// line at a time and flushed, from any thread.
#include <cstdint>
#include <cstdio>
#include <mutex>

enum : int {
    // "OUT2 " + 128 hex digits + NUL, with room to spare.
    SIM_TRACE_LINE_SIZE = 8 + 2 * 64 + 1,
};

// "<tag> <128 hex digits>" of one 64-byte frame; nullptr on overflow.
[[nodiscard]] char* simFormatFrame(char* pos, const char* end, const char* tag,
                                   const uint8_t* frame);

class CSimOutput {
public:
    CSimOutput() = default;
    ~CSimOutput();
    CSimOutput(const CSimOutput&) = delete;
    CSimOutput& operator=(const CSimOutput&) = delete;

    // Opens the file for writing, truncated; false when it cannot.
    bool OpenFile(const char* path);
    void UseStderr();
    // Text put in front of every Printf line (the log's "tavrix_sim: ").
    void SetPrefix(const char* text) { prefix = text; }

    bool IsOn() const { return file != nullptr; }
    void Line(const char* text);
    void Frame(const char* tag, const uint8_t* frame);
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    FILE* file = nullptr;
    bool bOwned = false;
    const char* prefix = "";
    std::mutex lock;
};
