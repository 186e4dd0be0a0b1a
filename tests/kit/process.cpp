/*
 * Runs child processes over three pipes and offers small file and directory helpers. child_start
 * forks and stores the parent's pipe ends in the ChildProcess; the waiting functions then
 * alternate pump, which gathers output, with reap, which collects the exit status. child_finish
 * ends every such life, from the destructor too, and may be called repeatedly because closed
 * descriptors and exited children are remembered in the struct. stop_server is separate and works
 * on a bare pid.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

extern char** environ;

namespace {

// A monotonic clock, so that setting the system time neither shortens nor stretches a deadline.
double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Resetting the caller's variable to -1 makes a second close harmless and tells pump that this
// pipe is done.
void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Reads what is waiting on the child's output pipes for up to `ms`.
void pump(ChildProcess& c, int ms)
{
    pollfd fds[2];
    int n = 0;
    if (c.out >= 0)
        fds[n++] = {c.out, POLLIN, 0};
    if (c.err >= 0)
        fds[n++] = {c.err, POLLIN, 0};
    // With both pipes closed there is nothing to poll, so the sleep keeps the callers' loops from
    // spinning.
    if (n == 0) {
        usleep(ms * 1000);
        return;
    }
    if (poll(fds, n, ms) <= 0)
        return;
    for (int i = 0; i < n; ++i) {
        // A hang-up can arrive with bytes still unread, so it is read like data; the pipe is
        // closed only once read returns 0 or an error.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[4096];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        bool isOut = fds[i].fd == c.out;
        if (got <= 0) {
            close_fd(isOut ? c.out : c.err);
            continue;
        }
        (isOut ? c.stdoutText : c.stderrText).append(buf, static_cast<size_t>(got));
        if (isOut)
            c.outputAt = now_seconds();
    }
}

bool reap(ChildProcess& c, int flags)
{
    if (c.exited || c.pid < 0)
        return c.exited;
    int st = 0;
    if (wait4(c.pid, &st, flags, &c.usage) != c.pid)
        return false;
    c.exited = true;
    c.exitedAt = now_seconds();
    // An exit code of 3 stays 3; death by SIGKILL (9) gives 137.
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

}  // namespace

ChildProcess::~ChildProcess() { child_finish(*this); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this == &other)
        return *this;
    // A child this object already owns is killed and reaped before its fields are overwritten, or
    // nothing would be left to reap it by.
    child_finish(*this);
    pid = other.pid;
    in = other.in;
    out = other.out;
    err = other.err;
    stdoutText = std::move(other.stdoutText);
    stderrText = std::move(other.stderrText);
    status = other.status;
    exited = other.exited;
    exitedAt = other.exitedAt;
    outputAt = other.outputAt;
    usage = other.usage;
    // The source gives up pid and descriptors, so its destructor neither kills the child nor
    // closes pipes that now belong here.
    other.pid = -1;
    other.in = other.out = other.err = -1;
    other.exited = false;
    return *this;
}

bool child_start(ChildProcess& c, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, const std::string& cwd)
{
    int pin[2], pout[2], perr[2];
    // Close-on-exec keeps these ends out of other children, which would otherwise hold a pipe open
    // and delay its end of file. The copies dup2 makes on 0, 1 and 2 do not carry the flag.
    if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC))
        return false;
    std::vector<std::string> envStrings;
    // A service manager of the test runner's own is not the child's: only a
    // NOTIFY_SOCKET the test passes in `env` reaches it (getenv would find
    // an inherited one first).
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "NOTIFY_SOCKET=", 14) != 0)
            envStrings.push_back(*e);
    // The sanitizer runtime of a sanitized child must tolerate the umockdev
    // preload library that the simulator puts in front of the gateway.
    if (!getenv("ASAN_OPTIONS"))
        envStrings.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1");
    if (!getenv("UBSAN_OPTIONS"))
        envStrings.push_back("UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1");
    for (const std::string& extra : env)
        envStrings.push_back(extra);
    // These arrays point into argv and envStrings, which must stay unchanged until execve. They
    // are built before the fork so that the child allocates nothing.
    std::vector<char*> args, envp;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : envStrings)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        // The parent has already been told true by then, so a bad directory shows only as status
        // 126 and a failed execve as 127.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent must drop the child's ends: while it held a write end itself, out and err would
    // never reach end of file.
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    c.pid = pid;
    c.in = pin[1];
    c.out = pout[0];
    c.err = perr[0];
    signal(SIGPIPE, SIG_IGN);  // a child that is gone must not kill the test
    return true;
}

void child_write(ChildProcess& c, const std::string& text)
{
    if (c.in >= 0 && !text.empty())
        (void)!write(c.in, text.data(), text.size());
}

void child_close_stdin(ChildProcess& c) { close_fd(c.in); }

bool child_wait(ChildProcess& c, double seconds)
{
    double deadline = now_seconds() + seconds;
    while (now_seconds() < deadline) {
        // Reading before each check keeps a talkative child from blocking on a full pipe and so
        // never exiting.
        pump(c, 50);
        if (reap(c, WNOHANG)) {
            while (c.out >= 0 || c.err >= 0)
                pump(c, 100);  // drain what the child left in the pipes
            return true;
        }
    }
    return false;
}

// The whole text gathered so far is searched each round, so a needle split over two reads is
// found, and one printed before the call counts at once.
bool child_wait_output(ChildProcess& c, const std::string& needle, double seconds)
{
    double deadline = now_seconds() + seconds;
    while (now_seconds() < deadline) {
        if (c.stdoutText.find(needle) != std::string::npos)
            return true;
        pump(c, 50);
        // Exit alone does not end the wait, as the last output may still be in the pipes; both
        // must have closed.
        if (reap(c, WNOHANG) && c.out < 0 && c.err < 0)
            break;
    }
    return c.stdoutText.find(needle) != std::string::npos;
}

void child_signal(ChildProcess& c, int signal)
{
    // Reaping first avoids signalling a child that has already ended.
    if (c.pid > 0 && !c.exited && !reap(c, WNOHANG))
        kill(c.pid, signal);
}

void child_finish(ChildProcess& c)
{
    if (c.pid > 0 && !c.exited) {
        kill(c.pid, SIGKILL);
        reap(c, 0);
    }
    // At most 20 rounds of up to 50 ms, about 1 s, in case a descendant still holds the pipes;
    // then they are closed regardless.
    for (int i = 0; i < 20 && (c.out >= 0 || c.err >= 0); ++i)
        pump(c, 50);
    close_fd(c.in);
    close_fd(c.out);
    close_fd(c.err);
}

// A child killed for outrunning `seconds` comes back exited with status 137; one that could not be
// started has status -1 and exited false.
ChildProcess child_run(const std::vector<std::string>& argv, const std::string& input,
                       double seconds, const std::vector<std::string>& env,
                       const std::string& cwd)
{
    ChildProcess c;
    if (!child_start(c, argv, env, cwd))
        return c;
    child_write(c, input);
    child_wait(c, seconds);
    child_finish(c);
    return c;
}

std::string make_temp_dir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavrix_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return "";
    return buf.data();
}

void remove_tree(const std::string& path)
{
    // This also turns away the empty path that a failed make_temp_dir returns.
    if (path.size() < 8 || path.find("tavrix_test.") == std::string::npos)
        return;  // only ever a directory made by make_temp_dir
    std::error_code ignored;  // a tree already gone is fine
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string& path, const std::string& content)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

std::string read_file(const std::string& path)
{
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

void stop_server(pid_t& pid, int signal)
{
    if (pid <= 0)
        return;
    kill(pid, signal);
    for (int i = 0; i < 200; ++i) {  // of 25 ms: 5 s
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        usleep(25000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    // Blocking is fine here, since SIGKILL cannot be caught or ignored.
    waitpid(pid, &status, 0);
    pid = -1;
}
