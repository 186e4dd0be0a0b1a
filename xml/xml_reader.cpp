#include "xml/xml_reader.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

struct XMLElement {
    std::string name;
    int line = 0;  // of the start tag, from 1
    int column = 0;
    std::vector<int> children;       // indices into XMLTree::nodes
    std::vector<std::string> texts;  // trimmed, non-blank runs of character data
};

// All elements of one document in a flat array; nodes[0] is the unnamed
// document node. Children are held by index, so building needs no recursion
// and freeing is one array release, however deep the nesting.
struct XMLTree {
    std::vector<XMLElement> nodes;
};

namespace {

bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isAsciiLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Bytes from 0x80 up are taken as parts of multi-byte name characters.
bool isNameStart(unsigned char c)
{
    return isAsciiLetter(c) || c == '_' || c == ':' || c >= 0x80;
}

bool isNameChar(unsigned char c)
{
    return isNameStart(c) || isDigit(c) || c == '-' || c == '.';
}

unsigned char asciiLower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Names compare without regard to ASCII letter case; nullptr matches any.
bool sameName(const std::string& name, const char* wanted)
{
    if (!wanted)
        return true;
    size_t i = 0;
    for (; i < name.size(); ++i) {
        unsigned char w = static_cast<unsigned char>(wanted[i]);
        if (w == '\0' || asciiLower(static_cast<unsigned char>(name[i])) != asciiLower(w))
            return false;
    }
    return wanted[i] == '\0';
}

int digitValue(unsigned char c, int base)
{
    if (isDigit(c))
        return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Line and column (both from 1) of `at` within the text.
void locate(const char* begin, const char* at, XMLResults& r)
{
    int line = 1;
    int column = 1;
    for (const char* q = begin; q < at; ++q) {
        if (*q == '\n') {
            if (line < INT_MAX)
                ++line;
            column = 1;
        } else if (column < INT_MAX) {
            ++column;
        }
    }
    r.nLine = line;
    r.nColumn = column;
}

// Builds the tree of one text. A cursor walks [begin, end); every step
// either consumes its construct or records the first error and stops the
// walk. The open elements sit on an explicit stack, never on the C stack.
class Parser {
public:
    // `severalRoots`: top-level elements may follow each other (a tag
    // picks one of them); otherwise a second one is an error.
    Parser(const char* text, const char* end, XMLTree& tree, bool severalRoots)
        : begin_(text), p_(text), end_(end), tree_(tree), severalRoots_(severalRoots),
          lineStart_(text), lineCursor_(text)
    {
    }

    bool parseDocument();
    XMLError error() const { return error_; }
    const char* errorAt() const { return errorAt_; }
    // Fills the fields of the results that name what the error met.
    void describeError(XMLResults& r) const;
    // Where non-blank text stood in front of the root element, or nullptr.
    const char* strayAt() const { return strayAt_; }
    // The first comment that held "<!--", or nullptr.
    const char* firstNestedComment() const { return firstNestedComment_; }

private:
    bool fail(XMLError code, const char* at, const std::string& name = std::string(),
              int open = -1);
    bool atTopLevel() const { return open_.size() == 1; }
    bool hasRoot() const { return !tree_.nodes[0].children.empty(); }
    bool lookingAt(const char* literal) const;
    bool skipBlanks();
    bool skipPast(const char* terminator, XMLError unclosed, const char* at);
    bool parseName(std::string* out, XMLError noName, const char* at);
    bool parseReference(std::string& out);
    bool parseCharRef(std::string& out, const char* at);
    bool parseCharData();
    bool parseTopLevelText();
    bool parseMarkup();
    bool parseComment();
    bool parseCData();
    bool parsePI();
    bool parseDoctype();
    bool parseStartTag();
    bool parseAttributes(const char* tag, const std::string& name, bool& selfClosing);
    bool parseAttributeValue(const std::string& attribute);
    bool parseEndTag();
    bool closeMismatch(const char* at, const std::string& name);
    void flushRun();
    void position(const char* at, int& line, int& column);

    const char* begin_;
    const char* p_;
    const char* end_;
    XMLTree& tree_;
    bool severalRoots_;
    std::vector<int> open_{0};  // the document node, then the open elements
    std::string run_;           // character data since the last markup
    std::string scratch_;       // decoded references outside elements, discarded
    XMLError error_ = XML_ERROR_NONE;
    const char* errorAt_ = nullptr;
    std::string errorName_;
    int errorOpen_ = -1;        // element named by the error, index into nodes
    const char* strayAt_ = nullptr;
    const char* nestedComment_ = nullptr;  // last comment that held "<!--"
    const char* firstNestedComment_ = nullptr;
    bool entityDeclared_ = false;
    // Line counting for element positions, which only ever move forward.
    int line_ = 1;
    const char* lineStart_;
    const char* lineCursor_;
};

bool Parser::fail(XMLError code, const char* at, const std::string& name, int open)
{
    if (error_ == XML_ERROR_NONE) {
        error_ = code;
        errorAt_ = at;
        errorName_ = name;
        errorOpen_ = open;
    }
    return false;
}

// Copies a name into a fixed field, cut to fit; the field stays terminated.
template <size_t N>
void copyName(char (&field)[N], const std::string& name)
{
    size_t n = name.size() < N - 1 ? name.size() : N - 1;
    memcpy(field, name.data(), n);
    field[n] = '\0';
}

void Parser::describeError(XMLResults& r) const
{
    copyName(r.name, errorName_);
    if (errorOpen_ > 0) {
        copyName(r.openName, tree_.nodes[errorOpen_].name);
        r.openLine = tree_.nodes[errorOpen_].line;
    }
    size_t n = 0;
    for (const char* q = errorAt_; q && q < end_ && n < sizeof r.found - 1; ++q)
        r.found[n++] = static_cast<unsigned char>(*q);
    r.found[n] = '\0';
    if (nestedComment_ && errorAt_ && nestedComment_ < errorAt_) {
        XMLResults where{};
        locate(begin_, nestedComment_, where);
        r.commentLine = where.nLine;
    }
    r.entityDeclared = entityDeclared_;
}

// Line and column of `at`, counted on from the last position asked for.
void Parser::position(const char* at, int& line, int& column)
{
    for (; lineCursor_ < at; ++lineCursor_) {
        if (*lineCursor_ == '\n') {
            if (line_ < INT_MAX)
                ++line_;
            lineStart_ = lineCursor_ + 1;
        }
    }
    line = line_;
    column = (at - lineStart_ < INT_MAX) ? static_cast<int>(at - lineStart_) + 1 : INT_MAX;
}

bool Parser::lookingAt(const char* literal) const
{
    size_t n = strlen(literal);
    return static_cast<size_t>(end_ - p_) >= n && memcmp(p_, literal, n) == 0;
}

// True when at least one blank was skipped.
bool Parser::skipBlanks()
{
    const char* start = p_;
    while (p_ < end_ && isBlank(static_cast<unsigned char>(*p_)))
        ++p_;
    return p_ != start;
}

// Moves past the next `terminator`; a construct left unterminated is
// reported at `at`, where it began.
bool Parser::skipPast(const char* terminator, XMLError unclosed, const char* at)
{
    size_t n = strlen(terminator);
    for (const char* q = p_; static_cast<size_t>(end_ - q) >= n; ++q) {
        if (memcmp(q, terminator, n) == 0) {
            p_ = q + n;
            return true;
        }
    }
    return fail(unclosed, at);
}

// A name at the cursor; without one, `noName` is reported at `at`.
bool Parser::parseName(std::string* out, XMLError noName, const char* at)
{
    const char* start = p_;
    if (p_ >= end_ || !isNameStart(static_cast<unsigned char>(*p_)))
        return fail(noName, at);
    const char* q = p_;
    while (q < end_ && isNameChar(static_cast<unsigned char>(*q)))
        ++q;
    if (q - start > XML_MAX_NAME)
        return fail(XML_ERROR_NAME_TOO_LONG, start);
    if (out)
        out->assign(start, q);
    p_ = q;
    return true;
}

// "&name;" for the five predefined entities, or a character reference.
bool Parser::parseReference(std::string& out)
{
    static const struct {
        const char* name;
        char ch;
    } predefined[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''},
    };
    const char* at = p_;
    ++p_;
    if (p_ < end_ && *p_ == '#')
        return parseCharRef(out, at);
    std::string name;
    if (!parseName(&name, XML_ERROR_BARE_AMPERSAND, at))
        return false;
    if (p_ >= end_ || *p_ != ';')
        return fail(XML_ERROR_REFERENCE_NOT_CLOSED, at, name);
    ++p_;
    for (const auto& entity : predefined) {
        if (name == entity.name) {
            out.push_back(entity.ch);
            return true;
        }
    }
    return fail(XML_ERROR_UNKNOWN_ENTITY, at, name);
}

// "&#123;" or "&#x7B;", encoded as UTF-8. The value stops growing once it
// is out of range, so any number of digits is safe.
bool Parser::parseCharRef(std::string& out, const char* at)
{
    ++p_;  // '#'
    int base = 10;
    if (p_ < end_ && *p_ == 'x') {
        base = 16;
        ++p_;
    }
    const char* digitsStart = p_;
    uint32_t value = 0;
    int digits = 0;
    for (; p_ < end_; ++p_, ++digits) {
        int d = digitValue(static_cast<unsigned char>(*p_), base);
        if (d < 0)
            break;
        if (value <= 0x10FFFF)
            value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    }
    if (digits == 0 || p_ >= end_ || *p_ != ';')
        return fail(XML_ERROR_CHAR_REF_SYNTAX, at);
    const char* digitsEnd = p_;
    ++p_;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return fail(XML_ERROR_BAD_CHAR_REF, at, std::string(digitsStart, digitsEnd));
    appendUtf8(out, value);
    return true;
}

// Character data passes through byte for byte, references decoded.
bool Parser::parseCharData()
{
    if (atTopLevel())
        return parseTopLevelText();
    while (p_ < end_ && *p_ != '<') {
        if (*p_ == '&') {
            if (!parseReference(run_))
                return false;
            continue;
        }
        const char* start = p_;
        while (p_ < end_ && *p_ != '<' && *p_ != '&')
            ++p_;
        run_.append(start, p_);
    }
    return true;
}

// Outside every element only blanks belong. Text in front of the root is
// remembered (the result is then the document node); after it, an error.
bool Parser::parseTopLevelText()
{
    while (p_ < end_ && *p_ != '<') {
        if (isBlank(static_cast<unsigned char>(*p_))) {
            ++p_;
            continue;
        }
        if (hasRoot())
            return fail(XML_ERROR_TEXT_AFTER_ROOT, p_);
        if (!strayAt_)
            strayAt_ = p_;
        if (*p_ == '&') {
            scratch_.clear();
            if (!parseReference(scratch_))
                return false;
            continue;
        }
        ++p_;
    }
    return true;
}

bool Parser::parseMarkup()
{
    if (lookingAt("<!--"))
        return parseComment();
    if (lookingAt("<![CDATA["))
        return parseCData();
    if (lookingAt("<!DOCTYPE"))
        return parseDoctype();
    if (lookingAt("<!"))
        return fail(XML_ERROR_BAD_DECLARATION, p_);
    if (lookingAt("<?"))
        return parsePI();
    if (lookingAt("</"))
        return parseEndTag();
    return parseStartTag();
}

// Comments do not nest: one that holds "<!--" ends at its first "-->", and
// the rest of what was meant as a comment is read as markup. Where that
// leads to an error, the error names the comment.
bool Parser::parseComment()
{
    flushRun();
    const char* at = p_;
    p_ += 4;
    const char* body = p_;
    if (!skipPast("-->", XML_ERROR_COMMENT_NOT_CLOSED, at))
        return false;
    for (const char* q = body; q + 4 <= p_ - 3; ++q) {
        if (memcmp(q, "<!--", 4) == 0) {
            nestedComment_ = at;
            if (!firstNestedComment_)
                firstNestedComment_ = at;
            break;
        }
    }
    return true;
}

// The section's bytes join the current run of character data as they are;
// outside every element it counts as text.
bool Parser::parseCData()
{
    const char* at = p_;
    if (atTopLevel() && hasRoot())
        return fail(XML_ERROR_TEXT_AFTER_ROOT, at);
    p_ += 9;
    const char* start = p_;
    if (!skipPast("]]>", XML_ERROR_CDATA_NOT_CLOSED, at))
        return false;
    if (atTopLevel()) {
        if (!strayAt_)
            strayAt_ = at;
    } else {
        run_.append(start, p_ - 3);
    }
    return true;
}

// A processing instruction, the XML declaration among them: skipped.
bool Parser::parsePI()
{
    flushRun();
    const char* at = p_;
    p_ += 2;
    if (!parseName(nullptr, XML_ERROR_PI_NO_TARGET, at))
        return false;
    return skipPast("?>", XML_ERROR_PI_NOT_CLOSED, at);
}

// Skipped whole, internal subset included; the declarations in it are not
// honoured, so an entity declared there stays unknown.
bool Parser::parseDoctype()
{
    const char* at = p_;
    if (!atTopLevel())
        return fail(XML_ERROR_MISPLACED_DOCTYPE, at);
    flushRun();
    p_ += 9;
    int depth = 0;
    while (p_ < end_) {
        char c = *p_;
        if (c == '"' || c == '\'') {
            const void* close = memchr(p_ + 1, c, static_cast<size_t>(end_ - p_ - 1));
            if (!close)
                break;
            p_ = static_cast<const char*>(close) + 1;
            continue;
        }
        if (lookingAt("<!--")) {
            p_ += 4;
            if (!skipPast("-->", XML_ERROR_DOCTYPE_NOT_CLOSED, at))
                return false;
            continue;
        }
        if (lookingAt("<!ENTITY"))
            entityDeclared_ = true;
        ++p_;
        if (c == '[')
            ++depth;
        else if (c == ']' && depth > 0)
            --depth;
        else if (c == '>' && depth == 0)
            return true;
    }
    return fail(XML_ERROR_DOCTYPE_NOT_CLOSED, at);
}

bool Parser::parseStartTag()
{
    const char* at = p_;
    ++p_;
    std::string name;
    if (!parseName(&name, XML_ERROR_BARE_LESS_THAN, at))
        return false;
    if (atTopLevel() && hasRoot() && !severalRoots_)
        return fail(XML_ERROR_SECOND_ROOT, at, name, tree_.nodes[0].children[0]);
    bool selfClosing = false;
    if (!parseAttributes(at, name, selfClosing))
        return false;
    if (open_.size() > XML_MAX_DEPTH)
        return fail(XML_ERROR_TOO_DEEP, at);
    flushRun();
    int index = static_cast<int>(tree_.nodes.size());
    tree_.nodes.emplace_back();
    XMLElement& element = tree_.nodes.back();
    element.name = std::move(name);
    position(at, element.line, element.column);
    tree_.nodes[open_.back()].children.push_back(index);
    if (!selfClosing)
        open_.push_back(index);
    return true;
}

// Attributes are checked for form and dropped, up to the tag's end.
bool Parser::parseAttributes(const char* tag, const std::string& name, bool& selfClosing)
{
    for (;;) {
        bool spaced = skipBlanks();
        if (p_ >= end_)
            return fail(XML_ERROR_TAG_NOT_CLOSED, tag, name);
        if (*p_ == '>') {
            ++p_;
            return true;
        }
        if (lookingAt("/>")) {
            p_ += 2;
            selfClosing = true;
            return true;
        }
        if (!spaced || !isNameStart(static_cast<unsigned char>(*p_)))
            return fail(XML_ERROR_BAD_TAG, p_, name);
        const char* attributeAt = p_;
        std::string attribute;
        if (!parseName(&attribute, XML_ERROR_BAD_TAG, p_))
            return false;
        skipBlanks();
        if (p_ >= end_)
            return fail(XML_ERROR_TAG_NOT_CLOSED, tag, name);
        if (*p_ != '=')
            return fail(XML_ERROR_ATTRIBUTE_NO_VALUE, attributeAt, attribute);
        ++p_;
        skipBlanks();
        if (p_ >= end_)
            return fail(XML_ERROR_TAG_NOT_CLOSED, tag, name);
        if (!parseAttributeValue(attribute))
            return false;
    }
}

bool Parser::parseAttributeValue(const std::string& attribute)
{
    if (*p_ != '"' && *p_ != '\'')
        return fail(XML_ERROR_ATTRIBUTE_UNQUOTED, p_, attribute);
    const char* at = p_;
    const char quote = *p_++;
    while (p_ < end_ && *p_ != quote) {
        if (*p_ == '<')
            return fail(XML_ERROR_ATTRIBUTE_LESS_THAN, p_, attribute);
        if (*p_ == '&') {
            scratch_.clear();
            if (!parseReference(scratch_))
                return false;
            continue;
        }
        ++p_;
    }
    if (p_ >= end_)
        return fail(XML_ERROR_ATTRIBUTE_NOT_CLOSED, at, attribute);
    ++p_;
    return true;
}

bool Parser::parseEndTag()
{
    const char* at = p_;
    p_ += 2;
    std::string name;
    if (!parseName(&name, XML_ERROR_BAD_END_TAG, at))
        return false;
    skipBlanks();
    if (p_ >= end_ || *p_ != '>')
        return fail(XML_ERROR_BAD_END_TAG, at, name);
    ++p_;
    if (atTopLevel() || !sameName(name, tree_.nodes[open_.back()].name.c_str()))
        return closeMismatch(at, name);
    flushRun();
    open_.pop_back();
    return true;
}

// An end tag that does not close the innermost open element. When it
// closes one around it, the innermost one was left open; otherwise the end
// tag itself is wrong.
bool Parser::closeMismatch(const char* at, const std::string& name)
{
    if (atTopLevel())
        return fail(XML_ERROR_MISMATCHED_END_TAG, at, name);
    int innermost = open_.back();
    for (size_t k = open_.size() - 1; k-- > 1;) {
        if (sameName(name, tree_.nodes[open_[k]].name.c_str()))
            return fail(XML_ERROR_UNCLOSED_ELEMENT, at, name, innermost);
    }
    return fail(XML_ERROR_MISMATCHED_END_TAG, at, name, innermost);
}

// Ends the current run: trimmed, it becomes the open element's next text.
void Parser::flushRun()
{
    size_t first = 0;
    size_t last = run_.size();
    while (first < last && isBlank(static_cast<unsigned char>(run_[first])))
        ++first;
    while (last > first && isBlank(static_cast<unsigned char>(run_[last - 1])))
        --last;
    if (first < last && !atTopLevel())
        tree_.nodes[open_.back()].texts.emplace_back(run_, first, last - first);
    run_.clear();
}

bool Parser::parseDocument()
{
    while (p_ < end_) {
        bool ok = (*p_ == '<') ? parseMarkup() : parseCharData();
        if (!ok)
            return false;
    }
    flushRun();
    if (!atTopLevel()) {
        // Reported just after the last non-blank byte, not on an empty last line.
        const char* at = end_;
        while (at > begin_ && isBlank(static_cast<unsigned char>(at[-1])))
            --at;
        return fail(XML_ERROR_UNCLOSED_ELEMENT, at, std::string(), open_.back());
    }
    return true;
}

XMLError readWholeFile(const char* name, std::string& out, int& sysError)
{
    FILE* f = name ? fopen(name, "rb") : nullptr;
    if (!f) {
        sysError = name ? errno : ENOENT;
        return sysError == ENOENT ? XML_ERROR_FILE_NOT_FOUND : XML_ERROR_FILE_OPEN;
    }
    XMLError result = XML_ERROR_NONE;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (out.size() + n > static_cast<size_t>(XML_MAX_FILE_SIZE)) {
            result = XML_ERROR_FILE_TOO_LARGE;
            break;
        }
        out.append(chunk, n);
    }
    if (result == XML_ERROR_NONE && ferror(f)) {
        sysError = errno;
        result = XML_ERROR_FILE_READ;
    }
    fclose(f);
    if (result == XML_ERROR_NONE && out.empty())
        result = XML_ERROR_NO_DATA;
    return result;
}

