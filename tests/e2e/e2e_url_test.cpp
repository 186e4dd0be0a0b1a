// Reaching the server the rule file names, end to end: the real gateway in
// tavrix_sim's testbed against capture servers on loopback. A query in the
// URL, IPv6 literals, a name that only reaches an IPv6 server, credentials,
// the start-up check of the rule file, and name lookups against a name
// server that never answers. The tests that need their own /etc/hosts or
// /etc/resolv.conf run the gateway in a private mount namespace
// (unshare -m) with those files bind-mounted, and are skipped where that
// is not permitted.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/name_server.h"
#include "kit/net.h"
#include "kit/paths.h"
#include "kit/process.h"

namespace {

using testkit::CaptureBehaviour;
using testkit::CaptureServer;

// Bounds for a hung run, never a speed check.
const double kWaitSeconds = 25;
const std::string kEmptyReply = frame_line("");
const char* const kTemplate = "id==$i&&type==$q&&time==$S&&value==$v&&signal==$r";

// A file descriptor closed at the end of its scope.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

class UrlEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
};

std::string rules(const std::string& url, bool post = false)
{
    return std::string(post ? "B2\n" : "B1\n") + "E" + url + "\nZ" + kTemplate + "\n";
}

const std::string kOneReading = kEmptyReply + "record 10 1234 398c 0 77\n";

// The text the gateway sends for the one reading served to it.
std::string served_text(const GatewayRun& run)
{
    std::vector<TraceRecord> served = trace_records(gateway_trace(run));
    if (served.size() != 1)
        return "(" + std::to_string(served.size()) + " readings served)";
    // Worked out from the catalogue's figures: code 0x1234 is a temperature
    // node, raw 0x398c reads 21.5 degrees, signal byte 77 gives -100.
    return with_time("id=4660&type=1&time={T}&value=21%2E5&signal=-100", served[0].time);
}

// The query of a request line "GET <path>?<query> HTTP/1.1", split into
// its fields as a server parses them.
std::map<std::string, std::string> query_fields(const std::string& request)
{
    std::map<std::string, std::string> fields;
    size_t start = request.find('?');
    size_t end = request.find(' ', start);
    if (start == std::string::npos || end == std::string::npos)
        return fields;
    std::string query = request.substr(start + 1, end - start - 1);
    for (size_t at = 0; at <= query.size();) {
        size_t amp = query.find('&', at);
        if (amp == std::string::npos)
            amp = query.size();
        std::string field = query.substr(at, amp - at);
        size_t eq = field.find('=');
        if (eq != std::string::npos)
            fields[field.substr(0, eq)] = field.substr(eq + 1);
        at = amp + 1;
    }
    return fields;
}

// ---------------------------------------------------------------- query in the URL

// A key in the URL's query and the reading's fields arrive as one query
// that a server parses into all of them.
TEST_F(UrlEndToEnd, QueryInTheUrlJoinsTheReading)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/store.php?key=abc";
    ASSERT_TRUE(gateway_start(run, scripted_options(rules(url), kOneReading)));
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stdoutText;
    expect_clean_stop(run, true);

    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "GET /store.php?key=abc&" + served_text(run) +
                               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nConnection: close\r\n\r\n");
    std::map<std::string, std::string> fields = query_fields(requests[0]);
    EXPECT_EQ(fields["key"], "abc");
    for (const char* name : {"id", "type", "time", "value", "signal"})
        EXPECT_FALSE(fields[name].empty()) << name << " missing in " << requests[0];
    EXPECT_EQ(fields["id"], "4660");
}

// ---------------------------------------------------------------- IPv6

TEST_F(UrlEndToEnd, Ipv6LiteralWithPort)
{
    for (bool post : {false, true}) {
        SCOPED_TRACE(post ? "POST" : "GET");
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answer(kHttpOk), "::1");
        if (port == 0)
            GTEST_SKIP() << "cannot listen on [::1]";
        GatewayRun run;
        RunGuard guard{run};
        std::string host = "[::1]:" + std::to_string(port);
        ASSERT_TRUE(gateway_start(run, scripted_options(rules("http://" + host + "/store", post),
                                                kOneReading)));
        ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stdoutText;
        expect_clean_stop(run, true);
        std::string text = served_text(run);
        std::string expected =
            post ? "POST /store HTTP/1.1\r\nHost: " + host +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text
                 : "GET /store?" + text + " HTTP/1.1\r\nHost: " + host +
                       "\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(server.requests(), std::vector<std::string>{expected});
    }
}

