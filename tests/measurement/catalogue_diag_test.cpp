// What the reader says about a text it refuses (code, place, names), how
// the loader phrases it, and the loader's warnings about a catalogue that
// is used but not read as written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/paths.h"
#include "kit/process.h"
#include "measurement/catalogueMessages.h"
#include "measurement/deviceCatalogue.h"
#include "measurement/deviceMeasurementConvertor.h"
#include "xml/xml_reader.h"

namespace {

std::string reasonOf(const XMLResults& r)
{
    char reason[CATALOGUE_REASON_SIZE];
    EXPECT_NE(xmlReason(r, reason, reason + sizeof reason), nullptr);
    return reason;
}

// One row of the table: a text and what the results must hold after it was refused. Line and
// column count from 1; 0 and 0 mean that the error has no place, as for an empty file.
struct ErrorCase {
    std::string text;
    XMLError error;
    int line, column;
    // What the error is about: an entity, an attribute, an element or the digits of a character
    // reference; "" when it names nothing.
    const char* name;      // XMLResults::name
    // The start tag involved, with its line in openLine. When the end tag p meets an open P0, name
    // is "p" and this is "P0"; when a second root follows, this is the finished first one.
    const char* openName;  // XMLResults::openName
    int openLine;
    const char* reason;
};

std::string deep(int levels)
{
    std::string text;
    for (int k = 0; k < levels; ++k)
        text += "<e>";
    return text;
}

// Every error the reader has for a text, where it is found and what it names.
TEST(XmlErrors, EachErrorHasItsPlaceAndReason)
{
    const std::string longName(XML_MAX_NAME + 1, 'n');
    const ErrorCase cases[] = {
        {"", XML_ERROR_NO_DATA, 0, 0, "", "", 0, "file is empty"},
        {" \n <!-- only -->\n", XML_ERROR_NO_ELEMENT, 0, 0, "", "", 0, "file holds no element"},
        {"<a>x & y</a>", XML_ERROR_BARE_AMPERSAND, 1, 6, "", "", 0, "'&' must be written &amp;"},
        {"<a>AT&T</a>", XML_ERROR_REFERENCE_NOT_CLOSED, 1, 6, "T", "", 0,
         "&T needs a ';' (a lone '&' must be written &amp;)"},
        {"<a>\n&deg;</a>", XML_ERROR_UNKNOWN_ENTITY, 2, 1, "deg", "", 0, "unknown entity &deg;"},
        {"<!DOCTYPE a [<!ENTITY deg 'x'>]><a>&deg;</a>", XML_ERROR_UNKNOWN_ENTITY, 1, 36, "deg",
         "", 0, "unknown entity &deg; (entities declared in a DOCTYPE are not read)"},
        {"<a>&#12a;</a>", XML_ERROR_CHAR_REF_SYNTAX, 1, 4, "", "", 0,
         "malformed character reference (write &#176; or &#xB0;)"},
        {"<a>&#0;</a>", XML_ERROR_BAD_CHAR_REF, 1, 4, "0", "", 0,
         "character reference to no valid character"},
        {"<a>1 < 2</a>", XML_ERROR_BARE_LESS_THAN, 1, 6, "", "", 0, "'<' must be written &lt;"},
        {"<a><!ELEMENT x></a>", XML_ERROR_BAD_DECLARATION, 1, 4, "", "", 0,
         "'<!' starts no comment (<!-- -->), CDATA section or DOCTYPE"},
        {"<a\n  x='1'", XML_ERROR_TAG_NOT_CLOSED, 1, 1, "a", "", 0,
         "start tag <a> is not closed by '>'"},
        {"<a x='1'y='2'/>", XML_ERROR_BAD_TAG, 1, 9, "a", "", 0,
         "unexpected 'y' in the start tag <a>"},
        {"<a x/>", XML_ERROR_ATTRIBUTE_NO_VALUE, 1, 4, "x", "", 0,
         "attribute x has no value (write name=\"value\")"},
        {"<a x=\xE2\x80\x9C" "1\xE2\x80\x9D/>", XML_ERROR_ATTRIBUTE_UNQUOTED, 1, 6, "x", "", 0,
         "the value of attribute x is in curly quotes; use \" or '"},
        {"<a x=1/>", XML_ERROR_ATTRIBUTE_UNQUOTED, 1, 6, "x", "", 0,
         "the value of attribute x must be in quotes \" or '"},
        {"<a x='1/>", XML_ERROR_ATTRIBUTE_NOT_CLOSED, 1, 6, "x", "", 0,
         "the value of attribute x has no closing quote"},
        {"<a x='<'/>", XML_ERROR_ATTRIBUTE_LESS_THAN, 1, 7, "x", "", 0,
         "'<' in the value of attribute x must be written &lt;"},
        {"<a></>", XML_ERROR_BAD_END_TAG, 1, 4, "", "", 0, "end tag without a name"},
        {"<a></a", XML_ERROR_BAD_END_TAG, 1, 4, "a", "", 0, "end tag </a> is not closed by '>'"},
        {"<P0>1</p>", XML_ERROR_MISMATCHED_END_TAG, 1, 6, "p", "P0", 1,
         "end tag </p> does not match <P0>"},
        {"<a/></a>", XML_ERROR_MISMATCHED_END_TAG, 1, 5, "a", "", 0,
         "end tag </a> has no start tag"},
        {"<r>\n <d>\n  <m/>\n</r>", XML_ERROR_UNCLOSED_ELEMENT, 4, 1, "r", "d", 2,
         "<d> opened at line 2 is not closed"},
        {"<r>\n <d>x</d>\n\n", XML_ERROR_UNCLOSED_ELEMENT, 2, 10, "", "r", 1,
         "<r> opened at line 1 is not closed"},
        {deep(XML_MAX_DEPTH + 1), XML_ERROR_TOO_DEEP, 1, 3 * XML_MAX_DEPTH + 1, "", "", 0,
         "elements nested more than 10000 deep"},
        {"<" + longName + "/>", XML_ERROR_NAME_TOO_LONG, 1, 2, "", "", 0,
         "name longer than 255 bytes"},
        {"<a><!-- x</a>", XML_ERROR_COMMENT_NOT_CLOSED, 1, 4, "", "", 0,
         "comment is not closed by -->"},
        {"<a><![CDATA[x</a>", XML_ERROR_CDATA_NOT_CLOSED, 1, 4, "", "", 0,
         "CDATA section is not closed by ]]>"},
        {"<?pi x", XML_ERROR_PI_NOT_CLOSED, 1, 1, "", "", 0,
         "processing instruction is not closed by ?>"},
        {"<? x?><a/>", XML_ERROR_PI_NO_TARGET, 1, 1, "", "", 0, "'<?' must be followed by a name"},
        {"<!DOCTYPE d [ <d/>", XML_ERROR_DOCTYPE_NOT_CLOSED, 1, 1, "", "", 0,
         "DOCTYPE is not closed by '>'"},
        {"<a><!DOCTYPE d></a>", XML_ERROR_MISPLACED_DOCTYPE, 1, 4, "", "", 0,
         "DOCTYPE inside an element"},
        {"<a/>\n:wq\n", XML_ERROR_TEXT_AFTER_ROOT, 2, 1, "", "", 0, "text after the root element"},
        {"<a/>\n<b/>", XML_ERROR_SECOND_ROOT, 2, 1, "b", "a", 1,
         "element <b> after the end of the root element <a>"},
        {"<r>\n<!-- <x> <!-- y --> </x> -->\n</r>", XML_ERROR_MISMATCHED_END_TAG, 2, 21, "x",
         "r", 1,
         "end tag </x> does not match <r> (the comment at line 2 holds \"<!--\"; comments do not "
         "nest)"},
        {"<\xC3\xA9>&nbsp;</\xC3\xA9>", XML_ERROR_UNKNOWN_ENTITY, 1, 5, "nbsp", "", 0,
         "unknown entity &nbsp;"},
        {"<a></b\xC2\xA0>", XML_ERROR_MISMATCHED_END_TAG, 1, 4, "b\xC2\xA0", "a", 1,
         "end tag </b\\xc2\\xa0> does not match <a>"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.reason);
        // Zeroed for each row, so no field can pass with what an earlier row left in it.
        XMLResults r{};
        XMLNode node = XMLNode::parseString(c.text.c_str(), nullptr, &r);
        EXPECT_TRUE(node.isEmpty());
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.nLine, c.line);
        EXPECT_EQ(r.nColumn, c.column);
        EXPECT_STREQ(r.name, c.name);
        EXPECT_STREQ(r.openName, c.openName);
        EXPECT_EQ(r.openLine, c.openLine);
        EXPECT_EQ(reasonOf(r), c.reason);
    }
}

