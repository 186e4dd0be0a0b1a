// The catalogue file as a user edits it, through the real gateway inside
// tavrix_sim's testbed: a file that is not used says why and where on
// standard error and the built-in catalogue converts; a file that is used
// but not read as written gives its warning and converts as it reads; a
// clean edit gives no line at all. Each variant is one run.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/paths.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

// Bounds for a hung run, never a speed check.
const double kWaitSeconds = 25;

// The text is read on the first call and kept, so later variants in the same process start from
// the same bytes and the disk is not read again.
const std::string& shippedExample()
{
    static const std::string text = read_file(std::string(source_dir()) + "/examples/device.xml");
    return text;
}

// `text` with the first `from` replaced; empty when it is not there, which
// fails the variant.
std::string replaced(const std::string& text, const std::string& from, const std::string& to)
{
    // Only the first match is changed, so an edit aimed at rule 1 relies on rule 1's text coming
    // first in the file. Calls can be chained: a failed step gives an empty string, the next
    // search in it fails too, and the test stops on the empty result.
    size_t at = text.find(from);
    if (at == std::string::npos)
        return std::string();
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// The edit a user makes first: rule 1 reads 10 degrees higher, and the
// version says it is the user's file.
std::string editedExample()
{
    // With this edit the reading 398c gives 31.5 instead of 21.5, so the value in a request shows
    // which catalogue converted it. The version text shows the same in the gateway's output.
    std::string text = replaced(shippedExample(), "<p>-273.15</p>", "<p>-263.15</p>");
    return replaced(text, "Built-in Temperature, Humidity and CO2", "edited");
}

// "<line>:<column>" of the first `needle` in the file as written, counted
// as an editor counts them (bytes in a line, lines from 1).
std::string placeOf(const std::string& text, const std::string& needle, bool withColumn = true)
{
    size_t at = text.find(needle);
    // The returned text matches no line of the gateway, so a needle that is missing shows up in
    // the failed comparison by name.
    if (at == std::string::npos)
        return "(not found: " + needle + ")";
    size_t line = 1;
    size_t lineStart = 0;
    for (size_t k = 0; k < at; ++k) {
        if (text[k] == '\n') {
            ++line;
            lineStart = k + 1;
        }
    }
    std::string place = std::to_string(line);
    if (withColumn)
        place += ":" + std::to_string(at - lineStart + 1);
    return place;
}

// Warnings give the line alone, while rejections give line and column; both come from the same
// count in placeOf.
std::string lineOf(const std::string& text, const std::string& needle)
{
    return placeOf(text, needle, false);
}

// The readings of every run, one of each of the first three rule kinds.
const char kScript[] =
    "record 9 1234 398c 0\n"   // rule 1: -273.15 + 0.02 x
    "record 9 2234 ff80 0\n"   // rule 2: 0.0078125 x, x signed
    "record 9 4a10 1900 0\n";  // rule 3: -39.6 + 0.01 x, id 4a10

// One expected request: the id and the value as the request carries them.
struct Sent {
    // Used to find the record in the trace that belongs to this request, since the time of the
    // record is not known beforehand.
    unsigned code;
    // The code in decimal, so 0x1234 is "4660".
    const char* id;
    // Already percent-encoded and rounded to one decimal: %2E is the point and %2D the minus sign.
    // It is pasted into the expected request as it stands.
    const char* value;
};
// 0x398c is 14732, times 0.02 is 294.64, less 273.15 is 21.49, which is sent as 21.5. The edited
// file gives 31.49, sent as 31.5.
const Sent kRule1BuiltIn = {0x1234, "4660", "21%2E5"};
const Sent kRule1Edited = {0x1234, "4660", "31%2E5"};
// 0xff80 as a signed 16-bit number is -128, and -128 times 0.0078125 is -1.0.
const Sent kRule2 = {0x2234, "8756", "%2D1%2E0"};
// 0x1900 is 6400, times 0.01 is 64, less 39.6 is 24.4.
const Sent kRule3 = {0x4a10, "18960", "24%2E4"};

// The test body asks only whether the outcome is REJECTED, which decides the version it looks for
// on standard output. WARNED and CLEAN differ in the line their variant returns.
enum Outcome { REJECTED, WARNED, CLEAN };

// One row of the table: an edit, the message it must cause and the requests that must follow. The
// functions run inside the test, not when the table is built, so the example is read only when a
// test needs it.
struct Variant {
    const char* name;
    Outcome outcome;
    // The file from the edited example, and the one line the gateway must
    // print on standard error for it ("" for none).
    std::function<std::string(const std::string& edited)> file;
    // Gets the file after the edit, so that places are counted in the text the gateway really
    // reads.
    std::function<std::string(const std::string& file)> line;
    // In the order of kScript, because requests are compared by position. A reading that must not
    // be sent is left out; the test subtracts the size from 3 without a sign, so there may be at
    // most three entries.
    std::vector<Sent> sent;
};

// The place is "line:column". The ending is part of the check: it says that nothing of the user's
// file is in use.
std::string rejected(const std::string& place, const std::string& reason)
{
    return "./device.xml:" + place + ": " + reason + "; using the built-in catalogue";
}

// Has no ending about the built-in catalogue, because the file stays in use after a warning.
std::string warned(const std::string& line, const std::string& warning)
{
    return "./device.xml:" + line + ": " + warning;
}

// Starts with the byte order mark, then gives two bytes for one: "A" becomes 00 41 in big-endian
// order and 41 00 in little-endian order. Widening with a zero byte is right for ASCII alone.
std::string utf16(const std::string& text, bool bigEndian)
{
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : text) {  // the example is ASCII
        out += bigEndian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
    }
    return out;
}

