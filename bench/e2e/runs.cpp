// The child runs the modes count at the sink: the stand-in gateway, a
// sending command, the real gateway inside the testbed, and the stand-in
// keeping readings while the sink is away.
#include <chrono>
#include <cstdio>

#include "e2e.h"
#include "kit/gateway_run.h"

namespace e2e {

namespace {

double steady_seconds(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

void take_rate(Figures& f, const testkit::CaptureServer& sink)
{
    f.requests = static_cast<long>(sink.completed());
    double span = sink.completed_span_seconds();
    f.rate = span > 0 ? static_cast<double>(f.requests - 1) / span : 0.0;
}

// "standin: from <t>, <n> readings, <wall> s, <cpu> s cpu"
bool take_standin_line(Figures& f, const std::string& out)
{
    size_t at = out.find("standin: ");
    long n = 0;
    return at != std::string::npos &&
           sscanf(out.c_str() + at, "standin: from %lf, %ld readings, %lf s, %lf s cpu",
                  &f.firstReply, &n, &f.passWall, &f.passCpu) == 4 &&
           n == f.readings;
}

void take_end_to_end(Figures& f, const testkit::CaptureServer& sink, double from)
{
    double span = steady_seconds(sink.last_completed()) - from;
    f.endToEndRate = f.requests > 0 && span > 0 ? static_cast<double>(f.requests) / span : 0.0;
}

}  // namespace

// Waits until the sink has counted `want` requests, none came for `quiet`
// seconds, or `limit` seconds passed, draining the child's output meanwhile.
void wait_for_requests(ChildProcess& c, const testkit::CaptureServer& sink, long want,
                       double quiet, double limit)
{
    double start = monotonic_seconds(), lastChange = start;
    size_t seen = 0;
    while (static_cast<long>(sink.completed()) < want && monotonic_seconds() - start < limit) {
        size_t now = sink.completed();
        if (now != seen) {
            seen = now;
            lastChange = monotonic_seconds();
        } else if (monotonic_seconds() - lastChange > quiet) {
            break;
        }
        if (child_wait(c, 0.002))
            break;  // it has ended
    }
}

Figures run_standin(const Options& o, testkit::CaptureServer& sink, const StandinRun& run)
{
    Figures f;
    f.readings = run.readings;
    TempDir dir;
    if (dir.path.empty())
        return f;
    write_file(dir.file("rules.txt"), run.rules.empty() ? rules_for(sink.port()) : run.rules);
    if (!run.catalogue.empty())
        write_file(dir.file("device.xml"), run.catalogue);
    std::vector<std::string> env{"BENCH_READINGS=" + std::to_string(run.readings),
                                 "BENCH_PER_REPLY=" + std::to_string(run.perReply),
                                 "BENCH_AGE=" + std::to_string(run.age)};
    if (!run.receiver)
        env.push_back("BENCH_NO_RECEIVER=1");
    if (run.perPass > 0)
        env.push_back("BENCH_PER_PASS=" + std::to_string(run.perPass));
    sink.reset_counts();
    std::vector<std::string> argv{run.standin.empty() ? o.standin : run.standin};
    argv.insert(argv.end(), run.options.begin(), run.options.end());
    if (run.also) {
        write_file(dir.file("also.txt"), rules_for(run.also->port()));
        run.also->reset_counts();
        argv.push_back("--also=also.txt");
    }
    argv.push_back("rules.txt");
    ChildProcess c;
    if (!child_start(c, argv, env, dir.path))
        return f;
    const bool sending = run.age > -60;
    bool done = false;
    if (run.readings == 0) {
        // Start-up only: the catalogue loaded, then Enter.
        done = child_wait_output(c, "types)\n", 60);
    } else {
        // The requests may go out during the pass or after it.
        if (sending)
            wait_for_requests(c, sink, run.readings, 10.0, 300.0);
        if (sending && run.also)
            wait_for_requests(c, *run.also, run.readings, 10.0, 300.0);
        done = child_wait_output(c, "s cpu\n", 300);
    }
    take_rate(f, sink);
    if (run.also) {
        Figures second;
        take_rate(second, *run.also);
        f.alsoRequests = second.requests;
        f.alsoRate = second.rate;
    }
    child_write(c, "\n");
    bool exited = child_wait(c, 10);
    take_usage(f, c);
    bool lineOk = run.readings == 0 || take_standin_line(f, c.stdoutText);
    bool sent = f.requests == (sending ? run.readings : 0) &&
                (!run.also || f.alsoRequests == (sending ? run.readings : 0));
    if (lineOk && sending && run.readings > 0)
        take_end_to_end(f, sink, f.firstReply);
    f.ok = done && exited && c.status == 0 && lineOk && sent;
    if (!f.ok)
        fprintf(stderr, "stand-in run failed: status %d, %ld of %ld requests\n%s%s\n", c.status,
                f.requests, run.readings, c.stdoutText.c_str(), c.stderrText.c_str());
    return f;
}

// Runs a command that sends `readings` requests to the sink and ends.
Figures run_sender(testkit::CaptureServer& sink, const std::vector<std::string>& argv,
                   long readings, const std::string& cwd, const char* what)
{
    Figures f;
    f.readings = readings;
    sink.reset_counts();
    ChildProcess c;
    if (!child_start(c, argv, {}, cwd))
        return f;
    bool exited = child_wait(c, 600);
    take_rate(f, sink);
    take_usage(f, c);
    f.ok = exited && c.status == 0 && f.requests == readings;
    if (!f.ok)
        fprintf(stderr, "%s failed: status %d, %ld of %ld requests\n%s%s\n", what, c.status,
                f.requests, readings, c.stdoutText.c_str(), c.stderrText.c_str());
    return f;
}

Figures run_testbed(const Options& o, testkit::CaptureServer& sink, long readings,
                    const std::vector<std::string>& wrapper)
{
    Figures f;
    f.readings = readings;
    TempDir dir;
    write_file(dir.file("rules.txt"), rules_for(sink.port()));
    std::vector<std::string> argv{o.sim, "--no-nodes", "--burst",
                                  std::to_string(readings) + ":0", "--"};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(o.gateway);
    argv.push_back("rules.txt");
    sink.reset_counts();
    ChildProcess c;
    if (!child_start(c, argv, {}, dir.path))
        return f;
    pid_t gw = wait_for_descendant(c.pid, base_name(o.gateway), 10.0);
    double started = monotonic_seconds();
    wait_for_requests(c, sink, readings, 5.0, 300.0);
    take_rate(f, sink);
    take_end_to_end(f, sink, started);
    if (gw > 0)
        f.cpuSeconds = read_stat(gw).cpuSeconds;
    child_write(c, "\n");
    bool exited = child_wait(c, 15);
    f.ok = gw > 0 && exited && c.status == 0 && f.requests == readings;
    if (!f.ok)
        fprintf(stderr, "testbed run failed: status %d, %ld of %ld requests\n%s\n", c.status,
                f.requests, readings, c.stderrText.c_str());
    return f;
}

// The stand-in gateway with --keep=1h while the sink is away (a connection
// is refused, the port stays the sink's): the readings are served and kept.
// Then the sink serves again, and the drain is counted at it, first request
// to last. CPU and peak RSS are the whole run's, 10,000 readings kept.
Figures run_kept(const Options& o, testkit::CaptureServer& sink, long readings,
                 const std::vector<std::string>& more)
{
    Figures f;
    f.readings = readings;
    TempDir dir;
    write_file(dir.file("rules.txt"), rules_for(sink.port()));
    if (!sink.setPresence(testkit::Presence::Away))
        return f;
    sink.reset_counts();
    std::vector<std::string> argv{o.standin, "--keep=1h"};
    for (const std::string& option : more)
        argv.push_back(option == "--spool" ? "--spool=" + dir.file("spool.db") : option);
    argv.push_back("rules.txt");
    ChildProcess c;
    if (!child_start(c, argv, {"BENCH_READINGS=" + std::to_string(readings)}, dir.path))
        return f;
    bool kept = child_wait_output(c, "s cpu\n", 600) && sink.completed() == 0;
    bool back = sink.setPresence(testkit::Presence::Serving);
    // The first attempt failed at once; the next comes after the back-off.
    wait_for_requests(c, sink, readings, 70.0, 1200.0);
    take_rate(f, sink);
    child_write(c, "\n");
    bool exited = child_wait(c, 60);
    take_usage(f, c);
    f.ok = kept && back && exited && c.status == 0 && f.requests == readings;
    if (!f.ok)
        fprintf(stderr, "kept run failed: status %d, %ld of %ld requests\n%s%s\n", c.status,
                f.requests, readings, c.stdoutText.c_str(), c.stderrText.c_str());
    return f;
}

// A lean sink that can go away, and the request text of a warm-up run.
bool switchable_sink(const Options& o, testkit::CaptureServer& sink, std::string& text)
{
    testkit::CaptureBehaviour behaviour = testkit::CaptureBehaviour::lean(kAnswer);
    behaviour.switchable = true;
    if (sink.start(behaviour) == 0)
        return false;
    StandinRun warm;
    warm.readings = 12;
    if (!run_standin(o, sink, warm).ok || sink.requests().empty())
        return false;
    text = sink.requests()[0];
    return true;
}

}  // namespace e2e
