#pragma once
// A small XML 1.0 reader that builds an element tree, enough for the device
// catalogue: elements, their names and their character data. Attributes are
// checked for well-formedness and dropped; comments, processing instructions
// and a DOCTYPE declaration are skipped.
//
// Nodes are handles to one shared, reference-counted tree: copying a handle
// shares the tree, the last handle frees it, and text pointers stay valid
// while any handle to the tree exists. A default-constructed handle is the
// empty node, on which every query gives nothing.
#include <memory>

// 0 is success; every other code makes the parse return the empty node.
// XMLResults says where each one was found and what it names.
enum XMLError {
    XML_ERROR_NONE = 0,
    XML_ERROR_NO_DATA,               // empty file or text
    XML_ERROR_FILE_NOT_FOUND,        // no file of that name
    XML_ERROR_FILE_OPEN,             // the file exists but cannot be opened (sysError)
    XML_ERROR_FILE_READ,             // reading the file failed (sysError)
    XML_ERROR_FILE_TOO_LARGE,        // more than XML_MAX_FILE_SIZE bytes
    XML_ERROR_UTF16,                 // the file is UTF-16 (a byte order mark or "<" with a 0 byte)
    XML_ERROR_UTF32,                 // the file is UTF-32
    XML_ERROR_NO_ELEMENT,            // nothing but blanks, comments and the like
    XML_ERROR_NAME_TOO_LONG,         // a name longer than XML_MAX_NAME
    XML_ERROR_BARE_AMPERSAND,        // '&' that starts no reference
    XML_ERROR_REFERENCE_NOT_CLOSED,  // "&name" without ';' (name)
    XML_ERROR_UNKNOWN_ENTITY,        // a reference to an undeclared entity (name)
    XML_ERROR_CHAR_REF_SYNTAX,       // "&#" not followed by digits and ';'
    XML_ERROR_BAD_CHAR_REF,          // 0, a surrogate or beyond 0x10FFFF (name: the digits)
    XML_ERROR_BARE_LESS_THAN,        // '<' followed by no name, '/', '!' or '?'
    XML_ERROR_BAD_DECLARATION,       // "<!" that is no comment, CDATA section or DOCTYPE
    XML_ERROR_TAG_NOT_CLOSED,        // a start tag that ends before its '>' (name)
    XML_ERROR_BAD_TAG,               // an unexpected character inside a start tag (name, found)
    XML_ERROR_ATTRIBUTE_NO_VALUE,    // an attribute name without '=' and a value (name: attribute)
    XML_ERROR_ATTRIBUTE_UNQUOTED,    // a value not in ' or " quotes (name: attribute, found)
    XML_ERROR_ATTRIBUTE_NOT_CLOSED,  // a value whose quote is never closed (name: attribute)
    XML_ERROR_ATTRIBUTE_LESS_THAN,   // '<' inside a value (name: attribute)
    XML_ERROR_BAD_END_TAG,           // an end tag without a name or its '>' (name)
    XML_ERROR_MISMATCHED_END_TAG,    // an end tag that closes no open element (name; open)
    XML_ERROR_UNCLOSED_ELEMENT,      // an element still open at the end, or at an end tag
                                     // that closes an element around it (open; name)
    XML_ERROR_TOO_DEEP,              // more than XML_MAX_DEPTH nested elements
    XML_ERROR_COMMENT_NOT_CLOSED,    // "<!--" without "-->"
    XML_ERROR_CDATA_NOT_CLOSED,      // "<![CDATA[" without "]]>"
    XML_ERROR_PI_NOT_CLOSED,         // "<?" without "?>"
    XML_ERROR_PI_NO_TARGET,          // "<?" not followed by a name
    XML_ERROR_DOCTYPE_NOT_CLOSED,    // "<!DOCTYPE" without its '>'
    XML_ERROR_MISPLACED_DOCTYPE,     // a DOCTYPE inside an element
    XML_ERROR_TEXT_AFTER_ROOT,       // non-blank text or CDATA after the root element
    XML_ERROR_SECOND_ROOT,           // a second top-level element (name; open: the root)
    XML_ERROR_TAG_NOT_FOUND,         // no top-level element of the asked name
};

enum : int {
    XML_MAX_DEPTH = 10000,                  // nested elements
    XML_MAX_NAME = 255,                     // bytes of an element, attribute or entity name
    XML_MAX_FILE_SIZE = 4 * 1024 * 1024,    // bytes read by parseFile (about 80 bytes a node)
};

// Outcome of a parse. nLine and nColumn (from 1; 0 when the error has no
// place in the text, as for a file that cannot be read) locate the error;
// columns count bytes. The other fields hold what the error names, as its
// comment in XMLError says; they are empty or 0 otherwise.
struct XMLResults {
    XMLError error;
    int nLine;
    int nColumn;
    char name[XML_MAX_NAME + 1] = {};      // the entity, tag, attribute or second element
    char openName[XML_MAX_NAME + 1] = {};  // the open element an end tag met, or the root
    int openLine = 0;                      // where openName starts
    unsigned char found[5] = {};           // up to 4 bytes at the error, NUL-terminated
    // A comment that held "<!--" and so ended at its first "-->": on an
    // error the last one before it, on success the first one.
    int commentLine = 0;
    bool entityDeclared = false;  // the DOCTYPE declares entities, which are not read
    int sysError = 0;       // errno of a failed open or read
    // On success: non-blank text before the root element, which makes the
    // result the document node (0 when there is none).
    int strayLine = 0;
    int strayColumn = 0;
};

struct XMLTree;

// Whether two element names are the same name to the reader: ASCII letter
// case is ignored, every other byte must match.
bool xmlSameName(const char* a, const char* b);

class XMLNode {
public:
    XMLNode() = default;

    // Parses a zero-terminated text. With one element at the top level and
    // nothing else there but blanks, comments, processing instructions and a
    // DOCTYPE declaration, the result is that element. With non-blank text
    // in front of it it is an unnamed document node holding it (or holding
    // nothing, for text without any element). A second top-level element, or
    // text after the root element, is an error. With a non-empty `tag`
    // several top-level elements may follow each other, and the result is the
    // first of that name. After an error: the empty node.
    static XMLNode parseString(const char* text, const char* tag = nullptr,
                               XMLResults* results = nullptr);
    // Reads the whole file as bytes, refuses UTF-16 and UTF-32, skips a UTF-8
    // byte order mark, and parses the rest as parseString does (up to a NUL
    // byte, if any).
    static XMLNode parseFile(const char* name, const char* tag = nullptr,
                             XMLResults* results = nullptr);

    // First child element named `name` (ASCII letter case ignored; nullptr
    // matches any) at or after position *iterator among the child elements.
    // When found, *iterator becomes its position plus one; otherwise the
    // result is the empty node and *iterator is left alone.
    XMLNode getChildNode(const char* name, int* iterator) const;
    XMLNode getChildNode(const char* name) const;
    // Number of child elements named `name` (nullptr counts all).
    int nChildNode(const char* name) const;
    // Text number `index`: the non-blank runs of character data directly in
    // the element, in order, trimmed of spaces, tabs, CR and LF.
    const char* getText(int index = 0) const;
    // The element's name, "" for the document node, nullptr for the empty node.
    const char* getName() const;
    // Line and column (from 1) of the element's start tag; 0 for the
    // document node and the empty node.
    int getLine() const;
    int getColumn() const;
    bool isEmpty() const { return !tree_; }

private:
    XMLNode(std::shared_ptr<const XMLTree> tree, int index);

    std::shared_ptr<const XMLTree> tree_;
    int index_ = 0;
};
