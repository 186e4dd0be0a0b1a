// e2e_bench: end-to-end figures of the real gateway binary inside the
// receiver simulator, against a lean loopback sink.
//
//   e2e_bench throughput --sim S --gateway G [--probe P] [--readings N] [--rounds R]
//   e2e_bench rss        --sim S --gateway G [--readings N] [--time /usr/bin/time]
//   e2e_bench idle       --sim S --gateway G [--seconds T]
//
// throughput: rounds of A (the gateway draining a burst of N current
//   readings, six to a reply) and B (the floor: a minimal client sending the
//   same request text N times, one TCP connection each: connect, send, read
//   the answer to its end, close), interleaved A B A B ..., both counted at
//   the same sink, first to last request. Medians and the ratio A/B. With
//   --probe, C: the simulator's cost of one USB exchange, timed with
//   tavrix_probe, which does the gateway's transfers and nothing else.
// rss: the gateway under `time -v` inside the simulator, N readings; the
//   peak resident set as time reports it and as /proc says (VmHWM).
// idle: the gateway's CPU time over T seconds, scaled to an hour, in three
//   runs side by side: polling an emulated receiver with no sensor nodes,
//   inside the testbed with no receiver, and alone on this machine (no USB).
//
// Only processes started here are signalled, by their pid. Every wait is
// bounded. Lines starting "RESULT " carry the figures for scripts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/http_message.h"

namespace {

// ---------------------------------------------------------------- clock

double monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_seconds(double s)
{
    timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<double>(
                                                                   static_cast<time_t>(s))) *
                                                          1e9)};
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

// ---------------------------------------------------------------- lean sink

// Counts requests: reads one request (headers and any Content-Length body),
// answers with a short fixed text and closes. Keeps the first request's
// text so that the floor client can send exactly what the gateway sent.
class LeanSink {
public:
    int start()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0)
            return -1;
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            listen(listener, 128) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            close(listener);
            listener = -1;
            return -1;
        }
        worker = std::thread([this] { run(); });
        return ntohs(sa.sin_port);
    }

    void stop()
    {
        stopping = true;
        if (worker.joinable())
            worker.join();
        if (listener >= 0)
            close(listener);
        listener = -1;
    }

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        count = 0;
        first = last = 0.0;
    }

    long requests() const { return count.load(); }

    // Seconds from the first to the last request counted since reset.
    double span()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return last - first;
    }

    std::string first_request()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return firstText;
    }

private:
    void run()
    {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                serve(fd);
        }
    }

    void serve(int fd)
    {
        std::string req;
        char buf[2048];
        double deadline = monotonic_seconds() + 2.0;
        while (!http_request_complete(req) && req.size() < 65536 && monotonic_seconds() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0)
                break;
            req.append(buf, static_cast<size_t>(got));
        }
        static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
        close(fd);
        if (!http_request_complete(req))
            return;
        double now = monotonic_seconds();
        std::lock_guard<std::mutex> lock(mutex);
        if (count == 0) {
            first = now;
            if (firstText.empty())
                firstText = req;
        }
        last = now;
        ++count;
    }

    int listener = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<long> count{0};
    std::mutex mutex;
    double first = 0.0, last = 0.0;
    std::string firstText;
};

// ---------------------------------------------------------------- processes

struct Child {
    pid_t pid = -1;
    int in = -1;  // write end of its stdin
};

// Starts argv in `cwd` with stdin from a pipe, stdout and stderr to files.
bool spawn(Child& c, const std::vector<std::string>& argv, const std::string& cwd,
           const std::string& outFile, const std::string& errFile)
{
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipefd[0]);
        close(pipefd[1]);
        return false;
    }
    if (pid == 0) {
        dup2(pipefd[0], 0);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0)
            dup2(out, 1);
        if (err >= 0)
            dup2(err, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipefd[0]);
    c.pid = pid;
    c.in = pipefd[1];
    return true;
}

// Presses Enter and waits up to `seconds`; kills the child when it does not end.
int finish(Child& c, double seconds)
{
    if (c.in >= 0) {
        (void)!write(c.in, "\n", 1);
        close(c.in);
        c.in = -1;
    }
    int status = -1;
    double deadline = monotonic_seconds() + seconds;
    while (monotonic_seconds() < deadline) {
        pid_t r = waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        sleep_seconds(0.02);
    }
    kill(c.pid, SIGTERM);  // the simulator passes it on and removes its testbed
    sleep_seconds(1.0);
    if (waitpid(c.pid, &status, WNOHANG) != c.pid) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &status, 0);
    }
    return -1;
}

