/*
 * Turns XML text into a read-only tree of element names and text runs and hands out handles into
 * it. parseFile loads the bytes and passes them to parseString, which runs one Parser over them,
 * then picks the node to return: the first top-level element of the wanted name, the lone root, or
 * the document node. Text gathers in one run, across references and CDATA sections, until other
 * markup ends it. A parse error drops the tree and reports a code with line and column. Handles
 * share ownership of the tree, so it lives as long as any of them.
 */
#include "platform/xmlParser.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

struct XMLElement {
    std::string name;
    // How children interleave with texts is not kept: x, a child, then y gives one child and two
    // texts.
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

// Needs a valid code point, which parseCharRef has checked. 0x20AC takes the three-byte branch and
// becomes E2 82 AC.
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

// Builds the tree of one text. A cursor walks [begin, end); every step
// either consumes its construct or records the first error and stops the
// walk. The open elements sit on an explicit stack, never on the C stack.
class Parser {
public:
    Parser(const char* text, const char* end, XMLTree& tree)
        : p_(text), end_(end), tree_(tree)
    {
    }

    bool parseDocument();
    XMLError error() const { return error_; }
    const char* errorAt() const { return errorAt_; }
    // Non-blank text or a CDATA section stood outside every element.
    bool strayTopLevel() const { return strayTopLevel_; }

private:
    bool fail(XMLError code, const char* at);
    // The document node never leaves the stack, so size 1 means no element is open.
    bool atTopLevel() const { return open_.size() == 1; }
    bool lookingAt(const char* literal) const;
    bool skipBlanks();
    bool skipPast(const char* terminator, const char* at);
    bool parseName(std::string* out);
    bool parseReference(std::string& out);
    bool parseCharRef(std::string& out, const char* at);
    bool parseCharData();
    bool parseMarkup();
    bool parseComment();
    bool parseCData();
    bool parsePI();
    bool parseDoctype();
    bool parseStartTag();
    bool parseAttributes(bool& selfClosing);
    bool parseAttributeValue();
    bool parseEndTag();
    void flushRun();

