// The gateway binary's command line, start-up and stop on Enter. This
// machine has no USB bus, so every pass takes the "No tavrix found." path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/options.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "platform/results.h"

namespace {

// Tests the gateway from two sides. The Shell tests start the real binary as a child process and
// compare its exit status, stdout and stderr, mostly by exact text, so a reworded message has to
// be changed here too. The Options tests call the parser in this process and look at the fields it
// fills in. Nearly all of them loop over a table of rows, with SCOPED_TRACE naming the row in a
// failure. The Shell fixture supplies the directory and the rule file that the child runs use.
const char* gateway() { return gateway_path(); }

// gtest builds a new fixture for each test, so files that one test adds to dir cannot reach
// another. The rule file has both an E and a Z line; a file with only the E line is refused at
// start-up, as RefusedStartsExitWithOne shows.
class Shell : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir();
        // A fatal failure leaves SetUp at once and gtest skips the test body. Without it, an empty
        // dir would turn the next line's path into /rules.txt at the root of the file system.
        ASSERT_FALSE(dir.empty());
        rules = dir + "/rules.txt";
        write_file(rules, "Ehttp://127.0.0.1:9/\nZid==$i\n");
    }
    void TearDown() override { remove_tree(dir); }
    std::string dir, rules;
};

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search goes on one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa". The line counted below cannot overlap itself, so there the
    // result is the plain number of occurrences.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(Shell, NoArgumentPrintsUsageOnly)
{
    ChildProcess c = child_run({gateway()}, "", 10);
    EXPECT_EQ(c.status, 1);
    // The same words stand in USAGE below, so a change to the usage text has to be made in both
    // places. The exact comparison also shows that the list of long options is left to --help.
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

// The common start of two outputs: --help prints it followed by the option list, and an unknown
// option prints it alone on stdout.
const char* const USAGE =
    "tavrix_http version 0.1\n"
    "reads data from a tavrix device and sends the measurement data as http requests\n"
    "usage:\n"
    "tavrix_http [options] rule_file\n"
    "options:\n"
    "-v:\tverbose\n"
    "rule_file:\tmessages are sent according to this rule file\n";

TEST_F(Shell, HelpPrintsTheUsageAndOneLinePerOption)
{
    // --help is tried alone, after -v, and between another option and a rule file name, so it has
    // to win wherever it stands among the options. The first element spells out its type because
    // the loop cannot deduce one from nested braces alone.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-v", "--help"}, {"--keep=1h", "--help", "x"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv{gateway()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess c = child_run(argv, "", 10);
        // Usage that was asked for is a success, whereas the same text after a missing argument
        // comes with status 1.
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(c.stdoutText,
                  std::string(USAGE) +
                      "--keep=DURATION:\tkeep readings the server did not take and send them "
                      "again, for up to DURATION (<n>s, <n>m, <n>h or <n>d, from 1s to 30d)\n"
                      "--receiver=PORT:\tuse only the receiver on this USB port, as lsusb -t "
                      "and /sys/bus/usb/devices name it (<bus>-<port>[.<port>]..., e.g. 1-1.2)\n"
                      "--ca-file=FILE:\tfor https servers, trust the CA certificates in FILE "
                      "(PEM) instead of the system's\n"
                      "--proxy=URL:\tsend http and https requests through the HTTP proxy at "
                      "URL (http://[user:password@]host:port), or with env through those of "
                      "https_proxy and http_proxy\n"
                      "--no-proxy=HOSTS:\twith --proxy, reach these hosts directly "
                      "(comma-separated; a name covers the names below it, * all)\n"
                      "--parallel=N:\tsend up to N requests at once (1 to 16; 1, the default, "
                      "sends strictly oldest first)\n"
                      "--spool=FILE:\tkeep the readings not yet delivered in the SQLite "
                      "database FILE too, so that a restart, a crash or a power cut loses none; "
                      "implies --keep=7d unless --keep is given\n"
                      "--spool-max=SIZE:\twith --spool, drop the oldest readings beyond SIZE "
                      "(<n>K, <n>M or <n>G, from 1M to 16G; 64M when not given)\n"
                      "--status=[ADDR:]PORT:\tserve a status page, metrics and JSON on PORT of "
                      "ADDR (default 127.0.0.1; [::1]:PORT for IPv6, NAME:PORT for a host name, "
                      "0.0.0.0:PORT to be reached from the network)\n"
                      "--also=RULE_FILE:\tsend every reading to the server of RULE_FILE too, "
                      "at its own pace (its own E, Z and B lines; up to 8 times)\n"
                      "--help:\tshow this text\n");
        EXPECT_EQ(c.stderrText, "");
    }
}

