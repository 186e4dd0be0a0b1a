#pragma once
// Service notification: tells the service manager that start-up is done,
// that the gateway is alive, how delivery goes, and when it reloads or
// stops. Each call sends one datagram to the socket named in NOTIFY_SOCKET;
// without that variable (a run in a terminal) nothing is sent and nothing
// changes. A failed send is not the gateway's problem: it only means the
// manager does not hear this one message.

enum : int {
    NOTIFY_SENT = 1,     // the manager was told
    NOTIFY_NONE = 0,     // no manager listens (no NOTIFY_SOCKET)
    NOTIFY_FAILED = -1,  // the message could not be sent, or did not fit
};

// The longest status text that is sent whole.
enum : int { NOTIFY_STATUS_MAX = 255 };

int notify_ready();
int notify_watchdog();
int notify_stopping();
int notify_reloading();
// "STATUS=<text>"; the text is one line, at most NOTIFY_STATUS_MAX bytes.
int notify_status(const char* text);
