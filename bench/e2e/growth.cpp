// growth: the stand-in gateway's cost per reading for catalogues of 6, 600
//   and 6,000 rules (the reading matches the rule after all the added ones)
//   and for replies carrying 1 to 6 records: sending (the process's CPU
//   less that of a run with no readings, so the start-up and the loading
//   of the catalogue fall out) and decoding only (readings too old to send,
//   the pass as the stand-in timed it).
#include <cstdio>
#include <cstring>

#include "e2e.h"
#include "kit/paths.h"

namespace e2e {

namespace {

// A catalogue of `rules` rules: the six built-in ones after rules - 6
// that never accept the stand-in's sensor code (code mask ffff, codes from
// 8000 up), so a reading is offered to all of those first.
std::string catalogue_of(size_t rules)
{
    std::string builtIn = read_file(std::string(source_dir()) + "/examples/device.xml");
    size_t at = builtIn.find("<devicetypes>");
    if (at == std::string::npos || rules < 6)
        return "";
    at += strlen("<devicetypes>");
    std::string added;
    char rule[256];
    for (size_t i = 0; i + 6 < rules; ++i) {
        snprintf(rule, sizeof rule,
                 "\n<devicetype><m1>ffff</m1><m2>%04zx</m2><type>9</type><vLo>0</vLo>"
                 "<vUp>100</vUp><p>0</p><p>1</p></devicetype>",
                 0x8000 + i);
        added += rule;
    }
    return builtIn.substr(0, at) + added + builtIn.substr(at);
}

}  // namespace

int growth_mode(const Options& o)
{
    testkit::CaptureServer sink;
    if (sink.start(testkit::CaptureBehaviour::lean(kAnswer)) == 0)
        return 1;
    struct Case {
        std::string name;
        size_t rules;
        int perReply;
    };
    std::vector<Case> cases = {{"rules_6", 6, 6}, {"rules_600", 600, 6}, {"rules_6000", 6000, 6}};
    for (int per = 1; per <= 5; ++per)
        cases.push_back({"records_" + std::to_string(per), 6, per});
    std::map<size_t, std::string> catalogues;
    for (const Case& c : cases)
        if (!catalogues.count(c.rules))
            catalogues[c.rules] = catalogue_of(c.rules);
    struct Row {
        std::vector<double> rate, sendCpuUs, decodeCpuUs;
    };
    std::vector<Row> rows(cases.size());
    for (int r = 1; r <= o.rounds; ++r) {
        printf("round %d\n", r);
        for (size_t i = 0; i < cases.size(); ++i) {
            StandinRun run;
            run.perReply = cases[i].perReply;
            run.catalogue = catalogues[cases[i].rules];
            Figures z = run_standin(o, sink, run);  // start-up alone
            run.readings = o.readings;
            Figures s = run_standin(o, sink, run);
            run.age = -3600;
            Figures d = run_standin(o, sink, run);
            if (!z.ok || !s.ok || !d.ok)
                continue;
            double sendUs = per_reading_us(s.cpuSeconds - z.cpuSeconds, s.readings);
            double decodeUs = per_reading_us(d.passCpu, d.readings);
            rows[i].rate.push_back(s.rate);
            rows[i].sendCpuUs.push_back(sendUs);
            rows[i].decodeCpuUs.push_back(decodeUs);
            printf("  %-12s sending %8.0f rd/s, cpu %6.1f us/rd (start-up %.1f ms cpu);"
                   " decoding only %6.2f us/rd\n",
                   cases[i].name.c_str(), s.rate, sendUs, z.cpuSeconds * 1e3, decodeUs);
        }
    }
    printf("RESULT readings %ld rounds %d\n", o.readings, o.rounds);
    for (size_t i = 0; i < cases.size(); ++i) {
        if (rows[i].rate.empty())
            continue;
        const char* key = cases[i].name.c_str();
        printf("RESULT growth_%s_readings_per_s %.0f\n", key, median(rows[i].rate));
        printf("RESULT growth_%s_cpu_us_per_reading %.1f\n", key, median(rows[i].sendCpuUs));
        printf("RESULT growth_%s_decode_cpu_us_per_reading %.2f\n", key,
               median(rows[i].decodeCpuUs));
    }
    return 0;
}

}  // namespace e2e
