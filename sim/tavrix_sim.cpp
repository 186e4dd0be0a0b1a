// tavrix_sim: runs a command (the gateway) against an emulated receiver.
// The command sees the real libusb and a USB bus made by umockdev; its
// standard streams are left as they are, so the simulator itself never
// writes to standard output while it runs.
#include "sim/receiver_model.h"
#include "sim/sim_options.h"
#include "sim/sim_script.h"
#include "sim/sim_trace.h"
#include "sim/usb_emul.h"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/wait.h>

namespace {

enum : int {
    EXIT_SIM_FAILED = 125,    // the simulator could not set up the run
    EXIT_NOT_RUN = 127,       // the command could not be started
    EXIT_SIGNAL_BASE = 128,
};

struct ChildState {
    GPid pid = 0;
    int exitCode = EXIT_SIM_FAILED;
    GMainLoop* loop = nullptr;
    CSimOutput* log = nullptr;
};

void onChildExit(GPid pid, gint status, gpointer data)
{
    ChildState* child = static_cast<ChildState*>(data);
    if (WIFEXITED(status))
        child->exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        child->exitCode = EXIT_SIGNAL_BASE + WTERMSIG(status);
    child->log->Printf("child %d ended, status %d", static_cast<int>(pid), child->exitCode);
    g_spawn_close_pid(pid);
    g_main_loop_quit(child->loop);
}

// A signal meant for the run goes to the child; the simulator stays to
// reap it and to remove the testbed. The handler writes the number of each
// signal a process sent into this pipe, and the main loop passes it on. One
// the kernel sent is not passed on: the terminal's Ctrl-C goes to the whole
// foreground group, the child included, which would otherwise get it twice.
const int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};
int forwardPipe[2] = {-1, -1};

void onForwardedSignal(int signal, siginfo_t* info, void*)
{
    if (info && info->si_code == SI_KERNEL)
        return;
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    ssize_t ignored = write(forwardPipe[1], &number, 1);
    (void)ignored;
    errno = saved;
}

gboolean onForwardPipe(gint fd, GIOCondition, gpointer data)
{
    ChildState* child = static_cast<ChildState*>(data);
    unsigned char numbers[16];
    ssize_t n = read(fd, numbers, sizeof numbers);
    for (ssize_t i = 0; i < n; i++)
        if (child->pid > 0)
            kill(child->pid, numbers[i]);
    return G_SOURCE_CONTINUE;
}