struct ProcStat {
    bool ok = false;
    pid_t ppid = 0;
    std::string comm;
    double cpuSeconds = 0.0;  // utime + stime
};

ProcStat read_stat(pid_t pid)
{
    ProcStat s;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f)
        return s;
    char line[1024];
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    char* open = strchr(line, '(');
    char* close = strrchr(line, ')');
    if (!open || !close)
        return s;
    s.comm.assign(open + 1, close);
    // Fields after the name: state ppid ... utime (14th field) stime (15th).
    char* rest = close + 2;
    std::vector<unsigned long long> fields;
    for (char* tok = strtok(rest, " "); tok; tok = strtok(nullptr, " "))
        fields.push_back(strtoull(tok, nullptr, 10));
    if (fields.size() < 13)
        return s;
    s.ppid = static_cast<pid_t>(fields[1]);
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    s.cpuSeconds = static_cast<double>(fields[11] + fields[12]) / tick;
    s.ok = true;
    return s;
}

// Peak resident set (VmHWM) in KiB, 0 when unknown.
long read_hwm_kib(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    char line[256];
    long kib = 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0)
            kib = strtol(line + 6, nullptr, 10);
    fclose(f);
    return kib;
}

// The first process below `root` (any depth) whose name is `comm`.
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

// ---------------------------------------------------------------- files

