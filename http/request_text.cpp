/*
 * Writes an HTTP/1.1 GET or POST into a caller's buffer, and makes a masked copy of such a text
 * for the trace. The append steps take the write position and return the next one; no builder
 * checks it on the way, so a nullptr for a text that does not fit must be handed on to the end.
 * The masking finds its way by the order in which the builders write the headers, so the two have
 * to change together.
 */
#include "http/request_text.h"

#include <cstring>

#include "platform/str.h"

namespace {

// The fixed texts of the two request formats, in the order they are sent.
constexpr char GET_LINE[] = "GET ";
constexpr char POST_LINE[] = "POST ";
constexpr char QUERY_MARK[] = "?";
constexpr char QUERY_JOIN[] = "&";
constexpr char VERSION_END[] = " HTTP/1.1\r\n";
constexpr char HOST_HEADER[] = "Host: ";
constexpr char PORT_MARK[] = ":";
constexpr char LINE_END[] = "\r\n";
constexpr char AUTH_HEADER[] = "Authorization: Basic ";
constexpr char HIDDEN[] = "***";
constexpr char FORM_HEADERS[] =
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
// An InfluxDB write carries line protocol, not a form.
constexpr char LINE_HEADERS[] = "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
// FIXED_TEXT counts FORM_HEADERS alone, so this is what makes the bound cover an InfluxDB write
// too.
static_assert(sizeof LINE_HEADERS <= sizeof FORM_HEADERS, "the form's headers are the longer");
constexpr char CLOSE_HEADER[] = "Connection: close\r\n\r\n";

// The POST format holds every fixed text but the '?' of the GET format,
// which is shorter than FORM_HEADERS, so the POST sum bounds both.
constexpr size_t FIXED_TEXT = (sizeof POST_LINE - 1) + (sizeof VERSION_END - 1) +
                              (sizeof HOST_HEADER - 1) + (sizeof LINE_END - 1) +
                              (sizeof AUTH_HEADER - 1) + (sizeof LINE_END - 1) +
                              (sizeof FORM_HEADERS - 1) + (sizeof LINE_END - 1) +
                              (sizeof CLOSE_HEADER - 1);
// Both sides count two terminating NULs, which cancel out.
static_assert(sizeof GET_LINE + sizeof QUERY_MARK <= sizeof POST_LINE + sizeof FORM_HEADERS,
              "the GET format must not be longer than the POST format");
constexpr size_t BRACKETS = 2;
constexpr size_t PORT_TEXT = 6;      // ":65535"
constexpr size_t LENGTH_DIGITS = 4;  // Content-Length of at most 1023
constexpr size_t TEXT_CHARS = 1023;  // the expanded template
// The sizes include a NUL, hence the - 1 terms. The 1 after the path is for '?' or '&', the last
// one for the NUL that ends the whole request.
static_assert(HTTP_REQUEST_SIZE >= FIXED_TEXT + (URL_HOST_SIZE - 1) + BRACKETS + PORT_TEXT +
                                       (URL_PATH_SIZE - 1) + 1 + TEXT_CHARS +
                                       (URL_CREDENTIALS_SIZE - 1) + (HTTP_HEADERS_SIZE - 1) +
                                       LENGTH_DIGITS + 1,
              "the request area must hold the longest request");

char* appendHostLine(char* pos, const char* end, const HttpUrl& url)
{
    pos = strcat1(pos, end, HOST_HEADER);
    if (url.ipv6Literal)
        pos = strcatch(pos, end, '[');
    pos = strcat1(pos, end, url.host);
    if (url.ipv6Literal)
        pos = strcatch(pos, end, ']');
    // The scheme's default port is left out: for http, 80 gives "Host: name" and 8086 gives "Host:
    // name:8086".
    if (url.port != url_default_port(url.scheme)) {
        pos = strcat1(pos, end, PORT_MARK);
        pos = strcarlong(pos, end, url.port);
    }
    return strcat1(pos, end, LINE_END);
}

char* appendCredentials(char* pos, const char* end, const HttpUrl& url, bool hide)
{
    if (!url.credentials[0])
        return pos;
    pos = strcat1(pos, end, AUTH_HEADER);
    pos = strcat1(pos, end, hide ? HIDDEN : url.credentials);
    return strcat1(pos, end, LINE_END);
}

const char* pathOf(const HttpUrl& url)
{
    // The request line needs a target, so an empty path becomes the root.
    return url.path[0] ? url.path : "/";
}

char* buildGet(char* pos, const char* end, const HttpUrl& url, const char* text, bool hide,
               const char* headers)
{
    pos = strcat1(pos, end, GET_LINE);
    pos = strcat1(pos, end, pathOf(url));
    // A path "/a?x=1" with text "y=2" gives "/a?x=1&y=2". The mark is written for an empty text
    // too, so "/a" becomes "/a?".
    pos = strcat1(pos, end, url.pathHasQuery ? QUERY_JOIN : QUERY_MARK);
    pos = strcat1(pos, end, text);
    pos = strcat1(pos, end, VERSION_END);
    pos = appendHostLine(pos, end, url);
    pos = appendCredentials(pos, end, url, hide);
    pos = strcat1(pos, end, headers);
    return strcat1(pos, end, CLOSE_HEADER);
}

char* buildPost(char* pos, const char* end, const HttpUrl& url, const char* text, bool hide,
                const char* headers)
{
    pos = strcat1(pos, end, POST_LINE);
    pos = strcat1(pos, end, pathOf(url));
    pos = strcat1(pos, end, VERSION_END);
    pos = appendHostLine(pos, end, url);
    pos = appendCredentials(pos, end, url, hide);
    pos = strcat1(pos, end, headers);
    pos = strcat1(pos, end, url_is_influx(url) ? LINE_HEADERS : FORM_HEADERS);
    // Content-Length counts bytes, as strlen does: a two-byte UTF-8 character adds 2.
    pos = strcarlong(pos, end, static_cast<int32_t>(strlen(text)));
    pos = strcat1(pos, end, LINE_END);
    pos = strcat1(pos, end, CLOSE_HEADER);
    return strcat1(pos, end, text);
}

}  // namespace

