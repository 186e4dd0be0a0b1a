#pragma once
// The bytes of one request: the request line, the headers and, for POST,
// the body, from the parsed URL and the expanded template text.
#include "http/url.h"

enum : int {
    // The longest request: the fixed texts, a host of 255 characters in
    // brackets with ":65535", a path of 3 * 255, the '?' or '&', a text of
    // 1023, the Basic credentials and a Content-Length of 4 digits, with
    // room to spare (checked in request_text.cpp).
    HTTP_REQUEST_SIZE = 4096,
};

// Writes the request for `text` (a GET query, or with `post` a form body)
// at `pos`. GET joins the text to a path that already holds a query with
// '&', else with '?'. The Authorization header follows Host when the URL
// carries credentials; `hideCredentials` writes "***" in their place, for
// the trace. Returns the end of the text, or nullptr when it did not fit.
[[nodiscard]] char* http_build_request(char* pos, const char* end, const HttpUrl& url,
                                       const char* text, bool post, bool hideCredentials);