std::string make_temp_dir()
{
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/e2e_bench.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

void write_file(const std::string& path, const std::string& content)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

std::string read_file(const std::string& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

void remove_dir(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (d) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

std::string rules_for(int port)
{
    return "B1\nEhttp://127.0.0.1:" + std::to_string(port) +
           "/store\nZid==$i&&type==$q&&time==$S&&value==$v&&signal==$r\n";
}

// ---------------------------------------------------------------- options

struct Options {
    std::string mode, sim, gateway, probe, timeTool = "/usr/bin/time", self, request;
    long readings = 10000;
    long count = 0;
    int port = 0;
    int rounds = 5;
    double seconds = 120;
};

bool parse(int argc, char** argv, Options& o)
{
    if (argc < 2)
        return false;
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--sim")
            o.sim = v;
        else if (k == "--gateway")
            o.gateway = v;
        else if (k == "--probe")
            o.probe = v;
        else if (k == "--time")
            o.timeTool = v;
        else if (k == "--readings")
            o.readings = std::max(2L, atol(v.c_str()));
        else if (k == "--rounds")
            o.rounds = std::max(1, atoi(v.c_str()));
        else if (k == "--port")
            o.port = atoi(v.c_str());
        else if (k == "--count")
            o.count = atol(v.c_str());
        else if (k == "--request")
            o.request = v;
        else if (k == "--seconds")
            o.seconds = std::max(1.0, atof(v.c_str()));
        else
            return false;
    }
    // The children run in a directory of their own: make every path absolute.
    for (std::string* path : {&o.sim, &o.gateway, &o.probe, &o.timeTool}) {
        char* full = path->empty() ? nullptr : realpath(path->c_str(), nullptr);
        if (full) {
            *path = full;
            free(full);
        }
    }
    char* self = realpath("/proc/self/exe", nullptr);
    if (self) {
        o.self = self;
        free(self);
    }
    return o.mode == "floor" || (!o.sim.empty() && !o.gateway.empty());
}

// ---------------------------------------------------------------- A: gateway

struct GatewayFigures {
    bool ok = false;
    long requests = 0;
    double rate = 0.0;        // requests per second, first to last
    double cpuSeconds = 0.0;  // the gateway process, whole run
    double simCpuSeconds = 0.0;
    long hwmKib = 0;
};

// Waits until `want` requests have arrived or none came for `quiet` seconds.
void wait_for_requests(LeanSink& sink, long want, double quiet, double limit)
{
    double start = monotonic_seconds();
    long seen = -1;
    double lastChange = start;
    while (sink.requests() < want && monotonic_seconds() - start < limit) {
        long now = sink.requests();
        if (now != seen) {
            seen = now;
            lastChange = monotonic_seconds();
        } else if (monotonic_seconds() - lastChange > quiet) {
            break;
        }
        sleep_seconds(0.005);
    }
}

// Counts the replies the simulator has served so far ("IN " lines of its
// trace), reading on from where the last call stopped.
struct TraceWatch {
    std::string path;
    long offset = 0;
    long replies = 0;
    std::string partial;

    long poll()
    {
        FILE* f = fopen(path.c_str(), "r");
        if (!f)
            return replies;
        fseek(f, offset, SEEK_SET);
        char buf[8192];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
            offset += static_cast<long>(n);
            partial.append(buf, n);
        }
        fclose(f);
        size_t start = 0, nl;
        while ((nl = partial.find('\n', start)) != std::string::npos) {
            if (partial.compare(start, 3, "IN ") == 0)
                ++replies;
            start = nl + 1;
        }
        partial.erase(0, start);
        return replies;
    }
};

// Old readings send nothing: the drain is seen in the simulator's trace.
// The clock setting takes two replies, the burst ceil(N/6), and the empty
// reply that ends the pass one more. Returns the seconds from the first
// data reply to the empty one.
double wait_for_drain(TraceWatch& watch, long readings, double limit)
{
    const long dataReplies = (readings + 5) / 6;
    const long firstData = 3, last = 2 + dataReplies + 1;
    double start = monotonic_seconds(), first = 0;
    while (monotonic_seconds() - start < limit) {
        long served = watch.poll();
        if (first == 0 && served >= firstData)
            first = monotonic_seconds();
        if (served >= last)
            return monotonic_seconds() - first;
        sleep_seconds(0.002);
    }
    return -1;
}

// The gateway inside the simulator, N burst readings stamped `offset`
// seconds from the device clock when served: 0 for current readings, which
// are all sent, or well in the past for readings that are only decoded.
GatewayFigures run_gateway(const Options& o, LeanSink& sink, int port,
                           const std::vector<std::string>& wrapper, int offset = 0)
{
    GatewayFigures g;
    std::string dir = make_temp_dir();
    if (dir.empty())
        return g;
    const bool old = offset <= -60;
    write_file(dir + "/rules.txt", rules_for(port));
    std::vector<std::string> argv{o.sim, "--no-nodes", "--burst",
                                  std::to_string(o.readings) + ":" + std::to_string(offset)};
    if (old) {
        argv.push_back("--trace");
        argv.push_back(dir + "/trace.txt");
    }
    argv.push_back("--");
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(o.gateway);
    argv.push_back("rules.txt");
    sink.reset();
    Child c;
    if (spawn(c, argv, dir, dir + "/out.txt", dir + "/err.txt")) {
        pid_t gw = wait_for_descendant(c.pid, base_name(o.gateway), 10.0);
        bool drained = true;
        if (old) {
            TraceWatch watch;
            watch.path = dir + "/trace.txt";
            double span = wait_for_drain(watch, o.readings, 120.0);
            drained = span > 0;
            g.rate = drained ? static_cast<double>(o.readings - 6) / span : 0.0;
        } else {
            wait_for_requests(sink, o.readings, 5.0, 120.0);
            g.requests = sink.requests();
            double span = sink.span();
            g.rate = span > 0 ? static_cast<double>(g.requests - 1) / span : 0.0;
        }
        if (gw > 0) {
            g.cpuSeconds = read_stat(gw).cpuSeconds;
            g.hwmKib = read_hwm_kib(gw);
        }
        g.simCpuSeconds = read_stat(c.pid).cpuSeconds;
        int status = finish(c, 15.0);
        g.ok = status == 0 && (old ? drained : g.requests == o.readings);
        if (!g.ok)
            fprintf(stderr, "gateway run: status %d, %ld of %ld requests; stderr:\n%s\n", status,
                    g.requests, o.readings, read_file(dir + "/err.txt").c_str());
    }
    remove_dir(dir);
    return g;
}

// ---------------------------------------------------------------- B: floor

struct FloorFigures {
    long requests = 0;
    double rate = 0.0;
    double cpuSeconds = 0.0;  // the client thread
};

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

// The floor client as a process of its own, like the gateway: this same
// program with the "floor" mode, optionally inside the simulator's testbed
// (same preloaded library, same simulator beside it, no USB traffic).
FloorFigures run_floor(const Options& o, LeanSink& sink, int port, const std::string& text,
                       bool inTestbed)
{
    FloorFigures f;
    std::string dir = make_temp_dir();
    if (dir.empty())
        return f;
    write_file(dir + "/request.txt", text);
    std::vector<std::string> argv;
    if (inTestbed)
        argv = {o.sim, "--no-receiver", "--"};
    std::vector<std::string> own{o.self,    "floor",  "--port", std::to_string(port),
                                 "--count", std::to_string(o.readings), "--request",
                                 dir + "/request.txt"};
    argv.insert(argv.end(), own.begin(), own.end());
    sink.reset();
    Child c;
    if (spawn(c, argv, dir, dir + "/out.txt", dir + "/err.txt")) {
        close(c.in);
        c.in = -1;
        int status = -1;
        double deadline = monotonic_seconds() + 120;
        while (monotonic_seconds() < deadline && waitpid(c.pid, &status, WNOHANG) != c.pid)
            sleep_seconds(0.005);
        if (!WIFEXITED(status))
            (void)finish(c, 1.0);
        wait_for_requests(sink, o.readings, 2.0, 10.0);
        f.requests = sink.requests();
        double span = sink.span();
        f.rate = span > 0 ? static_cast<double>(f.requests - 1) / span : 0.0;
        f.cpuSeconds = atof(read_file(dir + "/out.txt").c_str());
    }
    remove_dir(dir);
    return f;
}

// The "floor" mode: N requests in a row, then the process's CPU seconds.
int floor_client(const Options& o)
{
    std::string text = read_file(o.request);
    if (text.empty() || o.port <= 0)
        return 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (long i = 0; i < o.count; ++i)
        if (!floor_request(addr, text))
            return 1;
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    printf("%.6f\n", static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9);
    return 0;
}

// ---------------------------------------------------------------- C: USB exchange

// Wall time of the simulator running tavrix_probe for `reads` exchanges.
double probe_run(const Options& o, long reads)
{
    std::string dir = make_temp_dir();
    if (dir.empty())
        return -1;
    std::vector<std::string> argv{o.sim,   "--no-nodes", "--burst", std::to_string(reads * 6) + ":0",
                                  "--",    o.probe,      "open",    "reads",
                                  std::to_string(reads), "close"};
    double t0 = monotonic_seconds();
    Child c;
    double wall = -1;
    if (spawn(c, argv, dir, "/dev/null", dir + "/err.txt")) {
        close(c.in);
        c.in = -1;
        int status = -1;
        double deadline = t0 + 120;
        while (monotonic_seconds() < deadline && waitpid(c.pid, &status, WNOHANG) != c.pid)
            sleep_seconds(0.002);
        wall = monotonic_seconds() - t0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            (void)finish(c, 1.0);
            wall = -1;
        }
    }
    remove_dir(dir);
    return wall;
}

