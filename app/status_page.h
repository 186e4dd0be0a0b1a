#pragma once
// The status page as the program wires it: started from the options, fed
// beside the delivery queue, stopped at the end.
#include "app/options.h"
#include "delivery/delivery.h"
#include "report/reading.h"

struct Loop;

enum : int {
    STATUS_PAGE_URL_SIZE = 272,  // http://[name (253)]:port/ and the NUL
};

// With --status: binds the page's address and starts the server in the
// event loop, with a start-up line saying where it is. False after a line
// saying why it cannot (the start is then refused). Without --status:
// true, and nothing is opened.
bool status_page_start(Loop& loop, const Options& options, const DeliveryQueue& queue);
// The page's URL as the start-up line gives it ("http://127.0.0.1:9100/"),
// for links to it from elsewhere; "" without --status or when it listens
// on every address, which names no host a link could use.
void status_page_url(const Options& options, char* out, const char* end);
// With --status each reading goes to the page too, before the queue.
void status_page_report(const context& c);
void status_page_stop();
