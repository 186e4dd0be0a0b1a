#pragma once
#include "http/answer.h"
#include "http/transfer.h"
#include "http/request_text.h"
#include "net/connect.h"
#include "net/stream.h"

// Sizes of the working areas of one request.
enum : int {
    HTTP_TIMEOUT_SECONDS = 5,  // bound on connecting, sending and reading the answer
};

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
// The first bytes decide: HTTP_OK (2xx), HTTP_STATUS, HTTP_NOT_HTTP,
// HTTP_CLOSED_EMPTY for a close before the first byte, or
// HTTP_NO_RECEIVE when a receive failed or the time ran out before they
// were in (a whole status line that did arrive still decides). The stream
// is left open.
[[nodiscard]] int readAnswer(HttpStream& stream, int timeoutMs, int& total, AnswerStatus& status);

// Sends a built request text to the host and port of the URL it was built
// for; HTTP_BAD_URL when that URL cannot be used. The verbose trace hides
// the credentials of an Authorization header.
int httpSend(const char* url, const char* request, AnswerStatus& status);

// "host:port" of a URL (an IPv6 literal in brackets), as the request
// connects to it.
void httpDestination(const char* url, char* out, const char* end);

// Shortens the bounds on connecting, sending and reading the answer, in
// milliseconds; 0 restores the standard HTTP_TIMEOUT_SECONDS. For tests.
void http_set_bounds_ms(int connectMs, int sendMs, int answerMs);
// The bounds in force, for requests begun on the event loop.
TransferBounds http_bounds();

// The request as the trace shows it: the credentials of an Authorization
// header replaced by "***", so no password reaches the terminal or a log.
void http_hide_credentials(const char* request, char* out, const char* end);
