// e2e_bench: end-to-end figures of the gateway, the floor and the scripts a
// user would run instead, all against the test kit's lean loopback sink.
//
//   e2e_bench throughput --standin G [--gateway R --sim S] [--scripts DIR]
//                        [--readings N] [--script-readings M] [--curl-readings K]
//                        [--rounds R]
//   e2e_bench growth     --standin G [--readings N] [--rounds R]
//   e2e_bench rss        --standin G [--gateway R --sim S] [--readings N] [--rounds R]
//   e2e_bench idle       --standin G --gateway R [--sim S] [--baseline B] [--seconds T]
//   e2e_bench profile    --standin G [--readings N]
//   e2e_bench keep       --standin G [--readings N] [--rounds R]
//   e2e_bench https      --standin G [--readings N] [--rounds R]
//   e2e_bench floor      --port P --count N --request FILE     (the floor client)
//
// G is tavrix_http_standin (the gateway with the receiver stand-in answering
// from memory), R the real tavrix_http, S tavrix_sim.
//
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
// growth: the stand-in gateway's cost per reading for catalogues of 6, 600
//   and 6,000 rules (the reading matches the rule after all the added ones)
//   and for replies carrying 1 to 6 records: sending (the process's CPU
//   less that of a run with no readings, so the start-up and the loading
//   of the catalogue fall out) and decoding only (readings too old to send,
//   the pass as the stand-in timed it).
// rss: peak resident set: the stand-in gateway over N readings in one burst
//   and over 60 at a receiver's pace (six a pass) (wait4), the
//   real gateway inside the testbed under `time -v`, and the real gateway
//   and the stand-in alone without a receiver (wait4), whose difference is
//   what the real libusb adds.
// https: the stand-in gateway to nginx with TLS on loopback (the kit's,
//   passing each request on to the sink), with session tickets (resumed
//   handshakes) and without (every handshake full), against the TLS floor
//   (OpenSSL, resumption on) on the nginx that resumes; peak RSS of the
//   gateway with the https URL.
// keep: N readings kept (--keep=1h) while the sink is away, then drained
//   once it is back, against the floor in the same round; peak RSS with
//   them all kept.
// profile: user-space instructions (callgrind) and system calls (strace -c)
//   per reading of the stand-in gateway and per request of the floor, each
//   the difference of a run with N and a run with none (the floor: one):
//   the split of the cost that does not scatter with the machine's load.
// idle: CPU time of polling with nothing to read, scaled to an hour, runs
//   side by side: each kind twice, a long and a short run started together,
//   the figure being their difference (start-up cancels out); inside the
//   testbed, the gateway's threads from 3 s after its start instead.
//
// Only processes started here are signalled, by their pid. Every wait is
// bounded. Lines starting "RESULT " carry the figures for scripts.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/nginx.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "kit/tls_pki.h"