struct LocalhostRow {
    const char* name;
    const char* listening;  // the server's address
    const char* refusing;   // the other address of localhost, the same port held
};

void PrintTo(const LocalhostRow& row, std::ostream* os) { *os << row.name; }

class LocalhostServers : public UrlEndToEnd, public ::testing::WithParamInterface<LocalhostRow> {};

// localhost names both ::1 and 127.0.0.1 (as on Debian); the server listens
// on one of them, the other refuses: every address is tried, so the reading
// arrives either way, with the name in the Host header.
TEST_P(LocalhostServers, EveryAddressIsTried)
{
    const LocalhostRow& row = GetParam();
    std::string why = namespace_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk), row.listening);
    if (port == 0)
        GTEST_SKIP() << "cannot listen on " << row.listening;
    Fd held{hold_loopback_port(row.refusing, port)};
    if (held.fd < 0)
        GTEST_SKIP() << "cannot hold " << row.refusing << " port " << port;

    GatewayRun run;
    RunGuard guard{run};
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    write_file(dir + "/hosts", "127.0.0.1 localhost\n::1 localhost ip6-localhost\n");
    GatewayOptions options =
        scripted_options(rules("http://localhost:" + std::to_string(port) + "/store"), kOneReading);
    options.wrapper = namespace_wrapper({{dir + "/hosts", "/etc/hosts"}});
    ASSERT_TRUE(gateway_start(run, options));
    bool arrived = gateway_wait_requests(run, server, 1, kWaitSeconds);
    remove_tree(dir);
    ASSERT_TRUE(arrived) << run.child.stdoutText << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(server.requests(),
              std::vector<std::string>{"GET /store?" + served_text(run) +
                                       " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                       "\r\nConnection: close\r\n\r\n"});
}

const LocalhostRow kLocalhostRows[] = {
    {"OnIpv6Only", "::1", "127.0.0.1"},
    {"OnIpv4Only", "127.0.0.1", "::1"},
};

INSTANTIATE_TEST_SUITE_P(Localhost, LocalhostServers, ::testing::ValuesIn(kLocalhostRows),
                         [](const ::testing::TestParamInfo<LocalhostRow>& info) {
                             return info.param.name;
                         });

// A name whose first address is IPv6 that drops connections (a broken
// IPv6 route): IPv4 starts 250 ms later and wins, and once it has, it is
// tried first, so every reading arrives at the receiver's pace and none
// fails.
TEST_F(UrlEndToEnd, DroppedIpv6LosesTheRaceToIpv4)
{
    std::string why = namespace_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    DroppingPort dropping("::1", port);
    if (!dropping.held())
        GTEST_SKIP() << "cannot hold [::1] port " << port << " full";
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    write_file(dir + "/hosts", "127.0.0.1 localhost\n::1 dual.example.test\n"
                               "127.0.0.1 dual.example.test\n");
    const std::string script = kEmptyReply + "record 9 1234 398c 0\n" + kEmptyReply +
                               "record 9 1234 398d 0\n" + kEmptyReply +
                               "record 9 1234 398e 0\n" + kEmptyReply + "record 9 1234 398f 0\n";
    GatewayOptions options = scripted_options(
        rules("http://dual.example.test:" + std::to_string(port) + "/store"), script);
    options.wrapper = namespace_wrapper({{dir + "/hosts", "/etc/hosts"}});
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    bool arrived = gateway_wait_requests(run, server, 4, kWaitSeconds);
    remove_tree(dir);
    ASSERT_TRUE(arrived) << run.child.stdoutText << run.child.stderrText;
    expect_clean_stop(run, true);
    EXPECT_EQ(run.child.stderrText.find("failed"), std::string::npos) << run.child.stderrText;
    for (const std::string& request : server.requests())
        EXPECT_NE(request.find("\r\nHost: dual.example.test:" + std::to_string(port) + "\r\n"),
                  std::string::npos)
            << request;
}

// ---------------------------------------------------------------- credentials

// user:password in the URL arrive as the Basic header after Host; neither
// they nor the header's value show anywhere in the output, verbose or not.
TEST_F(UrlEndToEnd, CredentialsArriveAndAreNeverShown)
{
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        CaptureServer server;
        int port = server.start(CaptureBehaviour::answer(kHttpOk));
        ASSERT_NE(port, 0);
        GatewayRun run;
        RunGuard guard{run};
        std::string host = "127.0.0.1:" + std::to_string(port);
        GatewayOptions options =
            scripted_options(rules("http://meter:s3cr%21t@" + host + "/store"), kOneReading);
        options.verbose = verbose;
        ASSERT_TRUE(gateway_start(run, options));
        ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stdoutText;
        expect_clean_stop(run, verbose);

        const char* basic = "bWV0ZXI6czNjciF0";  // base64 of "meter:s3cr!t"
        EXPECT_EQ(server.requests(),
                  std::vector<std::string>{"GET /store?" + served_text(run) +
                                           " HTTP/1.1\r\nHost: " + host +
                                           "\r\nAuthorization: Basic " + basic +
                                           "\r\nConnection: close\r\n\r\n"});
        for (const std::string* text : {&run.child.stdoutText, &run.child.stderrText}) {
            EXPECT_EQ(text->find("s3cr"), std::string::npos) << *text;
            EXPECT_EQ(text->find(basic), std::string::npos) << *text;
        }
        if (verbose) {
            EXPECT_NE(run.child.stdoutText.find("\r\nAuthorization: Basic ***\r\n"),
                      std::string::npos)
                << run.child.stdoutText;
        }
    }
}

