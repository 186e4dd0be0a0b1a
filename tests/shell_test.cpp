// The gateway binary's command line, start-up and stop on Enter. This
// machine has no USB bus, so every pass takes the "No tavrix found." path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kit/paths.h"
#include "kit/process.h"

namespace {

const char* gateway() { return gateway_path(); }

// Gives each test a private directory and a rule file with the Z line that the gateway needs in
// order to start.
class Shell : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        rules = dir + "/rules.txt";
        write_file(rules, "Ehttp://127.0.0.1:9/\nZid==$i\n");
    }
    void TearDown() override { remove_tree(dir); }
    std::string dir, rules;
};

// Counts occurrences, overlapping ones included, because the search resumes one character after
// each hit: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(Shell, NoArgumentPrintsUsageOnly)
{
    ChildProcess c = child_run({gateway()}, "", 10);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.stdoutText,
              "tavrix_http version 0.1\n"
              "reads data from a tavrix device and sends the measurement data as http requests\n"
              "usage:\n"
              "tavrix_http [options] rule_file\n"
              "options:\n"
              "-v:\tverbose\n"
              "rule_file:\tmessages are sent according to this rule file\n");
    EXPECT_EQ(c.stderrText, "");
}

TEST_F(Shell, RefusedStartsExitWithOne)
{
    // stdout is compared whole and stderr by a part; an empty errHas matches any stderr, as in the
    // row whose message goes to stdout. "close usb" is expected only in the rows that pass -v.
    struct {
        const char* why;
        std::vector<std::string> args;
        std::string out, errHas;
    } cases[] = {
        {"-v alone", {"-v"}, "hit enter to stop\nverbose output\nclose usb\n",
         "no rule file named"},
        {"missing rule file", {dir + "/none.txt"},
         "hit enter to stop\ncannot open rulefile " + dir + "/none.txt\n", ""},
        {"rule file without Z", {"-v", dir + "/noz.txt"},
         "hit enter to stop\nverbose output\nread rulefile " + dir + "/noz.txt\nclose usb\n",
         "no Z line"},
    };
    // none.txt is never created; noz.txt must exist before the loop starts the gateway on it.
    write_file(dir + "/noz.txt", "Ehost\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> argv{gateway()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p = child_run(argv, "", 10);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.stdoutText, c.out);
        EXPECT_NE(p.stderrText.find(c.errHas), std::string::npos) << p.stderrText;
        EXPECT_EQ(p.stderrText.find("No tavrix found"), std::string::npos)
            << "the receiver must not be touched";
    }
}

TEST_F(Shell, EnterStopsTheLoop)
{
    // The input is handed over with the start of the child, so no row here waits for the loop to
    // be running first.
    struct {
        const char* why;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"Enter at once", {rules}, "\n"},
        {"text typed before Enter", {rules}, "abc\n"},
        {"-v after the rule file is ignored", {rules, "-v"}, "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> argv{gateway()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p = child_run(argv, c.input, 20);
        EXPECT_EQ(p.status, 0);
        // Holds for the third row as well: a -v behind the rule file must not switch verbose
        // output on.
        EXPECT_EQ(p.stdoutText.find("verbose output"), std::string::npos);
        EXPECT_EQ(p.stdoutText.find("close usb"), std::string::npos);
        EXPECT_NE(p.stderrText.find("No tavrix found.\n"), std::string::npos);
    }
}

TEST_F(Shell, EnterDuringThePauseEndsAfterTheNextPass)
{
    ChildProcess p;
    ASSERT_TRUE(child_start(p, {gateway(), "-v", rules}));
    // Waiting for this text puts the Enter after start-up; input sent earlier would repeat the
    // case of the test above.
    ASSERT_TRUE(child_wait_output(p, "success (", 20)) << p.stdoutText;
    child_write(p, "\n");
    EXPECT_TRUE(child_wait(p, 20));
    child_finish(p);
    // The 20 in the next check is the length of two "close usb" lines with their line feeds, so
    // the output has to end with that pair.
    EXPECT_EQ(p.status, 0);
    // Verbose start-up, then "close usb" from every failed open, from main
    // and from the transport's destruction at exit.
    EXPECT_EQ(p.stdoutText.rfind("close usb\nclose usb\n"), p.stdoutText.size() - 20);
    EXPECT_NE(p.stdoutText.find("basetime = 946684800\n"), std::string::npos);
    EXPECT_GE(count(p.stderrText, "No tavrix found.\n"), 2u) << "at start-up and in a pass";
}

}  // namespace
