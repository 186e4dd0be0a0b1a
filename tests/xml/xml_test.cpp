/*
 * Exercises the XML reader through XMLNode, mostly with tables of literal inputs and expected
 * outcomes. checkParse runs a row through parseString, compares the error code and, for a row that
 * should succeed, flattens the tree with dump so that one string comparison covers names, texts
 * and structure. Tests that need more than a tree string, such as error positions, limits,
 * iterators and handle lifetime, bring their own row types and loops. Rows are independent of each
 * other except in the child iteration test, where one iterator runs through the table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/process.h"
#include "xml/xml_reader.h"

namespace {

// "name[text0][text1](child,child)"; the document node shows as "#doc".
std::string dump(const XMLNode& node)
{
    // A null name means an empty handle, while an empty string is the unnamed document node, so
    // the two cases need separate checks.
    const char* name = node.getName();
    if (!name)
        return "<empty>";
    std::string out = *name ? name : "#doc";
    // getText returns nullptr past the last run, which ends the loop. Texts are printed ahead of
    // the children, so their interleaving is not shown: "<a> one <b/> two </a>" gives
    // "a[one][two](b)".
    for (int t = 0; node.getText(t); ++t)
        out += std::string("[") + node.getText(t) + "]";
    std::string children;
    // A null name matches every child, and the iterator holds the index after the child last
    // returned. Each level needs its own iterator because dump calls itself for every child, which
    // also makes it unsuited to very deep trees; chainDepth walks those.
    int it = 0;
    for (XMLNode child = node.getChildNode(nullptr, &it); !child.isEmpty();
         child = node.getChildNode(nullptr, &it))
        children += (children.empty() ? "" : ",") + dump(child);
    if (!children.empty())
        out += "(" + children + ")";
    return out;
}

// One row of a parse table. Rows that expect an error leave the tree null, so it may be read only
// after checking the error code.
struct ParseCase {
    const char* text;
    XMLError error;
    const char* tree;  // dump of the result; ignored on error (always empty)
    const char* why;
};

void checkParse(const ParseCase& c)
{
    // The checks below report a line in this helper, the same for every row, so the trace is what
    // tells which row failed.
    SCOPED_TRACE(c.why);
    // Filled with a real error code and impossible positions on purpose: parseString has to reset
    // the results itself, and a row expecting another code fails if it does not.
    XMLResults results{XML_ERROR_BARE_AMPERSAND, -1, -1};
    XMLNode node = XMLNode::parseString(c.text, nullptr, &results);
    EXPECT_EQ(results.error, c.error) << c.text;
    // The branch keeps a null tree from being compared with a std::string. On an error the reader
    // must hand back an empty node, not the part of the tree built so far.
    if (c.error == XML_ERROR_NONE)
        EXPECT_EQ(dump(node), c.tree) << c.text;
    else
        EXPECT_TRUE(node.isEmpty()) << c.text;
}

TEST(XmlParse, ElementsAndText)
{
    // A run of character data ends at a tag, comment or processing instruction and is trimmed
    // there, so "x<!-- c -->y" yields two texts. CDATA does not end a run: its raw bytes and the
    // "y" after it form the single text "<x>&amp;y", with the reference inside the section left
    // undecoded.
    const ParseCase cases[] = {
        {"<a>x</a>", XML_ERROR_NONE, "a[x]", "one element with text"},
        {"<A><b>1</B><B>2</b></a>", XML_ERROR_NONE, "A(b[1],B[2])",
         "end tags pair with start tags whatever the letter case"},
        {"<a> \t\r\n x  y \r\n</a>", XML_ERROR_NONE, "a[x  y]",
         "text trimmed of blanks at both ends, inner blanks kept"},
        {"<a>  \n\t </a>", XML_ERROR_NONE, "a", "an all-blank run is no text"},
        {"<a> one <b/> two </a>", XML_ERROR_NONE, "a[one][two](b)", "child elements split runs"},
        {"<a>x<!-- c -->y</a>", XML_ERROR_NONE, "a[x][y]", "a comment ends a run"},
        {"<a><b /><c/><d></d></a>", XML_ERROR_NONE, "a(b,c,d)", "empty-element tags"},
        {"<a><!-- <b> --><?pi <c>?>t</a>", XML_ERROR_NONE, "a[t]",
         "comments and processing instructions inside are skipped"},
        {"<a x=\"1\" y='2'  z = \"&amp;&#65;\"><b q=''/></a>", XML_ERROR_NONE, "a(b)",
         "attributes are parsed and dropped"},
        {"<a><![CDATA[<x>&amp;]]>y</a>", XML_ERROR_NONE, "a[<x>&amp;y]",
         "CDATA joins the run byte for byte"},
        {"<a>1 > 0 ]]> ok</a>", XML_ERROR_NONE, "a[1 > 0 ]]> ok]", "'>' is plain character data"},
        {"<a.b-c:d_e1>x</A.B-C:D_E1>", XML_ERROR_NONE, "a.b-c:d_e1[x]", "name characters"},
        {"<\xC3\xA9t\xC3\xA9/>", XML_ERROR_NONE, "\xC3\xA9t\xC3\xA9", "non-ASCII name bytes"},
    };
    for (const ParseCase& c : cases)
        checkParse(c);
}

TEST(XmlParse, CharacterDataIsByteTransparent)
{
    // The literal is split after \xB0 because a hex escape takes in as many hex digits as follow,
    // and the C would become part of it.
    const ParseCase cases[] = {
        {"<a>\xB0" "C</a>", XML_ERROR_NONE, "a[\xB0" "C]", "a lone Latin-1 byte is kept"},
        {"<a>\xFF\xFE\x80 \xC3</a>", XML_ERROR_NONE, "a[\xFF\xFE\x80 \xC3]",
         "invalid UTF-8 passes through"},
    };
    for (const ParseCase& c : cases)
        checkParse(c);
}

TEST(XmlParse, References)
{
    // parseCharRef stops multiplying once the value exceeds 0x10FFFF. For 4294967361 it grows to
    // 4294967 after seven digits and stays there, so it is refused as out of range instead of
    // wrapping to 65. Form is checked before value: in "&#12a;" the digits end at a letter where
    // ';' is needed, which is a syntax error whatever the number.
    const ParseCase cases[] = {
        {"<a>&lt;&gt;&amp;&quot;&apos;</a>", XML_ERROR_NONE, "a[<>&\"']", "predefined entities"},
        {"<a>&#65;&#x42;&#xe9;&#x20AC;&#x1F600;</a>", XML_ERROR_NONE,
         "a[AB\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80]", "character references as UTF-8"},
        {"<a>&#xD7FF;&#xE000;&#x10FFFF;</a>", XML_ERROR_NONE,
         "a[\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF]", "next to the surrogates, the top code point"},
        {"<a>&#0;</a>", XML_ERROR_BAD_CHAR_REF, nullptr, "code point 0"},
        {"<a>&#xD800;</a>", XML_ERROR_BAD_CHAR_REF, nullptr, "first surrogate"},
        {"<a>&#xDFFF;</a>", XML_ERROR_BAD_CHAR_REF, nullptr, "last surrogate"},
        {"<a>&#x110000;</a>", XML_ERROR_BAD_CHAR_REF, nullptr, "beyond 0x10FFFF"},
        {"<a>&#4294967361;</a>", XML_ERROR_BAD_CHAR_REF, nullptr,
         "2^32 + 65 must not wrap round to 'A'"},
        {"<a>&#99999999999999999999999999;</a>", XML_ERROR_BAD_CHAR_REF, nullptr, "many digits"},
        {"<a>&nbsp;</a>", XML_ERROR_UNKNOWN_ENTITY, nullptr, "entity outside the five"},
        {"<a>&AMP;</a>", XML_ERROR_UNKNOWN_ENTITY, nullptr, "entity names keep their case"},
        {"<a x='&foo;'/>", XML_ERROR_UNKNOWN_ENTITY, nullptr, "unknown entity in an attribute"},
        {"<!DOCTYPE d [<!ENTITY e 'x'>]><d>&e;</d>", XML_ERROR_UNKNOWN_ENTITY, nullptr,
         "entities declared in the DOCTYPE are not honoured"},
        {"<a>&amp</a>", XML_ERROR_REFERENCE_NOT_CLOSED, nullptr, "reference without ';'"},
        {"<a>& b</a>", XML_ERROR_BARE_AMPERSAND, nullptr, "bare ampersand"},
        {"<a>&#;</a>", XML_ERROR_CHAR_REF_SYNTAX, nullptr, "no digits"},
        {"<a>&#x;</a>", XML_ERROR_CHAR_REF_SYNTAX, nullptr, "no hex digits"},
        {"<a>&#X41;</a>", XML_ERROR_CHAR_REF_SYNTAX, nullptr, "the hex marker is a lower-case x"},
        {"<a>&#12a;</a>", XML_ERROR_CHAR_REF_SYNTAX, nullptr, "letter in a decimal reference"},
    };
    for (const ParseCase& c : cases)
        checkParse(c);
}

TEST(XmlParse, MalformedMarkupIsAnError)
{
    // The first error stops the walk, so each text is expected to give the code for the earliest
    // problem. For a wrong end tag the reader looks outwards through the open elements: in
    // "<a><b></a></b>" the </a> matches an outer element, so b counts as unclosed, while in
    // "<a></b>" nothing matches and the end tag itself is at fault.
    const ParseCase cases[] = {
        {"", XML_ERROR_NO_DATA, nullptr, "empty text"},
        {" \r\n\t", XML_ERROR_NO_ELEMENT, nullptr, "blanks only"},
        {"<?xml version='1.0'?><!-- only -->", XML_ERROR_NO_ELEMENT, nullptr, "no element"},
        {"<a>", XML_ERROR_UNCLOSED_ELEMENT, nullptr, "element left open"},
        {"<a><b>x</b>", XML_ERROR_UNCLOSED_ELEMENT, nullptr, "outer element left open"},
        {"<a></b>", XML_ERROR_MISMATCHED_END_TAG, nullptr, "wrong end tag"},
        {"<a><b></a></b>", XML_ERROR_UNCLOSED_ELEMENT, nullptr, "crossed elements: b left open"},
        {"<ab></a>", XML_ERROR_MISMATCHED_END_TAG, nullptr, "end tag a prefix of the name"},
        {"<a></ab>", XML_ERROR_MISMATCHED_END_TAG, nullptr, "name a prefix of the end tag"},
        {"</a>", XML_ERROR_MISMATCHED_END_TAG, nullptr, "end tag with nothing open"},
        {"<a/></a>", XML_ERROR_MISMATCHED_END_TAG, nullptr, "end tag after an empty element"},
        {"<a>x</a", XML_ERROR_BAD_END_TAG, nullptr, "end tag cut short"},
        {"<a", XML_ERROR_TAG_NOT_CLOSED, nullptr, "start tag cut short"},
        {"<>", XML_ERROR_BARE_LESS_THAN, nullptr, "no name"},
        {"< a/>", XML_ERROR_BARE_LESS_THAN, nullptr, "blank before the name"},
        {"<1a/>", XML_ERROR_BARE_LESS_THAN, nullptr, "name starts with a digit"},
        {"<a x=1/>", XML_ERROR_ATTRIBUTE_UNQUOTED, nullptr, "unquoted attribute value"},
        {"<a x/>", XML_ERROR_ATTRIBUTE_NO_VALUE, nullptr, "attribute without value"},
        {"<a x='1'y='2'/>", XML_ERROR_BAD_TAG, nullptr, "attributes not separated"},
        {"<a x='<'/>", XML_ERROR_ATTRIBUTE_LESS_THAN, nullptr, "'<' in an attribute value"},
        {"<a x='1/>", XML_ERROR_ATTRIBUTE_NOT_CLOSED, nullptr, "attribute value not closed"},
        {"<a/ >", XML_ERROR_BAD_TAG, nullptr, "broken empty-element tag"},
        {"<a><!-- x</a>", XML_ERROR_COMMENT_NOT_CLOSED, nullptr, "comment not closed"},
        {"<a><?pi x</a>", XML_ERROR_PI_NOT_CLOSED, nullptr, "processing instruction not closed"},
        {"<? x?><a/>", XML_ERROR_PI_NO_TARGET, nullptr, "processing instruction without target"},
        {"<a><![CDATA[x</a>", XML_ERROR_CDATA_NOT_CLOSED, nullptr, "CDATA not closed"},
        {"<!DOCTYPE d [ <d/>", XML_ERROR_DOCTYPE_NOT_CLOSED, nullptr, "DOCTYPE not closed"},
        {"<!DOCTYPE d '><d/>", XML_ERROR_DOCTYPE_NOT_CLOSED, nullptr, "DOCTYPE literal not closed"},
        {"<a><!DOCTYPE d></a>", XML_ERROR_MISPLACED_DOCTYPE, nullptr, "DOCTYPE inside an element"},
        {"<a><!ELEMENT x></a>", XML_ERROR_BAD_DECLARATION, nullptr, "declaration inside an element"},
    };
    for (const ParseCase& c : cases)
        checkParse(c);
}

TEST(XmlParse, TopLevel)
{
    // Inside the DOCTYPE, quoted literals and comments are stepped over whole, so the ']' and '>'
    // they contain neither close the internal subset nor end the declaration. Text ahead of the
    // root is not an error but changes the result to the document node. That text is not stored,
    // hence "#doc(a)" without a "[lead]".
    const ParseCase cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- lead -->\n"
         "<!DOCTYPE d SYSTEM \"d.dtd\" [\n<!ENTITY e 'x>]y'>\n<!-- ] > -->\n]>\n"
         "<d>t</d>\n<!-- tail -->\n<?pi tail?>\n",
         XML_ERROR_NONE, "d[t]", "declaration, comments, PIs and DOCTYPE around the root"},
        {"<!DOCTYPE d><d/>", XML_ERROR_NONE, "d", "DOCTYPE without internal subset"},
        {"\n  <d/>  \n", XML_ERROR_NONE, "d", "blanks around the root"},
        {"<a/><b/>", XML_ERROR_SECOND_ROOT, nullptr, "a second root is an error"},
        {"<a/>tail", XML_ERROR_TEXT_AFTER_ROOT, nullptr, "text after the root is an error"},
        {"<a/><![CDATA[x]]>", XML_ERROR_TEXT_AFTER_ROOT, nullptr, "so is CDATA after it"},
        {"<a/> \r\n\t<!-- c --><?pi?>", XML_ERROR_NONE, "a", "blanks, comments, PIs after it"},
        {"lead<a/>", XML_ERROR_NONE, "#doc(a)", "text before the root"},
        {"&amp;<a/>", XML_ERROR_NONE, "#doc(a)", "a reference is text too"},
        {"<![CDATA[ ]]><a/>", XML_ERROR_NONE, "#doc(a)", "CDATA at the top level"},
        {"just text", XML_ERROR_NONE, "#doc", "text without any element"},
    };
    for (const ParseCase& c : cases)
        checkParse(c);
}

TEST(XmlParse, ErrorsCarryTheirPlace)
{
    const struct {
        const char* text;
        int line, column;
        const char* why;
    } cases[] = {
        {"<a>\n  <b>\n  </c>\n</a>", 3, 3, "mismatched end tag on line 3"},
        {"<a>&bogus;</a>", 1, 4, "unknown entity"},
        {"<a>\n<b>", 2, 4, "still open at the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        XMLResults r{};
        (void)XMLNode::parseString(c.text, nullptr, &r);
        EXPECT_NE(r.error, XML_ERROR_NONE);
        EXPECT_EQ(r.nLine, c.line);
        EXPECT_EQ(r.nColumn, c.column);
    }
}

TEST(XmlParse, NameLengthIsCapped)
{
    const struct {
        size_t length;
        XMLError error;
        const char* why;
    } cases[] = {
        {XML_MAX_NAME, XML_ERROR_NONE, "longest name"},
        {XML_MAX_NAME + 1, XML_ERROR_NAME_TOO_LONG, "one over"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string name(c.length, 'n');
        // With the name one byte over the limit the start tag already fails, so the end tag is not
        // reached.
        std::string text = "<" + name + ">x</" + name + ">";
        XMLResults r{};
        XMLNode node = XMLNode::parseString(text.c_str(), nullptr, &r);
        EXPECT_EQ(r.error, c.error);
        if (c.error == XML_ERROR_NONE) {
            EXPECT_EQ(node.getName(), name);
        }
        // Entity names go through the same name parser as element names, so the same cap applies.
        // A name of the permitted length gets past it and then fails as unknown, which is why the
        // success row expects a different error here.
        std::string entity = "<a>&" + name + ";</a>";
        (void)XMLNode::parseString(entity.c_str(), nullptr, &r);
        EXPECT_EQ(r.error, c.error == XML_ERROR_NONE ? XML_ERROR_UNKNOWN_ENTITY : c.error);
    }
}

// Depth of the chain of first children, walked without recursion.
int chainDepth(XMLNode node, std::string* leafText)
{
    int depth = 0;
    // Moves one handle down per step, so the C stack does not grow with the depth of the document.
    for (XMLNode child = node.getChildNode(nullptr); !child.isEmpty();
         child = child.getChildNode(nullptr)) {
        // Trails the loop variable by one step, so that after the loop it is the deepest element
        // and not the empty node that ended the walk.
        node = child;
        ++depth;
    }
    if (leafText)
        *leafText = node.getText() ? node.getText() : "";
    // The starting node counts as a level. For "<e><e>leaf</e></e>" the loop steps once and the
    // result is 2, the depth passed to nested.
    return depth + 1;
}

std::string nested(int depth, bool closed)
{
    // Wraps "leaf" in the given number of <e> start tags; without the end tags the text stops
    // right after "leaf".
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<e>";
    text += "leaf";
    if (closed)
        for (int i = 0; i < depth; ++i)
            text += "</e>";
    return text;
}

TEST(XmlParse, NestingDepthIsCapped)
{
    // The parser's stack also holds the document node, so it has exactly d entries when the
    // element at depth d is about to be added. Depth XML_MAX_DEPTH therefore still passes and the
    // next one is refused. The unclosed text reports the depth too, because that error comes
    // before the end of the text is reached.
    const struct {
        int depth;
        bool closed;
        XMLError error;
        const char* why;
    } cases[] = {
        {XML_MAX_DEPTH, true, XML_ERROR_NONE, "deepest document is built"},
        {XML_MAX_DEPTH + 1, true, XML_ERROR_TOO_DEEP, "one level over"},
        {200000, true, XML_ERROR_TOO_DEEP, "200,000 levels, closed"},
        {200000, false, XML_ERROR_TOO_DEEP, "200,000 levels, never closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string text = nested(c.depth, c.closed);
        XMLResults r{};
        XMLNode root = XMLNode::parseString(text.c_str(), nullptr, &r);
        EXPECT_EQ(r.error, c.error);
        if (c.error != XML_ERROR_NONE) {
            EXPECT_TRUE(root.isEmpty());
            // An empty node has no chain to measure; chainDepth would still return 1 for it.
            continue;
        }
        std::string leaf;
        EXPECT_EQ(chainDepth(root, &leaf), c.depth);
        EXPECT_EQ(leaf, "leaf");
    }
}

TEST(XmlQuery, ChildIterationAndCounts)
{
    XMLResults r{};
    XMLNode root = XMLNode::parseString(
        "<r><b>1</b><a/><B>2</B><x><b>nested</b></x><b>3</b></r>", nullptr, &r);
    // The steps and counts below make sense only for this exact tree, so a failed parse ends the
    // test here.
    ASSERT_EQ(r.error, XML_ERROR_NONE);

    // Each row continues from the iterator the previous one left.
    const struct {
        const char* name;
        const char* text;  // nullptr: no child found
        int iteratorAfter;
        const char* why;
    } steps[] = {
        {"b", "1", 1, "first match, iterator past it"},
        {"B", "2", 3, "letter case ignored, skips other names"},
        {"b", "3", 5, "direct children only: the nested b is not seen"},
        {"b", nullptr, 5, "none left: iterator unchanged"},
    };
    // Declared outside the loop because the rows depend on their order. The children sit at
    // indexes 0 to 4 as b, a, B, x, b: the matches at 0, 2 and 4 leave the iterator at 1, 3 and 5,
    // and the failed fourth search leaves it at 5.
    int it = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        XMLNode child = root.getChildNode(s.name, &it);
        if (s.text)
            EXPECT_STREQ(child.getText(), s.text);
        else
            EXPECT_TRUE(child.isEmpty());
        EXPECT_EQ(it, s.iteratorAfter);
    }

    // A null name counts all five direct children. The b inside x is not among them, so "b" gives
    // 3 in either letter case.
    const struct {
        const char* name;
        int count;
    } counts[] = {{"b", 3}, {"B", 3}, {"a", 1}, {"x", 1}, {"zz", 0}, {nullptr, 5}};
    for (const auto& c : counts) {
        SCOPED_TRACE(c.name ? c.name : "(any)");
        EXPECT_EQ(root.nChildNode(c.name), c.count);
    }
    // Without an iterator the search starts from the first child each time, whatever earlier calls
    // found.
    EXPECT_STREQ(root.getChildNode("B").getText(), "1");
    // The iterator is the index of the first child to be examined, so starting at 2 includes the B
    // stored there.
    int from = 2;
    EXPECT_STREQ(root.getChildNode("b", &from).getText(), "2");
}

TEST(XmlQuery, TextsByIndex)
{
    // The blank between <b/> and the comment is a run of its own but trims to nothing and is not
    // stored, so " two " gets index 1 and not 2.
    XMLNode a = XMLNode::parseString("<a> one <b/> <!-- --> two </a>");
    const struct {
        int index;
        const char* text;
    } cases[] = {{0, "one"}, {1, "two"}, {2, nullptr}, {-1, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        if (c.text)
            EXPECT_STREQ(a.getText(c.index), c.text);
        else
            EXPECT_EQ(a.getText(c.index), nullptr);
    }
}

TEST(XmlQuery, EmptyNodeGivesNothing)
{
    // The three ways to get an empty node: default construction, a failed parse and a search
    // without a match.
    const XMLNode empties[] = {XMLNode(), XMLNode::parseString("<a>"),
                               XMLNode::parseString("<a/>").getChildNode("zz")};
    for (const XMLNode& e : empties) {
        EXPECT_TRUE(e.isEmpty());
        // A nonzero start value shows that a search on an empty node leaves the caller's iterator
        // untouched.
        int it = 3;
        EXPECT_TRUE(e.getChildNode("a", &it).isEmpty());
        EXPECT_EQ(it, 3);
        EXPECT_TRUE(e.getChildNode(nullptr).isEmpty());
        EXPECT_EQ(e.nChildNode(nullptr), 0);
        EXPECT_EQ(e.getText(), nullptr);
        EXPECT_EQ(e.getName(), nullptr);
    }
}

TEST(XmlQuery, HandlesShareTheTree)
{
    XMLNode child;
    const char* text = nullptr;
    {
        XMLNode root = XMLNode::parseString("<r><c>kept</c></r>");
        child = root.getChildNode("c");
        // Points into a string owned by the tree, so it stays valid only while some handle to that
        // tree exists.
        text = child.getText();
    }
    // The root handle is gone; the child's handle keeps the tree and its text.
    EXPECT_STREQ(text, "kept");
    XMLNode copy = child;
    // Resetting one handle must not affect the other, which now holds the last reference to the
    // first tree.
    child = XMLNode();
    EXPECT_TRUE(child.isEmpty());
    EXPECT_STREQ(copy.getText(), "kept");
    // Releases the first tree, so the text pointer saved above must not be used from here on.
    copy = XMLNode::parseString("<other>new</other>");
    EXPECT_STREQ(copy.getText(), "new");
}

TEST(XmlParse, TagSelectsATopLevelElement)
{
    // A non-empty tag lifts the single-root rule, so "<a/><b>x</b>" parses and the first top-level
    // element of that name is returned, ignoring letter case. A nested b does not qualify. An
    // empty tag behaves like a null one.
    const struct {
        const char* text;
        const char* tag;
        XMLError error;
        const char* tree;
    } cases[] = {
        {"<a/><b>x</b>", "B", XML_ERROR_NONE, "b[x]"},
        {"<a><b/></a>", "b", XML_ERROR_TAG_NOT_FOUND, nullptr},
        {"<a>x</a>", "", XML_ERROR_NONE, "a[x]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        XMLResults r{};
        XMLNode node = XMLNode::parseString(c.text, c.tag, &r);
        EXPECT_EQ(r.error, c.error);
        if (c.tree)
            EXPECT_EQ(dump(node), c.tree);
        else
            EXPECT_TRUE(node.isEmpty());
    }
}

TEST(XmlParseFile, ReadsWholeFileAsBytes)
{
    std::string dir = make_temp_dir();
    // The paths below are built as the directory, a slash and a name, so an empty directory name
    // would send the writes to the filesystem root.
    ASSERT_FALSE(dir.empty());
    const struct {
        const char* name;
        const char* content;  // nullptr: no such file
        // Needed for content with a NUL inside, where strlen stops early. The nul.xml row has 8
        // bytes of element, the NUL and 3 bytes of "<b>", 12 in all; were the tail parsed, the
        // second root would be an error.
        size_t size;  // 0: up to the NUL
        XMLError error;
        const char* tree;
        const char* why;
    } cases[] = {
        {"missing.xml", nullptr, 0, XML_ERROR_FILE_NOT_FOUND, nullptr, "cannot open"},
        {"empty.xml", "", 0, XML_ERROR_NO_DATA, nullptr, "empty file"},
        {"bom.xml", "\xEF\xBB\xBF<a>x</a>", 0, XML_ERROR_NONE, "a[x]", "byte order mark skipped"},
        {"bomonly.xml", "\xEF\xBB\xBF", 0, XML_ERROR_NO_DATA, nullptr, "nothing after the mark"},
        {"bomtwice.xml", "\xEF\xBB\xBF\xEF\xBB\xBF<a/>", 0, XML_ERROR_NONE, "#doc(a)",
         "only one mark is skipped; a second is top-level text"},
        {"crlf.xml", "<a>\r\n x\r\n</a>\r\n", 0, XML_ERROR_NONE, "a[x]", "CR LF line ends"},
        {"nul.xml", "<a>x</a>\0<b>", 12, XML_ERROR_NONE, "a[x]", "read up to a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = dir + "/" + c.name;
        // The row without content writes nothing, so opening its path fails with "no such file".
        if (c.content)
            write_file(path, std::string(c.content, c.size ? c.size : strlen(c.content)));
        XMLResults r{};
        XMLNode node = XMLNode::parseFile(path.c_str(), nullptr, &r);
        EXPECT_EQ(r.error, c.error);
        if (c.tree)
            EXPECT_EQ(dump(node), c.tree);
        else
            EXPECT_TRUE(node.isEmpty());
    }
    XMLResults r{};
    // The failed read leaves no data behind, so the reader has to check for a stream error before
    // it checks for an empty file, or this would come out as XML_ERROR_NO_DATA.
    EXPECT_TRUE(XMLNode::parseFile(dir.c_str(), nullptr, &r).isEmpty());
    EXPECT_EQ(r.error, XML_ERROR_FILE_READ) << "a directory opens but cannot be read";

    // Size cap: exactly the limit is read, one byte more is refused.
    const std::string element = "<a>" + std::string(XML_MAX_FILE_SIZE - 7, 'x') + "</a>";
    // The 7 bytes taken off are "<a>" and "</a>", which makes the first content exactly
    // XML_MAX_FILE_SIZE long. The extra byte is a blank, which is allowed after the root, so only
    // the size can cause the second row's error.
    const struct {
        std::string content;
        XMLError error;
    } sizes[] = {{element, XML_ERROR_NONE}, {element + " ", XML_ERROR_FILE_TOO_LARGE}};
    for (const auto& c : sizes) {
        // Traces the length and not the content, which would flood the output on a failure.
        SCOPED_TRACE(c.content.size());
        write_file(dir + "/big.xml", c.content);
        // Only emptiness is compared here, because a dump of the large text would add nothing but
        // an enormous failure message.
        EXPECT_EQ(XMLNode::parseFile((dir + "/big.xml").c_str(), nullptr, &r).isEmpty(),
                  c.error != XML_ERROR_NONE);
        EXPECT_EQ(r.error, c.error);
    }
    // Reached even after failed checks, since the EXPECT macros let the test carry on.
    remove_tree(dir);
}

}  // namespace
