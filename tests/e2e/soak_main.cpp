// tavrix_soak: a long run of the real gateway, with nothing leaked.
//
// The gateway runs inside tavrix_sim, which queues a burst of exactly N
// readings, and reports them to a counting sink on loopback. While the
// gateway waits for the answer to request M (early) and to request N
// (last), the sink samples the gateway's open descriptors (/proc/PID/fd)
// and resident memory (VmRSS of /proc/PID/status); the two samples must
// agree, descriptors exactly (with --faults-every, those apart from the
// receiver's), and memory must not lie more than 256 kB above the highest
// of the earlier samples (the gateway's queue of readings fills with the
// burst, so memory may grow until it has been at its fullest, and that
// moment may fall between two samples).
// One OUT transfer
// fails (-EPIPE) early, so the gateway closes and reopens the receiver, and
// one times out, both before the first sample; with --faults-every K every
// K-th OUT transfer fails too and every (K+1)-th times out. A failed or
// timed-out OUT never reaches the receiver, so no reading is lost. The
// memory figures also show RssAnon, VmRSS without the file pages: heap and
// stacks, where a leak would show. When N readings
// are in, Enter stops the gateway, which must exit with status 0, and the
// simulator must have seen every transfer reaped.
//
// With --keep-away S the gateway runs with --keep=1h and the sink goes away
// (connections refused) for S seconds once half the readings before the
// first sample are in, then comes back: every reading must still arrive
// exactly once, and the samples after the outage must agree as before (the
// memory the kept readings took is reused, not grown). All readings after
// the outage begins must fit the gateway's queue of 10,000.
//
// With --valgrind the gateway runs under valgrind's memcheck (inside the
// simulator, so with the umockdev preload library), and valgrind's exit
// status 99 marks any memory error or definite or indirect leak.
//
//   tavrix_soak [--readings N] [--early M] [--faults-every K] [--keep-away S] [--valgrind]
//
// The programs are found as in the tests (TAVRIX_SIM, TAVRIX_HTTP override).
// Prints the figures; exit status 0 when every check held, 1 otherwise.
#include <dirent.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "kit/gateway_run.h"
#include "kit/paths.h"
#include "kit/process.h"
#include "soak_sink.h"

namespace {

// What the queue's copies can add between two samples on a loaded machine
// (measured: up to about 30 kB in 3,000 readings): far less than a leak of a
// few bytes a reading makes of the long soak's 100,000, and valgrind's run
// finds any block never freed.
constexpr long kRssToleranceKb = 256;

struct Settings {
    unsigned long readings = 100000;
    unsigned long early = 0;  // 0: a tenth of the readings
    unsigned long faultsEvery = 0;  // OUT transfers; 0: only the two early faults
    unsigned long awaySeconds = 0;  // --keep-away; 0: the sink never goes away
    bool valgrind = false;
};

constexpr unsigned long kQueueCap = 10000;

struct Sample {
    bool taken = false;
    unsigned long at = 0;  // readings in when it was taken
    double seconds = 0;    // since the run began
    long fds = -1;
    long rssKb = -1;
    long anonKb = -1;  // the part of it that is not file pages (heap, stacks)
    long steadyFds = -1;  // of the descriptors, those that do not follow the receiver link
};

double nowSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool parseNumber(const char* text, unsigned long& out)
{
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (!*text || *end)
        return false;
    out = v;
    return true;
}

int usageError()
{
    fprintf(stderr,
            "usage: tavrix_soak [--readings N] [--early M] [--faults-every K] [--keep-away S] "
            "[--valgrind]\n");
    return 2;
}

bool parseArgs(int argc, char** argv, Settings& s)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--valgrind")
            s.valgrind = true;
        else if (arg == "--readings" && hasValue && parseNumber(argv[++i], s.readings))
            continue;
        else if (arg == "--early" && hasValue && parseNumber(argv[++i], s.early))
            continue;
        else if (arg == "--faults-every" && hasValue &&
                 parseNumber(argv[++i], s.faultsEvery))
            continue;
        else if (arg == "--keep-away" && hasValue && parseNumber(argv[++i], s.awaySeconds))
            continue;
        else
            return false;
    }
    if (s.early == 0)
        s.early = s.readings / 10;
    if (s.awaySeconds > 0 && s.readings - s.early / 2 > kQueueCap)
        return false;  // the outage would overflow the queue
    return s.readings > 0 && s.early > 1 && s.early < s.readings;
}

