// influx: readings into the kit's real influxd (Debian's InfluxDB 1.x),
//   side by side in each round:
//   - the stand-in gateway with an influx:// rule: its batches, from the
//     first reply with records to the last point influxd has taken;
//   - bench/send_influxdb.py (python3-influxdb) writing the same points,
//     in batches of the size the gateway's took on average, from its
//     first write to the last point taken (skipped, and said so, where
//     /usr/bin/python3 has no influxdb module);
//   - the stand-in gateway's per-reading HTTP path (one GET a reading) to
//     the lean sink, from the first reply to the last request.
//   Points taken and write requests are influxd's own counts (SHOW STATS,
//   httpd: pointsWrittenOK, writeReq). CPU per reading is each process's
//   whole run (wait4), the script's also as it measures its writes alone.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"
#include "kit/gateway_run.h"
#include "kit/influxdb.h"

namespace e2e {

namespace {

const char* const kDb = "bench";

struct WriteStats {
    long points = -1;
    long requests = -1;
};

// The value of column `name` in the first row of a SHOW STATS answer.
long stat_of(const std::string& json, const std::string& name)
{
    size_t cols = json.find("\"columns\":[");
    size_t vals = json.find("\"values\":[[");
    if (cols == std::string::npos || vals == std::string::npos)
        return -1;
    int index = 0;
    for (size_t at = cols + 11; at < vals && json[at] != ']'; ++index) {
        size_t end = json.find_first_of(",]", at);
        if (json.compare(at, end - at, "\"" + name + "\"") == 0) {
            size_t v = vals + 11;
            for (int i = 0; i < index && v != std::string::npos; ++i)
                v = json.find(',', v) + 1;
            return v == std::string::npos ? -1 : atol(json.c_str() + v);
        }
        at = end + 1;
    }
    return -1;
}

WriteStats write_stats(const InfluxServer& influx)
{
    std::string json = influx.query(kDb, "SHOW STATS FOR 'httpd'");
    return WriteStats{stat_of(json, "pointsWrittenOK"), stat_of(json, "writeReq")};
}

// Waits until influxd has taken `want` more points than `from`, for at
// most `limit` seconds: the time it was seen, or 0.
double wait_for_points(const InfluxServer& influx, const WriteStats& from, long want,
                       double limit, WriteStats& now)
{
    const double start = monotonic_seconds();
    while (monotonic_seconds() - start < limit) {
        now = write_stats(influx);
        if (now.points >= from.points + want)
            return monotonic_seconds();
        sleep_seconds(0.002);
    }
    return 0.0;
}

// The stand-in gateway writing `readings` to influxd.
Figures run_gateway(const Options& o, const InfluxServer& influx, long readings)
{
    Figures f;
    f.readings = readings;
    TempDir dir;
    write_file(dir.file("rules.txt"),
               "Einflux://127.0.0.1:" + std::to_string(influx.port()) + "/" + kDb + "\n");
    WriteStats before = write_stats(influx), after;
    ChildProcess c;
    if (before.points < 0 ||
        !child_start(c, {o.standin, "rules.txt"}, {"BENCH_READINGS=" + std::to_string(readings)},
                     dir.path))
        return f;
    double end = wait_for_points(influx, before, readings, 300, after);
    bool passed = child_wait_output(c, "s cpu\n", 60);
    size_t at = c.stdoutText.find("standin: from ");
    bool timed = at != std::string::npos && sscanf(c.stdoutText.c_str() + at, "standin: from %lf",
                                                   &f.firstReply) == 1;
    child_write(c, "\n");
    bool exited = child_wait(c, 30);
    take_usage(f, c);
    f.requests = after.requests - before.requests;
    f.rate = end > f.firstReply ? static_cast<double>(readings) / (end - f.firstReply) : 0;
    f.ok = end > 0 && passed && timed && exited && c.status == 0 &&
           after.points - before.points == readings;
    if (!f.ok)
        fprintf(stderr, "gateway run failed: status %d, %ld of %ld points\n%s\n", c.status,
                after.points - before.points, readings, c.stderrText.c_str());
    return f;
}

// The points the gateway writes for `readings`: its requests' bodies at a
// capture server.
bool gateway_points(const Options& o, long readings, std::string& points)
{
    testkit::CaptureServer capture;
    int port = capture.start(testkit::CaptureBehaviour::answer("HTTP/1.1 204 No Content\r\n\r\n"));
    TempDir dir;
    write_file(dir.file("rules.txt"), "Einflux://127.0.0.1:" + std::to_string(port) + "/" + kDb + "\n");
    ChildProcess c;
    if (port == 0 || !child_start(c, {o.standin, "rules.txt"},
                                  {"BENCH_READINGS=" + std::to_string(readings)}, dir.path))
        return false;
    bool passed = child_wait_output(c, "s cpu\n", 120);
    long lines = 0;
    const double start = monotonic_seconds();
    while (passed && lines < readings && monotonic_seconds() - start < 120) {
        points.clear();
        for (const std::string& request : capture.requests()) {
            size_t body = request.find("\r\n\r\n");
            if (body != std::string::npos)
                points += request.substr(body + 4);
        }
        lines = static_cast<long>(count_of(points, "\n"));
        sleep_seconds(0.05);
    }
    child_write(c, "\n");
    return child_wait(c, 30) && lines == readings;
}

bool have_module(const Options& o)
{
    ChildProcess c;
    return child_start(c, {o.python, "-c", "import influxdb"}) && child_wait(c, 30) &&
           c.status == 0;
}

// send_influxdb.py writing `file` in batches of `batch`.
Figures run_script(const Options& o, const InfluxServer& influx, const std::string& file,
                   long readings, long batch, double& writesCpu)
{
    Figures f;
    f.readings = readings;
    WriteStats before = write_stats(influx), after;
    ChildProcess c;
    if (!child_start(c, {o.python, o.scripts + "/send_influxdb.py", "127.0.0.1",
                         std::to_string(influx.port()), kDb, file, std::to_string(batch)}))
        return f;
    double end = wait_for_points(influx, before, readings, 300, after);
    bool exited = child_wait(c, 60);
    take_usage(f, c);
    double start = 0;
    size_t at = c.stdoutText.find("start ");
    bool timed = at != std::string::npos && sscanf(c.stdoutText.c_str() + at, "start %lf", &start) == 1;
    at = c.stdoutText.find("points, ");
    writesCpu = at != std::string::npos ? atof(c.stdoutText.c_str() + at + 8) : 0;
    f.requests = after.requests - before.requests;
    f.rate = end > start ? static_cast<double>(readings) / (end - start) : 0;
    f.ok = end > 0 && timed && exited && c.status == 0;
    if (!f.ok)
        fprintf(stderr, "script run failed: status %d\n%s%s\n", c.status, c.stdoutText.c_str(),
                c.stderrText.c_str());
    return f;
}

void print_leg(const char* what, const Figures& f)
{
    printf("  %-26s %8ld rd %6ld req %10.0f rd/s %8.2f us cpu/rd (user %6.2f) %8ld KiB peak\n",
           what, f.readings, f.requests, f.rate, per_reading_us(f.cpuSeconds, f.readings),
           per_reading_us(f.userSeconds, f.readings), f.maxRssKib);
}

}  // namespace

int influx_mode(const Options& o)
{
    TempDir dir;
    InfluxServer influx;
    if (influx.start(dir.path, kDb) == 0) {
        fprintf(stderr, "influx: no influxd (scripts/deps.sh installs it)\n%s", influx.log().c_str());
        return 1;
    }
    std::string points;
    if (!gateway_points(o, o.readings, points)) {
        fprintf(stderr, "influx: the gateway's points could not be captured\n");
        return 1;
    }
    write_file(dir.file("points.txt"), points);
    const bool python = !o.scripts.empty() && have_module(o);
    if (!python)
        printf("python3-influxdb is not installed for %s: the script's leg is skipped\n",
               o.python.c_str());
    testkit::CaptureServer sink;
    if (sink.start(testkit::CaptureBehaviour::lean(kAnswer)) == 0)
        return 1;
    Series gw, script, perReading;
    std::vector<double> batches, scriptCpu, ratio;
    for (int r = 1; r <= o.rounds; ++r) {
        printf("round %d\n", r);
        Figures g = run_gateway(o, influx, o.readings);
        if (!g.ok || g.requests <= 0)
            continue;
        long batch = (o.readings + g.requests - 1) / g.requests;
        print_leg("gateway, influx batches", g);
        gw.add(g);
        batches.push_back(static_cast<double>(batch));
        if (python) {
            double writesCpu = 0;
            Figures s = run_script(o, influx, dir.file("points.txt"), o.readings, batch, writesCpu);
            if (s.ok) {
                print_leg("send_influxdb.py", s);
                printf("  %-26s %.2f us cpu/rd in its writes alone\n", "",
                       per_reading_us(writesCpu, o.readings));
                script.add(s);
                scriptCpu.push_back(per_reading_us(writesCpu, o.readings));
                ratio.push_back(g.rate / s.rate);
            }
        }
        StandinRun one;
        one.readings = o.readings;
        Figures h = run_standin(o, sink, one);
        if (h.ok) {
            h.rate = h.endToEndRate;
            print_leg("gateway, http per reading", h);
            perReading.add(h);
        }
    }
    if (gw.empty())
        return 1;
    printf("RESULT readings %ld rounds %zu batch_lines %.0f\n", o.readings, gw.rate.size(),
           median(batches));
    print_series("influx_gateway", gw, true);
    print_series("influx_script", script, true);
    if (!scriptCpu.empty()) {
        printf("RESULT influx_script_writes_cpu_us_per_reading %.2f\n", median(scriptCpu));
        printf("RESULT ratio_influx_gateway_to_script_rate %.2f\n", median(ratio));
    }
    print_series("http_per_reading", perReading, true);
    return 0;
}

}  // namespace e2e