// UTF-16 and UTF-32 by their byte order marks, or by a '<' or a blank
// next to 0 bytes at the start, as an editor writes them without a mark.
XMLError wideEncoding(const std::string& data)
{
    auto byte = [&data](size_t i) {
        return i < data.size() ? static_cast<unsigned char>(data[i]) : 0x100u;
    };
    auto isLead = [](unsigned c) {
        return c == '<' || (c < 0x80 && isBlank(static_cast<unsigned char>(c)));
    };
    if ((byte(0) == 0xFF && byte(1) == 0xFE && byte(2) == 0 && byte(3) == 0) ||
        (byte(0) == 0 && byte(1) == 0 && byte(2) == 0xFE && byte(3) == 0xFF) ||
        (isLead(byte(0)) && byte(1) == 0 && byte(2) == 0 && byte(3) == 0) ||
        (byte(0) == 0 && byte(1) == 0 && byte(2) == 0 && isLead(byte(3))))
        return XML_ERROR_UTF32;
    if ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF) ||
        (isLead(byte(0)) && byte(1) == 0) || (byte(0) == 0 && isLead(byte(1))))
        return XML_ERROR_UTF16;
    return XML_ERROR_NONE;
}

}  // namespace

bool xmlSameName(const char* a, const char* b)
{
    return a && b && sameName(a, b);
}