// The first child of process `parent`, from /proc/PARENT/task/*/children.
pid_t firstChild(pid_t parent)
{
    std::string taskDir = "/proc/" + std::to_string(parent) + "/task";
    DIR* dir = opendir(taskDir.c_str());
    if (!dir)
        return -1;
    pid_t child = -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(taskDir + "/" + entry->d_name + "/children");
        long pid = -1;
        if (in >> pid) {
            child = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(dir);
    return child;
}

long openDescriptors(pid_t pid)
{
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (!dir)
        return -1;
    long n = 0;
    while (dirent* entry = readdir(dir))
        n += entry->d_name[0] != '.';
    closedir(dir);
    return n;
}

// The inodes of the process's TCP sockets, from /proc/PID/net/tcp and tcp6.
std::set<std::string> tcpInodes(pid_t pid)
{
    std::set<std::string> inodes;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            inodes.insert(field);  // the tenth field
        }
    }
    return inodes;
}

// The descriptors that do not come and go with the receiver link: files,
// pipes and TCP sockets. The receiver's device node, the USB library's
// event descriptors and its other sockets are left out, since a request may go out while a failed pass
// has closed the link or while it is up.
long steadyDescriptors(pid_t pid)
{
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fdDir.c_str());
    if (!dir)
        return -1;
    std::set<std::string> tcp = tcpInodes(pid);
    long n = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[256];
        std::string link = fdDir + "/" + entry->d_name;
        ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len <= 0)
            continue;
        std::string t(target, static_cast<size_t>(len));
        if (t.rfind("anon_inode:", 0) == 0 || t.find("/dev/bus/usb/") != std::string::npos)
            continue;  // the testbed's device nodes lie below a directory of its own
        if (t.rfind("socket:[", 0) == 0 && !tcp.count(t.substr(8, t.size() - 9)))
            continue;
        ++n;
    }
    closedir(dir);
    return n;
}

// A "Name:   123 kB" figure of /proc/PID/status, in kB; -1 when absent.
long statusKb(pid_t pid, const char* name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t len = strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':')
            return strtol(line.c_str() + len + 1, nullptr, 10);
    return -1;
}

std::vector<std::string> simCommand(const Settings& s, const std::string& dir)
{
    std::vector<std::string> argv = {sim_path(), "--trace", dir + "/trace.txt", "--no-nodes",
                                     "--burst", std::to_string(s.readings) + ":0"};
    // One failed and one timed-out OUT transfer early, so that those paths
    // have run once before the first sample; then, with K, now and then.
    for (const char* a : {"--pipe-out", "1@50", "--stall-out", "1@60"})
        argv.push_back(a);
    if (s.faultsEvery > 0) {
        for (const std::string& a :
             {std::string("--pipe-out-every"), std::to_string(s.faultsEvery),
              std::string("--stall-out-every"), std::to_string(s.faultsEvery + 1)})
            argv.push_back(a);
    }
    argv.push_back("--");
    if (s.valgrind) {
        for (const char* a : {"valgrind", "--leak-check=full",
                              "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99"})
            argv.push_back(a);
    }
    argv.push_back(gateway_path());
    if (s.valgrind)
        argv.push_back("-v");  // the trace paths too, under the checker
    if (s.awaySeconds > 0)
        argv.push_back("--keep=1h");
    argv.push_back("rules.txt");
    return argv;
}

std::string lastLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return last;
}

// Times the receiver was opened after the first.
size_t reopened(const std::string& output)
{
    size_t opened = count_of(output, "Found tavrix");
    return opened > 0 ? opened - 1 : 0;
}

// valgrind's verdict lines, for the record.
void printValgrindSummary(const std::string& err)
{
    for (const std::string& line : split_lines(err)) {
        for (const char* key : {"in use at exit", "total heap usage", "definitely lost",
                                "indirectly lost", "possibly lost", "no leaks are possible",
                                "ERROR SUMMARY"}) {
            if (line.find(key) != std::string::npos) {
                printf("  valgrind:%s\n", line.substr(line.find(' ')).c_str());
                break;
            }
        }
    }
}

