// What /proc tells of a process (its parent, name, CPU; its threads' CPU;
// its descendants), and the count of system calls strace -c gives.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "e2e.h"

namespace e2e {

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

}  // namespace e2e
