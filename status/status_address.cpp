/*
 * Turns the text of a listening address into a filled socket address, in two stages. Parsing cuts
 * the text at its last colon and reads the port first, because the literal readers copy `out.port`
 * into the socket structure. A numeric host is complete after parsing. A name is only stored, and
 * the resolve step later looks it up and passes the first result, as text, through the same
 * literal readers.
 */
#include "status/status_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "platform/str.h"

namespace {

constexpr int PORT_MAX = 65535;
constexpr int PORT_DIGITS_MAX = 5;

// The whole text as a port; -1 when it is not one.
int readPort(const char* text)
{
    int port = 0;
    int digits = 0;
    for (const char* p = text; *p; ++p) {
        // The digit count is checked before the multiplication, so `port` reaches 99999 at most
        // and cannot overflow. "65536" passes this loop and is refused by the range test after it.
        if (*p < '0' || *p > '9' || ++digits > PORT_DIGITS_MAX)
            return -1;
        port = port * 10 + (*p - '0');
    }
    // "0" passes, but "080" is refused for its leading zero and "" for having no digit.
    if (digits == 0 || (digits > 1 && text[0] == '0') || port > PORT_MAX)
        return -1;
    return port;
}

bool readIpv4(const char* host, StatusAddress& out)
{
    sockaddr_in sin{};
    // A failure here leaves `out` untouched, so the parser can go on and try the same text as a
    // name.
    if (inet_pton(AF_INET, host, &sin.sin_addr) != 1)
        return false;
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(out.port));
    memcpy(&out.socket, &sin, sizeof sin);
    out.length = sizeof sin;
    out.loopback = (ntohl(sin.sin_addr.s_addr) >> 24) == 127;
    return true;
}

bool readIpv6(const char* host, StatusAddress& out)
{
    sockaddr_in6 sin6{};
    if (inet_pton(AF_INET6, host, &sin6.sin6_addr) != 1)
        return false;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(out.port));
    memcpy(&out.socket, &sin6, sizeof sin6);
    out.length = sizeof sin6;
    out.ipv6 = true;
    out.loopback = IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr);
    return true;
}

// A host name as DNS writes one; a letter is needed so that a broken
// IPv4 address ("1.2.3") is not taken for a name.
bool readName(const char* host, StatusAddress& out)
{
    bool letter = false;
    for (const char* p = host; *p; ++p) {
        char c = *p;
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
        letter = letter || alpha;
    }
    // Refuses a leading dash or dot and an empty label in the middle; one dot at the end passes.
    if (!letter || host[0] == '-' || host[0] == '.' || strstr(host, ".."))
        return false;
    return strcat1(out.name, out.name + sizeof out.name, host) != nullptr;
}

// Takes one resolved address with the port already read.
void takeAddress(const sockaddr* sa, StatusAddress& a)
{
    // Going through text lets the literal readers set socket, length and flags just as for a typed
    // address. They take the port from `a.port`, so it must still hold the parsed value.
    char text[STATUS_HOST_SIZE] = "";
    if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        (void)inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        (void)readIpv6(text, a);
    } else {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
        (void)inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        (void)readIpv4(text, a);
    }
    a.host[0] = '\0';
    (void)strcat1(a.host, a.host + sizeof a.host, text);
}

// Splits "host:port" or "[host]:port" at its last colon; false when the
// form is wrong. `host` gets the address without brackets.
bool split(const char* text, char* host, const char* hostEnd, const char*& portText, bool& v6)
{
    // The last colon is the one before the port, since an IPv6 address has colons of its own. In
    // "[::1]:80" it is at index 5, `first` moves to 1 and `last` to 4, which gives the 3
    // characters "::1" and the port text "80".
    const char* colon = strrchr(text, ':');
    if (!colon)
        return false;
    const char* first = text;
    const char* last = colon;
    v6 = text[0] == '[';
    if (v6) {
        // "[::1]" without a port ends here: its last colon is inside the brackets and has no ']'
        // before it.
        if (colon == text || colon[-1] != ']')
            return false;
        ++first;
        --last;
    } else if (memchr(text, ':', static_cast<size_t>(colon - text))) {
        return false;  // an IPv6 address needs its brackets
    }
    size_t n = static_cast<size_t>(last - first);
    if (n == 0 || n >= static_cast<size_t>(hostEnd - host))
        return false;
    memcpy(host, first, n);
    host[n] = '\0';
    portText = colon + 1;
    return true;
}

int fail(StatusAddress& out)
{
    memset(&out, 0, sizeof out);
    return STATUS_ADDRESS_BAD;
}

}  // namespace

int status_address_parse(const char* text, StatusAddress& out)
{
    memset(&out, 0, sizeof out);
    if (!text || strlen(text) > STATUS_ADDRESS_TEXT_MAX)
        return fail(out);
    // Used when the text has no colon: "8080" is then read whole as the port, on 127.0.0.1.
    char host[STATUS_NAME_SIZE] = "127.0.0.1";
    const char* portText = text;
    bool v6 = false;
    if (strchr(text, ':') && !split(text, host, host + sizeof host, portText, v6))
        return fail(out);
    out.port = readPort(portText);
    if (out.port < 0)
        return fail(out);
    if (v6 ? readIpv6(host, out) : (readIpv4(host, out) || readName(host, out))) {
        // For a name `host` gets nothing yet; the resolve step fills it with the address found.
        if (!strcat1(out.host, out.host + sizeof out.host, out.name[0] ? "" : host))
            return fail(out);
        return STATUS_ADDRESS_OK;
    }
    return fail(out);
}

int status_address_resolve(StatusAddress& a, char* why, const char* whyEnd)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int e = getaddrinfo(a.name, nullptr, &hints, &found);
    if (e != 0 || !found) {
        char* pos = strcat1(strcat1(why, whyEnd, "cannot look up "), whyEnd, a.name);
        (void)strcat1(strcat1(pos, whyEnd, ": "), whyEnd, e ? gai_strerror(e) : "no address");
        if (found)
            freeaddrinfo(found);
        return STATUS_ADDRESS_BAD;
    }
    // The address belongs to the resolver's list, so it must be taken before the list is freed.
    takeAddress(found->ai_addr, a);
    freeaddrinfo(found);
    return STATUS_ADDRESS_OK;
}