std::string utf32(const std::string& text)
{
    // The length must be given, since a literal taken without it would end at the first zero byte.
    // The first two bytes are also the little-endian UTF-16 mark, so the two zeros after them are
    // what tells UTF-32 apart.
    std::string out("\xFF\xFE\0\0", 4);
    for (char c : text)
        out += std::string(1, c) + std::string(3, '\0');
    return out;
}

// These lists are copied into kVariants when it is initialised, so they must stay above it in the
// file.
const std::vector<Sent> kBuiltInSent = {kRule1BuiltIn, kRule2, kRule3};
const std::vector<Sent> kEditedSent = {kRule1Edited, kRule2, kRule3};
// A whole second block with its device type on one line. The variant searches from its
// <devicetypes> into that line, so that the search does not stop at the block inside the root.
const std::string kPasted =
    "<devicetypes>\n"
    "  <devicetype><m1>F000</m1><m2>1000</m2><type>1</type><vUp>1000</vUp><p>0</p><p>1</p>"
    "</devicetype>\n"
    "</devicetypes>\n";
// The "-->" after "temperature" already ends the outer comment. What follows it is live markup,
// and its </devicetype> meets an open <devicetypes>.
const std::string kNested =
    "    <!-- the old rule 1:\n"
    "    <devicetype> <!-- temperature --> <m1>F000</m1></devicetype>\n"
    "    -->\n";
// One character but two bytes in UTF-8. The gateway's warnings show these bytes as \xc2\xa0, which
// is why the expected texts hold escaped backslashes.
const std::string kNbsp = "\xC2\xA0";