// Text in front of the root is no error: the result is the document node,
// and the results say where the text stands. Elements know their place.
TEST(XmlErrors, StrayTextAndElementPlaces)
{
    XMLResults r{};
    XMLNode doc = XMLNode::parseString("\n  lead\n<r>\n  <c/></r>", nullptr, &r);
    EXPECT_EQ(r.error, XML_ERROR_NONE);
    // With stray text the result is a nameless node above the root, so r has to be fetched as its
    // child; the second text below has none and gives r itself.
    EXPECT_STREQ(doc.getName(), "");
    EXPECT_EQ(r.strayLine, 2);
    EXPECT_EQ(r.strayColumn, 3);
    XMLNode root = doc.getChildNode("r");
    EXPECT_EQ(root.getLine(), 3);
    EXPECT_EQ(root.getColumn(), 1);
    EXPECT_EQ(root.getChildNode("c").getLine(), 4);
    EXPECT_EQ(root.getChildNode("c").getColumn(), 3);
    EXPECT_EQ(doc.getLine(), 0);
    EXPECT_EQ(XMLNode().getLine(), 0);

    XMLNode alone = XMLNode::parseString("<r/>", nullptr, &r);
    EXPECT_STREQ(alone.getName(), "r");
    EXPECT_EQ(r.strayLine, 0);
}

