#pragma once
// The status page as the program wires it: started from the options, fed
// beside the delivery queue, stopped at the end.
#include "app/options.h"
#include "delivery/delivery.h"
#include "platform/loop.h"
#include "report/reading.h"

// What the page keeps on the loop; its owner (main) passes it down. With
// --spool the per-minute history the page plots is kept in the spool's
// notes: taken back at the start, written once a minute when it changed
// and at the stop.
struct StatusPageRun {
    Loop* loop = nullptr;
    int historyTimer = LOOP_NONE;
    bool keepsHistory = false;
    uint64_t savedGeneration = 0;
    bool tooLargeTold = false;
};

enum : int {
    STATUS_PAGE_URL_SIZE = 272,  // http://[name (253)]:port/ and the NUL
};

// With --status: binds the page's address and starts the server in the
// event loop, with a start-up line saying where it is. False after a line
// saying why it cannot (the start is then refused). Without --status:
// true, and nothing is opened. Call after the spool is open.
bool status_page_start(StatusPageRun& run, Loop& loop, const Options& options,
                       const DeliveryQueue& queue);
// The page's URL as the start-up line gives it ("http://127.0.0.1:9100/"),
// for links to it from elsewhere; "" without --status or when it listens
// on every address, which names no host a link could use.
void status_page_url(const Options& options, char* out, const char* end);
// With --status each reading goes to the page too, before the queue.
void status_page_report(const context& c);
// The history written a last time (with --spool), and the server stopped.
void status_page_stop(StatusPageRun& run);