// ---------------------------------------------------------------- the check at start

struct WarningRow {
    const char* name;
    std::string rules;
    std::vector<std::string> lines;  // on stderr, after "rulefile rules.txt: "
};

void PrintTo(const WarningRow& row, std::ostream* os) { *os << row.name; }

class StartupWarnings : public UrlEndToEnd, public ::testing::WithParamInterface<WarningRow> {};

// Each problem of the rule file is one line on stderr, and the gateway
// starts and polls all the same.
TEST_P(StartupWarnings, NamedAndTheGatewayStarts)
{
    const WarningRow& row = GetParam();
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(row.rules, kEmptyReply)));
    std::string expected;
    for (const std::string& line : row.lines)
        expected += "rulefile rules.txt: " + line + "\n";
    // Polling goes on: the receiver sees reads after the set-clock command.
    EXPECT_TRUE(gateway_wait(
        run, [&] { return trace_frames(gateway_trace(run), "OUT").size() >= 3; }, kWaitSeconds))
        << run.child.stdoutText;
    expect_clean_stop(run, true);
    EXPECT_EQ(run.child.stderrText, expected);
}

const WarningRow kWarningRows[] = {
    {"NoELine", "B1\nZid==$i\n", {"no E line (server URL): readings cannot be delivered"}},
    {"ELineAfterZ", "B1\nZid==$i\nEhttp://127.0.0.1/store\n",
     {"no E line (server URL): readings cannot be delivered"}},
    {"OtherScheme", "B1\nEftp://127.0.0.1/store\nZid==$i\n", {"E line: unsupported scheme"}},
    {"BadPort", "B1\nEhttp://127.0.0.1:70000/store\nZid==$i\n", {"E line: bad port"}},
    {"NoHost", "B1\nEhttp://:8080/store\nZid==$i\n", {"E line: no host"}},
    {"BNotANumber", "BPOST\r\nEhttp://127.0.0.1/store\r\nZid==$i\r\n",
     {"B line \"POST\" is not a number: readings are sent as GET (B2 sends POST)"}},
    {"ZCut", "B1\nEhttp://127.0.0.1/store\nZ" + std::string(300, 'a') + "\n",
     {"Z line longer than 253 characters: only the first 253 are used"}},
    {"SingleEquals", "B1\nEhttp://127.0.0.1/store\nZid=$i\n",
     {"Z line: a single '=' is sent as %3D; write '==' for a literal '='"}},
    {"SingleAmpersand", "B1\nEhttp://127.0.0.1/store\nZid==$i&v==$v\n",
     {"Z line: a single '&' is sent as %26; write '&&' for a literal '&'"}},
    {"UnknownTag", "B1\nEhttp://127.0.0.1/store\nZid==$i&&t==$t\n",
     {"Z line: unknown tag $t sends nothing (tags: $S $w $i $q $r $v $$)"}},
    {"TrailingBlanks", "B1\nEhttp://127.0.0.1/store\nZid==$i  \n",
     {"Z line: trailing blanks are sent (as %20, a tab as %09)"}},
    {"Good", "\xEF\xBB\xBF" "B2\r\nEhttp://127.0.0.1/store\r\nZid==$i&&v==$v\r\n", {}},
};