XMLNode::XMLNode(std::shared_ptr<const XMLTree> tree, int index)
    : tree_(std::move(tree)), index_(index)
{
}

XMLNode XMLNode::parseString(const char* text, const char* tag, XMLResults* results)
{
    XMLResults local;
    XMLResults& r = results ? *results : local;
    r = XMLResults{XML_ERROR_NONE, 0, 0};
    if (!text || !*text) {
        r.error = XML_ERROR_NO_DATA;
        return XMLNode();
    }
    auto tree = std::make_shared<XMLTree>();
    tree->nodes.emplace_back();
    Parser parser(text, text + strlen(text), *tree, tag && *tag);
    if (!parser.parseDocument()) {
        r.error = parser.error();
        locate(text, parser.errorAt(), r);
        parser.describeError(r);
        return XMLNode();
    }
    const std::vector<int>& top = tree->nodes[0].children;
    if (tag && *tag) {
        for (int i : top) {
            if (sameName(tree->nodes[i].name, tag))
                return XMLNode(tree, i);
        }
        r.error = XML_ERROR_TAG_NOT_FOUND;
        return XMLNode();
    }
    if (parser.firstNestedComment()) {
        XMLResults where{};
        locate(text, parser.firstNestedComment(), where);
        r.commentLine = where.nLine;
    }
    const char* stray = parser.strayAt();
    if (top.empty() && !stray) {
        r.error = XML_ERROR_NO_ELEMENT;
        return XMLNode();
    }
    if (!stray)
        return XMLNode(tree, top[0]);
    XMLResults where{};
    locate(text, stray, where);
    r.strayLine = where.nLine;
    r.strayColumn = where.nColumn;
    return XMLNode(tree, 0);
}

