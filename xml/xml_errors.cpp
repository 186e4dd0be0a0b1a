/*
 * Turns the outcome of a failed parse into one English reason, appended to the caller's buffer.
 * xmlReason first asks fileReason for a fixed sentence; a nullptr from there sends the error to
 * namedReason, which builds one from the names, line, bytes or errno that the reader left in
 * XMLResults. The write position is handed from append to append without a test, so the helpers
 * must accept the nullptr that an earlier cut returned.
 */
#include "xml/xml_errors.h"

#include <cstdint>
#include <cstring>

#include "platform/str.h"

char* xml_append_name(char* pos, const char* end, const char* name)
{
    return strcatshown(pos, end, name, XML_MAX_NAME);
}

char* xml_append_tag(char* pos, const char* end, const char* open, const char* name)
{
    // The open text must bring its own opening bracket, since only the closing one is added here.
    pos = strcat1(pos, end, open);
    pos = xml_append_name(pos, end, name);
    return strcatch(pos, end, '>');
}

namespace {

char* appendNumber(char* pos, const char* end, long value)
{
    // The reader counts lines in an int and stops at INT_MAX, so narrowing the long loses nothing.
    return strcarlong(pos, end, static_cast<int32_t>(value));
}

// The reasons of the file-level errors, which have no place in the text.
const char* fileReason(XMLError error)
{
    switch (error) {
    case XML_ERROR_NO_DATA:
        return "file is empty";
    case XML_ERROR_FILE_TOO_LARGE:
        // The sentence spells the limit out, so changing the constant stops the build until the
        // text is changed too. A file of exactly 4194304 bytes is still accepted.
        static_assert(XML_MAX_FILE_SIZE == 4 * 1024 * 1024, "the reason names the limit");
        return "file is larger than 4 MiB";
    case XML_ERROR_UTF16:
        return "file is UTF-16; save it as UTF-8";
    case XML_ERROR_UTF32:
        return "file is UTF-32; save it as UTF-8";
    case XML_ERROR_NO_ELEMENT:
        return "file holds no element";
    case XML_ERROR_TEXT_AFTER_ROOT:
        return "text after the root element";
    case XML_ERROR_NAME_TOO_LONG:
        static_assert(XML_MAX_NAME == 255, "the reason names the limit");
        return "name longer than 255 bytes";
    case XML_ERROR_BARE_AMPERSAND:
        return "'&' must be written &amp;";
    case XML_ERROR_CHAR_REF_SYNTAX:
        return "malformed character reference (write &#176; or &#xB0;)";
    case XML_ERROR_BAD_CHAR_REF:
        return "character reference to no valid character";
    case XML_ERROR_BARE_LESS_THAN:
        return "'<' must be written &lt;";
    case XML_ERROR_BAD_DECLARATION:
        return "'<!' starts no comment (<!-- -->), CDATA section or DOCTYPE";
    case XML_ERROR_TOO_DEEP:
        // The element at depth 10000 still parses and the one inside it fails, because the
        // reader's stack also counts the document node.
        static_assert(XML_MAX_DEPTH == 10000, "the reason names the limit");
        return "elements nested more than 10000 deep";
    case XML_ERROR_COMMENT_NOT_CLOSED:
        return "comment is not closed by -->";
    case XML_ERROR_CDATA_NOT_CLOSED:
        return "CDATA section is not closed by ]]>";
    case XML_ERROR_PI_NOT_CLOSED:
        return "processing instruction is not closed by ?>";
    case XML_ERROR_PI_NO_TARGET:
        return "'<?' must be followed by a name";
    case XML_ERROR_DOCTYPE_NOT_CLOSED:
        return "DOCTYPE is not closed by '>'";
    case XML_ERROR_MISPLACED_DOCTYPE:
        return "DOCTYPE inside an element";
    default:
        // Tells xmlReason to try namedReason. A code listed in neither switch ends up there as
        // "malformed XML".
        return nullptr;
    }
}

// The character at the error: one byte, or the bytes of one UTF-8 sequence.
char* appendFoundCharacter(char* pos, const char* end, const unsigned char* found)
{
    char one[5] = {};
    // The lead byte gives the length: 0x41 is 1 byte, 0xC3 is 2, 0xE2 is 3 and 0xF0 is 4. A stray
    // continuation byte such as 0x80 counts as 1.
    size_t n = found[0] < 0xC0 ? 1 : found[0] < 0xE0 ? 2 : found[0] < 0xF0 ? 3 : 4;
    // The zero test stops at the terminator when the text ends inside a sequence. At most 4 bytes
    // are copied, so the fifth stays 0.
    for (size_t k = 0; k < n && found[k]; ++k)
        one[k] = static_cast<char>(found[k]);
    return strcatshown(pos, end, one, sizeof one);
}

// The reasons that name what they met.
char* namedReason(const XMLResults& r, char* pos, const char* end)
{
    switch (r.error) {
    case XML_ERROR_FILE_OPEN:
    case XML_ERROR_FILE_READ:
        pos = strcat1(pos, end, r.error == XML_ERROR_FILE_OPEN ? "cannot be opened: "
                                                               : "cannot be read: ");
        return strcat1(pos, end, strerror(r.sysError));
    case XML_ERROR_REFERENCE_NOT_CLOSED:
        pos = strcatch(pos, end, '&');
        pos = xml_append_name(pos, end, r.name);
        return strcat1(pos, end, " needs a ';' (a lone '&' must be written &amp;)");
    case XML_ERROR_UNKNOWN_ENTITY:
        pos = strcat1(pos, end, "unknown entity &");
        pos = xml_append_name(pos, end, r.name);
        pos = strcatch(pos, end, ';');
        // The flag says that a DOCTYPE declared some entity, not that it declared this one.
        if (r.entityDeclared)
            pos = strcat1(pos, end, " (entities declared in a DOCTYPE are not read)");
        return pos;
    case XML_ERROR_TAG_NOT_CLOSED:
        pos = xml_append_tag(pos, end, "start tag <", r.name);
        return strcat1(pos, end, " is not closed by '>'");
    case XML_ERROR_BAD_TAG:
        pos = strcat1(pos, end, "unexpected '");
        pos = appendFoundCharacter(pos, end, r.found);
        return xml_append_tag(pos, end, "' in the start tag <", r.name);
    case XML_ERROR_ATTRIBUTE_NO_VALUE:
        pos = strcat1(pos, end, "attribute ");
        pos = xml_append_name(pos, end, r.name);
        return strcat1(pos, end, " has no value (write name=\"value\")");
    case XML_ERROR_ATTRIBUTE_UNQUOTED:
        pos = strcat1(pos, end, "the value of attribute ");
        pos = xml_append_name(pos, end, r.name);
        // U+2018 to U+201F are E2 80 98 to E2 80 9F in UTF-8; a left double quote, U+201C, is E2
        // 80 9C. The error position is the first byte of the value, so found begins with the
        // quote.
        if (r.found[0] == 0xE2 && r.found[1] == 0x80 && r.found[2] >= 0x98 && r.found[2] <= 0x9F)
            return strcat1(pos, end, " is in curly quotes; use \" or '");
        return strcat1(pos, end, " must be in quotes \" or '");
    case XML_ERROR_ATTRIBUTE_NOT_CLOSED:
        pos = strcat1(pos, end, "the value of attribute ");
        pos = xml_append_name(pos, end, r.name);
        return strcat1(pos, end, " has no closing quote");
    case XML_ERROR_ATTRIBUTE_LESS_THAN:
        pos = strcat1(pos, end, "'<' in the value of attribute ");
        pos = xml_append_name(pos, end, r.name);
        return strcat1(pos, end, " must be written &lt;");
    case XML_ERROR_BAD_END_TAG:
        // One code covers two failures: no name after the slash leaves the name empty, while a
        // missing '>' comes with the name already read.
        if (!r.name[0])
            return strcat1(pos, end, "end tag without a name");
        pos = xml_append_tag(pos, end, "end tag </", r.name);
        return strcat1(pos, end, " is not closed by '>'");
    case XML_ERROR_MISMATCHED_END_TAG:
        pos = xml_append_tag(pos, end, "end tag </", r.name);
        // No open name means the end tag stood outside every element.
        if (!r.openName[0])
            return strcat1(pos, end, " has no start tag");
        return xml_append_tag(pos, end, " does not match <", r.openName);
    case XML_ERROR_UNCLOSED_ELEMENT:
        pos = xml_append_tag(pos, end, "<", r.openName);
        pos = strcat1(pos, end, " opened at line ");
        pos = appendNumber(pos, end, r.openLine);
        return strcat1(pos, end, " is not closed");
    case XML_ERROR_SECOND_ROOT:
        pos = xml_append_tag(pos, end, "element <", r.name);
        // Here openName is the first top-level element, which is already closed.
        return xml_append_tag(pos, end, " after the end of the root element <", r.openName);
    case XML_ERROR_TAG_NOT_FOUND:
        return strcat1(pos, end, "no top-level element of the asked name");
    default:
        return strcat1(pos, end, "malformed XML");
    }
}

}  // namespace

char* xmlReason(const XMLResults& r, char* pos, const char* end)
{
    // Without this early return both codes would fall through to "malformed XML". It also keeps
    // the comment note off a successful parse, which can have commentLine set.
    if (r.error == XML_ERROR_NONE || r.error == XML_ERROR_FILE_NOT_FOUND)
        return strcat1(pos, end, "");
    const char* fixed = fileReason(r.error);
    pos = fixed ? strcat1(pos, end, fixed) : namedReason(r, pos, end);
    // The line is set when a comment holding a second opener began before the error. If such a
    // comment ends early inside a, a leftover end tag b is reported as not matching a, and this
    // note points to the likely cause.
    if (r.commentLine > 0) {
        pos = strcat1(pos, end, " (the comment at line ");
        pos = appendNumber(pos, end, r.commentLine);
        pos = strcat1(pos, end, " holds \"<!--\"; comments do not nest)");
    }
    return pos;
}
