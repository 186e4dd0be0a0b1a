#pragma once
// A loopback TCP port on which nothing listens: bound, then closed again.
// Until someone binds it, a connection to it is refused. 0 on failure.
int free_loopback_port();

// A TCP socket bound to the loopback `address` (IPv4 or IPv6) and `port`
// without listening: a connection there is refused, and nothing else can
// take the port while the caller keeps the descriptor. -1 on failure.
int hold_loopback_port(const char* address, int port);
