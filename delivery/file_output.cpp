#include "delivery/file_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/url.h"
#include "platform/loop.h"
#include "platform/results.h"
#include "platform/str.h"

namespace {

enum : int {
    FILES_MAX = DELIVERY_OUTPUTS_MAX,
    PENDING_MAX = DELIVERY_OUTPUTS_MAX * DELIVERY_PARALLEL_MAX,
};

struct OpenFile {
    char path[URL_PATH_SIZE];  // "" when the entry is free
    int fd;
    bool unsynced;  // written since the last fdatasync
};

// An attempt written (or failed) and not yet told: the loop's next round
// tells it, after the sync, never begin itself.
struct Pending {
    uint64_t token;  // 0: free
    DeliveryDoneFn done;
    int file;  // its OpenFile, -1 when it failed before writing
    int result;
    AnswerStatus status;
};

// The transport contract carries no context: the output's state is this
// one value, as the broker's connection is the broker unit's. All zero at
// load time, so that a run without a file output keeps none of its pages
// (a non-zero member would place the whole value in initialised data).
struct FileOutput {
    OpenFile files[FILES_MAX];
    Pending pending[PENDING_MAX];
    Loop* loop;
    int timer;  // meaningful only while `loop` is set
};
FileOutput state;

const DeliveryTransport OUTPUT = {file_output_begin, file_output_abandon};

void failWith(Pending& p, const char* what, int error)
{
    p.result = HTTP_NO_SEND;
    char* pos = strcat1(p.status.reason, p.status.reason + sizeof p.status.reason, what);
    (void)strcat1(pos, p.status.reason + sizeof p.status.reason, strerror(error));
}

// The open file of `path`, opened now when it is not; -1 with errno set.
int fileFor(const char* path)
{
    int freeSlot = -1;
    for (int i = 0; i < FILES_MAX; ++i) {
        if (state.files[i].path[0] && strcmp(state.files[i].path, path) == 0)
            return i;
        if (!state.files[i].path[0] && freeSlot < 0)
            freeSlot = i;
    }
    if (freeSlot < 0) {
        errno = EMFILE;
        return -1;
    }
    // Non-blocking: a FIFO without a reader fails at once (ENXIO) instead of
    // stopping the loop; a regular file is not affected.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    OpenFile& f = state.files[freeSlot];
    f.path[0] = '\0';
    (void)strcat1(f.path, f.path + sizeof f.path, path);
    f.fd = fd;
    f.unsynced = false;
    return freeSlot;
}

void closeFile(OpenFile& f)
{
    if (f.path[0])
        (void)close(f.fd);
    f.path[0] = '\0';
    f.fd = -1;
    f.unsynced = false;
}

// write() to a FIFO whose reader has gone raises SIGPIPE, which would end
// the gateway: it is held back for the call and a pending one taken, so
// the write fails with EPIPE instead.
ssize_t writeNoSignal(int fd, const char* data, size_t length)
{
    sigset_t pipe, previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    ssize_t n = write(fd, data, length);
    int error = errno;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) &&
        !sigismember(&previous, SIGPIPE)) {
        timespec none = {0, 0};
        (void)sigtimedwait(&pipe, nullptr, &none);
    }
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return n;
}

// Appends the whole line; a line cut by a full disk is taken back, so that
// the file holds whole lines only and the reading is written again later.
bool appendLine(OpenFile& f, const char* text, size_t length)
{
    struct stat st {};
    off_t before = fstat(f.fd, &st) == 0 ? st.st_size : -1;
    size_t done = 0;
    while (done < length) {
        ssize_t n = writeNoSignal(f.fd, text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = n < 0 ? errno : ENOSPC;
            // When even that fails the next line still starts a line of
            // its own, after the cut one.
            if (done > 0 && before >= 0 && ftruncate(f.fd, before) != 0)
                (void)!write(f.fd, "\n", 1);
            errno = error;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    f.unsynced = true;
    return true;
}

// One fdatasync for each file written this round; a failed one fails the
// attempts of its lines.
void syncFiles()
{
    for (int i = 0; i < FILES_MAX; ++i) {
        OpenFile& f = state.files[i];
        if (!f.path[0] || !f.unsynced)
            continue;
        f.unsynced = false;
        // A FIFO or a character device has nothing to sync (EINVAL).
        if (fdatasync(f.fd) == 0 || errno == EINVAL)
            continue;
        int error = errno;
        for (Pending& p : state.pending)
            if (p.token && p.file == i && p.result == HTTP_OK)
                failWith(p, "cannot write: ", error);
        closeFile(f);  // opened again for the next line
    }
}

void tellPending(void*)
{
    state.timer = LOOP_NONE;
    syncFiles();
    // A done may begin the next attempt, which arms the timer again: the
    // ones told are taken out first.
    Pending told[PENDING_MAX];
    int n = 0;
    for (Pending& p : state.pending) {
        if (p.token) {
            told[n++] = p;
            p.token = 0;
        }
    }
    for (int i = 0; i < n; ++i)
        told[i].done(told[i].token, told[i].result, told[i].status);
}

Pending* freePending()
{
    for (Pending& p : state.pending)
        if (!p.token)
            return &p;
    return nullptr;
}

}  // namespace

int file_output_begin(Loop& loop, const char* url, const char* request, size_t length,
                      uint64_t token, DeliveryDoneFn done)
{
    const HttpUrl* target = url_usable(url);
    if (!target || !url_is_file(*target))
        return HTTP_BAD_URL;
    Pending* p = freePending();
    if (!p)
        return HTTP_NO_SEND;  // more attempts than the queue ever has in flight
    *p = Pending{token, done, -1, HTTP_OK, AnswerStatus{}};
    int file = fileFor(target->path);
    if (file < 0) {
        failWith(*p, "cannot open: ", errno);
    } else if (!appendLine(state.files[file], request, length)) {
        int error = errno;
        failWith(*p, "cannot write: ", error);
        if (error != ENOSPC)
            closeFile(state.files[file]);
    } else {
        p->file = file;
    }
    if (state.loop != &loop) {
        if (state.loop)
            loop_timer_cancel(*state.loop, state.timer);
        state.timer = LOOP_NONE;
    }
    state.loop = &loop;
    if (state.timer == LOOP_NONE)
        loop_timer_set(loop, &state.timer, 0, tellPending, nullptr, "file output");
    return DELIVERY_BEGUN;
}

void file_output_abandon(uint64_t token)
{
    for (Pending& p : state.pending)
        if (p.token == token)
            p.token = 0;
}

void file_output_reopen()
{
    syncFiles();
    for (OpenFile& f : state.files)
        closeFile(f);
}

void file_output_install(DeliveryQueue& q) { delivery_set_transport(q, URL_FILE, OUTPUT); }