TEST_F(Shell, RefusedOptionsExitWithOne)
{
    struct {
        std::vector<std::string> args;
        std::string out, err;
        // Rows that need no variables leave this out. In the last row http_proxy is set but empty
        // and the message names HTTP_PROXY, so an empty lower-case variable has to count as not
        // set.
        std::vector<std::string> env = {};
    } cases[] = {
        {{"--bogus", "rules.txt"}, USAGE, "unknown option --bogus\n"},
        {{"-v", "--keeps=1h", "rules.txt"}, USAGE, "unknown option --keeps=1h\n"},
        {{"--help=me"}, USAGE, "unknown option --help=me\n"},
        {{"--proxyy=http://u:pw@host:3128", "rules.txt"}, USAGE,
         "unknown option --proxyy=http://(hidden)@host:3128\n"},
        {{"--prox=u:p@w@host:3128", "rules.txt"}, USAGE, "unknown option --prox=(hidden)@host:3128\n"},
        {{"--keep=0s", "rules.txt"}, "",
         "bad value for --keep: \"0s\" (give <n>s, <n>m, <n>h or <n>d, from 1s to 30d)\n"},
        {{"-v", "--keep=31d", "rules.txt"}, "",
         "bad value for --keep: \"31d\" (give <n>s, <n>m, <n>h or <n>d, from 1s to 30d)\n"},
        {{"--keep", "rules.txt"}, "",
         "--keep needs a value: --keep=DURATION (<n>s, <n>m, <n>h or <n>d, from 1s to 30d)\n"},
        {{"--ca-file", "rules.txt"}, "",
         "--ca-file needs a value: --ca-file=FILE (a PEM file of CA certificates)\n"},
        {{"--ca-file=", "rules.txt"}, "",
         "bad value for --ca-file: \"\" (give a PEM file of CA certificates)\n"},
        {{"-v", "--ca-file=missing.pem", "rules.txt"}, "",
         "--ca-file: missing.pem: No such file or directory\n"},
        {{"--spool", "rules.txt"}, "", "--spool needs a value: --spool=FILE (a file name)\n"},
        {{"--spool=", "rules.txt"}, "", "bad value for --spool: \"\" (give a file name)\n"},
        {{"--spool=s.db", "--spool-max=512K", "rules.txt"}, "",
         "bad value for --spool-max: \"512K\" (give <n>K, <n>M or <n>G, from 1M to 16G)\n"},
        {{"--spool-max=64MB", "rules.txt"}, "",
         "bad value for --spool-max: \"64MB\" (give <n>K, <n>M or <n>G, from 1M to 16G)\n"},
        {{"--status", "rules.txt"}, "",
         "--status needs a value: --status=[ADDR:]PORT (PORT, ADDR:PORT, [IPV6]:PORT or "
         "NAME:PORT, with PORT 0..65535)\n"},
        {{"--status=80x", "rules.txt"}, "",
         "bad value for --status: \"80x\" (give PORT, ADDR:PORT, [IPV6]:PORT or NAME:PORT, "
         "with PORT 0..65535)\n"},
        {{"--status=local_host:80", "rules.txt"}, "",
         "bad value for --status: \"local_host:80\" (give PORT, ADDR:PORT, [IPV6]:PORT or "
         "NAME:PORT, with PORT 0..65535)\n"},
        {{"--status=::1:80", "rules.txt"}, "",
         "bad value for --status: \"::1:80\" (give PORT, ADDR:PORT, [IPV6]:PORT or NAME:PORT, "
         "with PORT 0..65535)\n"},
        {{"--proxy=https://p:3128", "rules.txt"}, "",
         "bad value for --proxy: \"https://p:3128\" (give http://[user:password@]host:port or "
         "env)\n"},
        {{"--proxy=http://u:s3cret@p", "rules.txt"}, "",
         "bad value for --proxy: \"http://(hidden)@p\" (give http://[user:password@]host:port "
         "or env)\n"},
        {{"--proxy=env", "rules.txt"}, "",
         "--proxy=env: https_proxy is no proxy URL (give http://[user:password@]host:port)\n",
         {"https_proxy=socks5://p:1080"}},
        {{"--proxy=env", "rules.txt"}, "",
         "--proxy=env: HTTP_PROXY is no proxy URL (give http://[user:password@]host:port)\n",
         {"http_proxy=", "HTTP_PROXY=p"}},
    };
    for (const auto& c : cases) {
        // Several rows begin with the same argument, such as -v or --proxy=env, so the expected
        // stderr in the failure tells which one it was.
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> argv{gateway()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p = child_run(argv, "", 10, c.env, dir);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.stdoutText, c.out);
        EXPECT_EQ(p.stderrText, c.err);
    }
}

