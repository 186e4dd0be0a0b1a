#pragma once
// The bytes of one request: the request line, the headers and, for POST,
// the body, from the parsed URL and the expanded template text.
#include "http/url.h"

enum : int {
    // The headers a rule file adds, "Name: value\r\n" each: 8 lines of at
    // most 253 characters and their CR LF, and the NUL.
    HTTP_HEADERS_SIZE = 2048,
    // The longest request: the fixed texts, a host of 255 characters in
    // brackets with ":65535", a path of 3 * 255, the '?' or '&', a text of
    // 1023, the Basic credentials, the added headers and a Content-Length
    // of 4 digits, with room to spare (checked in request_text.cpp).
    HTTP_REQUEST_SIZE = 4096 + HTTP_HEADERS_SIZE,
};

// Writes the request for `text` (a GET query, or with `post` a form body)
// at `pos`. GET joins the text to a path that already holds a query with
// '&', else with '?'. The Authorization header follows Host when the URL
// carries credentials; `hideCredentials` writes "***" in their place, for
// the trace. `headers` ("Name: value\r\n" lines, or nullptr) come after
// them. Returns the end of the text, or nullptr when it did not fit.
[[nodiscard]] char* http_build_request(char* pos, const char* end, const HttpUrl& url,
                                       const char* text, bool post, bool hideCredentials,
                                       const char* headers = nullptr);

// The request as the trace shows it: the credentials of the URL's
// Authorization header as "***" and every added header's value as
// "(hidden)", so no secret reaches the terminal or a log.
void http_request_shown(const char* request, char* out, const char* end);
