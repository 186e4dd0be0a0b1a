/*
 * Runs load_rulefile on small files written to a temporary directory and checks its return code,
 * its exact stdout text, its stderr and the global slots it fills. One table drives the first
 * test: each row is written to the same path, loaded with both streams captured, then compared.
 * The slots outlive a load, so a row that expects empty text also shows that the text of the row
 * before was cleared.
 */
#include <gtest/gtest.h>

#include <string>

#include "kit/process.h"
#include "platform/results.h"
#include "report/rulefile.h"

namespace {

// One file content and what loading it must leave behind; b, d, e and z are slot texts without the
// leading letter.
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
    const std::string b254 = "B" + repeat('b', 253);  // exactly 254 characters
    // An over-long Z line still ends the read with success because nothing after Z matters, while
    // an over-long E line ends it with an error and the Z line behind it is not read. 253 is the
    // 254-character limit less the letter.
    const RuleCase cases[] = {
        {"plain file", "B2\nDdesc\nEhttp://h/p\nZid==$i\n", RULEFILE_OK, "2", "desc", "http://h/p",
         "id==$i", nullptr},
        {"Z alone, no LF at the end", "Z", RULEFILE_OK, "", "", "", "", nullptr},
        {"last line without LF", "Ehost\nZt", RULEFILE_OK, "", "", "host", "t", nullptr},
        {"second E wins", "Efirst\nEsecond\nZt\n", RULEFILE_OK, "", "", "second", "t", nullptr},
        {"nothing after Z is read", "Zt\nB2\nEhost\n", RULEFILE_OK, "", "", "", "t", nullptr},
        {"comments and blanks ignored", "z\n \n#B2\nbx\n\nZt\n", RULEFILE_OK, "", "", "", "t",
         nullptr},
        {"leading blank kept in slot", "B 2\nZt\n", RULEFILE_OK, " 2", "", "", "t", nullptr},
        {"CR LF line ends keep the CR", "B2\r\nEh\r\nZt\r\n", RULEFILE_OK, "2\r", "", "h\r", "t\r",
         nullptr},
        {"byte-order mark hides the first line", "\xEF\xBB\xBF" "B2\nZt\n", RULEFILE_OK, "", "",
         "", "t", nullptr},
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
        // This line is printed for rejected content too; it tells that the file was opened, not
        // that it was accepted.
        EXPECT_EQ(out, "read rulefile " + path + "\n");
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

TEST(RuleFile, MissingFileLeavesSlotsEmpty)
{
    // A mark left in a slot gives the emptiness check below something to find even when this test
    // runs alone.
    lines[RULE_E][0] = 'x';
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_rulefile("/nonexistent/rules.txt"), RULEFILE_ERR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "cannot open rulefile /nonexistent/rules.txt\n");
    for (const char* slot : lines)
        EXPECT_STREQ(slot, "");
}

}  // namespace