INSTANTIATE_TEST_SUITE_P(RuleFile, StartupWarnings, ::testing::ValuesIn(kWarningRows),
                         [](const ::testing::TestParamInfo<WarningRow>& info) {
                             return info.param.name;
                         });

// The byte-order mark an editor puts in front of "B2" no longer hides the
// line: the reading goes out as POST.
TEST_F(UrlEndToEnd, ByteOrderMarkBeforeB2SendsPost)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    std::string file = "\xEF\xBB\xBF" + rules("http://127.0.0.1:" + std::to_string(port) +
                                               "/store",
                                               true);
    ASSERT_TRUE(gateway_start(run, scripted_options(file, kOneReading)));
    ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds)) << run.child.stdoutText;
    expect_clean_stop(run, true);
    EXPECT_EQ(server.requests(),
              std::vector<std::string>{expected_post(port, served_text(run))});
    EXPECT_EQ(run.child.stderrText, "");
}

// A rule file that cannot be read ends the start with the reason.
TEST(UrlStart, UnreadableRuleFileSaysWhy)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    struct Row {
        std::string path;
        std::string reason;
    };
    const Row rows[] = {{"missing.txt", "No such file or directory"}, {".", "Is a directory"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ChildProcess c = child_run({gateway_path(), row.path}, "", 20, {}, dir);
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.stdoutText, "hit enter to stop\ncannot open rulefile " + row.path + "\n");
        EXPECT_EQ(c.stderrText, "rulefile " + row.path + ": " + row.reason + "\n");
    }
    remove_tree(dir);
}

// ---------------------------------------------------------------- name lookups

// Three readings, one pass apart.
const std::string kThreeReadings = kEmptyReply + "record 9 1234 398c 0\n" + kEmptyReply +
                                   "record 9 1234 398d 0\n" + kEmptyReply +
                                   "record 9 1234 398e 0\n";

class NameLookups : public UrlEndToEnd {
protected:
    void SetUp() override
    {
        UrlEndToEnd::SetUp();
        if (IsSkipped())
            return;
        std::string why = namespace_unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        nameServer_ = dns_.start();
        if (nameServer_.empty())
            GTEST_SKIP() << "cannot bind a name server to port 53 of a loopback address";
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
        // One try that waits 30 s: a blocking lookup would hold a reading
        // that long, the bounded one gives up at 5 s.
        resolv_options("options timeout:30 attempts:1\n");
    }
    void resolv_options(const std::string& options)
    {
        write_file(dir_ + "/resolv.conf", "nameserver " + nameServer_ + "\n" + options);
    }
    void TearDown() override
    {
        if (!dir_.empty())
            remove_tree(dir_);
    }
    GatewayOptions options(const std::string& hosts, int port,
                           const std::string& script = kThreeReadings)
    {
        write_file(dir_ + "/hosts", hosts);
        GatewayOptions o = scripted_options(
            rules("http://sensors.example.test:" + std::to_string(port) + "/store"), script);
        o.wrapper = namespace_wrapper(
            {{dir_ + "/hosts", "/etc/hosts"}, {dir_ + "/resolv.conf", "/etc/resolv.conf"}});
        return o;
    }

    SilentNameServer dns_;
    std::string nameServer_;
    std::string dir_;
};

// A name server that never answers: the first reading gives up at the
// 5-second bound with "name lookup timed out"; the lookup goes on in its
// slot, so the readings after it wait on it (each within its own bound)
// and send no second query while it runs; polling goes on.
TEST_F(NameLookups, SilentNameServerCostsOneBoundedLookup)
{
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options("127.0.0.1 localhost\n", 8080)));
    double firstQuery = 0;
    double firstGiveUp = 0;
    bool done = gateway_wait(
        run,
        [&] {
            dns_.drain();
            if (firstQuery == 0 && !dns_.arrivals().empty())
                firstQuery = dns_.arrivals().front();
            size_t failures = count_of(run.child.stdoutText, "name lookup timed out\n");
            if (firstGiveUp == 0 && failures >= 1)
                firstGiveUp = monotonic_seconds();
            return failures >= 3;
        },
        60);
    ASSERT_TRUE(done) << run.child.stdoutText << run.child.stderrText;
    ASSERT_GT(firstQuery, 0) << "no query reached the name server";
    // The bound, with room for a loaded machine; a lookup that blocked
    // would take the name server's 30 s.
    EXPECT_LT(firstGiveUp - firstQuery, 5 + 3.0);
    size_t queries = dns_.arrivals().size();
    EXPECT_LE(dns_.arrivals().back(), firstGiveUp) << "a query after the first lookup";
    size_t reads = trace_frames(gateway_trace(run), "OUT").size();
    EXPECT_TRUE(gateway_wait(
        run, [&] { return trace_frames(gateway_trace(run), "OUT").size() >= reads + 2; },
        kWaitSeconds))
        << "no polling after the readings";
    expect_clean_stop(run, true);
    dns_.drain();
    EXPECT_EQ(dns_.arrivals().size(), queries) << "a second lookup while the first ran";
    EXPECT_EQ(count_of(run.child.stdoutText, "name lookup timed out\n"), 3u)
        << run.child.stdoutText;
    EXPECT_NE(run.child.stderrText.find("failed: name lookup timed out\n"), std::string::npos)
        << run.child.stderrText;
}

