// What the queue tells on stderr, and when: a failure and the outage it
// opens, its counting windows, the server working again, kept readings
// sent, drops and refusals, and the lines owed at the end of the run.
#include <cinttypes>
#include <cstdio>

#include "delivery/queue_state.h"
#include "platform/results.h"
#include "platform/str.h"

namespace delivery_queue {

// "1 reading", "2 readings", "1 kept reading".
const char* counted(char (&out)[COUNT_SIZE], uint64_t n, const char* what)
{
    char* pos = strcaru64(out, out + sizeof out, n);
    pos = strcatch(pos, out + sizeof out, ' ');
    pos = strcat1(pos, out + sizeof out, what);
    (void)strcat1(pos, out + sizeof out, n == 1 ? "" : "s");
    return out;
}

int64_t secondsSince(int64_t thenMs, int64_t nowMs) { return (nowMs - thenMs) / 1000; }

void tellDrops(int64_t now, bool force)
{
    if (!state.overflowDrops && !state.agedDrops && !spool.trimDrops)
        return;
    if (state.dropLineShown && !force && now - state.dropLineMs < DELIVERY_LINE_EVERY_MS)
        return;
    char n[COUNT_SIZE];
    if (state.overflowDrops && keeping())
        fprintf(stderr, "delivery: %s dropped (more than %d kept)\n",
                counted(n, state.overflowDrops, "kept reading"), DELIVERY_QUEUE_CAP);
    else if (state.overflowDrops)
        fprintf(stderr, "delivery: %s dropped (more than %d waiting)\n",
                counted(n, state.overflowDrops, "reading"), DELIVERY_QUEUE_CAP);
    if (state.agedDrops)
        fprintf(stderr, "delivery: %s dropped (older than %s)\n",
                counted(n, state.agedDrops, "kept reading"), state.keepText);
    if (spool.trimDrops)
        fprintf(stderr, "delivery: %s dropped (spool larger than %s)\n",
                counted(n, spool.trimDrops, "kept reading"), spool.maxText);
    state.overflowDrops = 0;
    state.agedDrops = 0;
    spool.trimDrops = 0;
    state.dropLineMs = now;
    state.dropLineShown = true;
}

void tellRefused(int64_t now, bool force)
{
    if (!state.refused)
        return;
    if (state.refusedLineShown && !force && now - state.refusedLineMs < DELIVERY_LINE_EVERY_MS)
        return;
    char n[COUNT_SIZE];
    fprintf(stderr, "delivery: %s refused by the server (%s)\n",
            counted(n, state.refused, "reading"), state.refusedStatus);
    state.refused = 0;
    state.refusedLineMs = now;
    state.refusedLineShown = true;
}

void countLoss()
{
    ++state.stats.notDelivered;
    if (state.failing)
        ++state.outageLost;
}

namespace {

void reasonText(int result, const AnswerStatus& status, char* out, const char* end)
{
    switch (result) {
    case HTTP_NO_SOCKET:
    case HTTP_NO_CONNECT: (void)strcat1(out, end, "no connection"); return;
    case HTTP_NO_SEND: (void)strcat1(out, end, "cannot send"); return;
    case HTTP_NO_RECEIVE: (void)strcat1(out, end, "no answer"); return;
    case HTTP_NOT_HTTP: (void)strcat1(out, end, "not an HTTP answer"); return;
    case HTTP_CLOSED_EMPTY: (void)strcat1(out, end, "closed without an answer"); return;
    case HTTP_NO_NAME: (void)strcat1(out, end, "name not found"); return;
    case HTTP_BAD_URL: (void)strcat1(out, end, "bad URL"); return;
    case HTTP_TOO_LONG: (void)strcat1(out, end, "text too long"); return;
    case HTTP_ABANDONED: (void)strcat1(out, end, "abandoned at the stop"); return;
    case HTTP_MQTT:  // "MQTT: <reason>" from the broker connection
        (void)strcat1(out, end, status.reason[0] ? status.reason : "MQTT failed");
        return;
    case HTTP_PROXY:  // "proxy: <reason>" from the request
        (void)strcat1(out, end, status.reason[0] ? status.reason : "proxy failed");
        return;
    case HTTP_TLS:  // "TLS: <reason>" from the request, when it gave one
        (void)strcat1(out, end, status.reason[0] ? status.reason : "TLS failed");
        return;
    case HTTP_STATUS: {
        char* pos = strcat1(out, end, "HTTP ");
        pos = strcarlong(pos, end, status.code);
        if (status.reason[0]) {
            pos = strcatch(pos, end, ' ');
            (void)strcat1(pos, end, status.reason);
        }
        return;
    }
    default: {
        char* pos = strcat1(out, end, "error ");
        (void)strcarlong(pos, end, result);
        return;
    }
    }
}

// A new counting window starts with every line told.
void startWindow(int64_t now)
{
    ++state.window;
    state.windowCount = 0;
    state.windowUntold = 0;
    state.windowStartMs = now;
    state.lastLineMs = now;
}

void tellStillFailing(int64_t now)
{
    char n[COUNT_SIZE];
    fprintf(stderr, "delivery to %s still failing: %s not delivered in the last %" PRId64 " s (%s)\n",
            state.lastDest, counted(n, state.windowCount, "reading"),
            secondsSince(state.windowStartMs, now), state.lastReason);
    startWindow(now);
}

void tellWorksAgainKept()
{
    char n[COUNT_SIZE];
    fprintf(stderr, "delivery to %s works again; %s sent\n", state.worksAgainDest,
            counted(n, state.keptSent, "kept reading"));
    state.worksAgainOwed = false;
    state.hadFailures = false;
    state.keptSent = 0;
}

// One more reading not delivered in this window, each reading once.
void countInWindow(Entry* e)
{
    if (!e || !e->failed)
        ++state.outageCount;
    if (!e || e->window != state.window) {
        ++state.windowCount;
        ++state.windowUntold;
    }
    if (e) {
        e->failed = true;
        e->window = state.window;
    }
}

// A failure after a delivery opens a "failed" line, at most once a line
// period: within it, a server that comes and goes is summed into the next
// "still failing" line instead, which then also stands for the "failed" one.
void openOutage(Entry* e, int64_t now, const char* dest)
{
    state.failing = true;
    state.outageCount = 0;
    state.outageLost = 0;
    countInWindow(e);
    bool periodOver = !state.anyFailedLine || now - state.failedLineMs >= DELIVERY_LINE_EVERY_MS;
    if (!periodOver)
        return;
    state.keptLineMs = now;
    if (state.windowUntold > 1) {
        tellStillFailing(now);
    } else {
        fprintf(stderr, "delivery to %s failed: %s\n", dest, state.lastReason);
        startWindow(now);
        state.windowCount = 1;  // this reading, told by the line
        if (e)
            e->window = state.window;
    }
    state.anyFailedLine = true;
    state.failedLineMs = now;
    state.pairOpen = true;
}

}  // namespace

// One reading not delivered; `e` is its queue entry, nullptr for one that
// never reached the queue.
void failed(Entry* e, int result, const AnswerStatus& status, const char* dest, int64_t now)
{
    ++state.stats.failures;
    if (state.worksAgainOwed)
        tellWorksAgainKept();
    reasonText(result, status, state.lastReason, state.lastReason + sizeof state.lastReason);
    state.lastDest[0] = '\0';
    (void)strcat1(state.lastDest, state.lastDest + sizeof state.lastDest, dest);
    if (!state.failing) {
        openOutage(e, now, dest);
        return;
    }
    countInWindow(e);
    if (now - state.windowStartMs >= DELIVERY_LINE_EVERY_MS)
        tellStillFailing(now);
}

void delivered(const char* dest)
{
    ++state.stats.delivered;
    if (state.failing) {
        state.failing = false;
        if (state.pairOpen) {
            state.pairOpen = false;
            if (keeping() && state.outageLost == 0) {
                state.worksAgainOwed = true;  // told with the count once the kept ones are sent
                state.worksAgainDest[0] = '\0';
                (void)strcat1(state.worksAgainDest, state.worksAgainDest + sizeof state.worksAgainDest,
                              dest);
            } else {
                char n[COUNT_SIZE];
                fprintf(stderr, "delivery to %s works again after %s not delivered\n", dest,
                        counted(n, keeping() ? state.outageLost : state.outageCount, "reading"));
            }
        }
    }
    state.backoffMs = DELIVERY_BACKOFF_FIRST_MS;
    state.serverAwayUntilMs = 0;
    if (state.hadFailures)
        ++state.keptSent;
}

// A queue that held failed readings and has emptied says so once (not
// when every one of them was dropped).
void tellKeptSent()
{
    if (!state.hadFailures || ringLive > 0 || state.inFlight > 0 || spoolDiskOnly() > 0)
        return;
    if (state.worksAgainOwed) {
        tellWorksAgainKept();
        return;
    }
    if (state.keptSent > 0 && !state.failing) {
        char n[COUNT_SIZE];
        fprintf(stderr, "delivery: %s sent\n", counted(n, state.keptSent, "kept reading"));
    }
    if (state.failing)
        return;
    state.hadFailures = false;
    state.keptSent = 0;
}

void countRefused(const AnswerStatus& status, int64_t now)
{
    ++state.refused;
    state.refusedStatus[0] = '\0';
    reasonText(HTTP_STATUS, status, state.refusedStatus,
               state.refusedStatus + sizeof state.refusedStatus);
    tellRefused(now, false);
}

void tellKept(int64_t now)
{
    if (keeping() && state.hadFailures && ringLive > 0 &&
        now - state.keptLineMs >= DELIVERY_LINE_EVERY_MS) {
        char n[COUNT_SIZE];
        fprintf(stderr, "delivery: %s kept, the oldest from %" PRId64 " s ago\n",
                counted(n, ringLive, "reading"), secondsSince(entryAt(0).queuedMs, now));
        state.keptLineMs = now;
    }
}

// The end of the run: the failures since the last line get a line of their
// own only when the last one is a line period old; otherwise their count is
// returned for the closing line to say.
uint64_t tellFailuresAtFinish(int64_t now)
{
    uint64_t owed = 0;
    if (state.failing && state.windowUntold > 0) {
        if (now - state.lastLineMs >= DELIVERY_LINE_EVERY_MS)
            tellStillFailing(now);
        else
            owed = state.windowUntold;
    }
    if (state.worksAgainOwed)
        tellWorksAgainKept();
    return owed;
}

void tellSpoolStays()
{
    char n[COUNT_SIZE];
    if (spool.on && spool_count() > 0)
        fprintf(stderr, "delivery: %s %s in the spool\n",
                counted(n, spool_count(), "kept reading"), spool_count() == 1 ? "stays" : "stay");
}

// The closing line: what is left unsent, and what no line has told.
void tellUnsent(size_t unsent, uint64_t owed)
{
    char n[COUNT_SIZE];
    char o[COUNT_SIZE];
    if (unsent > 0 && owed > 0)
        fprintf(stderr, "delivery: %s not sent, %s not delivered since the last line\n",
                counted(n, unsent, keeping() ? "kept reading" : "reading"),
                counted(o, owed, "reading"));
    else if (unsent > 0)
        fprintf(stderr, "delivery: %s not sent\n",
                counted(n, unsent, keeping() ? "kept reading" : "reading"));
    else if (owed > 0)
        fprintf(stderr, "delivery: %s not delivered since the last line\n",
                counted(o, owed, "reading"));
}

}  // namespace delivery_queue
