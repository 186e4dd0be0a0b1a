#pragma once
// Child processes for tests: start a program with pipes on its standard
// streams, feed its input, collect its output, and wait for it with a
// bound. Only the process started here is ever signalled, by its pid.
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Owns its process: a ChildProcess that goes out of scope (a failed
// assertion returning early included) kills and reaps a child still
// running, so no test ever leaves a gateway behind. Movable, not copyable.
struct ChildProcess {
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid = -1;
    int in = -1;   // write end of the child's stdin
    int out = -1;  // read ends of its stdout and stderr
    int err = -1;
    std::string stdoutText;
    std::string stderrText;
    int status = -1;  // exit status, or 128 + signal
    bool exited = false;
    // Monotonic seconds when it was reaped; child_wait returns later only
    // when another process still held its output pipes open.
    double exitedAt = 0;
    // Monotonic seconds when the last bytes of stdout were read: how long a
    // program's own work took, apart from what its process does after its
    // last line (a sanitizer's exit scan, say).
    double outputAt = 0;
    // Once it has exited: its CPU time and peak resident set, its own and
    // those of the descendants it waited for.
    rusage usage{};
};

// Starts argv[0] (a path) with the extra "NAME=value" entries added to the
// environment, in `cwd` when it is not empty. False when it cannot start.
bool child_start(ChildProcess& c, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env = {}, const std::string& cwd = "");

// Writes text to the child's stdin (which stays open).
void child_write(ChildProcess& c, const std::string& text);
void child_close_stdin(ChildProcess& c);

// Collects output until the child exits or `seconds` pass. True if it exited.
bool child_wait(ChildProcess& c, double seconds);

// Collects output for up to `seconds` or until `needle` shows in stdout.
bool child_wait_output(ChildProcess& c, const std::string& needle, double seconds);

// Sends the signal to the child, if it still runs (the simulator passes
// SIGINT, SIGTERM and SIGHUP on to the gateway it runs).
void child_signal(ChildProcess& c, int signal);

// Kills the child (SIGKILL) if it still runs, reaps it, closes the pipes.
void child_finish(ChildProcess& c);

// Runs a command to its end with the given stdin text; returns the child.
ChildProcess child_run(const std::vector<std::string>& argv, const std::string& input,
                       double seconds, const std::vector<std::string>& env = {},
                       const std::string& cwd = "");

// A fresh private directory under $TMPDIR (or /tmp); removed by the caller.
std::string make_temp_dir();
void remove_tree(const std::string& path);

// A fresh private directory that goes with the object; `path` is empty
// when it could not be made.
struct TempDir {
    std::string path = make_temp_dir();
    ~TempDir() { remove_tree(path); }
    TempDir() = default;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
};
void write_file(const std::string& path, const std::string& content);
// The whole file, byte for byte; empty when it cannot be read.
std::string read_file(const std::string& path);

// Stops a server process the test started (not a ChildProcess): `signal`,
// then SIGKILL when it has not exited within 5 s; reaps it and sets `pid`
// to -1. Nothing when `pid` is not above 0.
void stop_server(pid_t& pid, int signal);
