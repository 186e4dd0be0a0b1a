/*
 * Checks how XML catalogues become the ordered rule list in the global
 * deviceMeasurementConvertors. Whole-file tests write a device.xml in a private directory, load it
 * while capturing stdout, then compare the return value, the printed text and the list with what
 * is wanted. Field tests skip the file and feed a single devicetype element to LoadFromXML,
 * comparing the whole resulting rule. The loader works on the current directory and on a
 * process-wide list, so a test must load before it inspects the list, and what it sees is the
 * outcome of the latest load.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/catalogue.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "measurement/defaultConverters.h"
#include "measurement/deviceCatalogue.h"
#include "measurement/deviceMeasurementConvertor.h"
#include "xml/xml_reader.h"

namespace {

using Rule = CDeviceMeasurementConvertor;

// A number as the catalogue reads it: the double of the text, then float.
float F(double v) { return static_cast<float>(v); }

// Argument order matters, as most parameters are plain numbers that convert into one another
// silently: the sign flag comes before the scale, and both default to 0.
Rule makeRule(uint16_t mask, uint16_t match, int32_t type, uint16_t idMask, float lo, float hi,
              std::vector<float> p, int32_t isSigned = 0, int32_t scale = 0)
{
    Rule r;
    r.wCodeMask = mask;
    r.wCodeMatch = match;
    r.nType = type;
    r.nIdMask = idMask;
    r.fLowLimit = lo;
    r.fHighLimit = hi;
    r.coefficients = std::move(p);
    r.bSigned = isSigned;
    r.nScale = scale;
    return r;
}

// Compares bits instead of using ==, so 0.0 and -0.0 count as different and a difference of one
// unit in the last place shows. NaN needs the separate test because it may carry different bit
// patterns and never equals itself.
bool sameFloat(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || memcmp(&a, &b, sizeof a) == 0;
}

void expectSameRule(const Rule& got, const Rule& want)
{
    EXPECT_EQ(got.nScale, want.nScale);
    EXPECT_EQ(got.wCodeMask, want.wCodeMask);
    EXPECT_EQ(got.wCodeMatch, want.wCodeMatch);
    EXPECT_EQ(got.nType, want.nType);
    EXPECT_EQ(got.nIdMask, want.nIdMask);
    EXPECT_TRUE(sameFloat(got.fLowLimit, want.fLowLimit)) << got.fLowLimit;
    EXPECT_TRUE(sameFloat(got.fHighLimit, want.fHighLimit)) << got.fHighLimit;
    EXPECT_EQ(got.bSigned, want.bSigned);
    // A fatal check, because the loop below indexes want by the size of got and would run past its
    // end if the sizes differed. It leaves only this function; the caller carries on with the next
    // rule.
    ASSERT_EQ(got.coefficients.size(), want.coefficients.size());
    for (size_t k = 0; k < got.coefficients.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(sameFloat(got.coefficients[k], want.coefficients[k])) << got.coefficients[k];
    }
}

// Order is part of the comparison: rule k of the global list must equal entry k of want, so the
// same rules in another sequence fail.
void expectCatalogue(const std::vector<Rule>& want)
{
    ASSERT_EQ(deviceMeasurementConvertors.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE("rule " + std::to_string(k + 1));
        expectSameRule(deviceMeasurementConvertors[k], want[k]);
    }
}

// Runs the test body inside a fresh private directory, so "./device.xml"
// is the test's own; back in the old directory afterwards.
class InTempDir {
public:
    InTempDir() : dir_(make_temp_dir())
    {
        if (!getcwd(old_, sizeof old_))
            old_[0] = '\0';
        // The && keeps chdir from running when no directory could be made. A constructor cannot
        // use ASSERT to stop the test, so the outcome is kept for ok(), which the test must check
        // before it writes any file.
        ok_ = !dir_.empty() && chdir(dir_.c_str()) == 0;
    }
    // Goes back first and deletes second, so the process is not left standing in a removed
    // directory. An empty old_ means getcwd failed and there is nowhere to return to. The (void)!
    // discards the result of chdir without a compiler warning.
    ~InTempDir()
    {
        if (old_[0])
            (void)!chdir(old_);
        remove_tree(dir_);
    }
    bool ok() const { return ok_; }

private:
    std::string dir_;
    char old_[PATH_MAX];
    bool ok_ = false;
};

// The loader's result and everything it printed.
int load(const char* path, std::string& output)
{
    // Capture has to begin before the load and end right after it; gtest allows one stdout capture
    // at a time, so calls to this helper cannot be nested.
    testing::internal::CaptureStdout();
    int result = LoadConvertInfoXML(path);
    output = testing::internal::GetCapturedStdout();
    return result;
}

const char kLoadingFile[] = "loading ./device.xml\n";
// Output of a load with an empty path: the first line is "loading " followed by nothing, hence the
// blank before the line break.
const char kBuiltIn[] = "loading \n"
                        "version = Built-in Temperature, Humidity and CO2\n"
                        "success (6 types)\n";
// The same text without its "loading" line, for a fall-back that happens within a load which has
// already printed the path of the file.
const char kBuiltInInPlace[] = "version = Built-in Temperature, Humidity and CO2\n"
                               "success (6 types)\n";

// Two rules that differ in which elements they carry, with line break and blanks between them. The
// codes and dm are hexadecimal text while type and scale are decimal.
const char kTwoTypes[] =
    "<devicetypes>"
    "<devicetype><m1>FF00</m1><m2>1200</m2><type>7</type><dm>00ff</dm>"
    "<vLo>-5.5</vLo><vUp>5.5</vUp><scale>2</scale><p>1</p></devicetype>\n"
    "  <devicetype><m1>000F</m1><m2>0003</m2><type>-2</type><i>1</i>"
    "<p>0.5</p><p>-0.25</p></devicetype>"
    "</devicetypes>";
// What kTwoTypes must give. The second rule has no dm, vLo, vUp or scale, so its 0xFFFF id mask,
// zero limits and zero scale are the defaults of a fresh rule.
const std::vector<Rule> kTwoRules = {
    makeRule(0xFF00, 0x1200, 7, 0x00FF, -5.5f, 5.5f, {1}, 0, 2),
    makeRule(0x000F, 0x0003, -2, 0xFFFF, 0, 0, {0.5f, -0.25f}, 1),
};
const std::string kTwoRuleCatalogue =
    std::string("<catalogue><version>Two rules</version>") + kTwoTypes + "</catalogue>";

// One file content with the exact output and rules it must lead to. The rules are held by pointer,
// so the list pointed to has to outlive the case.
struct LoadCase {
    const char* why;
    bool fileExists;
    std::string content;
    std::string output;
    const std::vector<Rule>* rules;
};

TEST(Catalogue, LoadingAndFallbacks)
{
    const std::string two = "version = Two rules\nsuccess (2 types)\n";
    const std::string loading = kLoadingFile;
    std::string deep;
    // Opens 200,000 elements and closes none. The reader has to refuse this and return; running
    // out of call stack would end the whole test program.
    for (int k = 0; k < 200000; ++k)
        deep += "<devicetypes>";
    // A fall-back gives the built-in rules, which are those of the shipped
    // example (ShippedExampleDescribesTheBuiltInRules).
    const std::vector<Rule> builtIn = example_catalogue_rules();
    ASSERT_EQ(builtIn.size(), 6u);
    // Two kinds of fall-back differ in their output. Text that cannot be parsed goes straight to
    // the built-in rules after the one "loading" line. A file that parses but yields no rules has
    // its version printed first, and then a complete load with an empty path follows, which
    // explains the second "loading" line in "version only" and "empty devicetypes".
    const LoadCase cases[] = {
        {"no file", false, "", loading + kBuiltInInPlace, &builtIn},
        {"well-formed, two rules", true, kTwoRuleCatalogue, loading + two, &kTwoRules},
        {"empty file", true, "", loading + kBuiltInInPlace, &builtIn},
        {"malformed", true, "<deviceinfo><version>x</version", loading + kBuiltInInPlace,
         &builtIn},
        {"unmatched end tag", true, "<d><version>x</versio>" + std::string(kTwoTypes) + "</d>",
         loading + kBuiltInInPlace, &builtIn},
        {"element left open", true, "<d><version>x</version>" + std::string(kTwoTypes),
         loading + kBuiltInInPlace, &builtIn},
        {"unknown entity", true, "<d><version>&copy;</version>" + std::string(kTwoTypes) + "</d>",
         loading + kBuiltInInPlace, &builtIn},
        {"200,000 levels deep", true, deep, loading + kBuiltInInPlace, &builtIn},
        {"byte order mark", true, "\xEF\xBB\xBF" + kTwoRuleCatalogue, loading + two, &kTwoRules},
        {"XML declaration, leading comment and DOCTYPE are read past", true,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- sensors -->\n"
         "<!DOCTYPE catalogue [ <!ELEMENT catalogue ANY> ]>\n" +
             kTwoRuleCatalogue + "\n<!-- end -->\n",
         loading + two, &kTwoRules},
        {"version only", true, "<d><version>Only</version></d>",
         loading + "version = Only\n" + kBuiltIn, &builtIn},
        {"empty devicetypes", true, "<d><version>None</version><devicetypes/></d>",
         loading + "version = None\n" + kBuiltIn, &builtIn},
        {"second root element", true, kTwoRuleCatalogue + "<extra/>", loading + kBuiltInInPlace,
         &builtIn},
        {"text after the root", true, kTwoRuleCatalogue + " trailing words",
         loading + kBuiltInInPlace, &builtIn},
        {"no version element", true, "<d>" + std::string(kTwoTypes) + "</d>",
         loading + "version = \nsuccess (2 types)\n", &kTwoRules},
        {"names in other letter cases", true,
         "<D><VERSION>Two rules</Version><DeviceTypes>"
         "<DEVICETYPE><M1>FF00</m1><M2>1200</M2><TYPE>7</type><DM>00ff</DM>"
         "<VLO>-5.5</VLO><vup>5.5</vup><Scale>2</Scale><P>1</P></DEVICETYPE>"
         "<devicetype><m1>000F</m1><m2>0003</m2><type>-2</type><I>1</I>"
         "<p>0.5</p><p>-0.25</p></devicetype></DEVICETYPES></d>",
         loading + two, &kTwoRules},
    };
    InTempDir tmp;
    ASSERT_TRUE(tmp.ok());
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.why);
        // Removes what the previous case wrote, so a case with fileExists false finds no file
        // wherever it stands in the table.
        unlink("device.xml");
        if (c.fileExists)
            write_file("device.xml", c.content);
        std::string output;
        // The result is 1 for fall-backs too, so it cannot tell which catalogue was taken; the
        // output and the rules below do that.
        EXPECT_EQ(load("./device.xml", output), 1);
        EXPECT_EQ(output, c.output);
        expectCatalogue(*c.rules);
    }
}

TEST(Catalogue, EmptyPathTakesTheBuiltInWithoutTouchingFiles)
{
    InTempDir tmp;
    ASSERT_TRUE(tmp.ok());
    // A decoy: were the empty path to lead to ./device.xml, the list would hold these two rules
    // instead of the six built-in ones.
    write_file("device.xml", kTwoRuleCatalogue);
    const std::vector<Rule> builtIn = example_catalogue_rules();  // read before the load
    std::string output;
    EXPECT_EQ(load("", output), 1);
    EXPECT_EQ(output, kBuiltIn);
    expectCatalogue(builtIn);
}

// The built-in catalogue is written once in the code and once as
// examples/device.xml: both must give the same rules, field for field and
// float for float, in the same order, under the same version.
TEST(Catalogue, ShippedExampleDescribesTheBuiltInRules)
{
    std::string builtInOutput, exampleOutput;
    const std::vector<Rule> builtIn = catalogue_rules("", &builtInOutput);
    const std::vector<Rule> example = catalogue_rules(example_catalogue_path(), &exampleOutput);
    EXPECT_EQ(builtInOutput, kBuiltIn);
    EXPECT_EQ(exampleOutput, "loading " + example_catalogue_path() + "\n" + kBuiltInInPlace)
        << "read from the file, no fall-back";
    ASSERT_EQ(example.size(), 6u);
    ASSERT_EQ(builtIn.size(), example.size());
    for (size_t k = 0; k < example.size(); ++k) {
        SCOPED_TRACE("rule " + std::to_string(k + 1));
        expectSameRule(builtIn[k], example[k]);
    }
}

// Takes the built-in text through the parser and LoadFromXML directly, without the loader, so a
// failure here points at the text or at the reading of a single rule.
TEST(Catalogue, BuiltInTextParsesIntoTheTable)
{
    XMLResults r{};
    XMLNode doc = XMLNode::parseString(strDefaultConverters, nullptr, &r);
    ASSERT_EQ(r.error, XML_ERROR_NONE);
    EXPECT_STREQ(doc.getName(), "deviceinfo");
    EXPECT_EQ(strchr(strDefaultConverters, '\n'), nullptr) << "one line";
    EXPECT_EQ(strstr(strDefaultConverters, "> <"), nullptr) << "no blanks between tags";
    // The degree sign is the single byte B0, not a UTF-8 pair. The literal is split because C is a
    // hexadecimal digit: "\xB0C" would be read as one escape with the value B0C.
    EXPECT_STREQ(doc.getChildNode("units").getChildNode("unit").getChildNode("strUnit").getText(),
                 "\xB0" "C");
    XMLNode types = doc.getChildNode("devicetypes");
    ASSERT_EQ(types.nChildNode("devicetype"), 6);
    // Serves as the search position: getChildNode moves it on to the next devicetype, so it must
    // start at 0 and not be changed by the loop. The trace is set before that call and therefore
    // shows the index of the rule being read.
    int it = 0;
    for (const Rule& want : example_catalogue_rules()) {
        SCOPED_TRACE(it);
        // A fresh rule for each element, so that no field can be carried over from the one before.
        Rule got;
        XMLNode node = types.getChildNode("devicetype", &it);
        EXPECT_TRUE(got.LoadFromXML(node));
        expectSameRule(got, want);
    }
}

// Earlier rules win; a rule that matches but rejects the value passes the
// reading on. The list must keep document order for this.
TEST(Catalogue, FirstMatchFollowsDocumentOrder)
{
    InTempDir tmp;
    ASSERT_TRUE(tmp.ok());
    // Both rules accept the code, as 0x1ABC AND 0xF000 is 0x1000; only their high limits and
    // factors differ. Raw 5 gives 5 in the first and would give 10 in the second. Raw 50 gives 50
    // in the first, above its limit of 10, and 100 in the second.
    write_file("device.xml",
               "<d><devicetypes>"
               "<devicetype><m1>F000</m1><m2>1000</m2><type>1</type><vUp>10</vUp>"
               "<p>0</p><p>1</p></devicetype>"
               "<devicetype><m1>F000</m1><m2>1000</m2><type>2</type><vUp>1000</vUp>"
               "<p>0</p><p>2</p></devicetype>"
               "</devicetypes></d>");
    std::string output;
    ASSERT_EQ(load("./device.xml", output), 1);
    const struct {
        unsigned short raw;
        int32_t type;
        float value;
        const char* why;
    } cases[] = {
        {5, 1, 5.0f, "both accept: the first wins"},
        {50, 2, 100.0f, "the first rejects 50: the second converts it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        convert out{};
        bool found = false;
        // Walks the list as a reader of measurements would, stopping at the first rule that
        // converts. The single = is meant: found keeps the result for the check after the loop.
        for (const Rule& r : deviceMeasurementConvertors)
            if ((found = r.Convert(0x1ABC, c.raw, out)))
                break;
        ASSERT_TRUE(found);
        EXPECT_EQ(out.type, c.type);
        EXPECT_EQ(out.value, c.value);
    }
}

TEST(Catalogue, WhichDeviceTypesAreRead)
{
    // Each count differs from what a looser search would give: taking nested elements would make
    // the first case 2, and taking both devicetypes lists would make the second 3.
    const struct {
        const char* why;
        const char* xml;
        size_t count;
    } cases[] = {
        {"only direct children of devicetypes",
         "<d><devicetypes><group><devicetype><p>1</p></devicetype></group>"
         "<devicetype><p>2</p></devicetype></devicetypes></d>",
         1},
        {"only the first devicetypes",
         "<d><devicetypes><devicetype><p>1</p></devicetype></devicetypes>"
         "<devicetypes><devicetype/><devicetype/></devicetypes></d>",
         1},
        {"a devicetype without p still counts",
         "<d><devicetypes><devicetype/><devicetype><m1>1</m1></devicetype></devicetypes></d>", 2},
    };
    InTempDir tmp;
    ASSERT_TRUE(tmp.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        write_file("device.xml", c.xml);
        std::string output;
        EXPECT_EQ(load("./device.xml", output), 1);
        EXPECT_EQ(deviceMeasurementConvertors.size(), c.count);
        // The bracket before the number and the word after it belong to the search text, so a
        // count of 1 is not found inside 11, for instance.
        EXPECT_NE(output.find("success (" + std::to_string(c.count) + " types)"),
                  std::string::npos)
            << output;
    }
}

// One "devicetype" read into a default rule; `expect` edits a default rule
// into the wanted one.
struct FieldCase {
    const char* xml;  // children of the devicetype element
    // Starts from the defaults and changes just the fields the XML should set. As the whole rule
    // is compared afterwards, an element that also disturbs another field is caught.
    std::function<void(Rule&)> expect;
    const char* why;
};

// Takes start by value, so the caller's rule stays as it was and can still serve as the reference.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Rule readDeviceType(const std::string& children, Rule start = Rule())
{
    std::string text = "<devicetype>" + children + "</devicetype>";
    XMLResults r{};
    XMLNode node = XMLNode::parseString(text.c_str(), nullptr, &r);
    EXPECT_EQ(r.error, XML_ERROR_NONE) << text;
    EXPECT_TRUE(start.LoadFromXML(node));
    return start;
}

void checkFields(const FieldCase& c)
{
    SCOPED_TRACE(c.why);
    Rule want;
    c.expect(want);
    expectSameRule(readDeviceType(c.xml), want);
}

TEST(DeviceType, HexadecimalFields)
{
    // Text is clamped as a 32-bit signed number first and cut to 16 bits second: 80000000 becomes
    // 7FFFFFFF, whose low bits are FFFF, where cutting alone would give 0. 1F000 needs no clamp
    // and simply loses its top digit. In "0xF000" reading stops at the x, leaving the leading 0.
    const FieldCase cases[] = {
        {"<m1>F000</m1>", [](Rule& r) { r.wCodeMask = 0xF000; }, "bare digits"},
        {"<m1>0xF000</m1>", [](Rule& r) { r.wCodeMask = 0; }, "its own 0x gives 0"},
        {"<m1>1F000</m1>", [](Rule& r) { r.wCodeMask = 0xF000; }, "low 16 bits kept"},
        {"<m1> f000 </m1>", [](Rule& r) { r.wCodeMask = 0xF000; }, "lower case, blanks trimmed"},
        {"<m1>80000000</m1>", [](Rule& r) { r.wCodeMask = 0xFFFF; },
         "clamped to 0x7FFFFFFF before the low bits are taken"},
        {"<m1>FFFFFFFFFFFFFFFFFFFF</m1>", [](Rule& r) { r.wCodeMask = 0xFFFF; }, "far too long"},
        {"<m1>-1</m1>", [](Rule& r) { r.wCodeMask = 0; }, "a sign gives 0"},
        {"<m1>12zz</m1>", [](Rule& r) { r.wCodeMask = 0x12; }, "longest leading part"},
        {"<m1>zz</m1>", [](Rule& r) { r.wCodeMask = 0; }, "no digits gives 0"},
        {"<m1></m1><m2> </m2>", [](Rule&) {}, "empty and blank texts leave defaults"},
        {"<m1>F000</m1><m1>0F00</m1>", [](Rule& r) { r.wCodeMask = 0xF000; },
         "the first m1 counts"},
        {"<m2>1000</m2><dm>fffe</dm>",
         [](Rule& r) {
             r.wCodeMatch = 0x1000;
             r.nIdMask = 0xFFFE;
         },
         "m2 and dm"},
    };
    for (const FieldCase& c : cases)
        checkFields(c);
}

TEST(DeviceType, DecimalAndRealFields)
{
    // Integers clamp to the 32-bit range, whereas reals are read as double and then narrowed:
    // 1e300 fits a double but becomes infinity as a float. "abc" expects an unchanged rule because
    // the default high limit is 0 already.
    const FieldCase cases[] = {
        {"<type>5</type><scale>3</scale>",
         [](Rule& r) {
             r.nType = 5;
             r.nScale = 3;
         },
         "plain decimals"},
        {"<type>0x10</type>", [](Rule& r) { r.nType = 0; }, "0x is not read as hex"},
        {"<type>1.5</type>", [](Rule& r) { r.nType = 1; }, "stops at the point"},
        {"<type>-7</type>", [](Rule& r) { r.nType = -7; }, "negative"},
        {"<type>99999999999</type>", [](Rule& r) { r.nType = INT32_MAX; }, "clamped high"},
        {"<type>-99999999999</type>", [](Rule& r) { r.nType = INT32_MIN; }, "clamped low"},
        {"<vLo>-2.8e-6</vLo><vUp>1.5E+2</vUp>",
         [](Rule& r) {
             r.fLowLimit = F(-2.8e-6);
             r.fHighLimit = 150.0f;
         },
         "exponents in either letter case"},
        {"<vUp>0x1p4</vUp>", [](Rule& r) { r.fHighLimit = 16.0f; }, "hexadecimal real"},
        {"<vUp>1e300</vUp><vLo>-1e300</vLo>",
         [](Rule& r) {
             r.fHighLimit = INFINITY;
             r.fLowLimit = -INFINITY;
         },
         "beyond the float range"},
        {"<vUp>abc</vUp>", [](Rule&) {}, "not a number gives 0"},
        {"<vUp>&#49;2</vUp>", [](Rule& r) { r.fHighLimit = 12.0f; }, "character reference"},
    };
    for (const FieldCase& c : cases)
        checkFields(c);
}

TEST(DeviceType, Coefficients)
{
    // Position is meaning here, since entry k is the factor of the k-th power of the reading. With
    // the empty p kept, 1, 0, 3 stands for 1 + 3x^2; dropping it would turn that into 1 + 3x.
    const FieldCase cases[] = {
        {"<p>1</p><p>2</p><p>3</p><p>4</p><p>5</p><p>6</p><p>7</p><p>8</p><p>9</p><p>10</p>",
         [](Rule& r) { r.coefficients = {1, 2, 3, 4, 5, 6, 7, 8}; }, "ten give the first eight"},
        {"<p>1</p><p/><p>3</p>", [](Rule& r) { r.coefficients = {1, 0, 3}; },
         "an empty p holds its place"},
        {"<p>1</p><p> \n </p><p>x</p>", [](Rule& r) { r.coefficients = {1, 0, 0}; },
         "blank and unreadable give 0"},
        {"<P>.01</P><other>5</other><p>-1.0998E-03</p>",
         [](Rule& r) { r.coefficients = {F(.01), F(-1.0998E-03)}; },
         "other children skipped, p in any case"},
    };
    for (const FieldCase& c : cases)
        checkFields(c);
}

TEST(DeviceType, SignedFlag)
{
    // The flag is written as a real number and cut toward zero before it is tested, so 0.9 is off
    // and -1 is on. Values too large for 32 bits must stay non-zero: 2^32 reduced to its low 32
    // bits would be 0 and switch the sign off.
    const struct {
        const char* text;
        bool isSigned;
        const char* why;
    } cases[] = {
        {"1", true, "one"},
        {"0.5", false, "truncated toward zero"},
        {"0.9", false, "still zero"},
        {"-0.9", false, "toward zero from below"},
        {"-1", true, "minus one"},
        {"1e20", true, "beyond 32 bits counts as non-zero"},
        {"-1e20", true, "below 32 bits too"},
        {"4294967296", true, "2^32 must not wrap to 0"},
        {"nan", true, "not a number counts as non-zero"},
        {"no", false, "no number: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Rule r = readDeviceType(std::string("<i>") + c.text + "</i>");
        // Compares only zero against non-zero, leaving open which non-zero number is stored.
        EXPECT_EQ(r.bSigned != 0, c.isSigned) << c.text;
    }
}

TEST(DeviceType, AbsentElementsLeaveFieldsButResetSignAndCoefficients)
{
    const std::vector<Rule> shipped = example_catalogue_rules();
    ASSERT_EQ(shipped.size(), 6u);
    // Begins with a filled rule instead of a default one, so fields that are kept can be told from
    // fields that are reset. Reading into a used rule must not append to its old coefficients or
    // keep its sign flag, while masks, limits, type and scale stay.
    Rule dirty = shipped[5];
    dirty.bSigned = 3;
    Rule want = dirty;
    want.bSigned = 0;
    want.coefficients.clear();
    expectSameRule(readDeviceType("<unknown>1</unknown>", dirty), want);
}

}  // namespace