// The errors of a file as a whole: its encoding, its size, reading it.
TEST(XmlErrors, FileErrors)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // Blanks only, one byte over the limit: had the content been judged first, the error would be
    // that the file holds no element.
    const std::string big(XML_MAX_FILE_SIZE + 1, ' ');
    const struct {
        const char* name;
        std::string content;
        XMLError error;
        int line;
        const char* reason;
    } cases[] = {
        {"le.xml", std::string("\xFF\xFE<\0a\0/\0>\0", 10), XML_ERROR_UTF16, 1,
         "file is UTF-16; save it as UTF-8"},
        {"be.xml", std::string("\xFE\xFF\0<\0a\0/\0>", 10), XML_ERROR_UTF16, 1,
         "file is UTF-16; save it as UTF-8"},
        {"lenomark.xml", std::string("<\0a\0/\0>\0", 8), XML_ERROR_UTF16, 1,
         "file is UTF-16; save it as UTF-8"},
        {"32le.xml", std::string("\xFF\xFE\0\0<\0\0\0", 8), XML_ERROR_UTF32, 1,
         "file is UTF-32; save it as UTF-8"},
        {"32be.xml", std::string("\0\0\0<\0\0\0a", 8), XML_ERROR_UTF32, 1,
         "file is UTF-32; save it as UTF-8"},
        {"big.xml", big, XML_ERROR_FILE_TOO_LARGE, 0, "file is larger than 4 MiB"},
        {"empty.xml", "", XML_ERROR_NO_DATA, 0, "file is empty"},
        {"utf8.xml", "\xEF\xBB\xBF<a/>", XML_ERROR_NONE, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir + "/" + c.name, c.content);
        XMLResults r{};
        (void)XMLNode::parseFile((dir + "/" + c.name).c_str(), nullptr, &r);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.nLine, c.line);
        EXPECT_EQ(reasonOf(r), c.reason);
    }
    XMLResults r{};
    (void)XMLNode::parseFile((dir + "/none.xml").c_str(), nullptr, &r);
    EXPECT_EQ(r.error, XML_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(reasonOf(r), "") << "an absent file is the normal case";
    (void)XMLNode::parseFile(dir.c_str(), nullptr, &r);
    // On Linux a directory can be opened for reading and only the read fails, so this gives a read
    // error without changing any permissions; the reason carries the system's text for it.
    EXPECT_EQ(r.error, XML_ERROR_FILE_READ);
    EXPECT_EQ(reasonOf(r), "cannot be read: Is a directory");
    remove_tree(dir);
}

