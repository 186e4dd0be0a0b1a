// rss: peak resident set: the stand-in gateway over N readings in one burst
//   and over 60 at a receiver's pace (six a pass) (wait4), the
//   real gateway inside the testbed under `time -v`, and the real gateway
//   and the stand-in alone without a receiver (wait4), whose difference is
//   what the real libusb adds.
#include <cstdio>
#include <cstdlib>

#include "e2e.h"
#include "kit/gateway_run.h"

namespace e2e {

namespace {

long parse_time_v_rss(const std::string& text)
{
    const char key[] = "Maximum resident set size (kbytes):";
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : atol(text.c_str() + at + sizeof key - 1);
}

// The real gateway alone on this machine (no USB bus): start-up and a few
// passes looking for a receiver.
long alone_rss_kib(const Options& o)
{
    TempDir dir;
    write_file(dir.file("rules.txt"), rules_for(9));
    ChildProcess c;
    if (!child_start(c, {o.gateway, "rules.txt"}, {}, dir.path))
        return 0;
    child_wait(c, 5);
    child_write(c, "\n");
    if (!child_wait(c, 10))
        return 0;
    return c.usage.ru_maxrss;
}

}  // namespace

int rss_mode(const Options& o)
{
    testkit::CaptureServer sink;
    if (sink.start(testkit::CaptureBehaviour::lean(kAnswer)) == 0)
        return 1;
    std::vector<double> standin, standinBare, steady, testbed, alone;
    StandinRun run;
    run.readings = o.readings;
    // Readings at a receiver's pace: one full reply a pass, 10 passes.
    StandinRun paced;
    paced.readings = 60;
    paced.perPass = 6;
    StandinRun bare;  // no receiver, no readings: start-up and a pass, as `alone`
    bare.receiver = false;
    for (int r = 0; r < o.rounds; ++r) {
        Figures s = run_standin(o, sink, run);
        if (s.ok)
            standin.push_back(static_cast<double>(s.maxRssKib));
        Figures b = run_standin(o, sink, bare);
        if (b.ok)
            standinBare.push_back(static_cast<double>(b.maxRssKib));
        Figures p = run_standin(o, sink, paced);
        if (p.ok)
            steady.push_back(static_cast<double>(p.maxRssKib));
        if (o.gateway.empty())
            continue;
        long a = alone_rss_kib(o);
        if (a > 0)
            alone.push_back(static_cast<double>(a));
        if (o.sim.empty())
            continue;
        TempDir dir;
        std::string report = dir.file("time.txt");
        // time -v writes its report to a file so the gateway's stderr stays apart.
        Figures t = run_testbed(o, sink, o.readings, {o.timeTool, "-v", "-o", report});
        long kib = parse_time_v_rss(read_file(report));
        if (t.ok && kib > 0)
            testbed.push_back(static_cast<double>(kib));
    }
    printf("RESULT readings %ld rounds %d\n", o.readings, o.rounds);
    if (!standin.empty())
        printf("RESULT peak_rss_kib_standin %.0f\n", median(standin));
    if (!testbed.empty())
        printf("RESULT peak_rss_kib_testbed_time_v %.0f\n", median(testbed));
    if (!alone.empty())
        printf("RESULT peak_rss_kib_alone_no_receiver %.0f\n", median(alone));
    if (!standinBare.empty())
        printf("RESULT peak_rss_kib_standin_no_receiver %.0f\n", median(standinBare));
    if (!steady.empty())
        printf("RESULT peak_rss_kib_standin_steady %.0f\n", median(steady));
    if (!alone.empty() && !standinBare.empty() && !steady.empty())
        printf("RESULT peak_rss_kib_estimate_real_steady %.0f\n",
               median(steady) + median(alone) - median(standinBare));
    if (!alone.empty() && !standinBare.empty() && !standin.empty()) {
        // What the real libusb adds (the library mapped, its context and
        // thread), measured on the same start-up, added to the stand-in's
        // figure with readings: the real gateway on a box with a receiver.
        double share = median(alone) - median(standinBare);
        printf("RESULT libusb_share_kib %.0f\n", share);
        printf("RESULT peak_rss_kib_estimate_real %.0f\n", median(standin) + share);
    }
    return standin.empty() ? 1 : 0;
}

}  // namespace e2e