// The rows are grouped by outcome. The name becomes part of the gtest test name, so it must be
// unique and made of letters, digits and underscores.
const Variant kVariants[] = {
    // ---------------------------------------------------------------- not used
    {"BareAmpersand", REJECTED,
     [](const std::string& e) { return replaced(e, "<version>edited", "<version>edited & co"); },
     [](const std::string& f) { return rejected(placeOf(f, "& co"), "'&' must be written &amp;"); },
     kBuiltInSent},
    {"NamedEntity", REJECTED,
     [](const std::string& e) { return replaced(e, "&#xB0;C", "&deg;C"); },
     [](const std::string& f) { return rejected(placeOf(f, "&deg;"), "unknown entity &deg;"); },
     kBuiltInSent},
    {"DevicetypeNotClosed", REJECTED,
     [](const std::string& e) { return replaced(e, "    </devicetype>\n", ""); },
     [](const std::string& f) {
         // With the first end tag gone, the next device type nests in the first one and closes
         // itself. The missing tag is noticed only at </devicetypes>, so the message carries two
         // places: where reading stopped, and the line where the first <devicetype> was opened.
         return rejected(placeOf(f, "</devicetypes>"),
                         "<devicetype> opened at line " + lineOf(f, "<devicetype>") +
                             " is not closed");
     },
     kBuiltInSent},
    {"NestedComment", REJECTED,
     [](const std::string& e) {
         // The comment goes in ahead of the first device type, directly inside <devicetypes>; that
         // is why the message names <devicetypes> as the open element.
         return replaced(e, "  <devicetypes>\n", "  <devicetypes>\n" + kNested);
     },
     [](const std::string& f) {
         // The needle runs on into the "-->" line, which ties it to the end tag in the pasted
         // comment and not to that of a real rule.
         return rejected(placeOf(f, "</devicetype>\n    -->"),
                         "end tag </devicetype> does not match <devicetypes> (the comment at "
                         "line " + lineOf(f, "<!-- the old rule") +
                             " holds \"<!--\"; comments do not nest)");
     },
     kBuiltInSent},
    {"CurlyQuotes", REJECTED,
     [](const std::string& e) {
         // The literal is split after \x9C because a hex escape takes in all hex digits that
         // follow, and the "f" of "first" is one.
         return replaced(e, "<devicetype>", "<devicetype name=\xE2\x80\x9C" "first\xE2\x80\x9D>");
     },
     [](const std::string& f) {
         return rejected(placeOf(f, "\xE2\x80\x9C"),
                         "the value of attribute name is in curly quotes; use \" or '");
     },
     kBuiltInSent},
    {"NotepadUnicode", REJECTED, [](const std::string& e) { return utf16(e, false); },
     [](const std::string&) { return rejected("1:1", "file is UTF-16; save it as UTF-8"); },
     kBuiltInSent},
    {"Utf16BigEndian", REJECTED, [](const std::string& e) { return utf16(e, true); },
     [](const std::string&) { return rejected("1:1", "file is UTF-16; save it as UTF-8"); },
     kBuiltInSent},
    {"Utf32", REJECTED, [](const std::string& e) { return utf32(e); },
     [](const std::string&) { return rejected("1:1", "file is UTF-32; save it as UTF-8"); },
     kBuiltInSent},
    {"Over4MiB", REJECTED,
     [](const std::string& e) { return e + "<!--" + std::string(4 * 1024 * 1024, '-') + "-->\n"; },
     [](const std::string&) {
         // Written out in full because this message has no line and column, which rejected() would
         // put in.
         return std::string("./device.xml: file is larger than 4 MiB; using the built-in "
                            "catalogue");
     },
     kBuiltInSent},
    {"EntityDeclaredInDoctype", REJECTED,
     [](const std::string& e) {
         // Declares the entity as XML allows, so the reference itself is legal here. The expected
         // reason therefore differs from that of NamedEntity and says that such declarations are
         // not read.
         const std::string doctype = "<!DOCTYPE deviceinfo [ <!ENTITY deg \"&#xB0;\"> ]>\n";
         // A DOCTYPE must stand after the XML declaration and before the root element, hence the
         // insertion behind the first "?>".
         std::string f = replaced(e, "?>\n", "?>\n" + doctype);
         return replaced(f, "&#xB0;C", "&deg;C");
     },
     [](const std::string& f) {
         return rejected(placeOf(f, "&deg;C"),
                         "unknown entity &deg; (entities declared in a DOCTYPE are not read)");
     },
     kBuiltInSent},
    {"BlockPastedAfterTheRoot", REJECTED, [](const std::string& e) { return e + kPasted; },
     [](const std::string& f) {
         // The place is the start tag of the second block, not the end of the root before it.
         return rejected(placeOf(f, "<devicetypes>\n  <devicetype><m1>"),
                         "element <devicetypes> after the end of the root element <deviceinfo>");
     },
     kBuiltInSent},
    {"TextAfterTheRoot", REJECTED, [](const std::string& e) { return e + ":wq\n"; },
     [](const std::string& f) {
         return rejected(placeOf(f, ":wq"), "text after the root element");
     },
     kBuiltInSent},
    // ---------------------------------------------------------------- warned
    {"HexWithItsOwn0x", WARNED,
     [](const std::string& e) { return replaced(e, "<m1>F000</m1>", "<m1>0xF000</m1>"); },
     [](const std::string& f) {
         // The hex digits end at the "x", so only the leading 0 counts.
         return warned(lineOf(f, "0xF000"),
                       "<m1> \"0xF000\" is read as 0x0000 (write the hex digits alone: F000)");
     },
     {kRule2, kRule3}},  // a mask of 0 never gives the match 1000: rule 1 takes nothing
    {"BlankInsideHex", WARNED,
     [](const std::string& e) { return replaced(e, "<m2>1000</m2>", "<m2>10 00</m2>"); },
     [](const std::string& f) {
         // Reading ends at the blank, which leaves 0x0010. That bit lies outside the mask F000, so
         // no code can match: 0x1234 masked is 0x1000. Rule 1 takes nothing and two requests
         // remain.
         return warned(lineOf(f, "10 00"),
                       "<m2> \"10 00\" is read as 0x0010 (write it without blanks: 1000)");
     },
     {kRule2, kRule3}},
    {"DecimalComma", WARNED,
     [](const std::string& e) { return replaced(e, "<p>0.02</p>", "<p>0,02</p>"); },
     [](const std::string& f) {
         // Rule 1 becomes -263.15 + 0 x, whatever the reading.
         return warned(lineOf(f, "0,02"), "<p> \"0,02\" is read as 0 (use a point: 0.02)");
     },
     {kRule2, kRule3}},  // -263.15 is below the rule's -200
    {"DecimalCommaNegative", WARNED,
     [](const std::string& e) { return replaced(e, "<p>-263.15</p>", "<p>-263,15</p>"); },
     [](const std::string& f) {
         // The part after the comma is lost: 294.64 - 263 is 31.64, sent as 31.6 where the intact
         // edit gives 31.5.
         return warned(lineOf(f, "-263,15"),
                       "<p> \"-263,15\" is read as -263 (use a point: -263.15)");
     },
     {{0x1234, "4660", "31%2E6"}, kRule2, kRule3}},
    {"ThousandsSeparators", WARNED,
     [](const std::string& e) {
         return replaced(e, "<vUp>1000000</vUp>", "<vUp>1,000,000</vUp>");
     },
     [](const std::string& f) {
         return warned(lineOf(f, "1,000,000"), "<vUp> \"1,000,000\" is read as 1");
     },
     kEditedSent},  // the CO2 rule; no CO2 reading here
    {"NoBreakSpaceBeforeANumber", WARNED,
     [](const std::string& e) {
         // The character stands in front of the digits, so nothing of the number is read and the
         // offset is 0, not -263.15. The reading then goes out as 294.6.
         return replaced(e, "<p>-263.15</p>", "<p>" + kNbsp + "-263.15</p>");
     },
     [](const std::string& f) {
         return warned(lineOf(f, kNbsp), "<p> \"\\xc2\\xa0-263.15\" is read as 0 (U+00A0, a "
                                         "no-break space, cannot stand in a number)");
     },
     {{0x1234, "4660", "294%2E6"}, kRule2, kRule3}},  // 0 + 0.02 x
    {"UnicodeMinus", WARNED,
     [](const std::string& e) {
         // The literal is split so that the digits 263 do not become part of the \x92 escape.
         return replaced(e, "<p>-263.15</p>", "<p>\xE2\x88\x92" "263.15</p>");
     },
     [](const std::string& f) {
         return warned(lineOf(f, "\xE2\x88\x92"), "<p> \"\\xe2\\x88\\x92263.15\" is read as 0 "
                                                  "(U+2212, a minus sign, cannot stand in a "
                                                  "number)");
     },
     {{0x1234, "4660", "294%2E6"}, kRule2, kRule3}},
    {"WordForTheSign", WARNED,
     [](const std::string& e) { return replaced(e, "<i>1</i>", "<i>true</i>"); },
     [](const std::string& f) {
         // Rule 2 loses its sign: 0xff80 is then 65408, times 0.0078125 is 511. Rules 1 and 3 are
         // not touched.
         return warned(lineOf(f, "<i>true"), "<i> \"true\" is read as 0 (write 1 for a signed "
                                             "reading, 0 for an unsigned one)");
     },
     {kRule1Edited, kRule3}},  // ff80 unsigned is 511, above 125
    {"InvisibleCharacterInAName", WARNED,
     [](const std::string& e) {
         // Both tags get the character, so they still match and the file stays well formed. With
         // one tag changed it would be a mismatch of tags and not a warning about a name.
         return replaced(e, "<p>0.02</p>", "<p" + kNbsp + ">0.02</p" + kNbsp + ">");
     },
     [](const std::string& f) {
         return warned(lineOf(f, "<p" + kNbsp),
                       "element name <p\\xc2\\xa0> holds U+00A0, a no-break space; it is not "
                       "read as <p>");
     },
     {kRule2, kRule3}},  // one coefficient left: -263.15, below -200
    {"CommentInsideANumber", WARNED,
     [](const std::string& e) { return replaced(e, "<p>-263.15</p>", "<p>-263<!-- -->.15</p>"); },
     [](const std::string& f) {
         // The number is the text up to the comment. The value read equals the text shown, so the
         // warning has to name the part that was dropped, ".15".
         return warned(lineOf(f, "-263<!--"), "<p> \"-263\" is read as -263 (a comment or tag "
                                              "inside it cuts the text; \".15\" is not read)");
     },
     {{0x1234, "4660", "31%2E6"}, kRule2, kRule3}},
    {"DevicetypeOutsideDevicetypes", WARNED,
     [](const std::string& e) {
         // The stray device type has the mask and match of rule 1 but the single coefficient 0.
         // The expected 31.5 shows that it did not take the reading.
         return replaced(e, "  <devicetypes>\n",
                         "  <devicetype><m1>F000</m1><m2>1000</m2><p>0</p></devicetype>\n"
                         "  <devicetypes>\n");
     },
     [](const std::string& f) {
         return warned(lineOf(f, "<devicetype><m1>"),
                       "<devicetype> is not read here: device types are read only directly "
                       "inside the first <devicetypes> of the root element");
     },
     kEditedSent},
    {"NinthCoefficient", WARNED,
     [](const std::string& e) {
         // Rule 1 has two coefficients already; six zeros fill it up to eight and the 7 is the
         // ninth. The zeros add nothing, so the result stays 31.5, and a 7 that was used would
         // change it.
         return replaced(e, "<p>0.02</p>", "<p>0.02</p><p>0</p><p>0</p><p>0</p><p>0</p><p>0</p>"
                                           "<p>0</p><p>7</p>");
     },
     [](const std::string& f) {
         return warned(lineOf(f, "<p>7</p>"),
                       "<p> number 9 is not read: a device type takes at most 8");
     },
     kEditedSent},
    // ---------------------------------------------------------------- clean
    {"ShippedExample", CLEAN, [](const std::string&) { return shippedExample(); },
     [](const std::string&) { return std::string(); }, kBuiltInSent},
    {"EditedExample", CLEAN, [](const std::string& e) { return e; },
     [](const std::string&) { return std::string(); }, kEditedSent},
    {"NotepadUtf8WithCrLf", CLEAN,
     [](const std::string& e) {
         // The UTF-8 byte order mark. Together with the CR LF line ends below it must be accepted
         // without a message.
         std::string out = "\xEF\xBB\xBF";
         for (char c : e)
             out += (c == '\n') ? std::string("\r\n") : std::string(1, c);
         return out;
     },
     [](const std::string&) { return std::string(); }, kEditedSent},
    {"Tabs", CLEAN,
     [](const std::string& e) {
         std::string out;
         for (size_t k = 0; k < e.size(); ++k) {
             // Compare is cut at the end of the string, so a single last blank is unequal to two
             // and is copied as it is.
             if (e.compare(k, 2, "  ") == 0) {
                 out += '\t';
                 // Steps over the second blank of the pair; the loop steps over the first.
                 ++k;
             } else {
                 out += e[k];
             }
         }
         return out;
     },
     [](const std::string&) { return std::string(); }, kEditedSent},
    {"CommentsInsideADevicetype", CLEAN,
     [](const std::string& e) {
         // The comments stand between elements, one of them on a new line, and so cut no number,
         // unlike in CommentInsideANumber.
         return replaced(e, "<m2>1000</m2>", "<m2>1000</m2> <!-- codes 1xxx -->\n<!-- below -->");
     },
     [](const std::string&) { return std::string(); }, kEditedSent},
    {"EmptyElementTag", CLEAN,
     [](const std::string& e) {
         // An empty <p/> must count as the coefficient 0 and keep its position. If it were
         // skipped, 0.0078125 would move up to be the constant term of rule 2. The search text
         // starts at <i> so that this rule's <p> is the one replaced.
         return replaced(e, "<i>1</i>\n      <p>0</p>", "<i>1</i>\n      <p/>");
     },
     [](const std::string&) { return std::string(); }, kEditedSent},
    {"Attributes", CLEAN,
     [](const std::string& e) {
         // One attribute in double and one in single quotes; both forms are legal XML and neither
         // may affect the rule.
         return replaced(e, "<devicetype>", "<devicetype name=\"rule 1\" id='1'>");
     },
     [](const std::string&) { return std::string(); }, kEditedSent},
    {"CdataAroundANumber", CLEAN,
     [](const std::string& e) {
         // CDATA is part of the element's text, so the number is whole, whereas a comment in the
         // same place would cut it.
         return replaced(e, "<p>-263.15</p>", "<p><![CDATA[-263.15]]></p>");
     },
     [](const std::string&) { return std::string(); }, kEditedSent},
    {"BlanksAroundNumbers", CLEAN,
     [](const std::string& e) {
         // Covers a line break, blanks and a tab on both sides of the number. These are XML white
         // space, unlike the no-break space of the warned variant.
         return replaced(e, "<p>-263.15</p>", "<p>\n        -263.15 \t\n      </p>");
     },
     [](const std::string&) { return std::string(); }, kEditedSent},
    {"HexInEitherCase", CLEAN,
     [](const std::string& e) {
         // The inner edit runs first; if it does not apply, its empty result makes the outer one
         // fail as well.
         return replaced(replaced(e, "<m1>F000</m1>", "<m1>f000</m1>"), "<dm>ffff</dm>",
                         "<dm>FFFF</dm>");
     },
     [](const std::string&) { return std::string(); }, kEditedSent},
};