namespace {

const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr long DEVICE_EPOCH = 946684800;

// ---------------------------------------------------------------- small helpers

double monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_seconds(double s)
{
    if (s <= 0)
        return;
    timespec ts{static_cast<time_t>(s),
                static_cast<long>((s - std::floor(s)) * 1e9)};
    nanosleep(&ts, nullptr);
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double usage_cpu_seconds(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// ---------------------------------------------------------------- /proc

struct ProcStat {
    bool ok = false;
    pid_t ppid = 0;
    std::string comm;
    double cpuSeconds = 0.0;  // utime + stime, all threads, in clock ticks
};

ProcStat read_stat(pid_t pid)
{
    ProcStat s;
    std::string line = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
        return s;
    s.comm = line.substr(open + 1, close - open - 1);
    std::vector<unsigned long long> fields;
    const char* p = line.c_str() + close + 2;
    while (*p) {
        char* end = nullptr;
        fields.push_back(strtoull(p, &end, 10));
        if (end == p) {  // the state letter
            ++p;
            while (*p == ' ')
                ++p;
            continue;
        }
        p = end;
        while (*p == ' ')
            ++p;
    }
    // From the state on: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime.
    if (fields.size() < 13)
        return s;
    s.ppid = static_cast<pid_t>(fields[1]);
    s.cpuSeconds =
        static_cast<double>(fields[11] + fields[12]) / static_cast<double>(sysconf(_SC_CLK_TCK));
    s.ok = true;
    return s;
}

// CPU seconds of the threads of `pid` alive now, to the nanosecond
// (/proc/<pid>/task/*/schedstat); threads that have ended are not in it.
double live_threads_cpu(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return -1;
    double sum = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string text = read_file(dir + "/" + e->d_name + "/schedstat");
        sum += static_cast<double>(strtoull(text.c_str(), nullptr, 10)) * 1e-9;
    }
    closedir(d);
    return sum;
}

// The first process below `root` (any depth up to 4) whose name is `comm`.
pid_t find_descendant(pid_t root, const std::string& comm)
{
    std::vector<pid_t> frontier{root};
    for (int depth = 0; depth < 4 && !frontier.empty(); ++depth) {
        std::vector<pid_t> next;
        DIR* d = opendir("/proc");
        if (!d)
            return -1;
        while (dirent* e = readdir(d)) {
            pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0)
                continue;
            ProcStat s = read_stat(pid);
            if (!s.ok || std::find(frontier.begin(), frontier.end(), s.ppid) == frontier.end())
                continue;
            if (s.comm == comm.substr(0, 15)) {
                closedir(d);
                return pid;
            }
            next.push_back(pid);
        }
        closedir(d);
        frontier = next;
    }
    return -1;
}

pid_t wait_for_descendant(pid_t root, const std::string& comm, double seconds)
{
    double deadline = monotonic_seconds() + seconds;
    while (monotonic_seconds() < deadline) {
        pid_t pid = find_descendant(root, comm);
        if (pid > 0)
            return pid;
        sleep_seconds(0.01);
    }
    return -1;
}

std::string base_name(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------- options

struct Options {
    std::string mode, standin, gateway, sim, scripts, baseline, self, request, caFile, pattern;
    std::string timeTool = "/usr/bin/time";
    std::string python = "/usr/bin/python3";
    long readings = 10000;
    long scriptReadings = 2000;
    long curlReadings = 500;
    long count = 0;
    int port = 0;
    int rounds = 5;
    double seconds = 300;
};

std::string absolute(const std::string& path)
{
    if (path.empty())
        return path;
    char* full = realpath(path.c_str(), nullptr);
    if (!full)
        return path;
    std::string text = full;
    free(full);
    return text;
}

bool parse(int argc, char** argv, Options& o)
{
    if (argc < 2)
        return false;
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--standin")
            o.standin = v;
        else if (k == "--gateway")
            o.gateway = v;
        else if (k == "--sim")
            o.sim = v;
        else if (k == "--scripts")
            o.scripts = v;
        else if (k == "--baseline")
            o.baseline = v;
        else if (k == "--time")
            o.timeTool = v;
        else if (k == "--python")
            o.python = v;
        else if (k == "--readings")
            o.readings = std::max(12L, atol(v.c_str()));
        else if (k == "--script-readings")
            o.scriptReadings = std::max(2L, atol(v.c_str()));
        else if (k == "--curl-readings")
            o.curlReadings = std::max(2L, atol(v.c_str()));
        else if (k == "--rounds")
            o.rounds = std::max(1, atoi(v.c_str()));
        else if (k == "--port")
            o.port = atoi(v.c_str());
        else if (k == "--count")
            o.count = atol(v.c_str());
        else if (k == "--request")
            o.request = v;
        else if (k == "--ca")
            o.caFile = v;
        else if (k == "--pattern")
            o.pattern = v;
        else if (k == "--seconds")
            o.seconds = std::max(10.0, atof(v.c_str()));
        else
            return false;
    }
    // The children run in directories of their own: every path absolute.
    for (std::string* path : {&o.standin, &o.gateway, &o.sim, &o.scripts, &o.baseline,
                              &o.timeTool})
        *path = absolute(*path);
    o.self = absolute("/proc/self/exe");
    return o.mode == "floor" || !o.standin.empty();
}

// ---------------------------------------------------------------- figures of one run

struct Figures {
    bool ok = false;
    long readings = 0;     // what was asked for
    long requests = 0;     // what the sink counted
    double rate = 0.0;     // requests per second at the sink, first to last
    double cpuSeconds = 0.0;
    double userSeconds = 0.0;  // of cpuSeconds, in user mode
    long maxRssKib = 0;
    long switches = 0;         // context switches, voluntary and not
    // The stand-in's own line: the readings' pass by itself.
    double passWall = 0.0, passCpu = 0.0;
    double firstReply = 0.0;  // monotonic seconds of the first reply with records
    // Readings per second from the first reply with records (the stand-in)
    // or the gateway's start (the testbed) to the last request at the sink.
    double endToEndRate = 0.0;
};

double steady_seconds(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double per_reading_us(double seconds, long readings)
{
    return readings > 0 ? seconds / static_cast<double>(readings) * 1e6 : 0.0;
}

void take_rate(Figures& f, const testkit::CaptureServer& sink)
{
    f.requests = static_cast<long>(sink.completed());
    double span = sink.completed_span_seconds();
    f.rate = span > 0 ? static_cast<double>(f.requests - 1) / span : 0.0;
}

void take_usage(Figures& f, const ChildProcess& c)
{
    f.cpuSeconds = usage_cpu_seconds(c.usage);
    f.userSeconds = static_cast<double>(c.usage.ru_utime.tv_sec) +
                    static_cast<double>(c.usage.ru_utime.tv_usec) * 1e-6;
    f.maxRssKib = c.usage.ru_maxrss;
    f.switches = c.usage.ru_nvcsw + c.usage.ru_nivcsw;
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

// ---------------------------------------------------------------- A and O: the stand-in gateway

struct StandinRun {
    long readings = 0;
    int perReply = 6;
    long age = 0;           // -3600: too old to send
    std::string catalogue;  // device.xml text; empty: the built-in one
    bool receiver = true;   // false: the stand-in's bus is empty
    std::string rules;      // rules.txt text; empty: GET to the sink
    std::vector<std::string> options;  // the gateway's, before the rule file
    long perPass = 0;       // readings in one pass at most; 0: all at once
};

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
    std::vector<std::string> argv{o.standin};
    argv.insert(argv.end(), run.options.begin(), run.options.end());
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
        done = child_wait_output(c, "s cpu\n", 300);
    }
    take_rate(f, sink);
    child_write(c, "\n");
    bool exited = child_wait(c, 10);
    take_usage(f, c);
    bool lineOk = run.readings == 0 || take_standin_line(f, c.stdoutText);
    bool sent = f.requests == (sending ? run.readings : 0);
    if (lineOk && sending && run.readings > 0)
        take_end_to_end(f, sink, f.firstReply);
    f.ok = done && exited && c.status == 0 && lineOk && sent;
    if (!f.ok)
        fprintf(stderr, "stand-in run failed: status %d, %ld of %ld requests\n%s%s\n", c.status,
                f.requests, run.readings, c.stdoutText.c_str(), c.stderrText.c_str());
    return f;
}

// ---------------------------------------------------------------- B: the floor

// One reading's worth of the floor: connect, send, read to the end, close.
bool floor_request(const sockaddr_in& addr, const std::string& text)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              send(fd, text.data(), text.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(text.size());
    char buf[256];
    while (ok) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got == 0)
            break;
        ok = got > 0;
    }
    close(fd);
    return ok;
}