// ---------------------------------------------------------------- the loader

// What one load printed on each stream.
struct Printed {
    int result = 0;
    std::string out;
    std::string diag;
};

// Takes over f: it reads the stream from its start and closes it, which also deletes a file made
// by tmpfile().
std::string drain(FILE* f)
{
    std::string text;
    // The loader's writes left the position at the end, and C asks for a repositioning between
    // writing to a stream and reading from it.
    rewind(f);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    fclose(f);
    return text;
}

Printed loadInto(const std::string& path)
{
    Printed p;
    FILE* out = tmpfile();
    FILE* diag = tmpfile();
    if (!out || !diag) {
        ADD_FAILURE() << "tmpfile";
        return p;
    }
    p.result = loadCatalogue(path.c_str(), out, diag);
    p.out = drain(out);
    p.diag = drain(diag);
    return p;
}

// A one-rule catalogue whose device type holds `fields` on line 5.
std::string oneType(const std::string& fields)
{
    return "<d>\n<version>v</version>\n<devicetypes>\n<devicetype>\n" + fields +
           "\n</devicetype>\n</devicetypes>\n</d>\n";
}

const char kFileLoaded[] = "version = v\nsuccess (1 types)\n";
const char kBuiltInInPlace[] = "version = Built-in Temperature, Humidity and CO2\n"
                               "success (6 types)\n";

struct LoaderCase {
    const char* why;
    std::string content;
    std::string diag;  // with "F" for the path
    std::string out;   // after the "loading" line
};

// Puts the real path in for each F that starts a line and has a colon after it: "F:4:2:" becomes
// the path followed by ":4:2:". An F elsewhere, as in a quoted hex value, stays.
std::string withPath(const std::string& text, const std::string& path)
{
    std::string out;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text.compare(k, 2, "F:") == 0 && (k == 0 || text[k - 1] == '\n')) {
            out += path + ":";
            ++k;
        } else {
            out += text[k];
        }
    }
    return out;
}

// Writes each content to the same path in turn, loads it and compares everything printed.
// ASSERT_FALSE leaves only this function, and needs it to return void.
void runLoaderCases(const LoaderCase* cases, size_t n)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/device.xml";
    for (size_t k = 0; k < n; ++k) {
        const LoaderCase& c = cases[k];
        SCOPED_TRACE(c.why);
        write_file(path, c.content);
        Printed p = loadInto(path);
        // 1 also where the file was refused, since the built-in catalogue then stands in for it.
        EXPECT_EQ(p.result, 1);
        EXPECT_EQ(p.diag, withPath(c.diag, path));
        EXPECT_EQ(p.out, "loading " + path + "\n" + c.out);
    }
    remove_tree(dir);
}

// Printed when a file was parsed and its version line shown before it turned out to hold no usable
// device types: the built-in catalogue then gets a loading line of its own, with an empty path. A
// file the reader refuses is followed by kBuiltInInPlace directly.
const std::string kBuiltInAgain = std::string("loading \n") + kBuiltInInPlace;

