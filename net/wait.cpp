#include "net/wait.h"

#include <poll.h>

#include <cerrno>

#include "platform/hostclock.h"

int net_wait(int fd, short events, int64_t deadlineMs)
{
    for (;;) {
        int64_t left = deadlineMs - hostclock_monotonic_ms();
        if (left <= 0)
            return 0;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return 1;
        // A poll that ran its whole time is the end, whatever the clock says
        // (a test may hold the clock still).
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}
