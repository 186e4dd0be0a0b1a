// Microbenchmarks of the per-reading work: conversion, the walk of a
// reply, template expansion, number format and URL split.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "measurement/deviceCatalogue.h"
#include "measurement/deviceMeasurementConvertor.h"
#include "measurement/processData.h"
#include "platform/hostclock.h"
#include "receiver/usb_loop.h"
#include "report/convert.h"
#include "report/httprequest.h"
#include "report/rulefile.h"

namespace {

// One reading of each built-in rule kind: {sensor code, raw value}.
const struct {
    const char* name;
    unsigned short code, raw;
} kReadings[] = {
    {"temperature", 0x1234, 15000},     {"signed temperature", 0x2234, 0x0C80},
    {"temperature pair", 0x4010, 6500}, {"humidity", 0x4011, 1500},
    {"signed pair", 0x6010, 0x0C80},    {"co2", 0x6011, 3000},
};

void load_builtin_catalogue()
{
    static bool loaded = false;
    if (loaded)
        return;
    FILE* quiet = freopen("/dev/null", "w", stdout);  // the loader's lines
    (void)quiet;
    LoadConvertInfoXML("");
    loaded = true;
}

void BM_Convert(benchmark::State& state)
{
    load_builtin_catalogue();
    const auto& r = kReadings[state.range(0)];
    state.SetLabel(r.name);
    for (auto _ : state) {
        convert out{};
        for (const CDeviceMeasurementConvertor& rule : deviceMeasurementConvertors)
            if (rule.Convert(r.code, r.raw, out))
                break;
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Convert)->DenseRange(0, 5);

int count_reports(const char*, const char*, const context&, bool)
{
    return 0;
}

time_t fixed_now() { return 946684800 + 800000000; }

// A full reply: six records of length 10, all recent, one per rule kind.
void build_full_reply(unsigned char (&reply)[64])
{
    memset(reply, 0, sizeof reply);
    uint32_t stamp = 800000000 - 3;
    int p = 1;
    for (const auto& r : kReadings) {
        reply[p] = 10;
        reply[p + 1] = r.code & 0xFF;
        reply[p + 2] = r.code >> 8;
        reply[p + 3] = r.raw >> 8;
        reply[p + 4] = r.raw & 0xFF;
        for (int k = 0; k < 4; ++k)
            reply[p + 5 + k] = (stamp >> (8 * k)) & 0xFF;
        reply[p + 9] = 77;
        p += 10;
    }
}

void BM_ProcessFullReply(benchmark::State& state)
{
    load_builtin_catalogue();
    basetime = compute_basetime();
    hostclock_set_source(fixed_now);
    processData_set_reporter(count_reports);
    unsigned char reply[64];
    build_full_reply(reply);
    for (auto _ : state)
        benchmark::DoNotOptimize(processData(reply));
    processData_set_reporter(nullptr);
    hostclock_set_source(nullptr);
}
BENCHMARK(BM_ProcessFullReply);

void BM_ExpandTemplate(benchmark::State& state)
{
    const char* tmpl = "id==$i&&type==$q&&time==$S&&value==$v&&signal==$r";
    context c{0x8001, 4660, 800000000, 26.85f, -133.8f};
    char out[HTTP_TEXT_SIZE];
    for (auto _ : state) {
        char* end = strcatReplaceTags1(out, out + sizeof out, tmpl, c, true);
        benchmark::DoNotOptimize(end);
    }
}
BENCHMARK(BM_ExpandTemplate);

void BM_NumberFormat(benchmark::State& state)
{
    char out[64];
    float v = 21.45f;
    for (auto _ : state) {
        char* end = getRoundedFloatEnc(v, 1, out, out + sizeof out, true);
        benchmark::DoNotOptimize(end);
    }
}
BENCHMARK(BM_NumberFormat);

void BM_DecodeURL(benchmark::State& state)
{
    char host[HTTP_HOST_SIZE], path[HTTP_PATH_SIZE];
    int port = 80;
    for (auto _ : state) {
        DecodeURL("http://sensors.example.org:8080/cgi/store?site=3", host, path, port);
        benchmark::DoNotOptimize(port);
    }
}
BENCHMARK(BM_DecodeURL);

}  // namespace

BENCHMARK_MAIN();
