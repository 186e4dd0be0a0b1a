// loopgap: the longest gap between two rounds of the gateway's loop under
// each fault the fault matrix puts it through, and how long SIGTERM takes.
//
// Each row runs the real gateway with -v inside the testbed for a bounded
// time (--seconds, 12 by default) against one misbehaving server or one
// failing receiver, with --parallel=1 and 8, then SIGTERM. The gateway's
// own "loop: longest hold N ms (name)" line gives the hold; the time from
// the signal to the testbed's exit gives the stop. A hold of the pass is a
// USB exchange of the receiver's own (up to 200 ms when it stalls), so it
// is told apart from the holds the 50 ms goal is about.
#include <signal.h>

#include <cstdio>

#include "e2e.h"
#include "kit/fault_servers.h"
#include "kit/gateway_run.h"
#include "kit/net.h"
#include "kit/tls_pki.h"
#include "kit/tls_server.h"

namespace e2e {

namespace {

constexpr long kGoalMs = 50;    // the longest gap outside the receiver's exchanges
constexpr long kTermMs = 1500;  // a request's second after SIGTERM, and the exit
constexpr double kDefaultSeconds = 12;

using Server = testkit::FaultServer;

struct Row {
    const char* name;
    Server server;
    std::vector<std::string> simArgs;  // the receiver's fault; empty: nodes report
};

const std::vector<Row>& rows()
{
    static const std::vector<Row> table = {
        {"ok", Server::Ok, {}},
        {"unplugged_during_burst", Server::Ok,
         {"--no-nodes", "--burst", "30:0", "--unplug-after", "4"}},
        {"pipe_in_every_5th", Server::Ok, {"--pipe-in-every", "5"}},
        {"stall_out_every_5th", Server::Ok, {"--stall-out-every", "5"}},
        {"stall_in_every_5th", Server::Ok, {"--stall-in-every", "5"}},
        {"random_records_seed_1", Server::Ok, {"--random-records", "1"}},
        {"server_refuses", Server::Refuse, {}},
        {"server_never_accepts", Server::Stall, {}},
        {"server_never_answers", Server::Hold, {}},
        {"server_one_byte_a_second", Server::Trickle, {}},
        {"server_resets", Server::Reset, {}},
        {"server_closes_without_answer", Server::CloseEarly, {}},
        {"server_sends_a_megabyte", Server::Megabyte, {}},
        {"server_answers_in_1_5_s", Server::Slow, {}},
        {"server_endless_interim", Server::EndlessInterim, {}},
        {"server_endless_header_line", Server::EndlessHeaderLine, {}},
        {"server_floods_before_head", Server::FloodBeforeHead, {}},
        {"server_floods_after_head", Server::FloodAfterHead, {}},
        {"tls_stalls_in_handshake", Server::TlsSilent, {}},
        {"tls_resets_in_handshake", Server::TlsReset, {}},
        {"tls_closes_without_close_notify", Server::TlsNoCloseNotify, {}},
    };
    return table;
}

struct Gap {
    bool ok = false;
    long holdMs = -1;
    std::string name;
    long termMs = -1;
    long requests = 0;  // requests -v told of: the run did meet its server
};

// "loop: longest hold <n> ms (<name>)", the last one the run printed.
bool take_hold_line(const std::string& out, Gap& g)
{
    size_t at = out.rfind("loop: longest hold ");
    char name[64] = "";
    long n = -1;
    if (at == std::string::npos ||
        sscanf(out.c_str() + at, "loop: longest hold %ld ms (%63[^)])", &n, name) != 2)
        return false;
    g.holdMs = n;
    g.name = name;
    return true;
}

Gap run_row(const Options& o, const Row& row, int parallel, double seconds, const TestPki& pki)
{
    Gap g;
    testkit::FaultServerUnderTest server;
    int port = server.start(row.server);
    if (port == 0) {
        fprintf(stderr, "loopgap %s: no server\n", row.name);
        return g;
    }
    TempDir dir;
    std::string rules = rules_for(port);
    std::vector<std::string> argv{o.sim};
    argv.insert(argv.end(), row.simArgs.begin(), row.simArgs.end());
    argv.insert(argv.end(), {"--", o.gateway, "-v", "--parallel=" + std::to_string(parallel)});
    if (testkit::fault_server_speaks_tls(row.server)) {
        rules.replace(rules.find("Ehttp://"), 8, "Ehttps://");
        argv.push_back("--ca-file=" + pki.ca());
    }
    argv.push_back("rules.txt");
    write_file(dir.file("rules.txt"), rules);
    ChildProcess c;
    if (!child_start(c, argv, {}, dir.path))
        return g;
    // The run's output is drained meanwhile; an early end is a failure.
    bool endedEarly = child_wait(c, seconds);
    double sent = monotonic_seconds();
    child_signal(c, SIGTERM);
    bool exited = !endedEarly && child_wait(c, 15);
    g.termMs = static_cast<long>((monotonic_seconds() - sent) * 1000 + 0.5);
    g.requests = static_cast<long>(count_of(c.stdoutText, "request to "));
    g.ok = exited && c.status == 0 && take_hold_line(c.stdoutText, g);
    if (!g.ok)
        fprintf(stderr, "loopgap %s --parallel=%d: %s, status %d\n%s\n", row.name, parallel,
                endedEarly ? "ended before SIGTERM" : exited ? "no hold line" : "SIGTERM ignored",
                c.status, c.stderrText.c_str());
    return g;
}

// Within the goal, or a hold of the receiver's own exchange.
const char* verdict(const Gap& g)
{
    if (!g.ok)
        return "FAILED";
    if (g.holdMs <= kGoalMs)
        return g.termMs <= kTermMs ? "ok" : "SLOW STOP";
    if (g.name == "pass")
        return g.termMs <= kTermMs ? "usb" : "SLOW STOP";
    return "OVER";
}

}  // namespace

int loopgap_mode(const Options& o)
{
    const double seconds = o.seconds == Options{}.seconds ? kDefaultSeconds : o.seconds;
    // The kit's test CA: the https rows' server takes its certificate too.
    const TestPki& pki = test_pki();
    if (!pki.error.empty()) {
        fprintf(stderr, "e2e_bench: test certificates: %s\n", pki.error.c_str());
        return 1;
    }
    printf("%-34s %8s %8s %-12s %8s %6s  %s\n", "row", "parallel", "hold ms", "callback",
           "term ms", "reqs", "verdict");
    const Row* worst = nullptr;
    int worstParallel = 0;
    Gap worstGap;
    const Row* slowest = nullptr;
    int slowestParallel = 0;
    long slowestTerm = -1;
    bool allRan = true;
    for (const Row& row : rows()) {
        for (int parallel : {1, 8}) {
            Gap g = run_row(o, row, parallel, seconds, pki);
            allRan = allRan && g.ok;
            std::string key = std::string(row.name) + "_p" + std::to_string(parallel);
            printf("%-34s %8d %8ld %-12s %8ld %6ld  %s\n", row.name, parallel, g.holdMs,
                   g.name.c_str(), g.termMs, g.requests, verdict(g));
            printf("RESULT loopgap %s hold_ms=%ld name=%s term_ms=%ld\n", key.c_str(), g.holdMs,
                   g.name.empty() ? "-" : g.name.c_str(), g.termMs);
            // The worst row is the worst the goal is about: a pass's hold
            // is the receiver's exchange.
            if (g.ok && g.name != "pass" && (!worst || g.holdMs > worstGap.holdMs)) {
                worst = &row;
                worstParallel = parallel;
                worstGap = g;
            }
            if (g.ok && g.termMs > slowestTerm) {
                slowest = &row;
                slowestParallel = parallel;
                slowestTerm = g.termMs;
            }
        }
    }
    if (worst)
        printf("RESULT loopgap_worst %s_p%d hold_ms=%ld name=%s\n", worst->name, worstParallel,
               worstGap.holdMs, worstGap.name.c_str());
    if (slowest)
        printf("RESULT loopgap_slowest_stop %s_p%d term_ms=%ld\n", slowest->name,
               slowestParallel, slowestTerm);
    return allRan ? 0 : 1;
}

}  // namespace e2e