// Seconds per exchange: the difference of a long and a short run, so that
// the set-up of testbed and libusb cancels out.
double exchange_seconds(const Options& o)
{
    long longReads = std::max(100L, o.readings / 6);
    double shortRun = probe_run(o, 1);
    double longRun = probe_run(o, longReads);
    if (shortRun < 0 || longRun < 0)
        return -1;
    return (longRun - shortRun) / static_cast<double>(longReads - 1);
}

// ---------------------------------------------------------------- modes

int throughput(const Options& o)
{
    LeanSink sink;
    int port = sink.start();
    if (port < 0) {
        fprintf(stderr, "e2e_bench: cannot listen on loopback\n");
        return 1;
    }
    std::vector<double> gwRate, flRate, ratio, gwCpu, flCpu, simCpu, usb, oldRate, oldCpu;
    std::vector<double> tbRate, tbCpu;
    // A first gateway run, not counted, warms caches and gives the request text.
    GatewayFigures warm = run_gateway(o, sink, port, {});
    std::string text = sink.first_request();
    if (!warm.ok || text.empty()) {
        sink.stop();
        return 1;
    }
    printf("request sent by both (%zu bytes):\n%s\n", text.size(), text.c_str());
    printf("%-6s %14s %14s %8s %14s %14s %14s\n", "round", "gateway/s", "floor/s", "ratio",
           "gw cpu us/rd", "floor cpu us/rq", "sim cpu us/rd");
    for (int r = 1; r <= o.rounds; ++r) {
        GatewayFigures g = run_gateway(o, sink, port, {});
        FloorFigures f = run_floor(o, sink, port, text, false);
        if (!g.ok || f.requests != o.readings) {
            fprintf(stderr, "round %d failed\n", r);
            continue;
        }
        double n = static_cast<double>(o.readings);
        gwRate.push_back(g.rate);
        flRate.push_back(f.rate);
        ratio.push_back(g.rate / f.rate);
        gwCpu.push_back(g.cpuSeconds / n * 1e6);
        flCpu.push_back(f.cpuSeconds / n * 1e6);
        simCpu.push_back(g.simCpuSeconds / n * 1e6);
        printf("%-6d %14.0f %14.0f %8.3f %14.1f %14.1f %14.1f\n", r, g.rate, f.rate,
               ratio.back(), gwCpu.back(), flCpu.back(), simCpu.back());
        // B': the floor inside the testbed, to see what the preloaded
        // library costs the socket calls.
        FloorFigures t = run_floor(o, sink, port, text, true);
        if (t.requests == o.readings) {
            tbRate.push_back(t.rate);
            tbCpu.push_back(t.cpuSeconds / n * 1e6);
            printf("       floor inside the testbed: %.0f requests/s, cpu %.1f us/rq\n", t.rate,
                   tbCpu.back());
        }
        // C: the same readings too old to send, so only the USB exchanges
        // and the decoding remain.
        GatewayFigures u = run_gateway(o, sink, port, {}, -3600);
        if (u.ok) {
            oldRate.push_back(u.rate);
            oldCpu.push_back(u.cpuSeconds / n * 1e6);
            printf("       old readings, nothing sent: %.0f readings/s, gw cpu %.1f us/rd\n",
                   u.rate, oldCpu.back());
        }
        if (!o.probe.empty()) {
            double x = exchange_seconds(o);
            if (x > 0)
                usb.push_back(x * 1e6);
        }
    }
    sink.stop();
    if (ratio.empty())
        return 1;
    double gw = median(gwRate), fl = median(flRate);
    printf("RESULT readings %ld rounds %zu\n", o.readings, ratio.size());
    printf("RESULT gateway_readings_per_s %.0f\n", gw);
    printf("RESULT floor_requests_per_s %.0f\n", fl);
    printf("RESULT ratio_gateway_to_floor %.3f\n", median(ratio));
    printf("RESULT gateway_cpu_us_per_reading %.1f\n", median(gwCpu));
    printf("RESULT floor_cpu_us_per_request %.1f\n", median(flCpu));
    printf("RESULT sim_cpu_us_per_reading %.1f\n", median(simCpu));
    // Where the time per reading goes: the floor's request, the testbed's
    // share of a USB exchange (one per six readings), and the rest.
    double perGw = 1e6 / gw, perFl = 1e6 / fl;
    printf("RESULT wall_us_per_reading_gateway %.1f\n", perGw);
    printf("RESULT wall_us_per_request_floor %.1f\n", perFl);
    if (!tbRate.empty()) {
        printf("RESULT floor_in_testbed_requests_per_s %.0f\n", median(tbRate));
        printf("RESULT floor_in_testbed_cpu_us_per_request %.1f\n", median(tbCpu));
        printf("RESULT ratio_gateway_to_floor_in_testbed %.3f\n", gw / median(tbRate));
    }
    if (!oldRate.empty()) {
        // The gateway's cost per reading of everything but the request.
        double perOld = 1e6 / median(oldRate);
        printf("RESULT wall_us_per_reading_no_request %.1f\n", perOld);
        printf("RESULT gateway_cpu_us_per_reading_no_request %.1f\n", median(oldCpu));
        printf("RESULT request_wall_us_gateway %.1f\n", perGw - perOld);
        printf("RESULT request_ratio_floor_to_gateway %.3f\n", perFl / (perGw - perOld));
        printf("RESULT request_cpu_us_gateway %.1f\n", median(gwCpu) - median(oldCpu));
    }
    if (!usb.empty()) {
        double x = median(usb);
        printf("RESULT usb_exchange_us %.1f\n", x);
        printf("RESULT usb_us_per_reading %.1f\n", x / 6);
        printf("RESULT gap_us_per_reading %.1f\n", perGw - perFl);
        printf("RESULT gap_left_after_usb_us %.1f\n", perGw - perFl - x / 6);
        printf("RESULT ratio_without_usb %.3f\n", perFl / (perGw - x / 6));
    }
    return 0;
}

