// throughput: rounds, each running one after the other on one sink:
//   A  the stand-in gateway draining N current readings, six to a reply;
//   B  the floor: a minimal client sending the very request text A sent, N
//      times, one TCP connection each (connect, send, read to the end, close);
//   P  the floor using the socket the gateway's way (see patterned_request),
//      which splits the gateway's extra cost into its socket calls and the rest;
//   U, Q, C  the user scripts of DIR (urllib, requests, a curl loop) sending
//      M (K for curl) readings, one connection each;
//   T  the real gateway inside the testbed (real libusb, emulated receiver);
//   O  A with readings too old to send: the gateway's cost of everything but
//      the request.
//   Rates are counted at the sink, first to last request; A and T also end
//   to end, from the first reply with records (A) or the gateway's start (T)
//   to the last request, as readings are sent after the pass that read them.
//   CPU and peak RSS
//   of A, B, U, Q, C are the process's own from wait4 (its whole life, with
//   the descendants it waited for: the curl processes of the loop); of T the
//   gateway's utime+stime from /proc before it is stopped.
#include <cstdio>
#include <ctime>

#include "e2e.h"

namespace e2e {

namespace {

constexpr long DEVICE_EPOCH = 946684800;

// The readings the scripts send, as a CSV file with a header line: the
// same fields and values the stand-in's readings give.
std::string readings_csv(long readings)
{
    std::string csv = "id,type,time,value,signal\n";
    long now = static_cast<long>(time(nullptr)) - DEVICE_EPOCH;
    char line[96];
    for (long i = 0; i < readings; ++i) {
        double value = -273.15 + 0.02 * static_cast<double>(14732 + i % 50);
        snprintf(line, sizeof line, "4660,1,%ld,%.1f,-133\n", now, value);
        csv += line;
    }
    return csv;
}

struct Script {
    const char* name;   // in the output
    const char* file;   // in the scripts directory
    bool python;
    bool curl;          // sends curlReadings, not scriptReadings
};

const Script kScripts[] = {
    {"urllib", "send_urllib.py", true, false},
    {"requests", "send_requests.py", true, false},
    {"curl_loop", "send_curl.sh", false, true},
};

Figures run_script(const Options& o, testkit::CaptureServer& sink, const Script& s)
{
    long readings = s.curl ? o.curlReadings : o.scriptReadings;
    TempDir dir;
    write_file(dir.file("readings.csv"), readings_csv(readings));
    std::string url = "http://127.0.0.1:" + std::to_string(sink.port()) + "/store";
    std::string path = o.scripts + "/" + s.file;
    std::vector<std::string> argv = s.python
                                        ? std::vector<std::string>{o.python, path, url, "readings.csv"}
                                        : std::vector<std::string>{"/bin/sh", path, url, "readings.csv"};
    return run_sender(sink, argv, readings, dir.path, s.name);
}

}  // namespace

int throughput_mode(const Options& o)
{
    testkit::CaptureServer sink;
    if (sink.start(testkit::CaptureBehaviour::lean(kAnswer)) == 0) {
        fprintf(stderr, "e2e_bench: cannot listen on loopback\n");
        return 1;
    }
    StandinRun sending;
    sending.readings = o.readings;
    StandinRun old = sending;
    old.age = -3600;
    // A first run, not counted, warms the caches and gives the request text.
    Figures warm = run_standin(o, sink, sending);
    std::vector<std::string> kept = sink.requests();
    if (!warm.ok || kept.empty())
        return 1;
    const std::string text = kept[0];
    printf("request sent by the gateway and the floor (%zu bytes):\n%s\n", text.size(),
           text.c_str());
    Series gw, fl, pf, tb, od;
    Series scripts[3];
    std::vector<double> ratio, cpuRatio;
    const bool withScripts = !o.scripts.empty();
    const bool withTestbed = !o.sim.empty() && !o.gateway.empty();
    for (int r = 1; r <= o.rounds; ++r) {
        printf("round %d\n", r);
        // Which of the two goes first alternates, so neither always meets
        // the machine as the other left it.
        Figures a, b;
        if (r % 2) {
            a = run_standin(o, sink, sending);
            b = run_floor(o, sink, text, o.readings);
        } else {
            b = run_floor(o, sink, text, o.readings);
            a = run_standin(o, sink, sending);
        }
        if (a.ok && b.ok) {
            gw.add(a);
            fl.add(b);
            ratio.push_back(a.rate / b.rate);
            cpuRatio.push_back(a.cpuSeconds / b.cpuSeconds);
            print_round("gateway (stand-in)", a);
            print_round("floor", b);
        }
        Figures p = run_floor(o, sink, text, o.readings, {"--pattern", "gateway"});
        if (p.ok) {
            pf.add(p);
            print_round("floor, gateway's way", p);
        }
        for (int i = 0; withScripts && i < 3; ++i) {
            Figures s = run_script(o, sink, kScripts[i]);
            if (s.ok) {
                scripts[i].add(s);
                print_round(kScripts[i].name, s);
            }
        }
        if (withTestbed) {
            Figures t = run_testbed(o, sink, o.readings);
            if (t.ok) {
                tb.add(t);
                print_round("gateway in the testbed", t);
            }
        }
        Figures d = run_standin(o, sink, old);
        if (d.ok && a.ok) {
            od.add(d);
            printf("  %-22s process cpu %.1f us/rd, decoding pass cpu %.2f us/rd\n",
                   "old readings, not sent", per_reading_us(d.cpuSeconds, d.readings),
                   per_reading_us(d.passCpu, d.readings));
        }
    }
    if (ratio.empty())
        return 1;
    printf("RESULT readings %ld rounds %zu\n", o.readings, ratio.size());
    print_series("gateway", gw, true);
    print_series("floor", fl, true);
    print_series("floor_gateway_pattern", pf, true);
    printf("RESULT ratio_gateway_to_floor_rate %.3f\n", median(ratio));
    printf("RESULT ratio_gateway_to_floor_cpu %.3f\n", median(cpuRatio));
    if (!od.empty()) {
        // The same run with readings too old to send: everything but the
        // requests (the process's CPU, start-up included, and the decoding
        // pass by itself as the stand-in timed it); the difference is
        // what the requests cost.
        printf("RESULT no_request_cpu_us_per_reading %.1f\n", median(od.cpuUs));
        printf("RESULT decode_pass_cpu_us_per_reading %.2f\n", median(od.passCpuUs));
        printf("RESULT request_cpu_us_gateway %.1f\n", median(gw.cpuUs) - median(od.cpuUs));
    }
    for (int i = 0; withScripts && i < 3; ++i) {
        print_series(kScripts[i].name, scripts[i], true);
        if (!scripts[i].empty())
            printf("RESULT %s_readings %ld\n", kScripts[i].name,
                   kScripts[i].curl ? o.curlReadings : o.scriptReadings);
    }
    if (!tb.empty()) {
        print_series("testbed_gateway", tb, false);
        printf("RESULT ratio_testbed_gateway_to_floor_rate %.3f\n",
               median(tb.rate) / median(fl.rate));
    }
    return 0;
}

}  // namespace e2e
