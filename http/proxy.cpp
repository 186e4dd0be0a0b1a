#include "http/proxy.h"

#include <strings.h>

#include <cstring>

#include "platform/results.h"
#include "platform/str.h"

namespace {

constexpr char HIDDEN[] = "(hidden)";
constexpr char AUTH_HEADER[] = "Proxy-Authorization: Basic ";
constexpr char LINE_END[] = "\r\n";

char* appendHostPort(char* pos, const char* end, const char* host, bool brackets, int port)
{
    pos = strcat1(pos, end, brackets ? "[" : "");
    pos = strcat1(pos, end, host);
    pos = strcat1(pos, end, brackets ? "]:" : ":");
    return strcarlong(pos, end, port);
}

char* appendAuth(char* pos, const char* end, const ProxyServer& proxy, bool hide)
{
    if (!proxy.credentials[0])
        return pos;
    pos = strcat1(pos, end, AUTH_HEADER);
    pos = strcat1(pos, end, hide ? HIDDEN : proxy.credentials);
    return strcat1(pos, end, LINE_END);
}

char* appendBytes(char* pos, const char* end, const char* from, const char* to)
{
    while (pos && from < to)
        pos = strcatch(pos, end, *from++);
    return pos;
}

// The proxy URL's own form: a scheme of http (or none), a port, and no
// path beyond "/".
bool usableProxyUrl(const char* text, const HttpUrl& url)
{
    const char* hostStart = strstr(text, "://");
    hostStart = hostStart ? hostStart + 3 : text;
    const char* at = strpbrk(hostStart, "@/");
    if (at && *at == '@')
        hostStart = at + 1;
    const char* colon = strrchr(hostStart, ':');
    const char* close = strchr(hostStart, ']');
    bool portGiven = colon && (!close || colon > close);
    return url.scheme == URL_HTTP && url.host[0] && portGiven &&
           (!url.path[0] || strcmp(url.path, "/") == 0);
}

// One entry of the bypass list, without blanks and a leading '.'.
bool entryMatches(const char* name, size_t n, const char* host)
{
    if (n == 1 && name[0] == '*')
        return true;
    if (n > 0 && name[0] == '.') {
        ++name;
        --n;
    }
    size_t h = strlen(host);
    if (n == 0 || n > h || strncasecmp(host + h - n, name, n) != 0)
        return false;
    return n == h || host[h - n - 1] == '.';
}

}  // namespace

int proxy_parse(const char* text, ProxyServer& out)
{
    out = ProxyServer{};
    HttpUrl url;
    const char* reason = nullptr;
    if (url_parse(text, url, reason) != HTTP_OK || !usableProxyUrl(text, url))
        return PROXY_BAD;
    out.on = true;
    (void)strcat1(out.host, out.host + sizeof out.host, url.host);
    out.ipv6Literal = url.ipv6Literal;
    out.port = url.port;
    (void)strcat1(out.credentials, out.credentials + sizeof out.credentials, url.credentials);
    return PROXY_OK;
}

bool proxy_bypassed(const char* list, const char* host)
{
    const char* p = list;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            ++p;
        const char* start = p;
        while (*p && *p != ',')
            ++p;
        const char* stop = p;
        while (stop > start && (stop[-1] == ' ' || stop[-1] == '\t'))
            --stop;
        if (stop > start && entryMatches(start, static_cast<size_t>(stop - start), host))
            return true;
    }
    return false;
}

const ProxyServer* proxy_for(const ProxySettings& settings, const HttpUrl& url)
{
    const ProxyServer& proxy = url.scheme == URL_HTTPS ? settings.https : settings.http;
    if (!proxy.on || proxy_bypassed(settings.noProxy, url.host))
        return nullptr;
    return &proxy;
}

char* proxy_host_port(char* pos, const char* end, const HttpUrl& url)
{
    return appendHostPort(pos, end, url.host, url.ipv6Literal, url.port);
}

char* proxy_connect_text(char* pos, const char* end, const HttpUrl& url,
                         const ProxyServer& proxy, bool hide)
{
    pos = strcat1(pos, end, "CONNECT ");
    pos = appendHostPort(pos, end, url.host, url.ipv6Literal, url.port);
    pos = strcat1(pos, end, " HTTP/1.1\r\nHost: ");
    pos = appendHostPort(pos, end, url.host, url.ipv6Literal, url.port);
    pos = strcat1(pos, end, LINE_END);
    pos = appendAuth(pos, end, proxy, hide);
    return strcat1(pos, end, LINE_END);
}

char* proxy_absolute_request(char* pos, const char* end, const char* request, size_t length,
                             const HttpUrl& url, const ProxyServer& proxy, bool hide)
{
    const char* stop = request + length;
    const char* space = static_cast<const char*>(memchr(request, ' ', length));
    const char* lineEnd = space ? strstr(space, LINE_END) : nullptr;
    if (!space || !lineEnd || lineEnd >= stop)
        return nullptr;
    pos = appendBytes(pos, end, request, space + 1);
    pos = strcat1(pos, end, "http://");
    pos = appendHostPort(pos, end, url.host, url.ipv6Literal, url.port);
    pos = appendBytes(pos, end, space + 1, lineEnd + 2);
    pos = appendAuth(pos, end, proxy, hide);
    return appendBytes(pos, end, lineEnd + 2, stop);
}

int proxy_reply_check(const char* reply, size_t length, AnswerStatus& status, size_t* headLength)
{
    const char* endOfHead = nullptr;
    for (size_t i = 0; i + 3 < length && !endOfHead; ++i) {
        if (memcmp(reply + i, "\r\n\r\n", 4) == 0)
            endOfHead = reply + i + 4;
    }
    if (!endOfHead)
        return length + 1 >= PROXY_REPLY_SIZE ? PROXY_NOT_HTTP : PROXY_AGAIN;
    *headLength = static_cast<size_t>(endOfHead - reply);
    int decided = answer_decide(reply, *headLength, status);
    if (decided == HTTP_OK)
        return PROXY_OK;
    return decided == HTTP_STATUS ? PROXY_REFUSED : PROXY_NOT_HTTP;
}

char* proxy_refusal_text(char* pos, const char* end, const AnswerStatus& status)
{
    pos = strcat1(pos, end, "HTTP ");
    pos = strcarlong(pos, end, status.code);
    pos = strcat1(pos, end, status.reason[0] ? " " : "");
    return strcat1(pos, end, status.reason);
}

char* proxy_reply_shown(char* pos, const char* end, const char* reply, size_t length)
{
    pos = strcat1(pos, end, "");
    for (size_t i = 0; i < length; ++i) {
        unsigned char b = static_cast<unsigned char>(reply[i]);
        bool asIs = b == '\n' || b == '\t' || (b == '\r' && i + 1 < length && reply[i + 1] == '\n');
        pos = asIs ? strcatch(pos, end, static_cast<char>(b)) : answer_escape_byte(pos, end, b);
    }
    return pos;
}

const char* proxy_unreached(int result)
{
    switch (result) {
    case HTTP_NO_NAME: return "name not found";
    case HTTP_NAME_TIMEOUT: return "name lookup timed out";
    case HTTP_NAME_FAILED: return "name lookup failed";
    default: return "no connection";
    }
}