// The floor with the gateway's way of using the socket, to split the
// gateway's cost: SO_SNDTIMEO set for a bounded blocking connect, the send
// and every receive with MSG_DONTWAIT and poll when nothing is ready, the
// answer read in pieces of at most 31 bytes. What is left between this and
// the gateway is the gateway's own work: decoding, building the request.
bool patterned_request(const sockaddr_in& addr, const std::string& text)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    timeval tv{5, 0};
    bool ok = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
              connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    size_t sent = 0;
    while (ok && sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        ok = n < 0 && errno == EAGAIN && poll(&p, 1, 5000) == 1;
    }
    char piece[32];
    while (ok) {
        ssize_t n = recv(fd, piece, sizeof piece - 1, MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0)
            continue;
        pollfd p{fd, POLLIN, 0};
        ok = errno == EAGAIN && poll(&p, 1, 5000) == 1;
    }
    close(fd);
    return ok;
}

// The TLS floor: one OpenSSL context verifying the server against the CA
// file, and the newest session kept and offered on the next connection
// (resumption on), as a careful client would do.
struct TlsFloor {
    SSL_CTX* ctx = nullptr;
    SSL_SESSION* session = nullptr;
    bool resume = true;
    long resumed = 0;

    bool open(const std::string& caFile)
    {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1)
            return false;
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
        return true;
    }

    ~TlsFloor()
    {
        if (session)
            SSL_SESSION_free(session);
        if (ctx)
            SSL_CTX_free(ctx);
    }
};