XMLNode XMLNode::parseFile(const char* name, const char* tag, XMLResults* results)
{
    std::string data;
    int sysError = 0;
    XMLError error = readWholeFile(name, data, sysError);
    int line = 0;
    if (error == XML_ERROR_NONE && (error = wideEncoding(data)) != XML_ERROR_NONE)
        line = 1;
    if (error != XML_ERROR_NONE) {
        if (results) {
            *results = XMLResults{error, line, line};
            results->sysError = sysError;
        }
        return XMLNode();
    }
    const char* text = data.c_str();
    if (data.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text += 3;
    return parseString(text, tag, results);
}

XMLNode XMLNode::getChildNode(const char* name, int* iterator) const
{
    if (!tree_)
        return XMLNode();
    const std::vector<int>& children = tree_->nodes[index_].children;
    size_t start = (iterator && *iterator > 0) ? static_cast<size_t>(*iterator) : 0;
    for (size_t i = start; i < children.size(); ++i) {
        if (sameName(tree_->nodes[children[i]].name, name)) {
            if (iterator)
                *iterator = static_cast<int>(i + 1);
            return XMLNode(tree_, children[i]);
        }
    }
    return XMLNode();
}

XMLNode XMLNode::getChildNode(const char* name) const
{
    return getChildNode(name, nullptr);
}

int XMLNode::nChildNode(const char* name) const
{
    if (!tree_)
        return 0;
    int count = 0;
    for (int child : tree_->nodes[index_].children) {
        if (sameName(tree_->nodes[child].name, name))
            ++count;
    }
    return count;
}

const char* XMLNode::getText(int index) const
{
    if (!tree_ || index < 0)
        return nullptr;
    const std::vector<std::string>& texts = tree_->nodes[index_].texts;
    if (static_cast<size_t>(index) >= texts.size())
        return nullptr;
    return texts[static_cast<size_t>(index)].c_str();
}

const char* XMLNode::getName() const
{
    return tree_ ? tree_->nodes[index_].name.c_str() : nullptr;
}

int XMLNode::getLine() const
{
    return tree_ ? tree_->nodes[index_].line : 0;
}

int XMLNode::getColumn() const
{
    return tree_ ? tree_->nodes[index_].column : 0;
}