// A file the loader does not use says why on one line, and the built-in
// catalogue is loaded; the status lines stay as they are.
TEST(CatalogueDiagnosis, FilesNotUsed)
{
    // The first three rows are refused by the reader and print no version of their own; the other
    // four get as far as the version line, which is empty where the file has no version or text
    // stands in front of the root. Element names match without regard to case, yet the message
    // quotes the file's spelling (DeviceTypes). The last row gets two lines: the warning about the
    // misplaced device type, then the reason for the fallback.
    const LoaderCase cases[] = {
        {"malformed", "<d>\n<version>v</version>\n<devicetypes>\n & \n</devicetypes></d>",
         "F:4:2: '&' must be written &amp;; using the built-in catalogue\n", kBuiltInInPlace},
        {"a pasted block after the root",
         oneType("<p>1</p>") + "<devicetypes><devicetype><p>2</p></devicetype></devicetypes>\n",
         "F:9:1: element <devicetypes> after the end of the root element <d>; using the built-in "
         "catalogue\n",
         kBuiltInInPlace},
        {"text after the root", oneType("<p>1</p>") + ":wq\n",
         "F:9:1: text after the root element; using the built-in catalogue\n", kBuiltInInPlace},
        {"no devicetypes", "<d>\n<version>v</version>\n</d>\n",
         "F:1:1: <d> holds no <devicetypes>; using the built-in catalogue\n",
         "version = v\n" + kBuiltInAgain},
        {"an empty devicetypes", "<d>\n<version>v</version>\n  <DeviceTypes/>\n</d>\n",
         "F:3:3: <DeviceTypes> holds no <devicetype>; using the built-in catalogue\n",
         "version = v\n" + kBuiltInAgain},
        {"text in front of the root", "lead " + oneType("<p>1</p>"),
         "F:1:1: text before the root element; using the built-in catalogue\n",
         "version = \n" + kBuiltInAgain},
        {"device types only outside devicetypes",
         "<d>\n<devicetype><p>1</p></devicetype>\n</d>\n",
         "F:2: <devicetype> is not read here: device types are read only directly inside the "
         "first <devicetypes> of the root element\n"
         "F:1:1: <d> holds no <devicetypes>; using the built-in catalogue\n",
         "version = \n" + kBuiltInAgain},
    };
    runLoaderCases(cases, sizeof cases / sizeof cases[0]);
}

std::string coefficients(int n)
{
    std::string text;
    for (int k = 0; k < n; ++k)
        text += "<p>1</p>";
    return text;
}

