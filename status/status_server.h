#pragma once
// The status server: libmicrohttpd, opened with dlopen only when the page
// is asked for (the library pulls in GnuTLS and its helpers, which a
// gateway without the page must not carry), run inside the gateway's event
// loop (platform/loop.h): its epoll descriptor is watched, its time-outs
// are a timer, and MHD_run does its
// work without blocking. No thread of the library's own.
//
// GET and HEAD only (others get 405 with "Allow: GET, HEAD"), at most
// STATUS_CONNECTIONS_MAX connections and STATUS_CLIENT_CONNECTIONS_MAX of
// one client address, STATUS_REQUEST_MEMORY bytes for a request's line and
// headers, STATUS_IDLE_SECONDS for a connection that sends nothing and the
// times of status/status_deadline.h for one that trickles; a Host header
// that names another server gets 421 (status/status_host.h).
#include "status/status_address.h"

struct Loop;

enum : int {
    STATUS_CONNECTIONS_MAX = 16,
    STATUS_CLIENT_CONNECTIONS_MAX = 4,
    STATUS_IDLE_SECONDS = 2,
    STATUS_REQUEST_MEMORY = 8 * 1024,  // a longer request line or header block is refused
    STATUS_WHY_SIZE = 320,
};

// Binds the address, opens the library and adds the server to the event
// loop. STATUS_OK, or STATUS_NO_LISTEN / STATUS_NO_LIBRARY /
// STATUS_NO_SOURCE with the reason in `why`.
[[nodiscard]] int status_server_start(Loop& loop, const StatusAddress& address, char* why,
                                      const char* whyEnd);
// The port it listens on (the one the system picked for port 0); 0 when
// it does not run.
int status_server_port();
// False when the address it listens on is reachable from the network.
bool status_server_loopback();
// Stops the server and closes its connections; the library stays mapped.
void status_server_stop();