// Reads to the end of the stream; false on a broken one.
bool tls_read_to_end(SSL* ssl)
{
    char buf[256];
    for (;;) {
        int got = SSL_read(ssl, buf, sizeof buf);
        if (got > 0)
            continue;
        int error = SSL_get_error(ssl, got);
        return error == SSL_ERROR_ZERO_RETURN || error == SSL_ERROR_SYSCALL;
    }
}

// One reading's worth of the TLS floor: connect, handshake (resuming when it
// can), send, read to the end, close_notify, close.
bool tls_floor_request(TlsFloor& t, const sockaddr_in& addr, const std::string& text)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The handshake's small writes must not wait for delayed ACKs.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              (ssl = SSL_new(t.ctx)) != nullptr && SSL_set_fd(ssl, fd) == 1 &&
              SSL_set1_host(ssl, "127.0.0.1") == 1;
    if (ok && t.resume && t.session)
        SSL_set_session(ssl, t.session);
    ok = ok && SSL_connect(ssl) == 1 &&
         SSL_write(ssl, text.data(), static_cast<int>(text.size())) ==
             static_cast<int>(text.size()) &&
         tls_read_to_end(ssl);
    if (ok && SSL_session_reused(ssl))
        ++t.resumed;
    if (ok && t.resume) {
        // The newest session, tickets of TLS 1.3 read with the answer.
        SSL_SESSION* newest = SSL_get1_session(ssl);
        if (newest) {
            if (t.session)
                SSL_SESSION_free(t.session);
            t.session = newest;
        }
    }
    if (ssl) {
        if (ok)
            (void)SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    close(fd);
    return ok;
}

