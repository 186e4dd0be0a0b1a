#pragma once
// Which Host header the status server answers. A web page the user opens
// elsewhere can point a name of its own at this machine (DNS rebinding)
// and then read the page as its own origin; its requests carry that name.
// So only an IP literal, "localhost" or the name given with
// --status=NAME:PORT is served, each with or without a port.

// True when `host` (the header's value; nullptr when the request has none,
// as an HTTP/1.0 client may send) names this server. `name` is the
// --status name, "" when an address was given.
bool status_host_allowed(const char* host, const char* name);
