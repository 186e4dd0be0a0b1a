// Arbitrary answer bytes from a server, through a socket pair, to the
// answer reader. The peer closes after writing, so the reader must end with
// HTTP_OK and a count that matches the reading rule.
//
// Input: 1 byte whose low bit turns the verbose trace on (printed to
// /dev/null), then the answer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/globals.h"
#include "platform/results.h"
#include "report/httprequest.h"

namespace {

// Writes what the pair takes without blocking; the reader needs no more
// than 130 bytes, so a cut answer still tests it.
size_t writeAnswer(int fd, const uint8_t* data, size_t size)
{
    size_t written = 0;
    while (written < size) {
        ssize_t n = send(fd, data + written, size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    return written;
}

// Runs the reader with standard output sent to /dev/null.
int readQuietly(int fd, int& total)
{
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0)
        dup2(null, 1);
    int result = readAnswer(fd, 1000, total);
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    }
    if (null >= 0)
        close(null);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    size_t written = writeAnswer(pair[1], data + 1, size - 1);
    close(pair[1]);

    bVerbose = data[0] & 1;
    int total = -1;
    int result = readQuietly(pair[0], total);
    bVerbose = false;
    close(pair[0]);

    if (result != HTTP_OK || total < 0 || total > 130 || static_cast<size_t>(total) > written)
        abort();
    if (written < 100 && static_cast<size_t>(total) != written)
        abort();  // a short answer is read whole up to the close
    if (written >= 100 && total < 100)
        abort();
    return 0;
}