    const char* p_;
    const char* end_;
    XMLTree& tree_;
    std::vector<int> open_{0};  // the document node, then the open elements
    std::string run_;           // character data since the last markup
    std::string scratch_;       // decoded attribute references, discarded
    XMLError error_ = XML_ERROR_NONE;
    const char* errorAt_ = nullptr;
    bool strayTopLevel_ = false;
};

bool Parser::fail(XMLError code, const char* at)
{
    // The first error stands, so a too-long name inside a reference keeps its own code when
    // parseReference fails after it.
    if (error_ == XML_ERROR_NONE) {
        error_ = code;
        errorAt_ = at;
    }
    return false;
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
// malformed, reported at `at`, where it began.
bool Parser::skipPast(const char* terminator, const char* at)
{
    size_t n = strlen(terminator);
    // The search starts at p_, so callers step over the opening first; otherwise a comment's
    // opening dashes could serve as its end. On failure p_ stays put.
    for (const char* q = p_; static_cast<size_t>(end_ - q) >= n; ++q) {
        if (memcmp(q, terminator, n) == 0) {
            p_ = q + n;
            return true;
        }
    }
    return fail(XML_ERROR_SYNTAX, at);
}

bool Parser::parseName(std::string* out)
{
    const char* start = p_;
    if (p_ >= end_ || !isNameStart(static_cast<unsigned char>(*p_)))
        return fail(XML_ERROR_SYNTAX, p_);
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
    if (!parseName(&name))
        return fail(XML_ERROR_SYNTAX, at);
    if (p_ >= end_ || *p_ != ';')
        return fail(XML_ERROR_SYNTAX, at);
    ++p_;
    // Entity names, unlike element names, must match in case: &AMP; is unknown.
    for (const auto& entity : predefined) {
        if (name == entity.name) {
            out.push_back(entity.ch);
            return true;
        }
    }
    return fail(XML_ERROR_UNKNOWN_ENTITY, at);
}

// "&#123;" or "&#x7B;", encoded as UTF-8. The value stops growing once it
// is out of range, so any number of digits is safe.
bool Parser::parseCharRef(std::string& out, const char* at)
{
    ++p_;  // '#'
    int base = 10;
    // Only a small x selects hexadecimal; a capital X is no digit and ends as a syntax error.
    if (p_ < end_ && *p_ == 'x') {
        base = 16;
        ++p_;
    }
    uint32_t value = 0;
    int digits = 0;
    for (; p_ < end_; ++p_, ++digits) {
        int d = digitValue(static_cast<unsigned char>(*p_), base);
        if (d < 0)
            break;
        // The largest value let through, 0x10FFFF, grows to at most 0x10FFFFFF in base 16, which
        // still fits 32 bits.
        if (value <= 0x10FFFF)
            value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    }
    if (digits == 0 || p_ >= end_ || *p_ != ';')
        return fail(XML_ERROR_SYNTAX, at);
    ++p_;
    // Zero is refused since a NUL would cut short the C string that getText returns; surrogate
    // halves are not characters.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return fail(XML_ERROR_BAD_CHAR_REF, at);
    appendUtf8(out, value);
    return true;
}

// Character data passes through byte for byte, references decoded.
bool Parser::parseCharData()
{
    // Stops at markup without flushing, so that text before, inside and after a CDATA section
    // joins into one: a, b, c becomes abc.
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

bool Parser::parseMarkup()
{
    // The longer openings go before the plain start tag. Any other <! construct lands in
    // parseStartTag, where the exclamation mark is no name start and fails.
    if (lookingAt("<!--"))
        return parseComment();
    if (lookingAt("<![CDATA["))
        return parseCData();
    if (lookingAt("<!DOCTYPE"))
        return parseDoctype();
    if (lookingAt("<?"))
        return parsePI();
    if (lookingAt("</"))
        return parseEndTag();
    return parseStartTag();
}

bool Parser::parseComment()
{
    flushRun();
    const char* at = p_;
    p_ += 4;
    return skipPast("-->", at);
}

// The section's bytes join the current run of character data as they are.
bool Parser::parseCData()
{
    const char* at = p_;
    p_ += 9;
    const char* start = p_;
    if (!skipPast("]]>", at))
        return false;
    // Outside every element the content is dropped, and even an empty section counts as stray.
    // Inside, p_ - 3 leaves out the terminator.
    if (atTopLevel())
        strayTopLevel_ = true;
    else
        run_.append(start, p_ - 3);
    return true;
}

// A processing instruction, the XML declaration among them: skipped.
bool Parser::parsePI()
{
    flushRun();
    const char* at = p_;
    p_ += 2;
    if (!parseName(nullptr))
        return false;
    return skipPast("?>", at);
}

// Skipped whole, internal subset included; the declarations in it are not
// honoured, so an entity declared there stays unknown.
bool Parser::parseDoctype()
{
    const char* at = p_;
    if (!atTopLevel())
        return fail(XML_ERROR_SYNTAX, at);
    flushRun();
    p_ += 9;
    // Counts open square brackets, so the > that ends a declaration inside the internal subset
    // does not end the DOCTYPE.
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
            if (!skipPast("-->", at))
                return false;
            continue;
        }
        ++p_;
        if (c == '[')
            ++depth;
        else if (c == ']' && depth > 0)
            --depth;
        else if (c == '>' && depth == 0)
            return true;
    }
    return fail(XML_ERROR_SYNTAX, at);
}

bool Parser::parseStartTag()
{
    const char* at = p_;
    ++p_;
    std::string name;
    if (!parseName(&name))
        return false;
    bool selfClosing = false;
    if (!parseAttributes(selfClosing))
        return false;
    // open_ also counts the document node, so this refuses an element once XML_MAX_DEPTH others
    // are open. With a limit of 2, the size is 3 by then and 3 > 2 fails. A self-closing tag is
    // held to the same limit.
    if (open_.size() > XML_MAX_DEPTH)
        return fail(XML_ERROR_TOO_DEEP, at);
    flushRun();
    int index = static_cast<int>(tree_.nodes.size());
    tree_.nodes.emplace_back();
    tree_.nodes.back().name = std::move(name);
    // The parent is looked up again by index because emplace_back may have moved the array.
    tree_.nodes[open_.back()].children.push_back(index);
    if (!selfClosing)
        open_.push_back(index);
    return true;
}

// Attributes are checked for form and dropped, up to the tag's end.
bool Parser::parseAttributes(bool& selfClosing)
{
    for (;;) {
        // A blank must part attributes: a="1"b="2" fails at b. The tag's end is tested first and
        // needs none.
        bool spaced = skipBlanks();
        if (p_ >= end_)
            return fail(XML_ERROR_SYNTAX, p_);
        if (*p_ == '>') {
            ++p_;
            return true;
        }
        if (lookingAt("/>")) {
            p_ += 2;
            selfClosing = true;
            return true;
        }
        if (!spaced)
            return fail(XML_ERROR_SYNTAX, p_);
        if (!parseName(nullptr))
            return false;
        skipBlanks();
        if (p_ >= end_ || *p_ != '=')
            return fail(XML_ERROR_SYNTAX, p_);
        ++p_;
        skipBlanks();
        if (!parseAttributeValue())
            return false;
    }
}

bool Parser::parseAttributeValue()
{
    if (p_ >= end_ || (*p_ != '"' && *p_ != '\''))
        return fail(XML_ERROR_SYNTAX, p_);
    const char* at = p_;
    const char quote = *p_++;
    while (p_ < end_ && *p_ != quote) {
        // A raw < is malformed in a value and must be written as &lt; instead.
        if (*p_ == '<')
            return fail(XML_ERROR_SYNTAX, p_);
        if (*p_ == '&') {
            scratch_.clear();
            if (!parseReference(scratch_))
                return false;
            continue;
        }
        ++p_;
    }
    if (p_ >= end_)
        return fail(XML_ERROR_SYNTAX, at);
    ++p_;
    return true;
}

bool Parser::parseEndTag()
{
    const char* at = p_;
    p_ += 2;
    std::string name;
    if (!parseName(&name))
        return false;
    skipBlanks();
    if (p_ >= end_ || *p_ != '>')
        return fail(XML_ERROR_SYNTAX, p_);
    ++p_;
    // The top-level test comes first, since a stray end tag must not pop the document node. Names
    // match regardless of ASCII case, so A may be closed by a.
    if (atTopLevel() || !sameName(name, tree_.nodes[open_.back()].name.c_str()))
        return fail(XML_ERROR_MISMATCHED_END_TAG, at);
    // Flushed before the pop, so that the text goes to the element being closed.
    flushRun();
    open_.pop_back();
    return true;
}

// Ends the current run: trimmed, it becomes the open element's next text,
// or, outside every element, marks the document as not a lone element.
void Parser::flushRun()
{
    // Trimming works on decoded text, so blanks written as &#32; or inside CDATA go too at the
    // ends; a run of blanks alone leaves no text.
    size_t first = 0;
    size_t last = run_.size();
    while (first < last && isBlank(static_cast<unsigned char>(run_[first])))
        ++first;
    while (last > first && isBlank(static_cast<unsigned char>(run_[last - 1])))
        --last;
    if (first < last) {
        if (atTopLevel())
            strayTopLevel_ = true;
        else
            tree_.nodes[open_.back()].texts.emplace_back(run_, first, last - first);
    }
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
    if (!atTopLevel())
        return fail(XML_ERROR_UNCLOSED_ELEMENT, end_);
    return true;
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

XMLError readWholeFile(const char* name, std::string& out)
{
    FILE* f = name ? fopen(name, "rb") : nullptr;
    if (!f)
        return XML_ERROR_FILE_NOT_FOUND;
    XMLError result = XML_ERROR_NONE;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        // Tested before appending, so out never exceeds the limit; a file of exactly that size
        // passes.
        if (out.size() + n > static_cast<size_t>(XML_MAX_FILE_SIZE)) {
            result = XML_ERROR_FILE_TOO_LARGE;
            break;
        }
        out.append(chunk, n);
    }
    // fread gives 0 at the end and on a failure alike; ferror tells them apart and must come
    // before fclose.
    if (result == XML_ERROR_NONE && ferror(f))
        result = XML_ERROR_FILE_READ;
    fclose(f);
    if (result == XML_ERROR_NONE && out.empty())
        result = XML_ERROR_NO_DATA;
    return result;
}

}  // namespace

