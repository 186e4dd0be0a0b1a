#include "kit/gateway_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kit/paths.h"
#include "sim/hex.h"

const char* const kHttpOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string rules_for(int port, bool post)
{
    return std::string("# end-to-end test rules\n") + (post ? "B2\n" : "B1\n") +
           "Ehttp://127.0.0.1:" + std::to_string(port) +
           "/store\nZid==$i&&type==$q&&time==$S&&value==$v&&signal==$r\n";
}

bool gateway_start(GatewayRun& run, const GatewayOptions& options)
{
    run.dir = make_temp_dir();
    if (run.dir.empty())
        return false;
    write_file(run.dir + "/rules.txt", options.rules);
    for (const auto& file : options.files)
        write_file(run.dir + "/" + file.first, file.second);

    std::vector<std::string> argv = options.wrapper;
    if (options.insideSim) {
        for (std::string arg : {std::string(sim_path()), std::string("--trace"),
                                run.dir + "/trace.txt"})
            argv.push_back(arg);
        for (std::string arg : options.simArgs) {
            for (size_t at; (at = arg.find("$DIR")) != std::string::npos;)
                arg.replace(at, 4, run.dir);
            argv.push_back(arg);
        }
        argv.push_back("--");
    }
    argv.push_back(gateway_path());
    if (options.verbose)
        argv.push_back("-v");
    argv.push_back("rules.txt");
    return child_start(run.child, argv, {}, run.dir);
}

bool gateway_stop(GatewayRun& run, double seconds)
{
    child_write(run.child, "\n");
    bool exited = child_wait(run.child, seconds);
    child_finish(run.child);
    return exited;
}

std::vector<std::string> gateway_trace(const GatewayRun& run)
{
    std::ifstream in(run.dir + "/trace.txt");
    return split_lines(std::string(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()));
}

