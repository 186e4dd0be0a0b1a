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
enum XMLError {
    XML_ERROR_NONE = 0,
    XML_ERROR_NO_DATA,             // empty file or text
    XML_ERROR_FILE_NOT_FOUND,      // the file cannot be opened
    XML_ERROR_FILE_READ,           // reading the file failed
    XML_ERROR_FILE_TOO_LARGE,      // more than XML_MAX_FILE_SIZE bytes
    XML_ERROR_NO_ELEMENT,          // nothing but blanks, comments and the like
    XML_ERROR_SYNTAX,              // malformed markup
    XML_ERROR_NAME_TOO_LONG,       // a name longer than XML_MAX_NAME
    XML_ERROR_UNKNOWN_ENTITY,      // a reference to an undeclared entity
    XML_ERROR_BAD_CHAR_REF,        // 0, a surrogate or beyond 0x10FFFF
    XML_ERROR_MISMATCHED_END_TAG,  // an end tag that does not close the open element
    XML_ERROR_UNCLOSED_ELEMENT,    // an element still open at the end
    XML_ERROR_TOO_DEEP,            // more than XML_MAX_DEPTH nested elements
    XML_ERROR_TAG_NOT_FOUND,       // no top-level element of the asked name
};

enum : int {
    XML_MAX_DEPTH = 10000,                  // nested elements
    XML_MAX_NAME = 255,                     // bytes of an element, attribute or entity name
    XML_MAX_FILE_SIZE = 4 * 1024 * 1024,    // bytes read by parseFile (about 80 bytes a node)
};

// Outcome of a parse; nLine and nColumn (from 1) locate the error.
struct XMLResults {
    XMLError error;
    int nLine;
    int nColumn;
};

struct XMLTree;

class XMLNode {
public:
    XMLNode() = default;

    // Parses a zero-terminated text. With one element at the top level and
    // nothing else there but blanks, comments, processing instructions and a
    // DOCTYPE declaration, the result is that element. With several elements,
    // or non-blank text at the top level, it is an unnamed document node
    // holding the top-level elements. With a non-empty `tag` the result is
    // the first top-level element of that name instead. After an error: the
    // empty node.
    static XMLNode parseString(const char* text, const char* tag = nullptr,
                               XMLResults* results = nullptr);
    // Reads the whole file as bytes, skips a UTF-8 byte order mark, and
    // parses the rest as parseString does (up to a NUL byte, if any).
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
    bool isEmpty() const { return !tree_; }

private:
    XMLNode(std::shared_ptr<const XMLTree> tree, int index);

    std::shared_ptr<const XMLTree> tree_;
    int index_ = 0;
};
