// e2e_bench: end-to-end figures of the gateway, the floor and the scripts a
// user would run instead, all against the test kit's lean loopback sink.
//
//   e2e_bench throughput --standin G [--gateway R --sim S] [--scripts DIR]
//                        [--readings N] [--script-readings M] [--curl-readings K]
//                        [--rounds R]
//   e2e_bench growth     --standin G [--readings N] [--rounds R]
//   e2e_bench rss        --standin G [--gateway R --sim S] [--readings N] [--rounds R]
//   e2e_bench idle       --standin G --gateway R [--sim S] [--baseline B] [--seconds T]
//   e2e_bench profile    --standin G [--readings N]
//   e2e_bench keep       --standin G [--readings N] [--rounds R]
//   e2e_bench https      --standin G [--readings N] [--rounds R]
//   e2e_bench spool      --standin G [--readings N] [--rounds R]
//   e2e_bench loopgap    --standin G --gateway R --sim S [--seconds T]
//   e2e_bench influx     --standin G [--scripts DIR] [--readings N] [--rounds R]
//   e2e_bench outputs    --standin G [--old-standin O] [--readings N] [--rounds R]
//   e2e_bench floor      --port P --count N --request FILE     (the floor client)
//
// G is tavrix_http_standin (the gateway with the receiver stand-in answering
// from memory), R the real tavrix_http, S tavrix_sim, O the stand-in built
// from an older commit.
//
// Each mode's file in e2e/ opens with what it measures; e2e/e2e.h declares
// what they share.
//
// Only processes started here are signalled, by their pid. Every wait is
// bounded. Lines starting "RESULT " carry the figures for scripts.
#include <signal.h>

#include <cstdio>

#include "e2e/e2e.h"

namespace {

struct Mode {
    const char* name;
    int (*run)(const e2e::Options&);
};

const Mode kModes[] = {
    {"floor", e2e::floor_mode},       {"throughput", e2e::throughput_mode},
    {"growth", e2e::growth_mode},     {"rss", e2e::rss_mode},
    {"idle", e2e::idle_mode},         {"profile", e2e::profile_mode},
    {"keep", e2e::keep_mode},         {"https", e2e::https_mode},
    {"spool", e2e::spool_mode},       {"parallel", e2e::parallel_mode},
    {"loopgap", e2e::loopgap_mode},   {"influx", e2e::influx_mode},
    {"outputs", e2e::outputs_mode},
};

}  // namespace

int main(int argc, char** argv)
{
    e2e::Options o;
    if (!e2e::parse_options(argc, argv, o)) {
        fprintf(stderr,
                "usage: e2e_bench throughput|growth|rss|idle --standin PATH [--gateway PATH]\n"
                "       [--sim PATH] [--scripts DIR] [--baseline PATH] [--readings N]\n"
                "       [--script-readings M] [--curl-readings K] [--rounds R] [--seconds T]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const Mode& mode : kModes)
        if (o.mode == mode.name)
            return mode.run(o);
    fprintf(stderr, "e2e_bench: unknown mode %s\n", o.mode.c_str());
    return 2;
}
