// idle: CPU time of polling with nothing to read, scaled to an hour, runs
//   side by side: each kind twice, a long and a short run started together,
//   the figure being their difference (start-up cancels out); inside the
//   testbed, the gateway's threads from 3 s after its start instead.
#include <cstdio>

#include "e2e.h"
#include "kit/gateway_run.h"

namespace e2e {

namespace {

struct IdleKind {
    const char* name;
    std::vector<std::string> argv;  // "rules.txt" is in the run's directory
    std::vector<std::string> env;
    bool inTestbed;    // the gateway is a grandchild of ours
    bool keepsThreads; // starts its threads once: its live threads tell its CPU
};

struct IdleRun {
    TempDir dir;
    ChildProcess child;
    pid_t gateway = -1;
    double threadsAtSettle = 0, threadsAtEnd = 0;
    double wholeRun = -1;  // wait4's CPU of a direct child
};

bool idle_start(IdleRun& run, const IdleKind& kind, const std::string& gateway)
{
    write_file(run.dir.file("rules.txt"), rules_for(9));  // nothing is ever sent
    if (!child_start(run.child, kind.argv, kind.env, run.dir.path))
        return false;
    run.gateway = kind.inTestbed ? wait_for_descendant(run.child.pid, base_name(gateway), 10.0)
                                 : run.child.pid;
    return run.gateway > 0;
}

// Reads the live threads' CPU, presses Enter and waits for the end.
bool idle_stop(IdleRun& run, const IdleKind& kind)
{
    if (kind.keepsThreads)
        run.threadsAtEnd = live_threads_cpu(run.gateway);
    child_write(run.child, "\n");
    if (!child_wait(run.child, 15))
        return false;
    if (!kind.inTestbed)
        run.wholeRun = usage_cpu_seconds(run.child.usage);
    return true;
}

}  // namespace

// Two ways to take the start-up out, as the kind allows: the live threads'
// CPU from `settle` seconds after the start to the end (to the nanosecond;
// a gateway that ends threads on every pass would be undercounted), and
// the difference of a long and a short whole run, each by wait4 (threads
// that ended included; the start-ups' scatter stays in it).
int idle_mode(const Options& o)
{
    std::vector<IdleKind> kinds = {
        {"alone_no_receiver", {o.gateway, "rules.txt"}, {}, false, true},
        {"standin_receiver_no_readings", {o.standin, "rules.txt"}, {"BENCH_READINGS=0"}, false,
         true},
    };
    if (!o.baseline.empty())
        kinds.push_back(
            {"baseline_alone_no_receiver", {o.baseline, "rules.txt"}, {}, false, false});
    if (!o.sim.empty()) {
        kinds.push_back({"testbed_receiver_no_readings",
                         {o.sim, "--no-nodes", "--", o.gateway, "rules.txt"}, {}, true, true});
        kinds.push_back({"testbed_no_receiver",
                         {o.sim, "--no-receiver", "--", o.gateway, "rules.txt"}, {}, true, true});
    }
    const double settle = 3, shortSeconds = 10;
    std::vector<IdleRun> longRuns(kinds.size()), shortRuns(kinds.size());
    bool ok = true;
    for (size_t i = 0; i < kinds.size(); ++i) {
        ok = ok && idle_start(longRuns[i], kinds[i], o.gateway);
        if (!kinds[i].inTestbed)
            ok = ok && idle_start(shortRuns[i], kinds[i], o.gateway);
    }
    if (!ok) {
        fprintf(stderr, "e2e_bench: an idle run did not start\n");
        return 1;
    }
    double t0 = monotonic_seconds();
    sleep_seconds(settle);
    for (size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i].keepsThreads)
            longRuns[i].threadsAtSettle = live_threads_cpu(longRuns[i].gateway);
    sleep_seconds(shortSeconds - settle);
    double shortWall = monotonic_seconds() - t0;
    for (size_t i = 0; i < kinds.size(); ++i)
        if (!kinds[i].inTestbed)
            ok = idle_stop(shortRuns[i], kinds[i]) && ok;
    sleep_seconds(o.seconds - (monotonic_seconds() - t0));
    double longWall = monotonic_seconds() - t0;
    for (size_t i = 0; i < kinds.size(); ++i)
        ok = idle_stop(longRuns[i], kinds[i]) && ok;
    printf("RESULT idle_seconds %.0f\n", longWall);
    for (size_t i = 0; i < kinds.size(); ++i) {
        const IdleRun& run = longRuns[i];
        double threads = (run.threadsAtEnd - run.threadsAtSettle) * 3600 / (longWall - settle);
        double whole = (run.wholeRun - shortRuns[i].wholeRun) * 3600 / (longWall - shortWall);
        bool haveWhole = run.wholeRun >= 0 && shortRuns[i].wholeRun >= 0;
        printf("RESULT idle_cpu_s_per_hour_%s %.3f\n", kinds[i].name,
               kinds[i].keepsThreads ? threads : whole);
        if (kinds[i].keepsThreads && haveWhole)
            printf("RESULT idle_cpu_s_per_hour_%s_whole_runs %.3f\n", kinds[i].name, whole);
    }
    return ok ? 0 : 1;
}

}  // namespace e2e
