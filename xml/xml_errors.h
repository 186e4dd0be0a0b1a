#pragma once
// What the XML reader refused, in words a user understands, with names and
// characters from the file shown safely (bytes outside printable ASCII as
// \xhh). platform/str.h rules: each returns the new end, nullptr once cut.
#include "xml/xml_reader.h"

// Why the reader refused a text; "" for an absent file
// (XML_ERROR_FILE_NOT_FOUND) and for success.
char* xmlReason(const XMLResults& results, char* pos, const char* end);

// A name from the file, at most XML_MAX_NAME bytes of it.
[[nodiscard]] char* xml_append_name(char* pos, const char* end, const char* name);
// `open`, the name and '>': "<devicetype>", "end tag </p>".
[[nodiscard]] char* xml_append_tag(char* pos, const char* end, const char* open, const char* name);