// 0 for the source that reads the pipe when it could not be set up.
guint startForwarding(ChildState* child)
{
    if (pipe2(forwardPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 0;
    struct sigaction action {};
    action.sa_sigaction = onForwardedSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kForwarded)
        sigaction(signal, &action, nullptr);
    return g_unix_fd_add(forwardPipe[0], G_IO_IN, onForwardPipe, child);
}

void stopForwarding(guint source)
{
    for (int signal : kForwarded)
        ::signal(signal, SIG_DFL);
    if (source)
        g_source_remove(source);
    for (int& fd : forwardPipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

bool setUpOutputs(const SimOptions& options, CSimOutput* log, CSimOutput* trace)
{
    log->SetPrefix("tavrix_sim: ");
    if (options.logMode == SIM_LOG_STDERR)
        log->UseStderr();
    if (options.logMode == SIM_LOG_FILE && !log->OpenFile(options.logPath)) {
        fprintf(stderr, "tavrix_sim: cannot write log %s: %s\n", options.logPath, strerror(errno));
        return false;
    }
    if (options.tracePath && !trace->OpenFile(options.tracePath)) {
        fprintf(stderr, "tavrix_sim: cannot write trace %s: %s\n", options.tracePath,
                strerror(errno));
        return false;
    }
    return true;
}

// Script content first, then the burst, ahead of any node reading.
bool fillModel(const SimOptions& options, CReceiverModel& model)
{
    if (options.scriptPath) {
        char err[640] = "";
        if (simLoadScript(options.scriptPath, model, err, err + sizeof err) != SIM_SCRIPT_OK) {
            fprintf(stderr, "tavrix_sim: %s\n", err);
            return false;
        }
    }
    for (uint32_t i = 0; i < options.burstCount; i++) {
        SimRecord record;
        record.length = 9;
        record.sensorCode = 0x1234;
        record.rawValue = 14732;
        record.relative = true;
        record.time = options.burstAheadSeconds;
        model.QueueRecord(record);
    }
    return true;
}

const char kPreload[] = "libumockdev-preload.so.0";

// LD_PRELOAD of `env` with the preload library in front, unless it is there.
char** withPreload(char** env)
{
    const char* preload = g_environ_getenv(env, "LD_PRELOAD");
    if (preload && strstr(preload, kPreload))
        return env;
    char* value = preload && *preload ? g_strconcat(kPreload, ":", preload, nullptr)
                                      : g_strdup(kPreload);
    env = g_environ_setenv(env, "LD_PRELOAD", value, TRUE);
    g_free(value);
    return env;
}

// The simulator itself runs with the preload library too: umockdev sends
// the uevents of a plug or unplug through libudev, which must see the
// testbed's sysfs. Without the library loaded yet, runs itself again with
// it; returns only when that fails.
void reExecWithPreload(char** argv)
{
    const char* preload = getenv("LD_PRELOAD");
    if (preload && strstr(preload, kPreload))
        return;
    char** env = withPreload(g_get_environ());
    // A sanitized build refuses to start behind a preload library otherwise.
    env = g_environ_setenv(env, "ASAN_OPTIONS", "verify_asan_link_order=0", FALSE);
    execve("/proc/self/exe", argv, env);
    fprintf(stderr, "tavrix_sim: cannot run itself with %s: %s\n", kPreload, strerror(errno));
    g_strfreev(env);
}

// The child's environment: ours, with the preload library and the
// testbed's directory set explicitly.
char** childEnvironment(const char* root)
{
    char** env = withPreload(g_get_environ());
    return g_environ_setenv(env, "UMOCKDEV_DIR", root, TRUE);
}

// Forks and runs the command. The simulator's death, even by SIGKILL,
// takes the child with it, so that nothing keeps running against a
// testbed that is gone.
pid_t startChild(const char* path, char** argv, char** env)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(EXIT_NOT_RUN);
    execve(path, argv, env);
    _exit(EXIT_NOT_RUN);
}

int runChild(char** command, const char* root, CSimOutput* log)
{
    char* path = g_find_program_in_path(command[0]);
    if (!path) {
        fprintf(stderr, "tavrix_sim: cannot run %s: not found\n", command[0]);
        return EXIT_NOT_RUN;
    }
    char** env = childEnvironment(root);
    ChildState child;
    child.log = log;
    // Handlers first: a Ctrl-C that reaches the child before the simulator
    // could handle it would otherwise end the simulator, and the child
    // with it, in the middle of the child's clean stop. A signal sent
    // before the child exists waits in the pipe and is passed on then.
    guint forwarding = startForwarding(&child);
    if (!forwarding)
        log->Printf("cannot pass signals on: %s", strerror(errno));
    pid_t pid = startChild(path, command, env);
    g_strfreev(env);
    g_free(path);
    if (pid < 0) {
        fprintf(stderr, "tavrix_sim: cannot run %s: %s\n", command[0], strerror(errno));
        stopForwarding(forwarding);
        return EXIT_NOT_RUN;
    }
    child.pid = pid;
    log->Printf("started %s as %d", command[0], static_cast<int>(pid));
    child.loop = g_main_loop_new(nullptr, FALSE);
    g_child_watch_add(pid, onChildExit, &child);
    g_main_loop_run(child.loop);
    stopForwarding(forwarding);
    g_main_loop_unref(child.loop);
    return child.exitCode;
}

}  // namespace

int main(int argc, char** argv)
{
    reExecWithPreload(argv);
    SimOptions options;
    char err[256] = "";
    if (simParseOptions(argc, argv, &options, err, err + sizeof err) != SIM_OPTIONS_OK) {
        fprintf(stderr, "tavrix_sim: %s\n(tavrix_sim --help lists the options)\n", err);
        return EXIT_SIM_FAILED;
    }
    if (options.bHelp) {
        fputs(simUsage, stdout);
        return 0;
    }
    CSimOutput log;
    CSimOutput trace;
    if (!setUpOutputs(options, &log, &trace))
        return EXIT_SIM_FAILED;
    time_t now = time(nullptr);
    CReceiverModel primary(options.model, now);
    CReceiverModel second(options.model, now);
    if (!fillModel(options, primary))
        return EXIT_SIM_FAILED;
    SimEmulator* emulator = nullptr;
    if (simEmulatorStart(options, &primary, &second, &trace, &log, &emulator) != SIM_EMUL_OK) {
        fprintf(stderr, "tavrix_sim: cannot set up the emulated receiver\n");
        simEmulatorStop(emulator);
        return EXIT_SIM_FAILED;
    }
    int status = runChild(argv + options.commandIndex, simEmulatorRoot(emulator), &log);
    simEmulatorStop(emulator);
    return status;
}