// The index must be valid in the tree: the methods test the tree for null but not the index.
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
    // The document node must exist before the parser runs, because its stack starts with index 0.
    tree->nodes.emplace_back();
    Parser parser(text, text + strlen(text), *tree);
    if (!parser.parseDocument()) {
        r.error = parser.error();
        locate(text, parser.errorAt(), r);
        return XMLNode();
    }
    const std::vector<int>& top = tree->nodes[0].children;
    if (tag && *tag) {
        // Only top-level elements are searched, and the first match wins, whatever else stands
        // beside it.
        for (int i : top) {
            if (sameName(tree->nodes[i].name, tag))
                return XMLNode(tree, i);
        }
        r.error = XML_ERROR_TAG_NOT_FOUND;
        return XMLNode();
    }
    bool stray = parser.strayTopLevel();
    // Stray text alone is not an error; it gives the document node, which has no texts because
    // flushRun does not store them there.
    if (top.empty() && !stray) {
        r.error = XML_ERROR_NO_ELEMENT;
        return XMLNode();
    }
    if (top.size() == 1 && !stray)
        return XMLNode(tree, top[0]);
    // Several roots, or one with stray text beside it: the caller gets the document node, with no
    // name of its own, and finds the elements as its children.
    return XMLNode(tree, 0);
}

XMLNode XMLNode::parseFile(const char* name, const char* tag, XMLResults* results)
{
    std::string data;
    XMLError error = readWholeFile(name, data);
    if (error != XML_ERROR_NONE) {
        if (results)
            *results = XMLResults{error, 0, 0};
        return XMLNode();
    }
    const char* text = data.c_str();
    // A byte order mark is skipped since the parser would take it for stray text and return the
    // document node in place of the lone root. On the first line, error columns then count from
    // after it.
    if (data.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text += 3;
    return parseString(text, tag, results);
}

// Steps through matches: the iterator holds the child position to start from, counted over all
// children. For children a, b, a and the name a, it goes 0, 1, 3; the next call then gives an
// empty node and leaves it at 3. A negative start counts as 0.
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

// Returns the index-th text from 0, not those of child elements. The pointer belongs to the tree
// and dies with its last handle; null marks the end, so callers can count up until it comes.
const char* XMLNode::getText(int index) const
{
    if (!tree_ || index < 0)
        return nullptr;
    const std::vector<std::string>& texts = tree_->nodes[index_].texts;
    if (static_cast<size_t>(index) >= texts.size())
        return nullptr;
    return texts[static_cast<size_t>(index)].c_str();
}

// The document node gives an empty string, an empty node gives null, which tells the two apart.
const char* XMLNode::getName() const
{
    return tree_ ? tree_->nodes[index_].name.c_str() : nullptr;
}
