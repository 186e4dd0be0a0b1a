// https: the stand-in gateway to nginx with TLS on loopback (the kit's,
//   passing each request on to the sink), with session tickets (resumed
//   handshakes) and without (every handshake full), against the TLS floor
//   (OpenSSL, resumption on) on the nginx that resumes; peak RSS of the
//   gateway with the https URL.
#include <cstdio>

#include "e2e.h"
#include "kit/nginx.h"
#include "kit/tls_pki.h"

namespace e2e {

namespace {

std::string https_rules(int port)
{
    return "B1\nEhttps://127.0.0.1:" + std::to_string(port) +
           "/store\nZid==$i&&type==$q&&time==$S&&value==$v&&signal==$r\n";
}

// The request text with its Host line naming `port` instead.
std::string with_host_port(const std::string& text, int port)
{
    const std::string key = "Host: 127.0.0.1:";
    size_t at = text.find(key);
    if (at == std::string::npos)
        return text;
    size_t end = text.find("\r\n", at);
    return text.substr(0, at + key.size()) + std::to_string(port) + text.substr(end);
}

// Resumed handshakes in nginx's access log (lines ending " r").
long resumed_in_log(const std::string& dir)
{
    std::string log = read_file(dir + "/access.log");
    long resumed = 0;
    for (size_t at = log.find(" r\n"); at != std::string::npos; at = log.find(" r\n", at + 1))
        ++resumed;
    return resumed;
}

}  // namespace

int https_mode(const Options& o)
{
    testkit::CaptureServer sink;
    if (sink.start(testkit::CaptureBehaviour::lean(kAnswer)) == 0)
        return 1;
    TempDir pkiDir, onDir, offDir;
    TestPki pki;
    if (!pki.make(pkiDir.path)) {
        fprintf(stderr, "e2e_bench: test certificates: %s\n", pki.error.c_str());
        return 1;
    }
    NginxTls tls{pki.cert("good"), pki.key("good"), ""};
    NginxTls noResumption = tls;
    noResumption.tickets = false;
    NginxServer resuming, full;
    int onPort = resuming.start(onDir.path, sink.port(), &tls);
    int offPort = full.start(offDir.path, sink.port(), &noResumption);
    if (onPort == 0 || offPort == 0) {
        fprintf(stderr, "e2e_bench: nginx with TLS did not start\n");
        return 1;
    }
    StandinRun plain;
    plain.readings = 12;
    if (!run_standin(o, sink, plain).ok || sink.requests().empty())
        return 1;
    const std::string text = with_host_port(sink.requests()[0], onPort);
    StandinRun on;
    on.readings = o.readings;
    on.rules = https_rules(onPort);
    on.options = {"--ca-file=" + pki.ca()};
    StandinRun off = on;
    off.rules = https_rules(offPort);
    // At a receiver's pace: one full reply a pass, 10 passes, so the
    // figure is TLS's own and not that of readings waiting in the queue.
    StandinRun paced = on;
    paced.readings = 60;
    paced.perPass = 6;
    Series son, soff, sfl;
    std::vector<double> ratio, cpuRatio, pacedRss;
    for (int r = 1; r <= o.rounds; ++r) {
        printf("round %d\n", r);
        Figures p = run_standin(o, sink, paced);
        if (p.ok)
            pacedRss.push_back(static_cast<double>(p.maxRssKib));
        long before = resumed_in_log(onDir.path);
        Figures a = run_standin(o, sink, on);
        long resumed = resumed_in_log(onDir.path) - before;
        Figures b = run_standin(o, sink, off);
        Figures f = run_floor(o, sink, text, o.readings, {"--ca", pki.ca()}, onPort);
        if (!a.ok || !b.ok || !f.ok)
            continue;
        son.add(a);
        soff.add(b);
        sfl.add(f);
        ratio.push_back(a.rate / f.rate);
        cpuRatio.push_back(a.cpuSeconds / f.cpuSeconds);
        print_round("gateway, resumption on", a);
        printf("  %-22s %ld of %ld handshakes resumed\n", "", resumed, a.readings);
        print_round("gateway, full handshakes", b);
        print_round("floor (TLS, resuming)", f);
    }
    if (ratio.empty())
        return 1;
    printf("RESULT readings %ld rounds %zu\n", o.readings, ratio.size());
    print_series("https_gateway_resumption_on", son, true);
    print_series("https_gateway_resumption_off", soff, true);
    print_series("https_floor", sfl, true);
    printf("RESULT ratio_https_gateway_to_floor_rate %.3f\n", median(ratio));
    printf("RESULT ratio_https_gateway_to_floor_cpu %.3f\n", median(cpuRatio));
    if (!pacedRss.empty())
        printf("RESULT https_peak_rss_kib_standin_steady %.0f\n", median(pacedRss));
    return 0;
}

}  // namespace e2e
