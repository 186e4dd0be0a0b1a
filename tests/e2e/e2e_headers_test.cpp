// Headers a rule file adds with H lines, end to end: the exact bytes a
// capture server sees on GET and POST, each output with its own, their
// values never on stdout or stderr (not even with -v), and the lines that
// refuse the start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/time_scale.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

// Bounds for a hung run, never a speed check.
const double kWaitSeconds = 25;
const std::string kEmptyReply = frame_line("");
const std::string kOneReading = kEmptyReply + "record 10 1234 398c 0 77\n";
const char* const kSecret = "tok-9f3a";

class HeadersEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
};

// The one reading's text: code 0x1234 is a temperature node, raw 0x398c
// reads 21.5 degrees.
std::string served_text(const GatewayRun& run)
{
    std::vector<TraceRecord> served = trace_records(gateway_trace(run));
    if (served.size() != 1)
        return "(" + std::to_string(served.size()) + " readings served)";
    return with_time("id=4660&value=21%2E5&time={T}", served[0].time);
}

// The main output sends GET with two headers (one of them after blanks
// and a CR LF line end), the --also output POST with one of its own:
// each server sees exactly its own, in the file's order, after Host.
TEST_F(HeadersEndToEnd, EachOutputSendsItsOwnHeadersAndNoneIsShown)
{
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        CaptureServer main, also;
        int mainPort = main.start(CaptureBehaviour::answer(kHttpOk));
        int alsoPort = also.start(CaptureBehaviour::answer(kHttpOk));
        ASSERT_NE(mainPort, 0);
        ASSERT_NE(alsoPort, 0);
        std::string mainHost = "127.0.0.1:" + std::to_string(mainPort);
        std::string alsoHost = "127.0.0.1:" + std::to_string(alsoPort);
        std::string rules = std::string("B1\nHAuthorization: Bearer ") + kSecret +
                            "\r\nHX-Site:   north wing \nEhttp://" + mainHost +
                            "/store\nZid==$i&&value==$v&&time==$S\n";
        std::string alsoRules = std::string("B2\nHX-Api-Key:") + kSecret + "-2\nEhttp://" +
                                alsoHost + "/in\nZid==$i&&value==$v&&time==$S\n";
        GatewayRun run;
        RunGuard guard{run};
        GatewayOptions options = scripted_options(rules, kOneReading, {"--also=also.txt"});
        options.files.push_back({"also.txt", alsoRules});
        options.verbose = verbose;
        ASSERT_TRUE(gateway_start(run, options));
        ASSERT_TRUE(gateway_wait_requests(run, main, 1, kWaitSeconds)) << run.child.stderrText;
        ASSERT_TRUE(gateway_wait_requests(run, also, 1, kWaitSeconds)) << run.child.stderrText;
        expect_clean_stop(run, verbose);

        std::string text = served_text(run);
        EXPECT_EQ(main.requests(),
                  std::vector<std::string>{"GET /store?" + text + " HTTP/1.1\r\nHost: " +
                                           mainHost + "\r\nAuthorization: Bearer " + kSecret +
                                           "\r\nX-Site: north wing\r\nConnection: close\r\n\r\n"});
        EXPECT_EQ(also.requests(),
                  std::vector<std::string>{
                      "POST /in HTTP/1.1\r\nHost: " + alsoHost + "\r\nX-Api-Key: " + kSecret +
                      "-2\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text});
        for (const std::string* out : {&run.child.stdoutText, &run.child.stderrText}) {
            EXPECT_EQ(out->find(kSecret), std::string::npos) << *out;
            EXPECT_EQ(out->find("north wing"), std::string::npos) << *out;
        }
        if (verbose) {
            for (const char* shown : {"\r\nAuthorization: (hidden)\r\nX-Site: (hidden)\r\n",
                                      "\r\nX-Api-Key: (hidden)\r\nContent-Type: "})
                EXPECT_NE(run.child.stdoutText.find(shown), std::string::npos)
                    << shown << " in " << run.child.stdoutText;
        }
    }
}

// An H line that cannot be sent refuses the start with its line number
// and exit 1; the value is not quoted.
TEST_F(HeadersEndToEnd, AnUnsendableHLineRefusesTheStart)
{
    struct Row {
        const char* name;
        std::string rules;
        std::string expected;  // stderr
    };
    const std::string tail = "Ehttp://127.0.0.1:9/s\nZx==$i\n";
    std::string nine;
    for (int i = 0; i < 9; ++i)
        nine += "HX-N" + std::to_string(i) + ": v\n";
    const Row rows[] = {
        {"space in the name", "B1\nHX Key: secret-1\n" + tail,
         "rulefile rules.txt: line 2: H line: the header name is not a token followed by ':'\n"},
        {"no name", "H: secret-1\n" + tail, "rulefile rules.txt: line 1: H line: no header name\n"},
        {"Host", "# c\nhost: secret-1\nHhost: secret-1\n" + tail,
         "rulefile rules.txt: line 3: H line: Host, Content-Length and Connection cannot be "
         "set\n"},
        {"Content-Length", "HContent-length: 1\n" + tail,
         "rulefile rules.txt: line 1: H line: Host, Content-Length and Connection cannot be "
         "set\n"},
        {"CR inside", "HX-Key: secret-1\rX-Other: 2\n" + tail,
         "rulefile rules.txt: line 1: H line: the value holds a CR or LF\n"},
        {"a ninth", nine + tail, "rulefile rules.txt: line 9: H line: more than 8 H lines\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GatewayRun run;
        RunGuard guard{run};
        GatewayOptions options = scripted_options(row.rules, kEmptyReply);
        options.verbose = false;
        ASSERT_TRUE(gateway_start(run, options));
        ASSERT_TRUE(child_wait(run.child, scaled_seconds(kWaitSeconds)));
        EXPECT_EQ(run.child.status, 1);
        EXPECT_EQ(run.child.stderrText, row.expected);
        EXPECT_EQ(run.child.stdoutText.find("secret-1"), std::string::npos);
    }
}

}  // namespace
