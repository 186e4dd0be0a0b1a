#pragma once
// The text of one reading: the message template expanded with the
// reading's fields, and the request that carries it.
#include "report/reading.h"

enum : int {
    HTTP_TEXT_SIZE = 1024,  // expanded template, at most 1023 characters
};

// Expands a message template with the reading's fields ($S $w $i $q $r $v $$).
// Returns the end of the written text, or nullptr when it did not fit
// (the output is then cut and terminated at end - 1).
[[nodiscard]] char* strcatReplaceTags1(char* pos, const char* end, const char* tmpl,
                                       const context& c, bool encode);

// Builds the request text for one reading: GET, or POST when `post`, into
// out..end (HTTP_REQUEST_SIZE bytes hold the longest). Returns HTTP_OK, or
// HTTP_TOO_LONG with a line on stderr when the expanded text does not fit.
// `headers` ("Name: value\r\n" lines, or nullptr) are added to it.
[[nodiscard]] int httpBuild(const char* url, const char* tmpl, const context& c, bool post,
                            char* out, const char* end, const char* headers = nullptr);
