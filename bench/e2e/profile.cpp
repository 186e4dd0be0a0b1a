// profile: user-space instructions (callgrind) and system calls (strace -c)
//   per reading of the stand-in gateway and per request of the floor, each
//   the difference of a run with N and a run with none (the floor: one):
//   the split of the cost that does not scatter with the machine's load.
#include <cstdio>
#include <cstdlib>

#include "e2e.h"
#include "kit/gateway_run.h"

namespace e2e {

namespace {

// Instructions in user space ("Collected" of callgrind) and system calls by
// name (strace -c), each the difference of a run with `readings` and a run
// with none, per reading: the part of the cost that does not scatter.
struct Profile {
    bool ok = false;
    double instructions = 0;
    std::map<std::string, double> calls;
};

double collected(const std::string& valgrindErr)
{
    size_t at = valgrindErr.find("Collected : ");
    return at == std::string::npos ? -1 : atof(valgrindErr.c_str() + at + 12);
}

// One run of `argv` under a tool, with `env`, the sink counting.
bool tool_run(testkit::CaptureServer& sink, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd, long requests,
              bool pressEnter, std::string& err)
{
    sink.reset_counts();
    ChildProcess c;
    if (!child_start(c, argv, env, cwd))
        return false;
    if (pressEnter) {
        if (requests > 0)
            wait_for_requests(c, sink, requests, 20.0, 600.0);
        else
            child_wait_output(c, "types)\n", 60);
        child_wait(c, 1);
        child_write(c, "\n");
    }
    bool exited = child_wait(c, 600);
    err = c.stderrText;
    return exited && c.status == 0 && static_cast<long>(sink.completed()) == requests;
}

Profile profile_of(const Options& o, testkit::CaptureServer& sink,
                   const std::vector<std::string>& (*command)(const Options&, long, const TempDir&),
                   bool pressEnter, long zero)
{
    Profile p;
    TempDir dir;
    write_file(dir.file("rules.txt"), rules_for(sink.port()));
    std::string err;
    double counted[2];
    std::map<std::string, double> calls[2];
    const long n[2] = {zero, o.readings};
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> base = command(o, n[i], dir);
        std::vector<std::string> env{"BENCH_READINGS=" + std::to_string(n[i])};
        std::vector<std::string> cg{"/usr/bin/valgrind", "--tool=callgrind",
                                    "--callgrind-out-file=" + dir.file("callgrind.out")};
        cg.insert(cg.end(), base.begin(), base.end());
        if (!tool_run(sink, cg, env, dir.path, n[i], pressEnter, err))
            return p;
        counted[i] = collected(err);
        std::vector<std::string> st{"/usr/bin/strace", "-f", "-c", "-o", dir.file("strace.txt")};
        st.insert(st.end(), base.begin(), base.end());
        if (!tool_run(sink, st, env, dir.path, n[i], pressEnter, err))
            return p;
        calls[i] = strace_calls(read_file(dir.file("strace.txt")));
    }
    double per = static_cast<double>(n[1] - n[0]);
    p.instructions = (counted[1] - counted[0]) / per;
    for (const auto& entry : calls[1])
        p.calls[entry.first] = (entry.second - calls[0][entry.first]) / per;
    p.ok = counted[0] > 0 && counted[1] > 0;
    return p;
}

const std::vector<std::string>& standin_command(const Options& o, long, const TempDir&)
{
    static std::vector<std::string> argv;
    argv = {o.standin, "rules.txt"};
    return argv;
}

std::string profileRequest;  // the floor's request text, set before use

const std::vector<std::string>& floor_command(const Options& o, long count, const TempDir& dir)
{
    static std::vector<std::string> argv;
    write_file(dir.file("request.txt"), profileRequest);
    argv = {o.self, "floor", "--port", std::to_string(o.port), "--count", std::to_string(count),
            "--request", dir.file("request.txt")};
    return argv;
}

void print_profile(const char* key, const Profile& p)
{
    printf("RESULT profile_%s_instructions_per_reading %.0f\n", key, p.instructions);
    double total = 0;
    for (const auto& entry : p.calls) {
        if (entry.first == "total" || entry.second < 0.01)
            continue;
        total += entry.second;
        printf("RESULT profile_%s_syscall_%s_per_reading %.2f\n", key, entry.first.c_str(),
               entry.second);
    }
    printf("RESULT profile_%s_syscalls_per_reading %.2f\n", key, total);
}

}  // namespace

int profile_mode(const Options& given)
{
    Options o = given;
    testkit::CaptureServer sink;
    if (sink.start(testkit::CaptureBehaviour::lean(kAnswer)) == 0)
        return 1;
    o.port = sink.port();
    StandinRun warm;
    warm.readings = 12;
    if (!run_standin(o, sink, warm).ok || sink.requests().empty())
        return 1;
    profileRequest = sink.requests()[0];
    Profile gw = profile_of(o, sink, standin_command, true, 0);
    Profile fl = profile_of(o, sink, floor_command, false, 1);
    if (!gw.ok || !fl.ok)
        return 1;
    printf("RESULT profile_readings %ld\n", o.readings);
    print_profile("gateway", gw);
    print_profile("floor", fl);
    return 0;
}

}  // namespace e2e