long parse_time_v_rss(const std::string& text)
{
    const char key[] = "Maximum resident set size (kbytes):";
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : atol(text.c_str() + at + sizeof key - 1);
}

int rss(const Options& o)
{
    LeanSink sink;
    int port = sink.start();
    if (port < 0)
        return 1;
    std::string dir = make_temp_dir();
    std::string report = dir + "/time.txt";
    std::vector<long> fromTime, fromProc;
    for (int r = 0; r < o.rounds; ++r) {
        // time -v writes its report to a file so the gateway's stderr stays apart.
        GatewayFigures g = run_gateway(o, sink, port, {o.timeTool, "-v", "-o", report});
        long kib = parse_time_v_rss(read_file(report));
        if (!g.ok || kib == 0) {
            fprintf(stderr, "rss run failed\n");
            continue;
        }
        fromTime.push_back(kib);
    }
    // The same runs without the wrapper, read from /proc before Enter.
    for (int r = 0; r < o.rounds; ++r) {
        GatewayFigures g = run_gateway(o, sink, port, {});
        if (g.ok && g.hwmKib > 0)
            fromProc.push_back(g.hwmKib);
    }
    sink.stop();
    remove_dir(dir);
    if (fromTime.empty())
        return 1;
    std::sort(fromTime.begin(), fromTime.end());
    std::sort(fromProc.begin(), fromProc.end());
    printf("RESULT readings %ld\n", o.readings);
    printf("RESULT peak_rss_kib_time_v %ld\n", fromTime[fromTime.size() / 2]);
    if (!fromProc.empty())
        printf("RESULT peak_rss_kib_vmhwm %ld\n", fromProc[fromProc.size() / 2]);
    return 0;
}