char* http_build_request(char* pos, const char* end, const HttpUrl& url, const char* text,
                         bool post, bool hideCredentials, const char* headers)
{
    // strlen needs a string, so nullptr becomes an empty one: a POST then sends a length of 0 and
    // no body.
    const char* body = text ? text : "";
    const char* added = headers ? headers : "";
    return post ? buildPost(pos, end, url, body, hideCredentials, added)
                : buildGet(pos, end, url, body, hideCredentials, added);
}

namespace {

// The length of the header line at `p`, with its CR LF; 0 at the end.
size_t headerLineLength(const char* p)
{
    const char* lf = strstr(p, LINE_END);
    // "A: b\r\n" gives 4 + 2 = 6. A last line without CR LF counts to the NUL, so the result is 0
    // only at the end and the loops below always move on.
    return lf ? static_cast<size_t>(lf - p) + 2 : strlen(p);
}

bool startsWith(const char* p, const char* prefix)
{
    return strncmp(p, prefix, strlen(prefix)) == 0;
}

char* copyBytes(char* pos, const char* end, const char* from, size_t n)
{
    for (size_t i = 0; i < n && pos; ++i)
        pos = strcatch(pos, end, from[i]);
    return pos;
}

// An added header line as "Name: (hidden)\r\n".
char* hiddenHeader(char* pos, const char* end, const char* line, size_t n)
{
    const char* colon = static_cast<const char*>(memchr(line, ':', n));
    // Without a colon nothing tells a name from a value, so the whole line is hidden.
    if (!colon)
        return strcat1(pos, end, "(hidden)\r\n");
    pos = copyBytes(pos, end, line, static_cast<size_t>(colon - line) + 1);
    return strcat1(pos, end, " (hidden)\r\n");
}

}  // namespace

void http_request_shown(const char* request, char* out, const char* end)
{
    // The request line and Host are the gateway's; added headers sit
    // between them (or the URL's credentials) and the form or close headers.
    char* pos = strcat1(out, end, "");
    const char* p = request;
    for (int i = 0; i < 2 && *p; ++i) {
        size_t n = headerLineLength(p);
        pos = copyBytes(pos, end, p, n);
        p += n;
    }
    // This takes only the line right after Host; a later Authorization header is masked by the
    // loop below.
    if (startsWith(p, AUTH_HEADER)) {
        pos = strcat1(pos, end, AUTH_HEADER);
        pos = strcat1(pos, end, HIDDEN);
        pos = strcat1(pos, end, LINE_END);
        p += headerLineLength(p);
    }
    // The form prefixes reach into the Content-Length line and the close prefix into the blank
    // line, so an added Content-Type or Connection header followed by some other header is still
    // masked. From the stop on, the text is copied unchanged, a POST body included.
    while (*p && !startsWith(p, FORM_HEADERS) && !startsWith(p, LINE_HEADERS) &&
           !startsWith(p, CLOSE_HEADER) && !startsWith(p, LINE_END)) {
        size_t n = headerLineLength(p);
        pos = hiddenHeader(pos, end, p, n);
        p += n;
    }
    (void)strcat1(pos, end, p);
}