class Soak {
public:
    explicit Soak(const Settings& s) : s_(s) {}
    int run();

private:
    void onRequest(unsigned long count);
    void sampleInto(Sample& sample, unsigned long count);
    bool waitForReadings(ChildProcess& child, double bound);
    int verdict(const ChildProcess& child, bool stopped, double seconds);
    bool check(bool ok, const char* what);
    long highestRssBefore() const;

    Settings s_;
    SoakSink sink_;
    std::atomic<pid_t> simPid_{-1};
    double start_ = 0;
    std::mutex samplesMutex_;
    Sample early_, last_;
    std::vector<Sample> between_;  // at the multiples of `early` in between, for the record
    std::string dir_;
    bool failed_ = false;
    std::atomic<bool> awayBegun_{false};
    double awayFrom_ = 0;   // when the sink went away, since the run began
    double awayUntil_ = 0;  // when it came back; 0 while away or never
};

void Soak::sampleInto(Sample& sample, unsigned long count)
{
    pid_t gateway = firstChild(simPid_.load());
    std::lock_guard<std::mutex> lock(samplesMutex_);
    sample.at = count;
    sample.seconds = nowSeconds() - start_;
    sample.fds = gateway > 0 ? openDescriptors(gateway) : -1;
    sample.rssKb = gateway > 0 ? statusKb(gateway, "VmRSS") : -1;
    sample.anonKb = gateway > 0 ? statusKb(gateway, "RssAnon") : -1;
    sample.steadyFds = gateway > 0 ? steadyDescriptors(gateway) : -1;
    sample.taken = gateway > 0 && sample.fds >= 0 && sample.rssKb >= 0;
}

// On the sink's thread, while the gateway waits for this request's answer:
// it then holds exactly its one connection besides what it always holds.
void Soak::onRequest(unsigned long count)
{
    if (s_.awaySeconds > 0 && count == s_.early / 2) {
        sink_.setAway(true);
        awayBegun_.store(true);
    }
    if (count == s_.early)
        sampleInto(early_, count);
    else if (count == s_.readings)
        sampleInto(last_, count);
    else if (count % s_.early == 0) {
        Sample between;
        sampleInto(between, count);
        std::lock_guard<std::mutex> lock(samplesMutex_);
        between_.push_back(between);
    }
}

bool Soak::waitForReadings(ChildProcess& child, double bound)
{
    double reportAt = nowSeconds() + 10;
    while (nowSeconds() - start_ < bound) {
        if (awayBegun_.load() && awayFrom_ == 0)
            awayFrom_ = nowSeconds() - start_;
        if (awayFrom_ > 0 && awayUntil_ == 0 &&
            nowSeconds() - start_ >= awayFrom_ + static_cast<double>(s_.awaySeconds)) {
            sink_.setAway(false);
            awayUntil_ = nowSeconds() - start_;
        }
        if (sink_.count() >= s_.readings)
            return true;
        if (child_wait(child, 0.2))
            return false;  // ended before its readings were in
        if (nowSeconds() >= reportAt) {
            printf("  %llu readings after %.0f s\n",
                   static_cast<unsigned long long>(sink_.count()), nowSeconds() - start_);
            fflush(stdout);
            reportAt += 10;
        }
    }
    return false;
}

long Soak::highestRssBefore() const
{
    long highest = early_.rssKb;
    for (const Sample& sample : between_)
        highest = sample.rssKb > highest ? sample.rssKb : highest;
    return highest;
}

bool Soak::check(bool ok, const char* what)
{
    printf("  %-58s %s\n", what, ok ? "ok" : "FAILED");
    failed_ = failed_ || !ok;
    return ok;
}

