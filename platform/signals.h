#pragma once
// Stop and reload requests from signals, and a wait that they cut short.
//
// SIGTERM and SIGINT ask the gateway to stop, SIGHUP to read its files
// again. The handlers only set a flag and write one byte to a pipe, so any
// wait on that pipe (signals_wait) returns at once. A second SIGTERM or
// SIGINT, while the first is still being acted on, ends the process at
// once with status 128 + the signal.

enum : int {
    SIGNALS_OK = 0,
    SIGNALS_ERR = -1,  // the pipe or a handler could not be set up
};

// What ended a signals_wait.
enum : int {
    SIGNALS_WAKE_TIME = 0,    // the time ran out
    SIGNALS_WAKE_SIGNAL = 1,  // a signal came (before or during the wait)
    SIGNALS_WAKE_INPUT = 2,   // the input descriptor has something to read (or is at its end)
};

// Installs the three handlers (with SA_RESTART) and makes the pipe. Once
// per process; a second call does nothing.
[[nodiscard]] int signals_install();
// Puts the default handlers back and closes the pipe.
void signals_uninstall();

bool signals_stop_requested();
// True once after each SIGHUP (or several that came together).
bool signals_take_reload();

// Waits up to timeoutMs (0 or more) for a signal or, when inputFd is not
// -1, for input on that descriptor.
int signals_wait(int timeoutMs, int inputFd);

// The pipe's end to poll in the event loop (-1 before signals_install),
// and the emptying of it once it has woken the loop.
int signals_fd();
void signals_drain();
// For tests: forgets the requests seen so far.
void signals_clear();