// gtest shows a variant by its name, not its bytes.
void PrintTo(const Variant& v, std::ostream* os)
{
    *os << v.name;
}

// The fixture holds no state; server, gateway and files are set up anew in the test body for each
// variant.
class CatalogueFile : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override
    {
        // An empty path means there is no simulator to run. Skipping in SetUp keeps the test body
        // from starting.
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
};

// Keeps the lines that name the file, in their order. Other output on standard error does not
// disturb the comparison, but a second message about the catalogue does.
std::vector<std::string> catalogueLines(const std::string& stderrText)
{
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(stderrText))
        if (line.find("device.xml") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// The three lines expected as one block on standard output. A rejected file and the shipped
// example end with the same version text, because the example carries the built-in one; the
// missing or present line on standard error tells them apart.
std::string statusLines(const Variant& v)
{
    // The name is compared as a std::string, since comparing two char pointers would compare
    // addresses.
    if (v.outcome == REJECTED || v.name == std::string("ShippedExample"))
        return "loading ./device.xml\nversion = Built-in Temperature, Humidity and CO2\n"
               "success (6 types)\n";
    // The count stays at 6 for warned files too: a rule with a misread number is still loaded.
    return "loading ./device.xml\nversion = edited\nsuccess (6 types)\n";
}

TEST_P(CatalogueFile, SaysWhyAndConvertsAsItReads)
{
    const Variant& v = GetParam();
    // The edit is checked before anything is started, so a change to the example that breaks a
    // variant fails at once with a clear message.
    const std::string file = v.file(editedExample());
    ASSERT_FALSE(file.empty()) << "the edit does not apply to examples/device.xml";
    const std::string line = v.line(file);

    CaptureServer server;
    // The server must listen before the gateway starts, because the rules given to the gateway
    // contain its port.
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options;
    options.rules = rules_for(port);
    options.simArgs = {"--no-nodes", "--script", "$DIR/script.txt"};
    options.files = {{"script.txt", frame_line("") + kScript}, {"device.xml", file}};
    ASSERT_TRUE(gateway_start(run, options));
    // Every record is decoded before the next pass: the last request, or
    // the pass after the records, shows that all three were handled.
    const size_t want = v.sent.size();
    // The server is asked with a zero timeout, which leaves the waiting to gateway_wait and its
    // limit.
    bool arrived = gateway_wait(
        run, [&] { return server.wait_for_requests(want, std::chrono::milliseconds(0)); },
        kWaitSeconds);
    ASSERT_TRUE(arrived) << run.child.stdoutText << run.child.stderrText;
    // Covers the readings that are not sent. With two requests expected, one "not valid" line must
    // appear; with three, 3 - want is 0 and this holds at once. Without this wait the gateway
    // could be stopped before an unsent last record was handled.
    ASSERT_TRUE(gateway_wait(
        run, [&] { return count_of(run.child.stdoutText, "not valid\n") >= 3 - want; },
        kWaitSeconds))
        << run.child.stdoutText;
    // The gateway is stopped before its output is judged, so that late lines are included in the
    // checks below.
    expect_clean_stop(run, true);

    EXPECT_NE(run.child.stdoutText.find(statusLines(v)), std::string::npos)
        << run.child.stdoutText;
    // An empty file name after "loading" would mean the gateway had tried to load a catalogue
    // without a name.
    EXPECT_EQ(run.child.stdoutText.find("loading \n"), std::string::npos);
    std::vector<std::string> expected;
    // For a clean variant the expected list stays empty, so any line that names the file fails the
    // test.
    if (!line.empty())
        expected.push_back(line);
    EXPECT_EQ(catalogueLines(run.child.stderrText), expected) << run.child.stderrText;

    std::vector<TraceRecord> served = trace_records(gateway_trace(run));
    // All three records must be in the trace even when one of them leads to no request.
    ASSERT_EQ(served.size(), 3u);
    std::vector<std::string> requests = server.requests();
    // Must be an ASSERT: the loop below indexes requests up to want.
    ASSERT_EQ(requests.size(), want);
    for (size_t k = 0; k < want; ++k) {
        const Sent& s = v.sent[k];
        SCOPED_TRACE(s.value);
        unsigned long time = 0;
        // The codes in the script differ, so one record fits. Taking the time from the trace
        // spares the test from guessing the clock.
        for (const TraceRecord& r : served)
            if (r.code == s.code)
                time = r.time;
        std::string text = std::string("id=") + s.id + "&type=1&time=" + std::to_string(time) +
                           "&value=" + s.value + "&signal=0";
        // Compares the request as a whole, so an extra, missing or reordered parameter fails as
        // well as a wrong value.
        EXPECT_EQ(requests[k], expected_get(port, text));
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, CatalogueFile, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             // Gives readable test names in place of running numbers, so one
                             // variant can be picked with a gtest filter.
                             return std::string(info.param.name);
                         });

}  // namespace
