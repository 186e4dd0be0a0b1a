/*
 * Writes small rule files to a temporary directory, loads each with load_rulefile and checks the
 * result, the printed text and the slots left in the global lines. A second table covers paths
 * that cannot be read, and a third runs rulefile_check after a successful load and compares its
 * complaints word for word and in order. All loads share the one global, so the tables also show
 * that nothing from an earlier file survives into the next. Output is captured around each load
 * because the messages are part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/process.h"
#include "platform/results.h"
#include "report/rulefile.h"

namespace {

// One file and what loading it must leave behind. The slots are given without the leading letter
// of their line, and they are compared even when the load fails.
struct RuleCase {
    const char* why;
    std::string content;
    int result;
    std::string b, d, e, z;
    const char* stderrHas;  // nullptr: nothing on stderr
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST(RuleFile, LinesFillTheirSlots)
{
    const std::string e300 = "E" + repeat('e', 299);
    const std::string z300 = "Z" + repeat('z', 299);
    // The letter counts towards the length, so the longest line that is read whole leaves 253
    // characters in its slot.
    const std::string b254 = "B" + repeat('b', 253);  // exactly 254 characters
    // Reading stops after the first Z line, and that decides how a long line is treated: an
    // over-long Z line is cut to 253 characters and still loads, while an over-long E line fails
    // the load before Z is reached. Letters count in upper case only. The row with a NUL passes
    // its length of 10, since the literal would otherwise end at "Eab". A mark is split from the
    // "B2" after it because B is a hex digit and would join the escape.
    const RuleCase cases[] = {
        {"plain file", "B2\nDdesc\nEhttp://h/p\nZid==$i\n", RULEFILE_OK, "2", "desc", "http://h/p",
         "id==$i", nullptr},
        {"Z alone, no LF at the end", "Z", RULEFILE_OK, "", "", "", "", nullptr},
        {"last line without LF", "Ehost\nZt", RULEFILE_OK, "", "", "host", "t", nullptr},
        {"second E wins", "Efirst\nEsecond\nZt\n", RULEFILE_OK, "", "", "second", "t", nullptr},
        {"nothing after Z is read", "Zt\nB2\nEhost\n", RULEFILE_OK, "", "", "", "t", nullptr},
        {"comments and blanks ignored", "z\n \n#B2\nbx\n\nZt\n", RULEFILE_OK, "", "", "", "t",
         nullptr},
        {"an H line without a colon is a comment", "Hello there\nZt\n", RULEFILE_OK, "", "", "",
         "t", nullptr},
        {"leading blank kept in slot", "B 2\nZt\n", RULEFILE_OK, " 2", "", "", "t", nullptr},
        {"CR LF line ends keep the CR", "B2\r\nEh\r\nZt\r\n", RULEFILE_OK, "2\r", "", "h\r", "t\r",
         nullptr},
        {"a byte-order mark is skipped", "\xEF\xBB\xBF" "B2\nZt\n", RULEFILE_OK, "2", "", "",
         "t", nullptr},
        {"a partial mark makes the first line a comment", "\xEF\xBB" "B2\nZt\n", RULEFILE_OK,
         "", "", "", "t", nullptr},
        {"a partial mark alone on the first line", "\xEF\nB2\nZt\n", RULEFILE_OK, "2", "", "",
         "t", nullptr},
        {"a mark only at the start of the file", "B1\n\xEF\xBB\xBF" "B2\nZt\n", RULEFILE_OK,
         "1", "", "", "t", nullptr},
        {"NUL inside a line ends the slot text", std::string("Eab\0cd\nZt\n", 10), RULEFILE_OK,
         "", "", "ab", "t", nullptr},
        {"254-character line read whole", b254 + "\nZt\n", RULEFILE_OK, b254.substr(1), "", "",
         "t", nullptr},
        {"300-character Z line: 253 characters kept", z300 + "\nB2\n", RULEFILE_OK, "", "", "",
         z300.substr(1, 253), nullptr},
        {"300-character E line stops reading", e300 + "\nZt\n", RULEFILE_ERR, "", "",
         e300.substr(1, 253), "", "longer than 254"},
        {"no Z line", "B2\nEhost\n", RULEFILE_ERR, "2", "", "host", "", "no Z line"},
        {"only comments", "# nothing\nz lower\n", RULEFILE_ERR, "", "", "", "", "no Z line"},
        {"empty file", "", RULEFILE_ERR, "", "", "", "", "no Z line"},
        {"a broker needs no Z line", "Emqtt://h/t\n", RULEFILE_OK, "", "", "mqtt://h/t", "",
         nullptr},
        {"nor does a bad broker URL: its reason is the URL's", "Emqtt://h/t?qos=7\n", RULEFILE_OK,
         "", "", "mqtt://h/t?qos=7", "", nullptr},
    };
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/rules.txt";
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.why);
        write_file(path, c.content);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int result = load_rulefile(path.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        // This line is expected for every file that could be opened, also when its content then
        // fails the load; the reason for that goes to stderr.
        EXPECT_EQ(out, "read rulefile " + path + "\n");
        // A failed load keeps what was read before it stopped: without a Z line, "2" and "host"
        // are still there. Slots not set by this file have to be empty, though the case before may
        // have filled them.
        EXPECT_EQ(lines[RULE_B], c.b);
        EXPECT_EQ(lines[RULE_D], c.d);
        EXPECT_EQ(lines[RULE_E], c.e);
        EXPECT_EQ(lines[RULE_Z], c.z);
        if (c.stderrHas)
            EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
    remove_tree(dir);
}

// A file that cannot be opened, a directory included, says why on stderr.
TEST(RuleFile, UnopenableFileSaysWhy)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    struct Row {
        std::string path;
        std::string reason;
    };
    // With glibc, fopen for reading succeeds on a directory and only the read fails, so the second
    // row asks for more than a check of the open call.
    const Row rows[] = {
        {"/nonexistent/rules.txt", "No such file or directory"},
        {dir, "Is a directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // Plants old content, so that the loop at the end shows that a load clears every slot even
        // when it never gets to read a line.
        lines[RULE_E][0] = 'x';
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(load_rulefile(row.path.c_str()), RULEFILE_ERR);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "cannot open rulefile " + row.path + "\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "rulefile " + row.path + ": " + row.reason + "\n");
        for (const char* slot : lines)
            EXPECT_STREQ(slot, "");
    }
    remove_tree(dir);
}

// The check at start: every line it prints for a rule file that loads.
TEST(RuleFileCheck, NamesEveryProblem)
{
    struct Row {
        std::string content;
        // In the order they must be printed, since the expected text is joined from them and
        // compared as a whole.
        std::vector<std::string> problems;  // after "rulefile <path>: "
        const char* why;
    };
    const std::string url = "Ehttp://h/p\n";
    const std::string tmpl = "Zid==$i&&v==$v\n";
    const std::string noE = "no E line (server URL): readings cannot be delivered";
    const std::string notNumber =
        "B line \"POST\" is not a number: readings are sent as GET (B2 sends POST)";
    const std::string cut = "Z line longer than 253 characters: only the first 253 are used";
    // Pairs are taken from the left: in "a===b" the first two make a literal '=' and the third is
    // the single one that is reported.
    const std::string equals = "Z line: a single '=' is sent as %3D; write '==' for a literal '='";
    const std::string ampersand =
        "Z line: a single '&' is sent as %26; write '&&' for a literal '&'";
    // A tag is the '$' and whatever character follows it. In "$=" the '=' is used up as the tag,
    // so that row gets this complaint and not the one about a single '='.
    const std::string tag = "Z line: unknown tag $t sends nothing (tags: $S $w $i $q $r $v $$)";
    const std::string blank = "Z line: trailing blanks are sent (as %20, a tab as %09)";
    // For a broker URL the hints on '=', '&' and trailing blanks are dropped, as its payload is
    // sent without encoding, but an unknown tag is still reported. In the last row the cut keeps
    // "=$t&" and 249 of the 300 blanks, 253 characters in all, so the kept text still ends in
    // blanks and earns that complaint as well.
    const Row rows[] = {
        {"B2\n" + url + tmpl, {}, "a good file"},
        {"B2\r\nEhttp://h/p\r\nZid==$i&&v==$v\r\n", {}, "a good file with CR LF line ends"},
        {"\xEF\xBB\xBF" "B2\n" + url + tmpl, {}, "a good file with a byte-order mark"},
        {"B2\n" + tmpl, {noE}, "no E line"},
        {"B2\n" + tmpl + url, {noE}, "the E line after the Z line is never read"},
        {"Ehttps://h/p\n" + tmpl, {}, "https"},
        {"Egopher://h/p\n" + tmpl, {"E line: unsupported scheme"}, "another scheme"},
        {"Ehttp://h:70000/p\n" + tmpl, {"E line: bad port"}, "port out of range"},
        {"Ehttp://h:8o/p\n" + tmpl, {"E line: bad port"}, "a letter in the port"},
        {"Ehttp:///p\n" + tmpl, {"E line: no host"}, "no host"},
        {"Ehttp://[::1/p\n" + tmpl, {"E line: bad IPv6 address"}, "no ']'"},
        {"BPOST\n" + url + tmpl, {notNumber}, "B is not a number"},
        {"BPOST\r\nEhttp://h/p\r\nZid==$i\r\n", {notNumber}, "the CR is not shown"},
        {"B 2\n" + url + tmpl, {}, "a blank before the number"},
        {"B1\n" + url + tmpl, {}, "B1 is GET, as meant"},
        {url + tmpl, {}, "no B line is GET, as meant"},
        {url + "Z" + std::string(300, 'a') + "\n", {cut}, "an over-long Z line"},
        {url + "Z" + std::string(253, 'a') + "\n", {}, "a Z line that just fits"},
        {url + "Zid=$i\n", {equals}, "a single '='"},
        {url + "Zid==$i&v==$v\n", {ampersand}, "a single '&'"},
        {url + "Za===b\n", {equals}, "'===' is a literal and a single one"},
        {url + "Za==&&b\n", {}, "doubled ones only"},
        {url + "Zid==$t\n", {tag}, "an unknown tag"},
        {url + "Zid==$i$=\n", {"Z line: unknown tag $= sends nothing (tags: $S $w $i $q $r $v $$)"},
         "a '$' takes the '=' as its tag"},
        {url + "Zcost==5$$&&x==$S$w$q$r\n", {}, "every known tag"},
        {url + "Zid==$i$\n", {}, "a '$' at the end writes nothing, and is no tag"},
        {url + "Zid==$i  \n", {blank}, "trailing blanks"},
        {url + "Zid==$i\t\r\n", {blank}, "a trailing tab before the CR"},
        {url + "Zid==$i\nZ=\n", {}, "nothing after the first Z line counts"},
        {url + "Zid==$i\n=\n", {}, "a line after the template is not the template"},
        {"Emqtt://h/t\nZid=$i&v=$v  \n", {}, "a broker's payload is not encoded: no hints on it"},
        {"Emqtt://h/t\nZid=$t\n", {tag}, "an unknown tag is one still"},
        {"Emqtt://h/t?qos=3\n" + tmpl, {"E line: bad MQTT option"}, "a bad broker option"},
        {"Emqtt://h/+\n" + tmpl, {"E line: bad MQTT topic"}, "a wildcard in the topic"},
        {"Emqtt://h/a/#\n", {"E line: bad MQTT topic"},
         "a '#' is a wildcard too, and without a Z line the URL's reason is told"},
        {"Emqtt://h/t?qos=3\n", {"E line: bad MQTT option"}, "a bad option without a Z line"},
        {"Emqtt://h/home/$i?discovery=homeassistant\n",
         {"E line: MQTT topic without $q: with discovery each quantity needs a state topic of its "
          "own"},
         "discovery with temperature and humidity on one topic"},
        {"Emqtt://h/$SYS/$i/$q\n",
         {"E line: an MQTT topic that begins with '$' is the broker's own: brokers refuse "
          "readings there"},
         "a topic of the broker's own"},
        {"BPOST\nZ=$t&" + std::string(300, ' ') + "\n",
         {noE, notNumber, cut, equals, ampersand, tag, blank}, "everything, in this order"},
    };
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/rules.txt";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        write_file(path, row.content);
        testing::internal::CaptureStdout();
        // Starts before the load, so a file that loads must not cause anything on stderr by
        // itself: the text compared below is from both calls.
        testing::internal::CaptureStderr();
        // The check comes after a load that succeeded, since its complaints concern the file just
        // loaded.
        ASSERT_EQ(load_rulefile(path.c_str()), RULEFILE_OK);
        int printed = rulefile_check(path.c_str());
        (void)testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        std::string expected;
        for (const std::string& problem : row.problems)
            expected += "rulefile " + path + ": " + problem + "\n";
        EXPECT_EQ(err, expected);
        // The return value counts the complaints, one for each printed line, and is 0 for a good
        // file.
        EXPECT_EQ(printed, static_cast<int>(row.problems.size()));
    }
    remove_tree(dir);
}

}  // namespace