// The "floor" mode: N requests in a row, plain or (with --ca) over TLS.
int floor_client(const Options& o)
{
    std::string text = read_file(o.request);
    if (text.empty() || o.port <= 0)
        return 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (o.caFile.empty()) {
        bool (*request)(const sockaddr_in&, const std::string&) =
            o.pattern == "gateway" ? patterned_request : floor_request;
        for (long i = 0; i < o.count; ++i)
            if (!request(addr, text))
                return 1;
        return 0;
    }
    TlsFloor t;
    if (!t.open(o.caFile))
        return 1;
    for (long i = 0; i < o.count; ++i)
        if (!tls_floor_request(t, addr, text))
            return 1;
    printf("resumed %ld of %ld\n", t.resumed, o.count);
    return 0;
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

// `extra`: more options of the floor mode (--pattern gateway, --ca FILE).
Figures run_floor(const Options& o, testkit::CaptureServer& sink, const std::string& text,
                  long readings, const std::vector<std::string>& extra = {}, int port = 0)
{
    TempDir dir;
    write_file(dir.file("request.txt"), text);
    std::vector<std::string> argv{o.self,     "floor", "--port",
                                  std::to_string(port ? port : sink.port()),
                                  "--count",  std::to_string(readings),
                                  "--request", dir.file("request.txt")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_sender(sink, argv, readings, dir.path, "floor");
}

// ---------------------------------------------------------------- U, Q, C: the user scripts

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

// ---------------------------------------------------------------- T: the real gateway in the testbed

Figures run_testbed(const Options& o, testkit::CaptureServer& sink, long readings,
                    const std::vector<std::string>& wrapper = {})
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

// ---------------------------------------------------------------- throughput

struct Series {
    std::vector<double> rate, cpuUs, userUs, rssKib, passUs, passCpuUs, switches, endToEnd;

    void add(const Figures& f)
    {
        endToEnd.push_back(f.endToEndRate);
        switches.push_back(f.readings ? static_cast<double>(f.switches) /
                                            static_cast<double>(f.readings)
                                      : 0.0);
        rate.push_back(f.rate);
        cpuUs.push_back(per_reading_us(f.cpuSeconds, f.readings));
        userUs.push_back(per_reading_us(f.userSeconds, f.readings));
        rssKib.push_back(static_cast<double>(f.maxRssKib));
        passUs.push_back(per_reading_us(f.passWall, f.readings));
        passCpuUs.push_back(per_reading_us(f.passCpu, f.readings));
    }
    bool empty() const { return rate.empty(); }
};

void print_round(const char* what, const Figures& f)
{
    printf("  %-22s %8ld rd %10.0f rd/s %9.1f us cpu/rd (user %7.1f) %8ld KiB peak %6.2f cs/rd",
           what, f.readings, f.rate, per_reading_us(f.cpuSeconds, f.readings),
           per_reading_us(f.userSeconds, f.readings), f.maxRssKib,
           f.readings ? static_cast<double>(f.switches) / static_cast<double>(f.readings) : 0.0);
    if (f.endToEndRate > 0)
        printf(", end to end %.0f rd/s", f.endToEndRate);
    printf("\n");
}

void print_series(const char* key, const Series& s, bool rss)
{
    if (s.empty())
        return;
    printf("RESULT %s_readings_per_s %.0f\n", key, median(s.rate));
    if (median(s.endToEnd) > 0)
        printf("RESULT %s_end_to_end_readings_per_s %.0f\n", key, median(s.endToEnd));
    printf("RESULT %s_cpu_us_per_reading %.1f\n", key, median(s.cpuUs));
    if (rss) {  // a process of ours, measured by wait4: more is known
        printf("RESULT %s_user_cpu_us_per_reading %.1f\n", key, median(s.userUs));
        printf("RESULT %s_context_switches_per_reading %.2f\n", key, median(s.switches));
    }
    if (rss)
        printf("RESULT %s_peak_rss_kib %.0f\n", key, median(s.rssKib));
}

int throughput(const Options& o)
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

// ---------------------------------------------------------------- growth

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

int growth(const Options& o)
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

// ---------------------------------------------------------------- https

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

int https(const Options& o)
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

// ---------------------------------------------------------------- keep

// The stand-in gateway with --keep=1h while the sink is away (a connection
// is refused, the port stays the sink's): the readings are served and kept.
// Then the sink serves again, and the drain is counted at it, first request
// to last. CPU and peak RSS are the whole run's, 10,000 readings kept.
Figures run_kept(const Options& o, testkit::CaptureServer& sink, long readings)
{
    Figures f;
    f.readings = readings;
    TempDir dir;
    write_file(dir.file("rules.txt"), rules_for(sink.port()));
    if (!sink.setPresence(testkit::Presence::Away))
        return f;
    sink.reset_counts();
    ChildProcess c;
    if (!child_start(c, {o.standin, "--keep=1h", "rules.txt"},
                     {"BENCH_READINGS=" + std::to_string(readings)}, dir.path))
        return f;
    bool kept = child_wait_output(c, "s cpu\n", 300) && sink.completed() == 0;
    bool back = sink.setPresence(testkit::Presence::Serving);
    // The first attempt failed at once; the next comes after the back-off.
    wait_for_requests(c, sink, readings, 70.0, 600.0);
    take_rate(f, sink);
    child_write(c, "\n");
    bool exited = child_wait(c, 30);
    take_usage(f, c);
    f.ok = kept && back && exited && c.status == 0 && f.requests == readings;
    if (!f.ok)
        fprintf(stderr, "kept run failed: status %d, %ld of %ld requests\n%s%s\n", c.status,
                f.requests, readings, c.stdoutText.c_str(), c.stderrText.c_str());
    return f;
}

int keep(const Options& o)
{
    testkit::CaptureBehaviour behaviour = testkit::CaptureBehaviour::lean(kAnswer);
    behaviour.switchable = true;
    testkit::CaptureServer sink;
    if (sink.start(behaviour) == 0)
        return 1;
    StandinRun warm;
    warm.readings = 12;
    if (!run_standin(o, sink, warm).ok || sink.requests().empty())
        return 1;
    const std::string text = sink.requests()[0];
    Series kept, fl;
    std::vector<double> ratio;
    for (int r = 1; r <= o.rounds; ++r) {
        printf("round %d\n", r);
        Figures k = run_kept(o, sink, o.readings);
        Figures f = run_floor(o, sink, text, o.readings);
        if (!k.ok || !f.ok)
            continue;
        kept.add(k);
        fl.add(f);
        ratio.push_back(k.rate / f.rate);
        print_round("kept, draining", k);
        print_round("floor", f);
    }
    if (ratio.empty())
        return 1;
    printf("RESULT readings %ld rounds %zu\n", o.readings, ratio.size());
    print_series("keep_drain", kept, true);
    print_series("keep_floor", fl, true);
    printf("RESULT ratio_keep_drain_to_floor_rate %.3f\n", median(ratio));
    return 0;
}

// ---------------------------------------------------------------- profile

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

std::map<std::string, double> strace_calls(const std::string& text)
{
    std::map<std::string, double> calls;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        double pct, secs, usecs, count;
        char name[64];
        int errors = 0;
        if (sscanf(line.c_str(), "%lf %lf %lf %lf %d %63s", &pct, &secs, &usecs, &count, &errors,
                   name) == 6 ||
            sscanf(line.c_str(), "%lf %lf %lf %lf %63s", &pct, &secs, &usecs, &count, name) == 5)
            calls[name] += count;
    }
    return calls;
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

int profile(const Options& given)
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

// ---------------------------------------------------------------- rss

long parse_time_v_rss(const std::string& text)
{
    const char key[] = "Maximum resident set size (kbytes):";
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : atol(text.c_str() + at + sizeof key - 1);
}

// The real gateway alone on this machine (no USB bus): start-up and a few
// passes looking for a receiver.
long alone_rss_kib(const Options& o)
{
    TempDir dir;
    write_file(dir.file("rules.txt"), rules_for(9));
    ChildProcess c;
    if (!child_start(c, {o.gateway, "rules.txt"}, {}, dir.path))
        return 0;
    child_wait(c, 5);
    child_write(c, "\n");
    if (!child_wait(c, 10))
        return 0;
    return c.usage.ru_maxrss;
}

int rss(const Options& o)
{
    testkit::CaptureServer sink;
    if (sink.start(testkit::CaptureBehaviour::lean(kAnswer)) == 0)
        return 1;
    std::vector<double> standin, standinBare, steady, testbed, alone;
    StandinRun run;
    run.readings = o.readings;
    // Readings at a receiver's pace: one full reply a pass, 10 passes.
    StandinRun paced;
    paced.readings = 60;
    paced.perPass = 6;
    StandinRun bare;  // no receiver, no readings: start-up and a pass, as `alone`
    bare.receiver = false;
    for (int r = 0; r < o.rounds; ++r) {
        Figures s = run_standin(o, sink, run);
        if (s.ok)
            standin.push_back(static_cast<double>(s.maxRssKib));
        Figures b = run_standin(o, sink, bare);
        if (b.ok)
            standinBare.push_back(static_cast<double>(b.maxRssKib));
        Figures p = run_standin(o, sink, paced);
        if (p.ok)
            steady.push_back(static_cast<double>(p.maxRssKib));
        if (o.gateway.empty())
            continue;
        long a = alone_rss_kib(o);
        if (a > 0)
            alone.push_back(static_cast<double>(a));
        if (o.sim.empty())
            continue;
        TempDir dir;
        std::string report = dir.file("time.txt");
        // time -v writes its report to a file so the gateway's stderr stays apart.
        Figures t = run_testbed(o, sink, o.readings, {o.timeTool, "-v", "-o", report});
        long kib = parse_time_v_rss(read_file(report));
        if (t.ok && kib > 0)
            testbed.push_back(static_cast<double>(kib));
    }
    printf("RESULT readings %ld rounds %d\n", o.readings, o.rounds);
    if (!standin.empty())
        printf("RESULT peak_rss_kib_standin %.0f\n", median(standin));
    if (!testbed.empty())
        printf("RESULT peak_rss_kib_testbed_time_v %.0f\n", median(testbed));
    if (!alone.empty())
        printf("RESULT peak_rss_kib_alone_no_receiver %.0f\n", median(alone));
    if (!standinBare.empty())
        printf("RESULT peak_rss_kib_standin_no_receiver %.0f\n", median(standinBare));
    if (!steady.empty())
        printf("RESULT peak_rss_kib_standin_steady %.0f\n", median(steady));
    if (!alone.empty() && !standinBare.empty() && !steady.empty())
        printf("RESULT peak_rss_kib_estimate_real_steady %.0f\n",
               median(steady) + median(alone) - median(standinBare));
    if (!alone.empty() && !standinBare.empty() && !standin.empty()) {
        // What the real libusb adds (the library mapped, its context and
        // thread), measured on the same start-up, added to the stand-in's
        // figure with readings: the real gateway on a box with a receiver.
        double share = median(alone) - median(standinBare);
        printf("RESULT libusb_share_kib %.0f\n", share);
        printf("RESULT peak_rss_kib_estimate_real %.0f\n", median(standin) + share);
    }
    return standin.empty() ? 1 : 0;
}

// ---------------------------------------------------------------- idle

struct IdleKind {
    const char* name;
    std::vector<std::string> argv;  // "rules.txt" is in the run's directory
    std::vector<std::string> env;
    bool inTestbed;    // the gateway is a grandchild of ours
    bool keepsThreads; // starts its threads once: its live threads tell its CPU
};

struct IdleRun {
    TempDir dir;
    ChildProcess child;
    pid_t gateway = -1;
    double threadsAtSettle = 0, threadsAtEnd = 0;
    double wholeRun = -1;  // wait4's CPU of a direct child
};

bool idle_start(IdleRun& run, const IdleKind& kind, const std::string& gateway)
{
    write_file(run.dir.file("rules.txt"), rules_for(9));  // nothing is ever sent
    if (!child_start(run.child, kind.argv, kind.env, run.dir.path))
        return false;
    run.gateway = kind.inTestbed ? wait_for_descendant(run.child.pid, base_name(gateway), 10.0)
                                 : run.child.pid;
    return run.gateway > 0;
}

// Reads the live threads' CPU, presses Enter and waits for the end.
bool idle_stop(IdleRun& run, const IdleKind& kind)
{
    if (kind.keepsThreads)
        run.threadsAtEnd = live_threads_cpu(run.gateway);
    child_write(run.child, "\n");
    if (!child_wait(run.child, 15))
        return false;
    if (!kind.inTestbed)
        run.wholeRun = usage_cpu_seconds(run.child.usage);
    return true;
}

// Two ways to take the start-up out, as the kind allows: the live threads'
// CPU from `settle` seconds after the start to the end (to the nanosecond;
// a gateway that ends threads on every pass would be undercounted), and
// the difference of a long and a short whole run, each by wait4 (threads
// that ended included; the start-ups' scatter stays in it).
int idle(const Options& o)
{
    std::vector<IdleKind> kinds = {
        {"alone_no_receiver", {o.gateway, "rules.txt"}, {}, false, true},
        {"standin_receiver_no_readings", {o.standin, "rules.txt"}, {"BENCH_READINGS=0"}, false,
         true},
    };
    if (!o.baseline.empty())
        kinds.push_back(
            {"baseline_alone_no_receiver", {o.baseline, "rules.txt"}, {}, false, false});
    if (!o.sim.empty()) {
        kinds.push_back({"testbed_receiver_no_readings",
                         {o.sim, "--no-nodes", "--", o.gateway, "rules.txt"}, {}, true, true});
        kinds.push_back({"testbed_no_receiver",
                         {o.sim, "--no-receiver", "--", o.gateway, "rules.txt"}, {}, true, true});
    }
    const double settle = 3, shortSeconds = 10;
    std::vector<IdleRun> longRuns(kinds.size()), shortRuns(kinds.size());
    bool ok = true;
    for (size_t i = 0; i < kinds.size(); ++i) {
        ok = ok && idle_start(longRuns[i], kinds[i], o.gateway);
        if (!kinds[i].inTestbed)
            ok = ok && idle_start(shortRuns[i], kinds[i], o.gateway);
    }
    if (!ok) {
        fprintf(stderr, "e2e_bench: an idle run did not start\n");
        return 1;
    }
    double t0 = monotonic_seconds();
    sleep_seconds(settle);
    for (size_t i = 0; i < kinds.size(); ++i)
        if (kinds[i].keepsThreads)
            longRuns[i].threadsAtSettle = live_threads_cpu(longRuns[i].gateway);
    sleep_seconds(shortSeconds - settle);
    double shortWall = monotonic_seconds() - t0;
    for (size_t i = 0; i < kinds.size(); ++i)
        if (!kinds[i].inTestbed)
            ok = idle_stop(shortRuns[i], kinds[i]) && ok;
    sleep_seconds(o.seconds - (monotonic_seconds() - t0));
    double longWall = monotonic_seconds() - t0;
    for (size_t i = 0; i < kinds.size(); ++i)
        ok = idle_stop(longRuns[i], kinds[i]) && ok;
    printf("RESULT idle_seconds %.0f\n", longWall);
    for (size_t i = 0; i < kinds.size(); ++i) {
        const IdleRun& run = longRuns[i];
        double threads = (run.threadsAtEnd - run.threadsAtSettle) * 3600 / (longWall - settle);
        double whole = (run.wholeRun - shortRuns[i].wholeRun) * 3600 / (longWall - shortWall);
        bool haveWhole = run.wholeRun >= 0 && shortRuns[i].wholeRun >= 0;
        printf("RESULT idle_cpu_s_per_hour_%s %.3f\n", kinds[i].name,
               kinds[i].keepsThreads ? threads : whole);
        if (kinds[i].keepsThreads && haveWhole)
            printf("RESULT idle_cpu_s_per_hour_%s_whole_runs %.3f\n", kinds[i].name, whole);
    }
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------- parallel

// The real gateway in the testbed against a server that takes 3 s an
// answer: a burst of readings, sent with up to N requests in flight; the
// rate from the first answer to the last.
int parallel(const Options& o)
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

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr,
                "usage: e2e_bench throughput|growth|rss|idle --standin PATH [--gateway PATH]\n"
                "       [--sim PATH] [--scripts DIR] [--baseline PATH] [--readings N]\n"
                "       [--script-readings M] [--curl-readings K] [--rounds R] [--seconds T]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (o.mode == "floor")
        return floor_client(o);
    if (o.mode == "throughput")
        return throughput(o);
    if (o.mode == "growth")
        return growth(o);
    if (o.mode == "rss")
        return rss(o);
    if (o.mode == "idle")
        return idle(o);
    if (o.mode == "profile")
        return profile(o);
    if (o.mode == "keep")
        return keep(o);
    if (o.mode == "https")
        return https(o);
    if (o.mode == "parallel")
        return parallel(o);
    fprintf(stderr, "e2e_bench: unknown mode %s\n", o.mode.c_str());
    return 2;
}
