// parallel: the real gateway with --parallel=N, N = 1, 4, 8, 16, against
// a slow server.
#include <cstdio>

#include "e2e.h"
#include "kit/gateway_run.h"

namespace e2e {

// The real gateway in the testbed against a server that takes 3 s an
// answer: a burst of readings, sent with up to N requests in flight; the
// rate from the first answer to the last.
int parallel_mode(const Options& o)
{
    const long readings = o.readings > 0 ? o.readings : 48;
    const int delayMs = 3000;
    for (int n : {1, 4, 8, 16}) {
        testkit::CaptureServer server;
        testkit::CaptureBehaviour slow = testkit::CaptureBehaviour::answer(kAnswer);
        slow.delayMs = delayMs;
        if (server.start(slow) == 0) {
            fprintf(stderr, "e2e_bench: cannot listen on loopback\n");
            return 1;
        }
        TempDir dir;
        write_file(dir.file("rules.txt"), rules_for(server.port()));
        std::vector<std::string> argv{o.sim,     "--no-nodes", "--burst", std::to_string(readings) + ":0",
                                      "--",      o.gateway,    "--keep=1h",
                                      "--parallel=" + std::to_string(n), "rules.txt"};
        ChildProcess c;
        if (!child_start(c, argv, {}, dir.path))
            return 1;
        double bound = 3.0 * delayMs / 1000 * static_cast<double>(readings) / n + 60;
        double end = monotonic_seconds() + bound;
        while (server.accepted() == 0 && monotonic_seconds() < end)
            sleep_seconds(0.01);
        double first = monotonic_seconds();  // the first request has arrived
        while (server.completed() < static_cast<size_t>(readings) && monotonic_seconds() < end)
            sleep_seconds(0.01);
        // The server counts a request when it has read it; its answer
        // leaves delayMs later.
        double span = monotonic_seconds() - first + delayMs / 1000.0;
        size_t done = server.completed();
        child_write(c, "\n");
        bool exited = child_wait(c, 20);
        // From the first request's arrival to the last answer.
        double rate = static_cast<double>(done) / span;
        printf("RESULT parallel_%d_readings_per_s_against_a_3_s_server %.2f\n", n, rate);
        if (!exited || done != static_cast<size_t>(readings)) {
            fprintf(stderr, "parallel %d: %zu of %ld answered\n%s\n", n, done, readings,
                    c.stderrText.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace e2e