TEST(Options, DurationTable)
{
    // Both limits are tested from each side: 30d is 30 * 86400 * 1000 = 2592000000 ms, which no
    // longer fits a signed 32-bit integer, while 2592001s and 43201m are one unit too long. A unit
    // is required and must be lower case; leading zeros are fine, but signs, blanks and fractions
    // are not. 999999999999d would overflow even 64 bits when multiplied out, and must be refused
    // rather than wrap into the range.
    struct Row {
        const char* text;
        int64_t ms;  // -1: refused
    };
    const Row rows[] = {
        {"1s", 1000}, {"90s", 90000}, {"2m", 120000}, {"1h", 3600000}, {"30d", 2592000000},
        {"2592000s", 2592000000}, {"720h", 2592000000}, {"0001s", 1000},
        {"0s", -1}, {"2592001s", -1}, {"31d", -1}, {"43201m", -1}, {"", -1}, {"s", -1},
        {"1", -1}, {"1x", -1}, {"1hh", -1}, {"1 h", -1}, {"-1h", -1}, {"+1h", -1},
        {"1.5h", -1}, {"999999999999d", -1}, {"1H", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        int64_t ms = -1;
        bool ok = options_duration_ms(row.text, ms);
        EXPECT_EQ(ok, row.ms >= 0);
        // The value is compared only after success, so the table says nothing about what a refused
        // text leaves in ms.
        if (ok) {
            EXPECT_EQ(ms, row.ms);
        }
    }
}

TEST(Options, SizeTable)
{
    // Units are powers of 1024 and must be upper case, and unlike a duration a number may stand
    // without one and then means bytes. The range runs from 1048576 to 16 * 1073741824 =
    // 17179869184, both included; 1048575 and 17179869185 are just outside. 99999999999G is beyond
    // 64 bits when multiplied out.
    struct Row {
        const char* text;
        int64_t bytes;  // -1: refused
    };
    const Row rows[] = {
        {"1M", 1048576}, {"64M", 67108864}, {"1G", 1073741824}, {"16G", 17179869184},
        {"1024K", 1048576}, {"1048576", 1048576}, {"16384M", 17179869184},
        {"17179869184", 17179869184}, {"0064M", 67108864},
        {"1023K", -1}, {"1048575", -1}, {"17G", -1}, {"16385M", -1}, {"17179869185", -1},
        {"0M", -1}, {"", -1}, {"M", -1}, {"64m", -1}, {"64MB", -1}, {"64MiB", -1},
        {"1T", -1}, {"-1G", -1}, {"+1G", -1}, {"1.5G", -1}, {"1 G", -1},
        {"99999999999G", -1}, {"999999999999", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        int64_t bytes = -1;
        bool ok = options_size_bytes(row.text, bytes);
        EXPECT_EQ(ok, row.bytes >= 0);
        if (ok) {
            EXPECT_EQ(bytes, row.bytes);
        }
    }
}

// --spool implies --keep=7d; a --keep given wins, before or after it.
TEST(Options, SpoolImpliesAKeepDuration)
{
    // The implied 7d is 7 * 24 * 3600 * 1000 = 604800000 ms. Without --keep or --spool the
    // duration is 0 and its text is empty, not null. The size limit holds its 64M default even
    // when no spool is named.
    struct Row {
        std::vector<std::string> args;
        const char* spool;  // nullptr: none
        int64_t keepMs;
        const char* keepText;
        int64_t spoolMax;
        const char* spoolMaxText;
    };
    const Row rows[] = {
        {{"--spool=/var/lib/s.db", "r"}, "/var/lib/s.db", 604800000, "7d", 67108864, "64M"},
        {{"--keep=1h", "--spool=s.db", "r"}, "s.db", 3600000, "1h", 67108864, "64M"},
        {{"--spool=s.db", "--keep=30d", "r"}, "s.db", 2592000000, "30d", 67108864, "64M"},
        {{"--spool=s.db", "--spool-max=1G", "r"}, "s.db", 604800000, "7d", 1073741824, "1G"},
        {{"--keep=2m", "r"}, nullptr, 120000, "2m", 67108864, "64M"},
        {{"r"}, nullptr, 0, "", 67108864, "64M"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        std::vector<std::string> storage = {"tavrix_http"};
        storage.insert(storage.end(), row.args.begin(), row.args.end());
        std::vector<char*> argv;
        // The pointers are taken only once storage is complete, since a later insert could move
        // the strings and leave argv dangling. &arg[0] gives the writable, null-terminated char*
        // that a main-style argv needs.
        for (std::string& arg : storage)
            argv.push_back(&arg[0]);
        Options options;
        // A refused row ends the test here, because the fields checked below mean something only
        // after OPTIONS_OK.
        ASSERT_EQ(options_parse(static_cast<int>(argv.size()), argv.data(), options), OPTIONS_OK);
        if (row.spool) {
            EXPECT_STREQ(options.spoolPath, row.spool);
        } else {
            EXPECT_EQ(options.spoolPath, nullptr);
        }
        EXPECT_EQ(options.keepMs, row.keepMs);
        EXPECT_STREQ(options.keepText, row.keepText);
        EXPECT_EQ(options.spoolMaxBytes, row.spoolMax);
        EXPECT_STREQ(options.spoolMaxText, row.spoolMaxText);
        EXPECT_STREQ(options.ruleFile, "r");
    }
}

TEST(Options, WhereTheRuleFileIs)
{
    // The rows fix the order of the command line: -v counts only as the very first argument, then
    // come words that start with --, and the first other word is the rule file. Whatever follows
    // it is ignored, even --bogus. So "--keep=1h -v rules.txt" takes "-v" as the rule file, and a
    // lone "-x" is a file name, not an unknown option.
    struct Row {
        std::vector<std::string> args;
        int result;
        bool verbose;
        int64_t keepMs;
        const char* ruleFile;  // nullptr: none
    };
    const Row rows[] = {
        {{"rules.txt"}, OPTIONS_OK, false, 0, "rules.txt"},
        {{"-v", "rules.txt"}, OPTIONS_OK, true, 0, "rules.txt"},
        {{"-v"}, OPTIONS_OK, true, 0, nullptr},
        {{"--keep=1h", "rules.txt"}, OPTIONS_OK, false, 3600000, "rules.txt"},
        {{"-v", "--keep=2m", "rules.txt", "--bogus"}, OPTIONS_OK, true, 120000, "rules.txt"},
        {{"rules.txt", "-v"}, OPTIONS_OK, false, 0, "rules.txt"},
        {{"--keep=1h", "-v", "rules.txt"}, OPTIONS_OK, false, 3600000, "-v"},
        {{"-x"}, OPTIONS_OK, false, 0, "-x"},
        {{"--keep=1h"}, OPTIONS_OK, false, 3600000, nullptr},
        {{"--x"}, OPTIONS_UNKNOWN, false, 0, nullptr},
        {{"--help"}, OPTIONS_HELP, false, 0, nullptr},
        {{"--keep=1w", "rules.txt"}, OPTIONS_BAD_VALUE, false, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        std::vector<std::string> storage = {"tavrix_http"};
        storage.insert(storage.end(), row.args.begin(), row.args.end());
        std::vector<char*> argv;
        for (std::string& arg : storage)
            argv.push_back(&arg[0]);
        Options options;
        EXPECT_EQ(options_parse(static_cast<int>(argv.size()), argv.data(), options), row.result);
        // For help and refusals only the result is compared; the other columns of those rows are
        // fillers.
        if (row.result != OPTIONS_OK)
            continue;
        EXPECT_EQ(options.verbose, row.verbose);
        EXPECT_EQ(options.keepMs, row.keepMs);
        if (row.ruleFile) {
            EXPECT_STREQ(options.ruleFile, row.ruleFile);
        } else {
            EXPECT_EQ(options.ruleFile, nullptr);
        }
    }
}

TEST(Options, ReceiverPortIsCheckedAndKept)
{
    // A missing value, an empty one and a malformed one such as 1-01, with its leading zero, all
    // give the same result code. An accepted port is kept exactly as typed.
    struct Row {
        std::vector<std::string> args;
        int result;
        const char* port;  // nullptr: none
    };
    const Row rows[] = {
        {{"--receiver=1-1.2", "rules.txt"}, OPTIONS_OK, "1-1.2"},
        {{"-v", "--keep=1h", "--receiver=3-4", "rules.txt"}, OPTIONS_OK, "3-4"},
        {{"rules.txt"}, OPTIONS_OK, nullptr},
        {{"--receiver=1-01", "rules.txt"}, OPTIONS_BAD_VALUE, nullptr},
        {{"--receiver=", "rules.txt"}, OPTIONS_BAD_VALUE, nullptr},
        {{"--receiver", "rules.txt"}, OPTIONS_BAD_VALUE, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        std::vector<std::string> storage = {"tavrix_http"};
        storage.insert(storage.end(), row.args.begin(), row.args.end());
        std::vector<char*> argv;
        for (std::string& arg : storage)
            argv.push_back(&arg[0]);
        Options options;
        EXPECT_EQ(options_parse(static_cast<int>(argv.size()), argv.data(), options), row.result);
        if (row.result != OPTIONS_OK)
            continue;
        if (row.port) {
            EXPECT_STREQ(options.receiverPort, row.port);
        } else {
            EXPECT_EQ(options.receiverPort, nullptr);
        }
        EXPECT_STREQ(options.ruleFile, "rules.txt");
    }
}

TEST_F(Shell, RefusedStartsExitWithOne)
{
    // stdout is compared whole, but errHas need only occur somewhere in stderr. An empty errHas
    // matches any text, so the missing-file row checks stderr only for the absent receiver
    // message.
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
    // The table above holds only the file's name, so writing it here is early enough; it must
    // exist before the loop starts the children. It has an E line, which leaves the Z line as the
    // one thing missing.
    write_file(dir + "/noz.txt", "Ehost\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> argv{gateway()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p = child_run(argv, "", 10);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.stdoutText, c.out);
        EXPECT_NE(p.stderrText.find(c.errHas), std::string::npos) << p.stderrText;
        // With no USB device, an attempt to open the receiver would print this message. Its
        // absence shows that the rule file is checked first.
        EXPECT_EQ(p.stderrText.find("No tavrix found"), std::string::npos)
            << "the receiver must not be touched";
    }
}

TEST_F(Shell, EnterStopsTheLoop)
{
    // Here the input is handed over with the start of the child, so Enter may arrive before the
    // first pass. Text in front of the newline must not keep the program running.
    struct {
        const char* why;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"Enter at once", {rules}, "\n"},
        {"text typed before Enter", {rules}, "abc\n"},
        {"-v after the rule file is ignored", {rules, "-v"}, "\n"},
        {"--keep before the rule file", {"--keep=1h", rules}, "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> argv{gateway()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p = child_run(argv, c.input, 20);
        // A receiver that is not found does not count as a failed start: the program carries on
        // until Enter and ends with 0.
        EXPECT_EQ(p.status, 0);
        // This holds for the row with -v after the rule file too, which is how that row proves
        // that the late -v had no effect.
        EXPECT_EQ(p.stdoutText.find("verbose output"), std::string::npos);
        EXPECT_EQ(p.stdoutText.find("close usb"), std::string::npos);
        EXPECT_NE(p.stderrText.find("No tavrix found.\n"), std::string::npos);
    }
}

// Enter is held back until a pass has reported on stdout, unlike in the test above. Two "close
// usb" lines with their newlines are 20 characters, so finding the pair at size minus 20 means
// that the output ends with them.
TEST_F(Shell, EnterDuringThePauseEndsAfterTheNextPass)
{
    ChildProcess p;
    ASSERT_TRUE(child_start(p, {gateway(), "-v", rules}));
    ASSERT_TRUE(child_wait_output(p, "success (", 20)) << p.stdoutText;
    child_write(p, "\n");
    // A failed wait does not end the test, so child_finish still runs and the checks after it can
    // show what the child printed.
    EXPECT_TRUE(child_wait(p, 20));
    child_finish(p);
    EXPECT_EQ(p.status, 0);
    // Verbose start-up, then "close usb" from every failed open, from main
    // and from the transport's destruction at exit.
    EXPECT_EQ(p.stdoutText.rfind("close usb\nclose usb\n"), p.stdoutText.size() - 20);
    EXPECT_NE(p.stdoutText.find("basetime = 946684800\n"), std::string::npos);
    // Only a lower bound is given, since the number of passes before the child ends depends on
    // timing.
    EXPECT_GE(count(p.stderrText, "No tavrix found.\n"), 2u) << "at start-up and in a pass";
}

}  // namespace
