#pragma once
// Where the status page listens, as --status gives it: "PORT",
// "IPV4:PORT", "[IPV6]:PORT" or "NAME:PORT". Without an address the page is
// bound to 127.0.0.1, so only this machine reaches it unless the user names
// one. A name is looked up once, at the start, and is the one name besides
// "localhost" the page answers to (status/status_host.h).
#include <netinet/in.h>
#include <sys/socket.h>

enum : int {
    STATUS_ADDRESS_OK = 0,
    STATUS_ADDRESS_BAD = -1,
    STATUS_NAME_SIZE = 254,  // a DNS name of at most 253 characters
    // The longest name, ":" and 5 digits; longer is refused.
    STATUS_ADDRESS_TEXT_MAX = STATUS_NAME_SIZE - 1 + 1 + 5,
    STATUS_HOST_SIZE = 46,  // INET6_ADDRSTRLEN
};

struct StatusAddress {
    sockaddr_storage socket;  // family, address and port, ready for bind
    socklen_t length;
    char host[STATUS_HOST_SIZE];  // the address as text, without brackets
    bool ipv6;
    int port;         // 0..65535; 0: one the system picks
    bool loopback;    // 127.0.0.0/8 or ::1: not reachable from the network
    char name[STATUS_NAME_SIZE];  // the name given, "" for an address
};

// Reads the text whole: the port decimal 0..65535 without a sign or
// leading zeros (0 alone picks a free port), an IPv4 address in dotted
// form, an IPv6 address in brackets or a host name (letters, digits, '-'
// and '.', at least one letter). STATUS_ADDRESS_OK, or STATUS_ADDRESS_BAD
// with `out` zeroed. A name leaves the socket address to
// status_address_resolve.
[[nodiscard]] int status_address_parse(const char* text, StatusAddress& out);

// Looks the name up (the system's resolver, waiting for it: this runs
// once, before the event loop) and takes its first address.
// STATUS_ADDRESS_OK, or STATUS_ADDRESS_BAD with the reason in `why`.
[[nodiscard]] int status_address_resolve(StatusAddress& a, char* why, const char* whyEnd);
