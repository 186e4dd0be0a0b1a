#pragma once
#include "report/reading.h"

// Walks the records of one 64-byte receiver reply, converts each by the
// catalogue and reports the recent ones. Returns how many records came
// stamped more than 5 s ahead of the host clock: the receiver's clock is
// set again once enough of them have come.
int processData(unsigned char* reply);

// Where recent readings go. The program hands them to the delivery queue;
// nullptr (the start) drops them.
using ReportFn = int (*)(const context& c);
void processData_set_reporter(ReportFn fn);