// A field that does not read as written: one warning with the value used,
// and the file is loaded as before.
TEST(CatalogueDiagnosis, FieldsNotReadAsWritten)
{
    // U+00A0 in UTF-8. It looks like a blank but is not skipped like one, so the number behind it
    // reads as 0.
    const std::string nbsp = "\xC2\xA0";
    // The value used is what could be read up to the first character that does not fit: 0xF000
    // stops at the x and gives 0, F0 00 stops at the blank and gives 0x00F0, -263,15 stops at the
    // comma and gives -263. A single comma gets the hint with a point, while 1,000,000 with its
    // two commas gets none. A comment splits the text of an element, and only the first piece,
    // -263, is read.
    const LoaderCase cases[] = {
        {"hex with 0x", oneType("<m1>0xF000</m1><p>1</p>"),
         "F:5: <m1> \"0xF000\" is read as 0x0000 (write the hex digits alone: F000)\n",
         kFileLoaded},
        {"hex with a blank inside", oneType("<m2>F0 00</m2>"),
         "F:5: <m2> \"F0 00\" is read as 0x00F0 (write it without blanks: F000)\n", kFileLoaded},
        {"hex with a letter after it", oneType("<dm>F000h</dm>"),
         "F:5: <dm> \"F000h\" is read as 0xF000\n", kFileLoaded},
        {"decimal with a point", oneType("<type>1.5</type>"),
         "F:5: <type> \"1.5\" is read as 1\n", kFileLoaded},
        {"decimal that is a word", oneType("<Scale>ten</Scale>"),
         "F:5: <Scale> \"ten\" is read as 0\n", kFileLoaded},
        {"decimal comma", oneType("<p>0,02</p>"),
         "F:5: <p> \"0,02\" is read as 0 (use a point: 0.02)\n", kFileLoaded},
        {"decimal comma, negative", oneType("<vLo>-263,15</vLo>"),
         "F:5: <vLo> \"-263,15\" is read as -263 (use a point: -263.15)\n", kFileLoaded},
        {"thousands separators", oneType("<vUp>1,000,000</vUp>"),
         "F:5: <vUp> \"1,000,000\" is read as 1\n", kFileLoaded},
        {"no-break space in front", oneType("<p>" + nbsp + "-263.15</p>"),
         "F:5: <p> \"\\xc2\\xa0-263.15\" is read as 0 (U+00A0, a no-break space, cannot stand in "
         "a number)\n",
         kFileLoaded},
        {"Unicode minus", oneType("<p>\xE2\x88\x92" "263.15</p>"),
         "F:5: <p> \"\\xe2\\x88\\x92263.15\" is read as 0 (U+2212, a minus sign, cannot stand in "
         "a number)\n",
         kFileLoaded},
        {"a word for the sign", oneType("<i>true</i>"),
         "F:5: <i> \"true\" is read as 0 (write 1 for a signed reading, 0 for an unsigned one)\n",
         kFileLoaded},
        {"a comment inside a number", oneType("<p>-263<!-- -->.15</p>"),
         "F:5: <p> \"-263\" is read as -263 (a comment or tag inside it cuts the text; \".15\" is "
         "not read)\n",
         kFileLoaded},
        {"an invisible character in a name", oneType("<p" + nbsp + ">0.02</p" + nbsp + ">"),
         "F:5: element name <p\\xc2\\xa0> holds U+00A0, a no-break space; it is not read as <p>\n",
         kFileLoaded},
        {"a ninth p", oneType(coefficients(9)),
         "F:5: <p> number 9 is not read: a device type takes at most 8\n", kFileLoaded},
        {"a tenth p", oneType(coefficients(10)),
         "F:5: <p> numbers 9 to 10 are not read: a device type takes at most 8\n", kFileLoaded},
        {"a devicetype in the wrong place",
         "<d>\n<version>v</version>\n<units><devicetype/></units>\n<devicetypes>"
         "<devicetype><p>1</p></devicetype></devicetypes>\n</d>\n",
         "F:3: <devicetype> is not read here: device types are read only directly inside the "
         "first <devicetypes> of the root element\n",
         kFileLoaded},
        {"a comment inside a comment",
         "<d>\n<version>v</version>\n<devicetypes>\n"
         "<!-- off: <!-- old --> <devicetype><p>2</p></devicetype> -->\n"
         "<devicetype><p>1</p></devicetype>\n</devicetypes>\n</d>\n",
         "F:4: comment holds \"<!--\"; comments do not nest, so it ends at its first \"-->\"\n",
         "version = v\nsuccess (2 types)\n"},
        {"only the first of two m1 is read and checked", oneType("<m1>F000</m1><m1>x</m1>"), "",
         kFileLoaded},
        {"text of a field that is not read", oneType("<strUnit>0,5</strUnit><p>1</p>"), "",
         kFileLoaded},
    };
    // The nested-comment row counts 2 types because the outer comment ends at the first closing
    // mark, which leaves the device type behind it in force. The one inside units is not counted.
    // The last two rows expect silence: a second m1 and a field that is not read have no effect,
    // whatever they hold.
    runLoaderCases(cases, sizeof cases / sizeof cases[0]);
}

