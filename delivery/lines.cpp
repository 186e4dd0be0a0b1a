// What the queue tells on stderr, and when: for each output a failure and
// the outage it opens, its counting windows, the server working again,
// kept readings sent, refusals; for the queue its drops and the kept
// readings; and the lines owed at the end of the run. With one output the
// lines that name no destination say "delivery:"; with several, each
// output's say "delivery to <dest>:".
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "delivery/queue_state.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/tell.h"

namespace delivery_queue {

namespace {

constexpr size_t WHO_SIZE = 16 + HTTP_DEST_SIZE;  // "delivery to <dest>"

// "delivery" with one output, "delivery to <dest>" with several.
const char* who(const DeliveryQueue& q, const DeliveryOutput& o, char (&out)[WHO_SIZE])
{
    char* pos = strcat1(out, out + sizeof out, "delivery");
    if (q.outputCount > 1)
        (void)strcat1(strcat1(pos, out + sizeof out, " to "), out + sizeof out, o.dest);
    return out;
}

}  // namespace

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

namespace {

bool anyDrops(const DeliveryQueue& q)
{
    for (int i = 0; i < q.outputCount; ++i) {
        for (uint64_t n : q.outputs[i].lines.drops) {
            if (n)
                return true;
        }
    }
    return q.endedDrops != 0;
}

// One output's drops, each kind in a line: "delivery:" with one output,
// "delivery to <dest>:" with several, whose counts may differ.
void tellOutputDrops(const DeliveryQueue& q, DeliveryOutput& o)
{
    uint64_t (&d)[DELIVERY_DROP_KINDS] = o.lines.drops;
    char n[COUNT_SIZE];
    char w[WHO_SIZE] = "";
    (void)who(q, o, w);
    if (d[DELIVERY_DROP_OVERFLOW] && keeping(q))
        tell("%s: %s dropped (more than %d kept)\n", w,
             counted(n, d[DELIVERY_DROP_OVERFLOW], "kept reading"), DELIVERY_QUEUE_CAP);
    else if (d[DELIVERY_DROP_OVERFLOW])
        tell("%s: %s dropped (more than %d waiting)\n", w,
             counted(n, d[DELIVERY_DROP_OVERFLOW], "reading"), DELIVERY_QUEUE_CAP);
    if (d[DELIVERY_DROP_AGED])
        tell("%s: %s dropped (older than %s)\n", w,
             counted(n, d[DELIVERY_DROP_AGED], "kept reading"), q.keepText);
    if (d[DELIVERY_DROP_TRIMMED])
        tell("%s: %s dropped (spool larger than %s)\n", w,
             counted(n, d[DELIVERY_DROP_TRIMMED], "kept reading"), q.spool.maxText);
    for (uint64_t& k : d)
        k = 0;
}

}  // namespace

void tellDrops(DeliveryQueue& q, int64_t now, bool force)
{
    if (!anyDrops(q))
        return;
    if (q.dropLineShown && !force && now - q.dropLineMs < DELIVERY_LINE_EVERY_MS)
        return;
    for (int i = 0; i < q.outputCount; ++i)
        tellOutputDrops(q, q.outputs[i]);
    char n[COUNT_SIZE];
    if (q.endedDrops)
        tell("delivery: %s dropped (owed only to %s, which was ended)\n",
                counted(n, q.endedDrops, "kept reading"), q.endedDest);
    q.endedDrops = 0;
    q.dropLineMs = now;
    q.dropLineShown = true;
}

void tellRefused(const DeliveryQueue& q, DeliveryOutput& o, int64_t now, bool force)
{
    DeliveryLines& l = o.lines;
    if (!l.refused)
        return;
    if (l.refusedLineShown && !force && now - l.refusedLineMs < DELIVERY_LINE_EVERY_MS)
        return;
    char n[COUNT_SIZE];
    if (!l.refusedRedirect) {
        char w[WHO_SIZE] = "";
        tell("%s: %s refused by the server (%s)\n", who(q, o, w),
                counted(n, l.refused, "reading"), l.refusedStatus);
    } else if (l.refused == 1) {
        tell("delivery to %s refused: %s%s%s\n", l.refusedDest, l.refusedStatus,
                l.refusedTarget[0] ? ", to " : "", l.refusedTarget);
    } else {
        tell("delivery to %s refused %s: %s%s%s\n", l.refusedDest,
                counted(n, l.refused, "reading"), l.refusedStatus,
                l.refusedTarget[0] ? ", to " : "", l.refusedTarget);
    }
    l.refused = 0;
    l.refusedLineMs = now;
    l.refusedLineShown = true;
}

void countLoss(DeliveryQueue& q, DeliveryOutput& o, uint64_t n)
{
    o.stats.notDelivered += n;
    q.stats.notDelivered += n;
    if (o.lines.failing)
        o.lines.outageLost += n;
}

void countDrops(DeliveryQueue& q, DeliveryOutput& o, int kind, uint64_t n)
{
    o.stats.dropped += n;
    q.stats.dropped += n;
    o.stats.notDelivered += n;
    q.stats.notDelivered += n;
    if (o.lines.failing)
        o.lines.outageLost += n;
    o.lines.drops[kind] += n;
}

namespace {

void reasonText(int result, const AnswerStatus& status, char* out, const char* end)
{
    // An output without a server (a file) says in its own words why.
    if ((result == HTTP_NO_CONNECT || result == HTTP_NO_SEND) && status.reason[0]) {
        (void)strcat1(out, end, status.reason);
        return;
    }
    switch (result) {
    case HTTP_NO_SOCKET:
    case HTTP_NO_CONNECT: (void)strcat1(out, end, "no connection"); return;
    case HTTP_NO_SEND: (void)strcat1(out, end, "cannot send"); return;
    case HTTP_NO_RECEIVE: (void)strcat1(out, end, "no answer"); return;
    case HTTP_NOT_HTTP: (void)strcat1(out, end, "not an HTTP answer"); return;
    case HTTP_CLOSED_EMPTY: (void)strcat1(out, end, "closed without an answer"); return;
    case HTTP_NO_NAME: (void)strcat1(out, end, "name not found"); return;
    case HTTP_NAME_TIMEOUT: (void)strcat1(out, end, "name lookup timed out"); return;
    case HTTP_NAME_FAILED: (void)strcat1(out, end, "name lookup failed"); return;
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
void startWindow(DeliveryLines& l, int64_t now)
{
    ++l.window;
    l.windowCount = 0;
    l.windowUntold = 0;
    l.windowStartMs = now;
    l.lastLineMs = now;
}

void tellStillFailing(DeliveryLines& l, int64_t now)
{
    char n[COUNT_SIZE];
    tell("delivery to %s still failing: %s not delivered in the last %" PRId64 " s (%s)\n",
            l.lastDest, counted(n, l.windowCount, "reading"), secondsSince(l.windowStartMs, now),
            l.lastReason);
    startWindow(l, now);
}

void tellWorksAgainKept(DeliveryLines& l)
{
    char n[COUNT_SIZE];
    tell("delivery to %s works again; %s sent\n", l.worksAgainDest,
            counted(n, l.keptSent, "kept reading"));
    l.worksAgainOwed = false;
    l.hadFailures = false;
    l.keptSent = 0;
}

// One more reading not delivered in this window, each reading once.
void countInWindow(DeliveryLines& l, DeliveryProgress* p)
{
    if (!p || !p->failed)
        ++l.outageCount;
    if (!p || p->window != l.window) {
        ++l.windowCount;
        ++l.windowUntold;
    }
    if (p) {
        p->failed = 1;
        p->window = l.window;
    }
}

// A failure after a delivery opens a "failed" line, at most once a line
// period: within it, a server that comes and goes is summed into the next
// "still failing" line instead, which then also stands for the "failed" one.
void openOutage(DeliveryQueue& q, DeliveryLines& l, DeliveryProgress* p, int64_t now,
                const char* dest)
{
    l.failing = true;
    l.outageCount = 0;
    l.outageLost = 0;
    countInWindow(l, p);
    bool periodOver = !l.anyFailedLine || now - l.failedLineMs >= DELIVERY_LINE_EVERY_MS;
    if (!periodOver)
        return;
    q.keptLineMs = now;
    if (l.windowUntold > 1) {
        tellStillFailing(l, now);
    } else {
        tell("delivery to %s failed: %s\n", dest, l.lastReason);
        startWindow(l, now);
        l.windowCount = 1;  // this reading, told by the line
        if (p)
            p->window = l.window;
    }
    l.anyFailedLine = true;
    l.failedLineMs = now;
    l.pairOpen = true;
}

}  // namespace

// One reading not delivered by `o`; `p` is its progress, nullptr for one
// that never reached the queue.
void failed(DeliveryQueue& q, DeliveryOutput& o, DeliveryProgress* p, int result,
            const AnswerStatus& status, const char* dest, int64_t now)
{
    DeliveryLines& l = o.lines;
    ++o.stats.failures;
    ++q.stats.failures;
    if (l.worksAgainOwed)
        tellWorksAgainKept(l);
    l.lastReason[0] = '\0';
    reasonText(result, status, l.lastReason, l.lastReason + sizeof l.lastReason);
    l.lastDest[0] = '\0';
    (void)strcat1(l.lastDest, l.lastDest + sizeof l.lastDest, dest);
    if (!l.failing) {
        openOutage(q, l, p, now, dest);
        return;
    }
    countInWindow(l, p);
    if (now - l.windowStartMs >= DELIVERY_LINE_EVERY_MS)
        tellStillFailing(l, now);
}

void delivered(DeliveryQueue& q, DeliveryOutput& o, const char* dest)
{
    DeliveryLines& l = o.lines;
    ++o.stats.delivered;
    ++q.stats.delivered;
    if (l.failing) {
        l.failing = false;
        if (l.pairOpen) {
            l.pairOpen = false;
            if (keeping(q) && l.outageLost == 0) {
                l.worksAgainOwed = true;  // told with the count once the kept ones are sent
                l.worksAgainDest[0] = '\0';
                (void)strcat1(l.worksAgainDest, l.worksAgainDest + sizeof l.worksAgainDest, dest);
            } else {
                char n[COUNT_SIZE];
                tell("delivery to %s works again after %s not delivered\n", dest,
                        counted(n, keeping(q) ? l.outageLost : l.outageCount, "reading"));
            }
        }
    }
    o.backoffMs = DELIVERY_BACKOFF_FIRST_MS;
    o.awayUntilMs = 0;
    o.roundMs = 0;
    if (l.hadFailures)
        ++l.keptSent;
}

namespace {

// "kept readings sent", at most once a line period; what comes within it
// is summed into the next.
void tellKeptSentLine(const DeliveryQueue& q, DeliveryOutput& o, int64_t now, bool force)
{
    DeliveryLines& l = o.lines;
    if (l.keptSentOwed == 0)
        return;
    if (l.keptSentShown && !force && now - l.keptSentLineMs < DELIVERY_LINE_EVERY_MS)
        return;
    char n[COUNT_SIZE];
    char w[WHO_SIZE] = "";
    tell("%s: %s sent\n", who(q, o, w), counted(n, l.keptSentOwed, "kept reading"));
    l.keptSentOwed = 0;
    l.keptSentShown = true;
    l.keptSentLineMs = now;
}

}  // namespace

// An output that held failed readings and owes nothing more says so once
// (not when every one of them was dropped).
void tellKeptSent(DeliveryQueue& q, DeliveryOutput& o, int64_t now, bool force)
{
    DeliveryLines& l = o.lines;
    tellKeptSentLine(q, o, now, force);
    if (!l.hadFailures || o.owing > 0 || o.inFlight > 0 || diskOwedBy(q, o) > 0)
        return;
    if (l.worksAgainOwed) {
        tellWorksAgainKept(l);
        return;
    }
    if (l.keptSent > 0 && !l.failing) {
        l.keptSentOwed += l.keptSent;
        tellKeptSentLine(q, o, now, force);
    }
    if (l.failing)
        return;
    l.hadFailures = false;
    l.keptSent = 0;
}

void countRefused(DeliveryQueue& q, DeliveryOutput& o, const AnswerStatus& status,
                  const char* dest, int64_t now)
{
    DeliveryLines& l = o.lines;
    ++o.stats.failures;
    ++q.stats.failures;
    ++o.stats.refused;
    ++q.stats.refused;
    ++l.refused;
    l.refusedStatus[0] = '\0';
    reasonText(HTTP_STATUS, status, l.refusedStatus, l.refusedStatus + sizeof l.refusedStatus);
    l.refusedRedirect = status.code >= 300 && status.code <= 399;
    l.refusedDest[0] = '\0';
    (void)strcat1(l.refusedDest, l.refusedDest + sizeof l.refusedDest, dest);
    l.refusedTarget[0] = '\0';
    (void)strcat1(l.refusedTarget, l.refusedTarget + sizeof l.refusedTarget,
                  l.refusedRedirect ? status.location : "");
    tellRefused(q, o, now, false);
}

void countPartialRefusal(DeliveryQueue& q, DeliveryOutput& o, const char* dest, uint64_t refused,
                         uint64_t n, const char* reason, int64_t now)
{
    DeliveryLines& l = o.lines;
    o.stats.failures += refused;
    q.stats.failures += refused;
    o.stats.refused += refused;
    q.stats.refused += refused;
    for (uint64_t i = 0; i < refused; ++i)
        countLoss(q, o);
    bool due = !l.refusedLineShown || now - l.refusedLineMs >= DELIVERY_LINE_EVERY_MS;
    if (due && !l.refused) {
        char c[COUNT_SIZE];
        tell("delivery to %s refused %s of a batch of %" PRIu64 " (partial write): %s\n",
         dest, counted(c, refused, "reading"), n, reason);
        l.refusedLineMs = now;
        l.refusedLineShown = true;
        return;
    }
    l.refused += refused;
    l.refusedRedirect = false;
    l.refusedStatus[0] = '\0';
    (void)strcat1(l.refusedStatus, l.refusedStatus + sizeof l.refusedStatus, "partial write");
    tellRefused(q, o, now, false);
}

void tellBatchHalved(const char* dest, const char* why, uint64_t n, uint32_t lines)
{
    char c[COUNT_SIZE];
    tell("delivery to %s: a batch of %s too large (%s), at most %u a request from now on\n",
         dest, counted(c, n, "reading"), why, lines);
}

// A broker that took a reading and refused it (MQTT 5): the broker works,
// so no outage; the first refusal of a line period is told with its
// destination, the later ones are summed into the output's refusal line.
void countBrokerRefusal(DeliveryQueue& q, DeliveryOutput& o, const char* dest,
                        const AnswerStatus& status, int64_t now)
{
    DeliveryLines& l = o.lines;
    ++o.stats.refused;
    ++q.stats.refused;
    bool due = !l.refusedLineShown || now - l.refusedLineMs >= DELIVERY_LINE_EVERY_MS;
    if (due && !l.refused) {
        tell("delivery to %s refused: %s\n", dest, status.reason);
        l.refusedLineMs = now;
        l.refusedLineShown = true;
        return;
    }
    ++l.refused;
    l.refusedRedirect = false;
    l.refusedStatus[0] = '\0';
    (void)strcat1(l.refusedStatus, l.refusedStatus + sizeof l.refusedStatus, status.reason);
    tellRefused(q, o, now, false);
}

void tellKept(DeliveryQueue& q, int64_t now)
{
    bool hadFailures = false;
    for (int i = 0; i < q.outputCount; ++i)
        hadFailures = hadFailures || q.outputs[i].lines.hadFailures;
    if (keeping(q) && hadFailures && q.live > 0 && now - q.keptLineMs >= DELIVERY_LINE_EVERY_MS) {
        char n[COUNT_SIZE];
        tell("delivery: %s kept, the oldest from %" PRId64 " s ago\n",
                counted(n, q.live, "reading"), secondsSince(entryAt(q, 0).queuedMs, now));
        q.keptLineMs = now;
    }
}

// The end of the run: the failures since the last line get a line of their
// own only when the last one is a line period old; otherwise their count is
// returned for the closing line to say.
uint64_t tellFailuresAtFinish(DeliveryQueue&, DeliveryOutput& o, int64_t now)
{
    DeliveryLines& l = o.lines;
    uint64_t owed = 0;
    if (l.failing && l.windowUntold > 0) {
        if (now - l.lastLineMs >= DELIVERY_LINE_EVERY_MS)
            tellStillFailing(l, now);
        else
            owed = l.windowUntold;
    }
    if (l.worksAgainOwed)
        tellWorksAgainKept(l);
    return owed;
}

// What the spool holds at the end: the readings kept for the next run,
// and apart from them the delivered ones whose removal could not be
// written (a full disk), which the next run sends again.
void tellSpoolStays(const DeliveryQueue& q)
{
    char n[COUNT_SIZE];
    if (!q.spool.on)
        return;
    uint64_t rows = spool_count();
    uint64_t delivered = q.spool.goneCount + q.spool.unremoved;
    if (delivered > rows)
        delivered = rows;
    uint64_t kept = rows - delivered;
    if (kept > 0)
        tell("delivery: %s %s in the spool\n", counted(n, kept, "kept reading"),
             kept == 1 ? "stays" : "stay");
    if (delivered > 0)
        tell("delivery: %s not removed from the spool, sent again after a restart\n",
             counted(n, delivered, "delivered reading"));
}

// The closing line: what is left unsent, and what no line has told.
void tellUnsent(const DeliveryQueue& q, const DeliveryOutput& o, uint64_t unsent, uint64_t owed)
{
    char n[COUNT_SIZE];
    char d[COUNT_SIZE];
    char w[WHO_SIZE] = "";
    const char* what = keeping(q) ? "kept reading" : "reading";
    if (unsent > 0 && owed > 0)
        tell("%s: %s not sent, %s not delivered since the last line\n", who(q, o, w),
                counted(n, unsent, what), counted(d, owed, "reading"));
    else if (unsent > 0)
        tell("%s: %s not sent\n", who(q, o, w), counted(n, unsent, what));
    else if (owed > 0)
        tell("%s: %s not delivered since the last line\n", who(q, o, w),
                counted(d, owed, "reading"));
}

// After a reload: an output whose destination changed says where its
// kept readings go now.
void tellDestination(DeliveryQueue& q, DeliveryOutput& o)
{
    char dest[HTTP_DEST_SIZE];
    destinationOf(outputUrl(o), dest, dest + sizeof dest);
    if (strcmp(dest, o.dest) == 0)
        return;
    uint64_t kept = o.owing + diskOwedBy(q, o);
    if (kept > 0) {
        char n[COUNT_SIZE];
        tell("delivery: %s now %s to %s\n", counted(n, kept, "kept reading"),
                kept == 1 ? "goes" : "go", dest);
    }
    o.dest[0] = '\0';
    (void)strcat1(o.dest, o.dest + sizeof o.dest, dest);
}

}  // namespace delivery_queue
