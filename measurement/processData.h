#pragma once
#include "report/context.h"

// Walks the records of one 64-byte receiver reply, converts each by the
// catalogue and reports the recent ones. Always 0.
int processData(unsigned char* reply);

// Where recent readings go: queued for delivery (delivery_enqueue) unless
// a test or benchmark swaps it.
using ReportFn = int (*)(const char* url, const char* tmpl, const context& c, bool post);
void processData_set_reporter(ReportFn fn);  // nullptr restores delivery_enqueue
