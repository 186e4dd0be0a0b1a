// Arbitrary answer bytes from a server, through a socket pair, to the
// answer reader, and the same bytes straight to the status decision and
// the end-of-answer scan. The peer closes after writing, so the reader
// must decide from the bytes it showed, exactly as the decision does on
// them (unless an interim answer comes first, which is never the verdict),
// and must leave nothing unread that it was not told to leave.
//
// Input: 1 byte whose low bit turns the verbose trace on (printed to
// /dev/null), then the answer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/answer.h"
#include "http/client.h"
#include "platform/results.h"
#include "platform/trace.h"

namespace {

// Writes what the pair takes without blocking; a cut answer still tests it.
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
int readQuietly(int fd, int& total, AnswerStatus& status)
{
    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0)
        dup2(null, 1);
    HttpStream stream{fd, nullptr};
    int result = readAnswer(stream, 1000, total, status);
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    }
    if (null >= 0)
        close(null);
    return result;
}

// The scan must not depend on how the bytes were cut into pieces.
void checkScanPieces(const char* answer, size_t size)
{
    AnswerScan whole;
    answer_scan_start(whole);
    answer_scan_feed(whole, answer, size);
    AnswerScan split;
    answer_scan_start(split);
    for (size_t at = 0; at < size; at += 7)
        answer_scan_feed(split, answer + at, size - at < 7 ? size - at : 7);
    if (answer_scan_done(whole) != answer_scan_done(split))
        abort();
}

void checkStatus(const AnswerStatus& status, int result)
{
    if (memchr(status.reason, '\0', sizeof status.reason) == nullptr)
        abort();
    for (const char* p = status.reason; *p; ++p)
        if (*p < 0x20 || *p > 0x7E)
            abort();  // the reason is shown escaped
    bool noStatus = result == HTTP_NOT_HTTP || result == HTTP_NO_RECEIVE ||  // interim answers alone
                    result == HTTP_CLOSED_EMPTY;
    if (noStatus != (status.code == 0))
        abort();
    if (result == HTTP_OK && (status.code < 200 || status.code > 299))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const char* answer = reinterpret_cast<const char*>(data + 1);
    checkScanPieces(answer, size - 1);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    size_t written = writeAnswer(pair[1], data + 1, size - 1);
    close(pair[1]);

    trace_set(data[0] & 1);
    int total = -1;
    AnswerStatus status{};
    int result = readQuietly(pair[0], total, status);
    trace_set(false);
    char rest = 0;
    ssize_t left = recv(pair[0], &rest, 1, MSG_DONTWAIT);
    close(pair[0]);

    if (total < 0 || total > 130 || static_cast<size_t>(total) > written)
        abort();
    checkStatus(status, result);
    if ((written == 0) != (result == HTTP_CLOSED_EMPTY))
        abort();  // a close before the first byte, and only that, is told as such
    if (written == 0)
        return 0;
    AnswerStatus first{};
    (void)answer_decide(answer, written, first);
    if (first.code >= 100 && first.code <= 199 && first.code != 101) {
        // An interim answer first: the status line after it decides, and
        // no interim code is ever the verdict.
        if (status.code >= 100 && status.code <= 199 && status.code != 101)
            abort();
        return 0;
    }
    AnswerStatus direct{};
    if (result != answer_decide(answer, static_cast<size_t>(total), direct))
        abort();  // the bytes shown decide, nothing else
    if (direct.code != status.code || strcmp(direct.reason, status.reason) != 0)
        abort();

    // Left unread only when the Content-Length said the answer had ended.
    AnswerScan scan;
    answer_scan_start(scan);
    answer_scan_feed(scan, answer, written);
    if (left > 0 && !answer_scan_done(scan))
        abort();
    if (written < 100 && static_cast<size_t>(total) != written && !answer_scan_done(scan))
        abort();  // a short answer is shown whole up to the close
    return 0;
}