// Texts that read as written give no warning.
TEST(CatalogueDiagnosis, CleanFieldsGiveNoWarning)
{
    // A number passes when it is read to its end, so 1e3, -inf and 0x1p4 (16) are as good as plain
    // digits, and blanks around it do not matter. An empty element has no text to misread. In the
    // last row the literal is split after the degree sign, since the C behind it is a hex digit
    // and would join the escape.
    const LoaderCase cases[] = {
        {"blanks around, lower-case hex", oneType("<m1> f000 </m1><m2>\t1000\r\n</m2>"), "",
         kFileLoaded},
        {"CDATA around a number", oneType("<p><![CDATA[ -263.15 ]]></p>"), "", kFileLoaded},
        {"empty elements", oneType("<p/><m1></m1><vUp> </vUp>"), "", kFileLoaded},
        {"comments between the fields", oneType("<m1>F000</m1><!-- c --><m2>1000</m2>"), "",
         kFileLoaded},
        {"comment before the text", oneType("<p><!-- c -->1.5</p>"), "", kFileLoaded},
        {"forms atof reads whole", oneType("<vUp>1e3</vUp><vLo>-inf</vLo><p>0x1p4</p><i>0.5</i>"),
         "", kFileLoaded},
        {"attributes", oneType("<p unit=\"K\">1</p>"), "", kFileLoaded},
        {"non-ASCII text that is not read",
         oneType("<p>1</p>") + "<!-- \xC2\xB0" "C -->", "", kFileLoaded},
    };
    runLoaderCases(cases, sizeof cases / sizeof cases[0]);
}

// A file full of faults gives a bounded number of lines.
TEST(CatalogueDiagnosis, WarningsAreCapped)
{
    // Five over the cap, with one faulty p per device type, so exactly five warnings have to be
    // held back.
    const int types = CATALOGUE_MAX_WARNINGS + 5;
    std::string content = "<d>\n<version>v</version>\n<devicetypes>\n";
    std::string expected;
    for (int k = 0; k < types; ++k) {
        content += "<devicetype><p>0,5</p></devicetype>\n";
        if (k < CATALOGUE_MAX_WARNINGS)
            expected += "F:" + std::to_string(4 + k) +
                        ": <p> \"0,5\" is read as 0 (use a point: 0.5)\n";
    }
    content += "</devicetypes>\n</d>\n";
    expected += "F: 5 more warnings not shown\n";
    // All the types load: the cap limits the lines printed, not what is read from the file.
    const LoaderCase c = {"25 warnings", content, expected,
                          "version = v\nsuccess (" + std::to_string(types) + " types)\n"};
    runLoaderCases(&c, 1);
}

// Nothing is kept between loads: the same file gives the same lines, and
// an absent file says nothing.
TEST(CatalogueDiagnosis, LoadingAgainGivesTheSameDiagnosis)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/device.xml";
    // Run before the file is written, so the path does not exist yet.
    Printed absent = loadInto(path);
    EXPECT_EQ(absent.diag, "");
    EXPECT_EQ(absent.out, "loading " + path + "\n" + kBuiltInInPlace);
    // One file that is used with two warnings and one that the reader refuses, as its device type
    // is still open when d ends; both ways through the loader must leave nothing behind.
    const std::string files[] = {
        oneType("<m1>0xF000</m1><p>0,02</p>"),
        "<d>\n<devicetypes>\n<devicetype>\n</d>",
    };
    for (const std::string& content : files) {
        write_file(path, content);
        Printed first = loadInto(path);
        Printed second = loadInto(path);
        // Without this, two empty diagnoses would count as equal.
        EXPECT_NE(first.diag, "");
        EXPECT_EQ(first.diag, second.diag);
        EXPECT_EQ(first.out, second.out);
    }
    remove_tree(dir);
}

// The shipped example is clean.
TEST(CatalogueDiagnosis, ShippedExampleGivesNoWarning)
{
    Printed p = loadInto(std::string(source_dir()) + "/examples/device.xml");
    EXPECT_EQ(p.diag, "");
    EXPECT_NE(p.out.find("success (6 types)\n"), std::string::npos) << p.out;
}

}  // namespace
