// keep: N readings kept (--keep=1h) while the sink is away, then drained
//   once it is back, against the floor in the same round; peak RSS with
//   them all kept.
#include <cstdio>

#include "e2e.h"

namespace e2e {

int keep_mode(const Options& o)
{
    testkit::CaptureServer sink;
    std::string text;
    if (!switchable_sink(o, sink, text))
        return 1;
    Series kept, fl;
    std::vector<double> ratio;
    for (int r = 1; r <= o.rounds; ++r) {
        printf("round %d\n", r);
        Figures k = run_kept(o, sink, o.readings);
        Figures f = run_floor(o, sink, text, o.readings);
        if (!k.ok || !f.ok)
            continue;
        kept.add(k);
        fl.add(f);
        ratio.push_back(k.rate / f.rate);
        print_round("kept, draining", k);
        print_round("floor", f);
    }
    if (ratio.empty())
        return 1;
    printf("RESULT readings %ld rounds %zu\n", o.readings, ratio.size());
    print_series("keep_drain", kept, true);
    print_series("keep_floor", fl, true);
    printf("RESULT ratio_keep_drain_to_floor_rate %.3f\n", median(ratio));
    return 0;
}

}  // namespace e2e
