#pragma once
// The status page as the program wires it: started from the options, fed
// beside the delivery queue, stopped at the end.
#include "app/options.h"
#include "delivery/delivery.h"
#include "report/reading.h"

struct Loop;

// With --status: binds the page's address and starts the server in the
// event loop, with a start-up line saying where it is. False after a line
// saying why it cannot (the start is then refused). Without --status:
// true, and nothing is opened.
bool status_page_start(Loop& loop, const Options& options, const DeliveryQueue& queue);
// With --status each reading goes to the page too, before the queue.
void status_page_report(const context& c);
void status_page_stop();