int Soak::verdict(const ChildProcess& child, bool stopped, double seconds)
{
    std::lock_guard<std::mutex> lock(samplesMutex_);
    printf("readings: %llu in %.1f s (%.0f a second), receiver reopened %zu times\n",
           static_cast<unsigned long long>(sink_.count()), seconds,
           static_cast<double>(sink_.count()) / seconds,
           reopened(child.stdoutText));
    std::vector<const Sample*> all = {&early_};
    for (const Sample& sample : between_)
        all.push_back(&sample);
    all.push_back(&last_);
    for (const Sample* sample : all)
        printf("at %8lu readings (%6.1f s): %ld open descriptors (%ld apart from the receiver's), "
               "VmRSS %ld kB (RssAnon %ld kB)\n",
               sample->at, sample->seconds, sample->fds, sample->steadyFds, sample->rssKb,
               sample->anonKb);
    std::string stats = lastLine(dir_ + "/trace.txt");
    printf("simulator: %s\n", stats.c_str());
    if (s_.awaySeconds > 0) {
        printf("sink away from %.1f s to %.1f s; gateway stderr:\n%s", awayFrom_, awayUntil_,
               child.stderrText.c_str());
        check(awayUntil_ > awayFrom_ && awayFrom_ > 0, "the sink went away and came back");
        check(child.stderrText.find("kept readings sent") != std::string::npos &&
                  child.stderrText.find("dropped") == std::string::npos,
              "the kept readings were sent, none dropped");
    }
    if (s_.valgrind)
        printValgrindSummary(child.stderrText);

    check(sink_.count() == s_.readings, "every reading reported, none twice");
    check(sink_.malformed() == 0, "every request well formed");
    check(early_.taken && last_.taken, "both samples taken");
    // Requests go out between polling passes; with repeated faults a pass
    // may have closed the receiver link when a sample is taken, so only the
    // descriptors that do not follow the link are compared then.
    if (s_.faultsEvery > 0)
        check(early_.steadyFds == last_.steadyFds && early_.steadyFds > 0,
              "open descriptors apart from the receiver's equal");
    else
        check(early_.fds == last_.fds, "open descriptors equal");
    if (!s_.valgrind)  // valgrind's own memory makes the figure meaningless
        // Readings wait in a queue between decoding and delivery, and a
        // burst fills it, so resident memory follows the queue, which the
        // soak cannot see: it may grow until the queue has been at its
        // fullest. A leak grows it further, past every earlier sample.
        check(last_.rssKb - highestRssBefore() <= kRssToleranceKb,
              "resident memory not beyond the earlier samples' by 256 kB");
    check(stopped, "Enter stopped the gateway");
    check(child.status == 0, s_.valgrind ? "exit status 0 (valgrind: no error, no leak)"
                                         : "exit status 0");
    check(stats.rfind("STATS ", 0) == 0 &&
              stats.size() >= 14 && stats.compare(stats.size() - 14, 14, " outstanding=0") == 0,
          "every USB transfer reaped");
    if (failed_ && !child.stderrText.empty())
        fprintf(stderr, "standard error of the run:\n%s\n", child.stderrText.c_str());
    printf("%s\n", failed_ ? "SOAK FAILED" : "soak passed");
    return failed_ ? 1 : 0;
}

int Soak::run()
{
    int port = sink_.start([this](uint64_t n) { onRequest(static_cast<unsigned long>(n)); },
                           s_.awaySeconds > 0);
    dir_ = make_temp_dir();
    if (port <= 0 || dir_.empty()) {
        fprintf(stderr, "tavrix_soak: cannot set up the sink or the directory\n");
        return 1;
    }
    write_file(dir_ + "/rules.txt", rules_for(port));
    // Generous bounds for a hung run, never a speed check.
    double perReading = s_.valgrind ? 0.05 : 0.01;
    double bound = 120 + perReading * static_cast<double>(s_.readings) +
                   static_cast<double>(s_.awaySeconds);

    printf("soak: %lu readings, samples at %lu and %lu%s\n", s_.readings, s_.early, s_.readings,
           s_.valgrind ? ", under valgrind" : "");
    fflush(stdout);
    ChildProcess child;
    start_ = nowSeconds();
    if (!child_start(child, simCommand(s_, dir_), {}, dir_)) {
        fprintf(stderr, "tavrix_soak: cannot start %s\n", sim_path());
        remove_tree(dir_);
        return 1;
    }
    simPid_.store(child.pid);
    bool allIn = waitForReadings(child, bound);
    double seconds = nowSeconds() - start_;
    child_write(child, "\n");
    bool stopped = allIn && child_wait(child, s_.valgrind ? 60 : 30);
    child_finish(child);
    sink_.stop();
    int result = verdict(child, stopped, seconds);
    remove_tree(dir_);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (!parseArgs(argc, argv, settings))
        return usageError();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Soak soak(settings);
    return soak.run();
}
