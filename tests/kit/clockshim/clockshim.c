/* A preload library for tests that moves the calendar clock of the one
 * process it is loaded into, and nothing else.
 *
 * time(), gettimeofday() and clock_gettime() of the realtime clocks return
 * the machine's time plus an offset in whole seconds, read anew at every
 * call from the file named by TAVRIX_CLOCKSHIM_FILE (a signed decimal
 * number; a missing or unreadable file counts as 0). A test steps the clock
 * of a running process by rewriting that file (write a new file, then
 * rename it over the old one, so a reader never sees half a number).
 *
 * The monotonic and every other clock pass through untouched, so transfer
 * time-outs and poll waits behave as without the shim. The machine's clock
 * is read with the system call itself, not through the symbols replaced
 * here. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long shim_offset(void)
{
    const char* path = getenv("TAVRIX_CLOCKSHIM_FILE");
    if (!path || !*path)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    return strtoll(text, NULL, 10);
}

static int machine_clock(clockid_t id, struct timespec* ts)
{
    return (int)syscall(SYS_clock_gettime, id, ts);
}

static int is_calendar(clockid_t id)
{
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

int clock_gettime(clockid_t id, struct timespec* ts)
{
    int result = machine_clock(id, ts);
    if (result == 0 && is_calendar(id))
        ts->tv_sec += (time_t)shim_offset();
    return result;
}

time_t time(time_t* out)
{
    struct timespec ts;
    if (machine_clock(CLOCK_REALTIME, &ts) != 0)
        return (time_t)-1;
    time_t now = ts.tv_sec + (time_t)shim_offset();
    if (out)
        *out = now;
    return now;
}

int gettimeofday(struct timeval* tv, void* tz)
{
    (void)tz;
    struct timespec ts;
    if (machine_clock(CLOCK_REALTIME, &ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec + (time_t)shim_offset();
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}
