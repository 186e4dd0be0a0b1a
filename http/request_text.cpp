/*
 * Turns a parsed URL and an expanded text into the bytes of one GET or POST request.
 * http_build_request picks the format; both builders share the Host and Authorization steps, and
 * differ in where the text goes: into the request line for GET, after the headers for POST. The
 * write position is handed from one append to the next without a check in between, and the last
 * append's result goes back to the caller.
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
// http_hide_credentials in client.cpp searches for this same text after a line end, so a change of
// spelling here must be made there too, or the trace would show the credentials.
constexpr char AUTH_HEADER[] = "Authorization: Basic ";
constexpr char HIDDEN[] = "***";
constexpr char FORM_HEADERS[] =
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
// Its second line end is the blank line that closes the headers, so it must come last of them.
constexpr char CLOSE_HEADER[] = "Connection: close\r\n\r\n";

// The POST format holds every fixed text but the '?' of the GET format,
// which is shorter than FORM_HEADERS, so the POST sum bounds both.
constexpr size_t FIXED_TEXT = (sizeof POST_LINE - 1) + (sizeof VERSION_END - 1) +
                              (sizeof HOST_HEADER - 1) + (sizeof LINE_END - 1) +
                              (sizeof AUTH_HEADER - 1) + (sizeof LINE_END - 1) +
                              (sizeof FORM_HEADERS - 1) + (sizeof LINE_END - 1) +
                              (sizeof CLOSE_HEADER - 1);
static_assert(sizeof GET_LINE + sizeof QUERY_MARK <= sizeof POST_LINE + sizeof FORM_HEADERS,
              "the GET format must not be longer than the POST format");
constexpr size_t BRACKETS = 2;
constexpr size_t PORT_TEXT = 6;      // ":65535"
constexpr size_t LENGTH_DIGITS = 4;  // Content-Length of at most 1023
constexpr size_t TEXT_CHARS = 1023;  // the expanded template
// The first 1 is the '?' or '&', the last the closing NUL.
static_assert(HTTP_REQUEST_SIZE >= FIXED_TEXT + (URL_HOST_SIZE - 1) + BRACKETS + PORT_TEXT +
                                       (URL_PATH_SIZE - 1) + 1 + TEXT_CHARS +
                                       (URL_CREDENTIALS_SIZE - 1) + LENGTH_DIGITS + 1,
              "the request area must hold the longest request");

char* appendHostLine(char* pos, const char* end, const HttpUrl& url)
{
    pos = strcat1(pos, end, HOST_HEADER);
    if (url.ipv6Literal)
        pos = strcatch(pos, end, '[');
    pos = strcat1(pos, end, url.host);
    if (url.ipv6Literal)
        pos = strcatch(pos, end, ']');
    // Host "::1" as an IPv6 literal on port 8080 gives "Host: [::1]:8080"; the brackets keep the
    // address's colons apart from the port's.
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
    // An empty path would leave the request line without a target; with "/" and the text "a=1" it
    // reads "GET /?a=1 HTTP/1.1".
    return url.path[0] ? url.path : "/";
}

char* buildGet(char* pos, const char* end, const HttpUrl& url, const char* text, bool hide)
{
    pos = strcat1(pos, end, GET_LINE);
    pos = strcat1(pos, end, pathOf(url));
    // The joining mark is written even when the text is empty, so "/p" is then sent as "/p?".
    pos = strcat1(pos, end, url.pathHasQuery ? QUERY_JOIN : QUERY_MARK);
    pos = strcat1(pos, end, text);
    pos = strcat1(pos, end, VERSION_END);
    pos = appendHostLine(pos, end, url);
    pos = appendCredentials(pos, end, url, hide);
    return strcat1(pos, end, CLOSE_HEADER);
}

char* buildPost(char* pos, const char* end, const HttpUrl& url, const char* text, bool hide)
{
    pos = strcat1(pos, end, POST_LINE);
    pos = strcat1(pos, end, pathOf(url));
    pos = strcat1(pos, end, VERSION_END);
    pos = appendHostLine(pos, end, url);
    pos = appendCredentials(pos, end, url, hide);
    pos = strcat1(pos, end, FORM_HEADERS);
    // FORM_HEADERS stops right after "Content-Length: ", so the number must follow at once. It
    // counts the bytes of the same text appended last: "a=1" gives 3.
    pos = strcarlong(pos, end, static_cast<int32_t>(strlen(text)));
    pos = strcat1(pos, end, LINE_END);
    pos = strcat1(pos, end, CLOSE_HEADER);
    return strcat1(pos, end, text);
}

}  // namespace

char* http_build_request(char* pos, const char* end, const HttpUrl& url, const char* text,
                         bool post, bool hideCredentials)
{
    // A null text counts as empty: a POST then announces a length of 0.
    const char* body = text ? text : "";
    return post ? buildPost(pos, end, url, body, hideCredentials)
                : buildGet(pos, end, url, body, hideCredentials);
}
