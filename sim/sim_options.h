#pragma once
// Command line of tavrix_sim: simulator options, then "--" and the command
// to run inside the testbed.
#include "sim/receiver_model.h"

#include <cstdint>

enum : int {
    SIM_OPTIONS_OK = 0,
    SIM_OPTIONS_ERR = 1,  // bad option or value; the error text says which
};

enum SimLogMode : int { SIM_LOG_QUIET, SIM_LOG_STDERR, SIM_LOG_FILE };

// Which transfers of one endpoint a fault hits, numbered from 1 in the
// order they are submitted: transfers skip+1 .. skip+count, and every
// transfer whose number is a multiple of `every` (when not 0).
struct SimFault {
    uint32_t count = 0;
    uint32_t skip = 0;
    uint32_t every = 0;
};

[[nodiscard]] bool simFaultHits(const SimFault& fault, uint64_t transferNumber);

struct SimOptions {
    bool bHelp = false;
    SimLogMode logMode = SIM_LOG_QUIET;
    const char* logPath = nullptr;
    const char* tracePath = nullptr;
    const char* scriptPath = nullptr;
    bool bNoReceiver = false;
    bool bSecondReceiver = false;
    const char* port = "1-2";        // where the first receiver is plugged in
    const char* secondPort = "1-1";  // and the second
    uint32_t unplugAfter = 0;       // 0: never unplugged
    int64_t replugDelayMs = 3000;   // negative: never back
    SimFault stallOut, stallIn, pipeOut, pipeIn;
    uint32_t burstCount = 0;
    int64_t burstAheadSeconds = 0;
    SimModelConfig model;
    int commandIndex = 0;           // argv index of the command; 0: none
};

extern const char simUsage[];

// Parses argv[1..]; the command starts after "--" (or at the first word
// that is not an option). Without --help a command is required.
[[nodiscard]] int simParseOptions(int argc, char** argv, SimOptions* options, char* err,
                                  const char* errEnd);
