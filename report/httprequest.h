#pragma once
#include "report/context.h"

// Sizes of the working areas of one request.
enum : int {
    HTTP_HOST_SIZE = 256,      // host name, at most 255 characters
    HTTP_PATH_SIZE = 256,      // path, at most 255 characters
    HTTP_TEXT_SIZE = 1024,     // expanded template, at most 1023 characters
    HTTP_TIMEOUT_SECONDS = 5,  // bound on connecting, sending and reading the answer
};

// Expands a message template with the reading's fields ($S $w $i $q $r $v $$).
// Returns the end of the written text, or nullptr when it did not fit
// (the output is then cut and terminated at end - 1).
[[nodiscard]] char* strcatReplaceTags1(char* pos, const char* end, const char* tmpl,
                                       const context& c, bool encode);

// Splits a URL into host, path (each at least 256 bytes) and port, as
// url_parse does (report/url.h); a path longer than 255 characters is cut.
// A bad port gives port 0.
void DecodeURL(const char* url, char* host, char* path, int& port);

// Sends one request text over a new TCP connection and reads the answer.
// Returns one of the HTTP_* codes of platform/results.h.
int Request(const char* host, int port, const char* request);

// Reads the server's answer from the connected socket `fd`: pieces of at
// most 31 bytes until 100 bytes in all have arrived or the peer has closed,
// for at most `timeoutMs` milliseconds in all. The verbose trace shows each
// piece and the total. `total` gets the number of answer bytes. Returns
// HTTP_OK, or HTTP_NO_RECEIVE when a receive fails or the time runs out.
// The descriptor is left open.
[[nodiscard]] int readAnswer(int fd, int timeoutMs, int& total);

// Builds and sends the request for one reading: GET, or POST when `post`.
int httpRequest(const char* url, const char* tmpl, const context& c, bool post);
