#pragma once
// A loopback TCP port on which nothing listens: bound, then closed again.
// Until someone binds it, a connection to it is refused. 0 on failure.
int free_loopback_port();