void gateway_cleanup(GatewayRun& run)
{
    child_finish(run.child);
    remove_tree(run.dir);
    run.dir.clear();
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

namespace {

constexpr size_t FRAME_BYTES = 64;

}  // namespace

TraceFrame trace_frame(const std::string& line, const std::string& kind)
{
    std::string prefix = kind + " ";
    if (line.compare(0, prefix.size(), prefix) != 0 ||
        line.size() != prefix.size() + 2 * FRAME_BYTES)
        return {};
    TraceFrame frame;
    for (size_t i = prefix.size(); i < line.size(); i += 2) {
        int high = hex_digit_value(line[i]);
        int low = hex_digit_value(line[i + 1]);
        if (high < 0 || low < 0)
            return {};
        frame.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return frame;
}

std::vector<TraceFrame> trace_frames(const std::vector<std::string>& trace, const std::string& kind)
{
    std::vector<TraceFrame> frames;
    for (const std::string& line : trace) {
        TraceFrame frame = trace_frame(line, kind);
        if (!frame.empty())
            frames.push_back(frame);
    }
    return frames;
}

std::vector<TraceRecord> reply_records(const TraceFrame& reply)
{
    std::vector<TraceRecord> records;
    if (reply.size() != FRAME_BYTES || reply[0] != 0)
        return records;
    size_t p = 1;
    while (p < FRAME_BYTES) {
        int length = reply[p];
        size_t last = p + (length == 10 ? 9 : 8);  // the last byte the record reads
        if (length < 8 || length > 10 || last >= FRAME_BYTES)
            break;
        TraceRecord r;
        r.length = length;
        r.code = reply[p + 1] | (reply[p + 2] << 8);
        r.raw = (reply[p + 3] << 8) | reply[p + 4];
        r.time = static_cast<unsigned long>(reply[p + 5]) |
                 (static_cast<unsigned long>(reply[p + 6]) << 8) |
                 (static_cast<unsigned long>(reply[p + 7]) << 16) |
                 (static_cast<unsigned long>(reply[p + 8]) << 24);
        if (length == 10)
            r.signal = reply[p + 9];
        records.push_back(r);
        p += static_cast<size_t>(length);
    }
    return records;
}

std::vector<TraceRecord> trace_records(const std::vector<std::string>& trace)
{
    std::vector<TraceRecord> records;
    for (const TraceFrame& reply : trace_frames(trace, "IN")) {
        std::vector<TraceRecord> more = reply_records(reply);
        records.insert(records.end(), more.begin(), more.end());
    }
    return records;
}

bool is_set_clock(const TraceFrame& out)
{
    return out.size() == FRAME_BYTES && out[0] == 4;
}

bool is_plain_read(const TraceFrame& out)
{
    if (out.size() != FRAME_BYTES || out[0] != 3)
        return false;
    for (size_t i = 1; i < FRAME_BYTES; ++i)
        if (out[i] != 0)
            return false;
    return true;
}

unsigned long frame_time(const TraceFrame& out)
{
    if (out.size() != FRAME_BYTES)
        return 0;
    return static_cast<unsigned long>(out[1]) | (static_cast<unsigned long>(out[2]) << 8) |
           (static_cast<unsigned long>(out[3]) << 16) |
           (static_cast<unsigned long>(out[4]) << 24);
}

unsigned long device_time_now()
{
    const time_t deviceEpoch = 946684800;  // 2000-01-01 00:00:00 UTC
    return static_cast<unsigned long>(time(nullptr) - deviceEpoch);
}

double monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const std::vector<RuleModel>& builtin_rules()
{
    //                          mask    match  type  idmask  low   high        signed scale
    static const std::vector<RuleModel> rules = {
        {0xF000, 0x1000, 1, 0xFFFF, -200, 600, false, 0, {-273.15f, 0.02f}},
        {0xF000, 0x2000, 1, 0xFFFF, -60, 125, true, 0, {0.0f, 0.0078125f}},
        {0xF001, 0x4000, 1, 0xFFFE, -60, 125, false, 0, {-39.6f, 0.01f}},
        {0xF001, 0x4001, 3, 0xFFFE, 0, 100.1f, false, 0, {-4.0f, 0.0405f, -2.8e-6f}},
        {0xF001, 0x6000, 1, 0xFFFE, -60, 125, true, 0, {0.0f, 0.0078125f}},
        {0xF001, 0x6001, 5, 0xFFFE, 0, 1000000, false, 1,
         {6.56f, -1.0998E-03f, 1.9184E-07f, -3.8123E-11f}},
    };
    return rules;
}

const RuleModel* rule_for(const std::vector<RuleModel>& rules, unsigned code)
{
    for (const RuleModel& rule : rules)
        if ((code & rule.codeMask) == rule.codeMatch)
            return &rule;
    return nullptr;
}

float converted_value(const RuleModel& rule, unsigned raw)
{
    if (rule.coefficients.empty())
        return 0;
    double x = rule.isSigned && (raw & 0x8000) ? static_cast<double>(raw) - 65536.0
                                               : static_cast<double>(raw);
    double acc = 0;
    for (size_t k = rule.coefficients.size() - 1; k >= 1; --k)
        acc = (static_cast<double>(rule.coefficients[k]) + acc) * x;
    double v = static_cast<double>(rule.coefficients[0]) + acc;
    if (rule.scale == 1)
        v = pow(10.0, v);
    return static_cast<float>(v);
}

float signal_level(int signalByte)
{
    float x = static_cast<float>(signalByte * static_cast<double>(3.3f) / 256.0);
    return static_cast<float>(static_cast<double>(x) * static_cast<double>(-51.3f) -
                              static_cast<double>(49.2f));
}

std::string encoded_value(float value)
{
    int point = 0;
    int negative = 0;
    std::string digits = fcvt(static_cast<double>(value), 1, &point, &negative);
    std::string text = negative ? "%2D" : "";
    if (point > 0) {
        text += digits.substr(0, static_cast<size_t>(point));
        digits.erase(0, static_cast<size_t>(point));
    } else {
        text += "0";
    }
    if (!digits.empty())
        text += "%2E" + digits;
    return text;
}

std::string expected_text(const TraceRecord& record, const RuleModel& rule)
{
    int level = record.length == 10 ? static_cast<int>(signal_level(record.signal)) : 0;
    return "id=" + std::to_string(record.code & rule.idMask) +
           "&type=" + std::to_string(rule.type & 0xFF) +
           "&time=" + std::to_string(record.time) +
           "&value=" + encoded_value(converted_value(rule, record.raw)) +
           "&signal=" + std::to_string(level);
}

std::string expected_get(int port, const std::string& text)
{
    return "GET /store?" + text + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n\r\n";
}

std::string expected_post(int port, const std::string& text)
{
    return "POST /store HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

void expect_clean_stop(GatewayRun& run, bool verbose, double seconds)
{
    EXPECT_TRUE(gateway_stop(run, seconds)) << "the gateway did not stop after Enter";
    EXPECT_EQ(run.child.status, 0) << run.child.stderrText;
    std::vector<std::string> trace = gateway_trace(run);
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().rfind("STATS ", 0), 0u) << trace.back();
    EXPECT_NE(trace.back().find(" outstanding=0"), std::string::npos) << trace.back();
    if (verbose) {
        const std::string closing = "close usb\nclose usb\n";
        const std::string& out = run.child.stdoutText;
        EXPECT_TRUE(out.size() >= closing.size() &&
                    out.compare(out.size() - closing.size(), closing.size(), closing) == 0)
            << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    }
}

std::string frame_line(const std::string& hexStart)
{
    std::string hex = hexStart;
    hex.resize(2 * FRAME_BYTES, '0');
    return "frame " + hex + "\n";
}
