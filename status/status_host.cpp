/*
 * Decides whether a request's Host value names this server. A bracketed value must hold an IPv6
 * literal; otherwise the text before the first colon must be an IPv4 literal, "localhost" or the
 * given name. Whatever follows the host must be a well-formed port, whose number is not compared
 * with the server's own.
 */
#include "status/status_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

enum : int { HOST_TEXT_MAX = 255, PORT_DIGITS_MAX = 5 };

// "", or ":" and 1 to 5 digits.
bool portPart(const char* text)
{
    if (!*text)
        return true;
    if (*text != ':')
        return false;
    int digits = 0;
    for (const char* p = text + 1; *p; ++p)
        if (*p < '0' || *p > '9' || ++digits > PORT_DIGITS_MAX)
            return false;
    return digits > 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The name matches `want`, letter case aside, a final dot allowed.
bool sameName(const char* name, size_t n, const char* want)
{
    if (n > 0 && name[n - 1] == '.')
        --n;
    size_t w = strlen(want);
    if (w > 0 && want[w - 1] == '.')
        --w;
    // Refuses an empty host, as left by ":80" or by a lone dot.
    if (n == 0 || n != w)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(name[i]) != lower(want[i]))
            return false;
    return true;
}

bool bracketed(const char* host)
{
    const char* close = strchr(host, ']');
    // The length limit leaves room in `text` for the terminating zero.
    if (!close || static_cast<size_t>(close - host - 1) >= INET6_ADDRSTRLEN)
        return false;
    char text[INET6_ADDRSTRLEN];
    size_t n = static_cast<size_t>(close - host - 1);
    memcpy(text, host + 1, n);
    text[n] = '\0';
    in6_addr a;
    // After "[::1]:80" the rest is ":80", which passes; the "x" of "[::1]x" does not.
    return inet_pton(AF_INET6, text, &a) == 1 && portPart(close + 1);
}

}  // namespace

bool status_host_allowed(const char* host, const char* name)
{
    if (!host)
        return true;
    size_t length = strlen(host);
    if (length == 0 || length > HOST_TEXT_MAX)
        return false;
    if (host[0] == '[')
        return bracketed(host);
    const char* colon = strchr(host, ':');
    size_t n = colon ? static_cast<size_t>(colon - host) : length;
    if (!portPart(host + n))
        return false;
    char text[HOST_TEXT_MAX + 1];
    memcpy(text, host, n);
    text[n] = '\0';
    in_addr a;
    // Any IPv4 literal is accepted, whichever address the server is bound to.
    if (inet_pton(AF_INET, text, &a) == 1)
        return true;
    return sameName(text, n, "localhost") || (name && name[0] && sameName(text, n, name));
}
