#pragma once
// Requests through an HTTP proxy: the proxy's URL, the hosts that bypass
// it, the CONNECT text that opens a tunnel for https and the check of the
// proxy's reply, and the absolute form an http request takes through it.
// The queued request stays as built; the proxied form is made when it is
// sent.
#include <cstddef>

#include "http/answer.h"
#include "http/url.h"

enum : int {
    PROXY_NO_PROXY_SIZE = 1024,  // the --no-proxy list
    // The CONNECT text: its fixed words, the host twice with brackets and
    // port, and the Basic credentials.
    PROXY_CONNECT_SIZE = 64 + 2 * (URL_HOST_SIZE + 8) + URL_CREDENTIALS_SIZE,
    // A request in absolute form: "http://", the host and port, and the
    // Proxy-Authorization line on top of the request as built.
    PROXY_EXTRA_SIZE = 16 + URL_HOST_SIZE + 8 + 32 + URL_CREDENTIALS_SIZE,
    // The proxy's reply to CONNECT: its head must fit here.
    PROXY_REPLY_SIZE = 2048,
};

enum : int {
    PROXY_OK = 0,
    PROXY_BAD = 1,      // not a proxy URL the gateway can use
    PROXY_AGAIN = 2,    // the reply's head has not ended yet
    PROXY_REFUSED = 3,  // the proxy answered CONNECT with a code other than 2xx
    PROXY_NOT_HTTP = 4, // the reply is no HTTP status line, or its head is too long
};

// One proxy: where it is and its Basic credentials (never printed).
struct ProxyServer {
    bool on = false;
    char host[URL_HOST_SIZE] = {};
    bool ipv6Literal = false;
    int port = 0;
    char credentials[URL_CREDENTIALS_SIZE] = {};  // base64 of user:password; empty: none
};

// What --proxy and --no-proxy (or the environment, with --proxy=env) say:
// a proxy for http URLs, one for https URLs, and the hosts that go direct.
struct ProxySettings {
    ProxyServer http;
    ProxyServer https;
    char noProxy[PROXY_NO_PROXY_SIZE] = {};
};

// Reads "[http://][user[:password]@]host:port[/]" into `out`: PROXY_OK or
// PROXY_BAD. The port must be given.
[[nodiscard]] int proxy_parse(const char* text, ProxyServer& out);

// True when `host` is named by the comma-separated `list` (blanks around
// names ignored): a name matches itself and the names below it
// ("example.org" matches "a.example.org", a leading '.' is ignored), "*"
// matches every host. Letter case does not count.
[[nodiscard]] bool proxy_bypassed(const char* list, const char* host);

// The proxy `url` goes through, or nullptr for a direct connection.
const ProxyServer* proxy_for(const ProxySettings& settings, const HttpUrl& url);

// "host:port" of `url` (an IPv6 literal in brackets).
[[nodiscard]] char* proxy_host_port(char* pos, const char* end, const HttpUrl& url);

// Writes the CONNECT request for the host and port of `url`, with the
// proxy's credentials, or "(hidden)" in their place with `hide`. Returns
// the end of the text, or nullptr when it did not fit.
[[nodiscard]] char* proxy_connect_text(char* pos, const char* end, const HttpUrl& url,
                                       const ProxyServer& proxy, bool hide);

// Writes `request` (`length` bytes, as http_build_request made it for
// `url`) in absolute form: "http://host:port" before the path of the
// request line, and the Proxy-Authorization line after it when the proxy
// has credentials ("(hidden)" with `hide`). nullptr when it did not fit.
[[nodiscard]] char* proxy_absolute_request(char* pos, const char* end, const char* request,
                                           size_t length, const HttpUrl& url,
                                           const ProxyServer& proxy, bool hide);

// Checks the first `length` bytes of the proxy's reply to CONNECT:
// PROXY_AGAIN until its head has ended, then PROXY_OK for a 2xx code,
// PROXY_REFUSED with `status` set to the code and phrase, or
// PROXY_NOT_HTTP (also for a head that would not fit PROXY_REPLY_SIZE
// with its terminator). `*headLength` gets the length of the head once it has
// ended.
[[nodiscard]] int proxy_reply_check(const char* reply, size_t length, AnswerStatus& status,
                                    size_t* headLength);

// "HTTP <code> <phrase>" of a refusal, for the failure line.
[[nodiscard]] char* proxy_refusal_text(char* pos, const char* end, const AnswerStatus& status);

// The reply as the trace shows an answer: line ends and tabs as they are,
// any other byte that could drive a terminal as \xNN.
[[nodiscard]] char* proxy_reply_shown(char* pos, const char* end, const char* reply,
                                      size_t length);

// Why the proxy could not be reached, from the HTTP_* result of the
// connect to it, in the words a direct failure uses ("no connection").
[[nodiscard]] const char* proxy_unreached(int result);