struct IdleRun {
    Child sim;
    pid_t gw = -1;
    std::string dir;
    double cpu0 = 0, t0 = 0;
};

// `receiverOption` empty: the gateway alone, outside any testbed (this
// machine has no USB bus at all, so that is the no-receiver path as a user
// without a receiver sees it).
bool idle_start(const Options& o, IdleRun& run, const std::string& receiverOption, int port)
{
    run.dir = make_temp_dir();
    write_file(run.dir + "/rules.txt", rules_for(port));
    std::vector<std::string> argv{o.gateway, "rules.txt"};
    if (!receiverOption.empty())
        argv.insert(argv.begin(), {o.sim, receiverOption, "--"});
    if (!spawn(run.sim, argv, run.dir, run.dir + "/out.txt", run.dir + "/err.txt"))
        return false;
    run.gw = receiverOption.empty()
                 ? run.sim.pid
                 : wait_for_descendant(run.sim.pid, base_name(o.gateway), 10.0);
    return run.gw > 0;
}

// utime + stime of the gateway (all its threads, living and ended) from
// `settle` seconds after start, past its start-up, over o.seconds, scaled
// to an hour. /proc counts in clock ticks: the resolution is one tick
// (1/CLK_TCK s) per run, which the output states.
int idle(const Options& o)
{
    IdleRun runs[3];
    const char* names[3] = {"testbed", "no_receiver", "alone"};
    const char* options[3] = {"--no-nodes", "--no-receiver", ""};
    int port = 9;  // nothing is sent: there are no readings
    bool ok = true;
    for (int i = 0; i < 3; ++i)
        ok = ok && idle_start(o, runs[i], options[i], port);
    const double settle = 3.0;
    double hour[3] = {-1, -1, -1};
    if (ok) {
        sleep_seconds(settle);
        for (IdleRun& r : runs)
            r.cpu0 = read_stat(r.gw).cpuSeconds;
        double t0 = monotonic_seconds();
        sleep_seconds(o.seconds);
        double wall = monotonic_seconds() - t0;
        for (int i = 0; i < 3; ++i)
            hour[i] = (read_stat(runs[i].gw).cpuSeconds - runs[i].cpu0) * 3600 / wall;
    }
    for (IdleRun& r : runs) {
        if (r.sim.pid > 0)
            (void)finish(r.sim, 15.0);
        if (!r.dir.empty())
            remove_dir(r.dir);
    }
    if (!ok)
        return 1;
    printf("RESULT idle_seconds %.0f\n", o.seconds);
    printf("RESULT idle_resolution_s_per_hour %.2f\n",
           3600.0 / o.seconds / static_cast<double>(sysconf(_SC_CLK_TCK)));
    for (int i = 0; i < 3; ++i)
        printf("RESULT idle_cpu_s_per_hour_%s %.2f\n", names[i], hour[i]);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr,
                "usage: e2e_bench throughput|rss|idle --sim PATH --gateway PATH [--probe PATH]\n"
                "       [--readings N] [--rounds R] [--seconds T] [--time PATH]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (o.mode == "floor")
        return floor_client(o);
    if (o.mode == "throughput")
        return throughput(o);
    if (o.mode == "rss")
        return rss(o);
    if (o.mode == "idle")
        return idle(o);
    fprintf(stderr, "e2e_bench: unknown mode %s\n", o.mode.c_str());
    return 2;
}
