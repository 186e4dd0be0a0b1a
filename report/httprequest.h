#pragma once
#include "report/answer.h"
#include "report/connect.h"
#include "report/context.h"
#include "report/request_text.h"
#include "report/stream.h"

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
// Returns one of the HTTP_* codes of platform/results.h; HTTP_OK only for
// an answer whose status line carries a 2xx code.
int Request(const char* host, int port, const char* request);
// The same, and `status` gets what the status line said.
int RequestAnswer(const char* host, int port, const char* request, AnswerStatus& status);

// Reads the server's answer from a connected stream, all within
// `timeoutMs`: pieces of at most 31 bytes until 100 bytes in all have
// arrived (or the whole answer, when it is shorter or its Content-Length
// says it has ended), which the verbose trace shows with every byte that
// is not printable (tabs and line ends aside) as \xNN and the count; then the rest, dropped, until
// the server closes or the body has arrived. `total` gets the count shown.
// The first bytes decide: HTTP_OK (2xx), HTTP_STATUS, HTTP_NOT_HTTP, or
// HTTP_NO_RECEIVE when a receive failed or the time ran out before they
// were in (a whole status line that did arrive still decides). The stream
// is left open.
[[nodiscard]] int readAnswer(HttpStream& stream, int timeoutMs, int& total, AnswerStatus& status);

// Builds the request text for one reading: GET, or POST when `post`, into
// out..end (HTTP_REQUEST_SIZE bytes hold the longest). Returns HTTP_OK, or
// HTTP_TOO_LONG with a line on stderr when the expanded text does not fit.
[[nodiscard]] int httpBuild(const char* url, const char* tmpl, const context& c, bool post,
                            char* out, const char* end);

// Sends a built request text to the host and port of the URL it was built
// for; HTTP_BAD_URL when that URL cannot be used. The verbose trace hides
// the credentials of an Authorization header.
int httpSend(const char* url, const char* request, AnswerStatus& status);

// "host:port" of a URL (an IPv6 literal in brackets), as the request
// connects to it.
void httpDestination(const char* url, char* out, const char* end);

// Builds and sends the request for one reading: GET, or POST when `post`.
int httpRequest(const char* url, const char* tmpl, const context& c, bool post);

// Shortens the bounds on connecting, sending and reading the answer, in
// milliseconds; 0 restores the standard HTTP_TIMEOUT_SECONDS. For tests.
void http_set_bounds_ms(int connectMs, int sendMs, int answerMs);
