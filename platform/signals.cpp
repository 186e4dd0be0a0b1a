// Signal handlers that set flags and write to a self-pipe; the main loop
// polls the pipe in its pause and looks at the flags between steps.
#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

volatile sig_atomic_t stopSignal = 0;  // the first stop signal, 0: none
volatile sig_atomic_t reloadWanted = 0;
int wakePipe[2] = {-1, -1};
bool installed = false;

const int kHandled[] = {SIGTERM, SIGINT, SIGHUP};

// Async-signal-safe: write and _exit only, errno kept for the code the
// signal interrupted.
void wake_up()
{
    int saved = errno;
    if (wakePipe[1] >= 0) {
        char byte = 1;
        ssize_t ignored = write(wakePipe[1], &byte, 1);  // a full pipe already wakes
        (void)ignored;
    }
    errno = saved;
}

void on_stop(int signal)
{
    if (stopSignal != 0)
        _exit(128 + signal);
    stopSignal = signal;
    wake_up();
}

void on_reload(int)
{
    reloadWanted = 1;
    wake_up();
}

int make_pipe()
{
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
        return SIGNALS_ERR;
    }
    return SIGNALS_OK;
}

void close_pipe()
{
    for (int& fd : wakePipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

int handle(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Stop and reload never interrupt each other's handler.
    for (int other : kHandled)
        sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESTART;
    return sigaction(signal, &action, nullptr) == 0 ? SIGNALS_OK : SIGNALS_ERR;
}

void drain_pipe()
{
    char bytes[64];
    while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

int signals_install()
{
    if (installed)
        return SIGNALS_OK;
    if (make_pipe() != SIGNALS_OK)
        return SIGNALS_ERR;
    if (handle(SIGTERM, on_stop) != SIGNALS_OK || handle(SIGINT, on_stop) != SIGNALS_OK ||
        handle(SIGHUP, on_reload) != SIGNALS_OK) {
        signals_uninstall();
        return SIGNALS_ERR;
    }
    installed = true;
    return SIGNALS_OK;
}

void signals_uninstall()
{
    for (int signal : kHandled)
        (void)::signal(signal, SIG_DFL);
    close_pipe();
    installed = false;
}

bool signals_stop_requested() { return stopSignal != 0; }

bool signals_take_reload()
{
    if (!reloadWanted)
        return false;
    reloadWanted = 0;
    return true;
}

int signals_wait(int timeoutMs, int inputFd)
{
    if (stopSignal != 0 || reloadWanted != 0)
        return SIGNALS_WAKE_SIGNAL;
    struct pollfd watched[2] = {{wakePipe[0], POLLIN, 0}, {inputFd, POLLIN, 0}};
    nfds_t count = inputFd >= 0 ? 2 : 1;
    int n = poll(watched, count, timeoutMs < 0 ? 0 : timeoutMs);
    if (n < 0) {  // interrupted: a signal, whose handler has run
        drain_pipe();
        return SIGNALS_WAKE_SIGNAL;
    }
    if (n == 0)
        return SIGNALS_WAKE_TIME;
    if (watched[0].revents != 0) {
        drain_pipe();
        return SIGNALS_WAKE_SIGNAL;
    }
    return SIGNALS_WAKE_INPUT;
}

void signals_clear()
{
    stopSignal = 0;
    reloadWanted = 0;
    if (wakePipe[0] >= 0)
        drain_pipe();
}

int signals_fd() { return wakePipe[0]; }

void signals_drain()
{
    if (wakePipe[0] >= 0)
        drain_pipe();
}
