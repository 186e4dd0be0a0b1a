// Microbenchmarks of the per-reading work: conversion, the walk of a
// reply, template expansion, number format and URL split.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "delivery/delivery.h"
#include "http/client.h"
#include "measurement/deviceCatalogue.h"
#include "measurement/deviceMeasurementConvertor.h"
#include "measurement/processData.h"
#include "platform/hostclock.h"
#include "receiver/usb_loop.h"
#include "report/number_format.h"
#include "report/rulefile.h"
#include "report/template.h"
#include "sim/http_message.h"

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

// Loads the built-in catalogue once, with the loader's status lines sent to
// /dev/null and standard output given back afterwards for the results.
void load_builtin_catalogue()
{
    // The library calls a benchmark function several times while it settles the iteration count,
    // and two benchmarks share this loader, so the flag keeps later calls from loading again.
    static bool loaded = false;
    if (loaded)
        return;
    // Text still buffered has to reach the real output before the stream is pointed elsewhere.
    fflush(stdout);
    // freopen closes the stream's old descriptor, so this duplicate is what keeps the original
    // output reachable.
    int saved = dup(1);
    FILE* quiet = freopen("/dev/null", "w", stdout);
    (void)quiet;
    (void)LoadConvertInfoXML("");
    // Whatever the loader left in the buffer must go out while descriptor 1 is still /dev/null;
    // flushed after the dup2 it would land among the results.
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    }
    loaded = true;
}

// The time includes trying the rules that stand before the matching one, so it depends on the
// rule's place in the catalogue as well as on its arithmetic.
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
// Both ends are included: arguments 0 to 5 pick the six rows of kReadings, so the upper bound has
// to follow the table's size.
BENCHMARK(BM_Convert)->DenseRange(0, 5);

// Takes the place of delivery, so that no request is sent inside the timed loop.
int count_reports(const context&)
{
    return 0;
}

// Unix time of 2000-01-01 UTC plus 800000000 s. Standing still, it keeps the records 3 s old
// however long the run lasts.
time_t fixed_now() { return 946684800 + 800000000; }

// A full reply: six records of length 10, all recent, one per rule kind.
void build_full_reply(unsigned char (&reply)[64])
{
    memset(reply, 0, sizeof reply);
    uint32_t stamp = 800000000 - 3;
    // Byte 0 stays zero and records start at 1, 11, 21, 31, 41 and 51, ending at byte 60. A
    // seventh row in kReadings would write past the 64 bytes.
    int p = 1;
    for (const auto& r : kReadings) {
        reply[p] = 10;
        // The code goes low byte first, the raw value high byte first: 0x1234 becomes 34 12, while
        // 15000 (0x3A98) becomes 3A 98.
        reply[p + 1] = r.code & 0xFF;
        reply[p + 2] = r.code >> 8;
        reply[p + 3] = r.raw >> 8;
        reply[p + 4] = r.raw & 0xFF;
        // Low byte first again: 799999997 is 0x2FAF07FD, stored as FD 07 AF 2F.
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
    // One iteration handles all six records, so the reported time is per reply, not per reading.
    for (auto _ : state)
        benchmark::DoNotOptimize(processData(reply));
    // The reporter and clock outlive this function, so both are reset before other benchmarks run.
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

// A loopback sink on a thread: reads a request up to its blank line,
// answers briefly and closes, as the end-to-end sink does.
class LoopbackSink {
public:
    LoopbackSink()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // Port 0 in the address lets the kernel choose a free one, which getsockname reads back.
        // If any of the three calls fails, port stays 0.
        if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            listen(listener, 128) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
        // Started last, because run() uses the listener at once.
        worker = std::thread([this] { run(); });
    }
    ~LoopbackSink()
    {
        // The order matters: the worker sees the flag within about 50 ms when idle, and only after
        // the join is the listener no longer in use and free to close.
        stopping = true;
        worker.join();
        close(listener);
    }
    int port = 0;

private:
    void run()
    {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            // The timeout bounds the wait before the stop flag is looked at again.
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            std::string req;
            char buf[2048];
            while (!http_request_complete(req)) {
                ssize_t got = recv(fd, buf, sizeof buf, 0);
                if (got <= 0)
                    break;
                req.append(buf, static_cast<size_t>(got));
            }
            static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            (void)send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
            // Closing marks the end of the answer for a client that reads until the connection
            // ends.
            close(fd);
        }
    }
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// One whole request of the gateway over loopback: expansion, URL split,
// name lookup, connect, send, the answer read to its end, close.
void BM_HttpRequestLoopback(benchmark::State& state)
{
    LoopbackSink sink;
    std::string url = "http://127.0.0.1:" + std::to_string(sink.port) + "/store";
    const char* tmpl = "id==$i&&type==$q&&time==$S&&value==$v&&signal==$r";
    context c{0x8001, 4660, 800000000, 21.45f, 0.0f};
    for (auto _ : state)
        benchmark::DoNotOptimize(httpRequest(url.c_str(), tmpl, c, false));
}
// Much of a request is spent waiting for the sink's thread, which this thread's CPU time would
// miss, hence wall time.
BENCHMARK(BM_HttpRequestLoopback)->UseRealTime();

// The floor for the same request: connect, send, read to the end, close.
void BM_FloorRequestLoopback(benchmark::State& state)
{
    LoopbackSink sink;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(sink.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Built once outside the loop, so expansion costs nothing here. The value is 21.45 rounded to
    // 21.5, its point escaped as %2E.
    const std::string text =
        "GET /store?id=4660&type=1&time=800000000&value=21%2E5&signal=0 HTTP/1.1\r\n"
        "Host: 127.0.0.1:" + std::to_string(sink.port) + "\r\nConnection: close\r\n\r\n";
    char buf[256];
    for (auto _ : state) {
        // The sink closes after one answer, so each iteration needs a new socket.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, text.data(), text.size(), MSG_NOSIGNAL) > 0)
            while (recv(fd, buf, sizeof buf, 0) > 0) {
            }
        close(fd);
    }
}
BENCHMARK(BM_FloorRequestLoopback)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