// `n` readings, one pass apart.
std::string readings(int n)
{
    std::string script;
    for (int i = 0; i < n; ++i) {
        char raw[16];
        snprintf(raw, sizeof raw, "%04x", 0x3980 + i);
        script += kEmptyReply + "record 9 1234 " + raw + " 0\n";
    }
    return script;
}

// A name server silent for 8 s that then answers (glibc's own tries, 5 s
// each, give up meanwhile): a failed lookup is not kept, so the first
// reading after its first answer is delivered.
TEST_F(NameLookups, NameServerThatRecoversIsAskedAgain)
{
    resolv_options("");
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    dns_.answer_from(monotonic_seconds() + 8, "127.0.0.1");
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options("127.0.0.1 localhost\n", port, readings(20))));
    double delivered = 0;
    bool done = gateway_wait(
        run,
        [&] {
            dns_.drain();
            if (delivered == 0 && !server.requests().empty())
                delivered = monotonic_seconds();
            return delivered > 0;
        },
        60);
    ASSERT_TRUE(done) << run.child.stdoutText << run.child.stderrText;
    ASSERT_FALSE(dns_.answers().empty());
    EXPECT_LT(delivered - dns_.answers().front(), scaled_seconds(4));
    expect_clean_stop(run, true);
    EXPECT_NE(run.child.stderrText.find("failed: name lookup timed out\n"), std::string::npos)
        << run.child.stderrText;
}

// "No such name" is kept for at most 10 s: a name that appears afterwards
// is found by a reading within that time and a pass, not a minute later.
TEST_F(NameLookups, NameNotFoundIsAskedAgainWithinTenSeconds)
{
    resolv_options("options timeout:2 attempts:1\n");
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    dns_.answer_from(0, "");
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options("127.0.0.1 localhost\n", port, readings(20))));
    bool named = gateway_wait(
        run,
        [&] {
            dns_.drain();
            return !dns_.answers().empty();
        },
        kWaitSeconds);
    ASSERT_TRUE(named) << run.child.stderrText;
    double found = monotonic_seconds();
    dns_.answer_from(found, "127.0.0.1");
    bool done = gateway_wait(
        run,
        [&] {
            dns_.drain();
            return !server.requests().empty();
        },
        kWaitSeconds);
    ASSERT_TRUE(done) << run.child.stdoutText << run.child.stderrText;
    // The 10 s it is kept and a pass (2 s), with room for a loaded machine;
    // a name not found kept for a minute would take 60 s.
    EXPECT_LT(monotonic_seconds() - found, 10 + 2 + scaled_seconds(3));
    expect_clean_stop(run, true);
    EXPECT_NE(run.child.stderrText.find("sensors.example.test:" + std::to_string(port) +
                                        " failed: name not found\n"),
              std::string::npos)
        << run.child.stderrText;
}

// /etc/hosts names the host: every reading arrives and no query reaches
// the name server.
TEST_F(NameLookups, HostsFileNeedsNoNameServer)
{
    CaptureServer server;
    int port = server.start(CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(port, 0);
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(
        run, options("127.0.0.1 localhost\n127.0.0.1 sensors.example.test\n", port)));
    ASSERT_TRUE(gateway_wait_requests(run, server, 3, 40)) << run.child.stdoutText << run.child.stderrText;
    expect_clean_stop(run, true);
    dns_.drain();
    EXPECT_TRUE(dns_.arrivals().empty()) << dns_.arrivals().size() << " queries";
    for (const std::string& request : server.requests())
        EXPECT_NE(request.find("\r\nHost: sensors.example.test:" + std::to_string(port) + "\r\n"),
                  std::string::npos)
            << request;
}

}  // namespace
