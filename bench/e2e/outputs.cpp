// outputs: the queue of readings against the floor and against the code
// before it, side by side in one run; each round runs, in an order that
// turns with the round, so that none always meets the machine as another
// left it:
//   B  the floor: the request text A sent, N times, one TCP connection each;
//   A  the stand-in gateway draining N current readings to one output;
//   O  the same with the stand-in of an older commit (--old-standin), built
//      before the queue held readings: what the queue costs or saves;
//   T  the stand-in with a second output (--also to a second sink): each
//      output's rate, counted at its own sink, first to last request;
//   W  the floor doing T's work: each reading's request to the first sink,
//      then to the second, one TCP connection each, one at a time.
// Then, at a receiver's pace (60 readings, six a pass), the peak RSS of
// this stand-in and the older one (wait4; libusb not counted, see rss).
// Rates at the sinks, CPU and peak RSS the processes' own from wait4.
#include <cstdio>

#include "e2e.h"

namespace e2e {

namespace {

struct Kind {
    const char* name;
    bool floor;   // B
    bool old;     // O
    bool second;  // T and W
};

const Kind kKinds[] = {
    {"floor", true, false, false},
    {"one output", false, false, false},
    {"one output, older", false, true, false},
    {"two outputs", false, false, true},
    {"floor, two sinks", true, false, true},
};
constexpr int KINDS = sizeof kKinds / sizeof kKinds[0];

struct Sinks {
    testkit::CaptureServer main, second;
};

Figures run_kind(const Options& o, Sinks& sinks, const Kind& k, const std::string& text)
{
    if (k.floor && k.second)
        return run_floor(o, sinks.main, text, o.readings,
                         {"--second-port", std::to_string(sinks.second.port())});
    if (k.floor)
        return run_floor(o, sinks.main, text, o.readings);
    StandinRun run;
    run.readings = o.readings;
    if (k.old)
        run.standin = o.oldStandin;
    if (k.second)
        run.also = &sinks.second;
    return run_standin(o, sinks.main, run);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

void print_paced(const char* key, std::vector<double>& rss)
{
    if (!rss.empty())
        printf("RESULT %s_peak_rss_kib_steady %.0f\n", key, median(rss));
}

}  // namespace

int outputs_mode(const Options& o)
{
    Sinks sinks;
    if (sinks.main.start(testkit::CaptureBehaviour::lean(kAnswer)) == 0 ||
        sinks.second.start(testkit::CaptureBehaviour::lean(kAnswer)) == 0) {
        fprintf(stderr, "e2e_bench: cannot listen on loopback\n");
        return 1;
    }
    const bool withOld = !o.oldStandin.empty();
    StandinRun warm;
    warm.readings = o.readings;
    if (!run_standin(o, sinks.main, warm).ok || sinks.main.requests().empty())
        return 1;
    const std::string text = sinks.main.requests()[0];
    Series series[KINDS];
    std::vector<double> oneToFloor, oldToFloor, cpuToOld, mainToFloor, secondToFloor;
    std::vector<double> mainToWork, secondToWork, cpuToWork;
    std::vector<double> pacedNew, pacedOld;
    for (int r = 0; r < o.rounds; ++r) {
        printf("round %d\n", r + 1);
        Figures f[KINDS];
        for (int i = 0; i < KINDS; ++i) {
            const Kind& k = kKinds[(i + r) % KINDS];
            if (k.old && !withOld)
                continue;
            int at = static_cast<int>(&k - kKinds);
            f[at] = run_kind(o, sinks, k, text);
            if (!f[at].ok)
                continue;
            series[at].add(f[at]);
            print_round(k.name, f[at]);
            if (k.second && !k.floor)
                printf("  %-22s %8ld rd %10.0f rd/s at the second sink\n", "", f[at].alsoRequests,
                       f[at].alsoRate);
        }
        const Figures &b = f[0], &a = f[1], &d = f[2], &t = f[3], &w = f[4];
        if (b.ok && a.ok)
            oneToFloor.push_back(ratio(a.rate, b.rate));
        if (b.ok && d.ok)
            oldToFloor.push_back(ratio(d.rate, b.rate));
        if (a.ok && d.ok)
            cpuToOld.push_back(ratio(a.cpuSeconds, d.cpuSeconds));
        if (b.ok && t.ok) {
            mainToFloor.push_back(ratio(t.rate, b.rate));
            secondToFloor.push_back(ratio(t.alsoRate, b.rate));
        }
        if (w.ok && t.ok) {
            mainToWork.push_back(ratio(t.rate, w.rate));
            secondToWork.push_back(ratio(t.alsoRate, w.rate));
            cpuToWork.push_back(ratio(t.cpuSeconds, w.cpuSeconds));
        }
        StandinRun paced;
        paced.readings = 60;
        paced.perPass = 6;
        Figures p = run_standin(o, sinks.main, paced);
        if (p.ok)
            pacedNew.push_back(static_cast<double>(p.maxRssKib));
        if (withOld) {
            paced.standin = o.oldStandin;
            Figures q = run_standin(o, sinks.main, paced);
            if (q.ok)
                pacedOld.push_back(static_cast<double>(q.maxRssKib));
        }
    }
    if (oneToFloor.empty())
        return 1;
    printf("RESULT readings %ld rounds %d\n", o.readings, o.rounds);
    print_series("floor", series[0], true);
    print_series("one_output", series[1], true);
    print_series("one_output_older", series[2], true);
    print_series("two_outputs", series[3], true);
    print_series("floor_two_sinks", series[4], true);
    printf("RESULT ratio_one_output_to_floor_rate %.3f\n", median(oneToFloor));
    if (!oldToFloor.empty())
        printf("RESULT ratio_older_to_floor_rate %.3f\n", median(oldToFloor));
    if (!cpuToOld.empty())
        printf("RESULT ratio_one_output_to_older_cpu %.3f\n", median(cpuToOld));
    if (!mainToFloor.empty()) {
        printf("RESULT ratio_two_outputs_first_to_floor_rate %.3f\n", median(mainToFloor));
        printf("RESULT ratio_two_outputs_second_to_floor_rate %.3f\n", median(secondToFloor));
    }
    if (!mainToWork.empty()) {
        printf("RESULT ratio_two_outputs_first_to_floor_two_sinks_rate %.3f\n", median(mainToWork));
        printf("RESULT ratio_two_outputs_second_to_floor_two_sinks_rate %.3f\n",
               median(secondToWork));
        printf("RESULT ratio_two_outputs_to_floor_two_sinks_cpu %.3f\n", median(cpuToWork));
    }
    print_paced("one_output", pacedNew);
    print_paced("one_output_older", pacedOld);
    return 0;
}

}  // namespace e2e
