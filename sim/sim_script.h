#pragma once
// Script files queue content for the emulated receiver, one item a line:
//   frame <128 hex digits>        a whole reply, served to the next read
//   record <8|9|10> <code hex> <raw hex> <offset seconds> [signal]
//                                 a pending record stamped with the device
//                                 clock at serve time plus the offset
//   blank lines and lines starting with '#' are ignored
#include "sim/receiver_model.h"

enum : int {
    SIM_SCRIPT_OK = 0,
    SIM_SCRIPT_ERR = 1,       // malformed line; the error text says why
    SIM_SCRIPT_NO_FILE = 2,   // cannot open or read the file
};

enum : int { SIM_MAX_SCRIPT_LINE = 512 };  // longer lines are rejected

enum SimScriptKind : int { SIM_ITEM_NONE, SIM_ITEM_FRAME, SIM_ITEM_RECORD };

struct SimScriptItem {
    SimScriptKind kind = SIM_ITEM_NONE;
    uint8_t frame[SIM_FRAME_SIZE] = {};
    SimRecord record;
};

// Parses one line (without its line end, or with it: trailing blanks and
// CR/LF are ignored). SIM_SCRIPT_OK with kind NONE for blank and comment
// lines. On SIM_SCRIPT_ERR a message is written to err..errEnd.
[[nodiscard]] int simParseScriptLine(const char* line, SimScriptItem* item, char* err,
                                     const char* errEnd);

// Reads a whole script into the model's queue; the message of a failure
// names the file and the line. Nothing is queued when any line is bad.
[[nodiscard]] int simLoadScript(const char* path, CReceiverModel& model, char* err,
                                const char* errEnd);
