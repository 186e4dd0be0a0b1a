// spool: with --spool, N readings spooled while the sink is away, then
//   drained once it is back, against the floor in the same round, with
//   the run's peak RSS (N = 100,000 for the figure of the goal); the
//   burst of N sent at once with and without --spool, against the floor;
//   and the fsyncs (fsync and fdatasync, strace -f -c) per polling pass
//   at a receiver's pace, six readings a pass, sink serving and away: the
//   difference of a run of 10 passes and one with no readings, over 10.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "e2e.h"
#include "kit/gateway_run.h"

namespace e2e {

namespace {

// fsync and fdatasync calls of one stand-in run under strace; -1 when the
// run failed.
double fsyncs_of(const Options& o, testkit::CaptureServer& sink, long readings, bool away)
{
    TempDir dir;
    write_file(dir.file("rules.txt"), rules_for(sink.port()));
    if (!sink.setPresence(away ? testkit::Presence::Away : testkit::Presence::Serving))
        return -1;
    std::vector<std::string> argv{"/usr/bin/strace", "-f", "-c", "-e", "trace=fsync,fdatasync",
                                  "-o", dir.file("strace.txt"), o.standin, "--keep=1h",
                                  "--spool=" + dir.file("spool.db"), "rules.txt"};
    ChildProcess c;
    if (!child_start(c, argv,
                     {"BENCH_READINGS=" + std::to_string(readings), "BENCH_PER_PASS=6"},
                     dir.path))
        return -1;
    if (readings > 0)
        child_wait_output(c, "s cpu\n", 120);
    else
        child_wait_output(c, "types)\n", 60);
    child_wait(c, 2.5);  // the last pass's send window
    child_write(c, "\n");
    if (!child_wait(c, 60) || c.status != 0)
        return -1;
    std::map<std::string, double> calls = strace_calls(read_file(dir.file("strace.txt")));
    return calls["fsync"] + calls["fdatasync"];
}

}  // namespace

int spool_mode(const Options& o)
{
    testkit::CaptureServer sink;
    std::string text;
    if (!switchable_sink(o, sink, text))
        return 1;
    const long burst = std::min(o.readings, 10000L);
    StandinRun plain;
    plain.readings = burst;
    StandinRun spooled = plain;
    TempDir dir;
    spooled.options = {"--spool=" + dir.file("burst.db")};
    Series drain, fl, bs, bp, bf;
    std::vector<double> ratio, burstRatio, burstCpu;
    for (int r = 1; r <= o.rounds; ++r) {
        printf("round %d\n", r);
        Figures k = run_kept(o, sink, o.readings, {"--spool"});  // every reading on disk
        Figures f = run_floor(o, sink, text, o.readings);
        if (k.ok && f.ok) {
            drain.add(k);
            fl.add(f);
            ratio.push_back(k.rate / f.rate);
            print_round("spooled, draining", k);
            print_round("floor", f);
        }
        unlink(dir.file("burst.db").c_str());
        Figures a = run_standin(o, sink, spooled);
        Figures b = run_standin(o, sink, plain);
        Figures c = run_floor(o, sink, text, burst);
        if (a.ok && b.ok && c.ok) {
            bs.add(a);
            bp.add(b);
            bf.add(c);
            burstRatio.push_back(a.rate / c.rate);
            burstCpu.push_back(a.cpuSeconds / b.cpuSeconds);
            print_round("burst with --spool", a);
            print_round("burst without", b);
            print_round("floor", c);
        }
    }
    printf("RESULT readings %ld burst %ld rounds %zu\n", o.readings, burst, ratio.size());
    print_series("spool_drain", drain, true);
    print_series("spool_drain_floor", fl, true);
    if (!ratio.empty())
        printf("RESULT ratio_spool_drain_to_floor_rate %.3f\n", median(ratio));
    print_series("spool_burst", bs, true);
    print_series("spool_burst_without", bp, true);
    print_series("spool_burst_floor", bf, true);
    if (!burstRatio.empty()) {
        printf("RESULT ratio_spool_burst_to_floor_rate %.3f\n", median(burstRatio));
        printf("RESULT ratio_spool_burst_cpu_to_without %.3f\n", median(burstCpu));
    }
    for (bool away : {false, true}) {
        double none = fsyncs_of(o, sink, 0, away);
        double ten = fsyncs_of(o, sink, 60, away);
        if (none < 0 || ten < 0) {
            printf("RESULT spool_fsyncs_per_pass_%s failed (is strace installed?)\n",
                   away ? "away" : "serving");
            continue;
        }
        printf("RESULT spool_fsyncs_per_pass_%s %.1f (%.0f in 10 passes, %.0f without readings)\n",
               away ? "away" : "serving", (ten - none) / 10, ten, none);
    }
    return 0;
}

}  // namespace e2e
