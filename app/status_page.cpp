/*
 * Ties the status server to the options, the event loop and the spool, and carries the page's
 * history from one run to the next. A generation number decides whether there is anything to save:
 * it is noted after a restore and after each successful write, and an equal number skips the work.
 * Restoring and saving share one static buffer, so neither may run inside the other. Stopping has
 * to come before the spool is closed, or the last save is skipped without a word.
 */
#include "app/status_page.h"

#include <cstdio>
#include <cstring>

#include "delivery/delivery.h"
#include "delivery/spool.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/tell.h"
#include "status/status_history.h"
#include "status/status_server.h"
#include "status/status_store.h"
#include "status/status_view.h"

namespace {

const char HISTORY_NOTE[] = "status.history";
constexpr int64_t HISTORY_EVERY_MS = 60000;

// The note's bytes, read at the start and written once a minute.
uint8_t historyBlob[SPOOL_NOTE_MAX];

void restoreHistory()
{
    size_t size = 0;
    if (spool_note_get(HISTORY_NOTE, historyBlob, sizeof historyBlob, size) != SPOOL_OK)
        return;  // none kept yet
    // The reported size is compared with the buffer first, so a longer note is rejected as bad and
    // the decoder never reads past the end.
    int result = size <= sizeof historyBlob
                     ? status_history_decode(historyBlob, size, hostclock_wall_ms(),
                                             hostclock_monotonic_ms())
                     : static_cast<int>(STATUS_HISTORY_BAD);
    if (result == STATUS_HISTORY_FOREIGN)
        tell("status: the history in the spool is of another kind or version; starting "
             "without it\n");
    else if (result != STATUS_HISTORY_OK)
        tell("status: the history in the spool does not hold together; starting "
             "without it\n");
}

void saveHistory(StatusPageRun& run)
{
    // Taken before the encoding, so that a change counted later still differs from savedGeneration
    // and is saved next time.
    uint64_t generation = status_history_generation();
    if (generation == run.savedGeneration || !spool_is_open())
        return;
    int64_t size = status_history_encode(historyBlob, sizeof historyBlob, hostclock_wall_ms(),
                                         hostclock_monotonic_ms());
    if (size < 0) {
        // Told once per run, though each later save still tries the encoding again.
        if (!run.tooLargeTold)
            tell("status: the history is larger than the spool keeps (%d KiB); it is not "
                 "kept\n", SPOOL_NOTE_MAX / 1024);
        run.tooLargeTold = true;
        return;
    }
    // A write that fails is told by the spool; the next minute tries again.
    if (spool_note_set(HISTORY_NOTE, historyBlob, static_cast<size_t>(size)) == SPOOL_OK)
        run.savedGeneration = generation;
}

void onHistoryTime(void* arg)
{
    StatusPageRun& run = *static_cast<StatusPageRun*>(arg);
    run.historyTimer = LOOP_NONE;
    saveHistory(run);
    // The minute is counted from the end of the save, so late rounds are not made up for.
    loop_timer_set(*run.loop, &run.historyTimer, hostclock_monotonic_ms() + HISTORY_EVERY_MS,
                   onHistoryTime, &run, "history");
}

}  // namespace

bool status_page_start(StatusPageRun& run, Loop& loop, const Options& options,
                       const DeliveryQueue& queue)
{
    if (!options.statusOn)
        return true;
    run.loop = &loop;
    run.keepsHistory = spool_is_open();
    if (run.keepsHistory) {
        restoreHistory();
        // Without this, the history just restored could be written back unchanged a minute later.
        run.savedGeneration = status_history_generation();
        loop_timer_set(loop, &run.historyTimer, hostclock_monotonic_ms() + HISTORY_EVERY_MS,
                       onHistoryTime, &run, "history");
    }
    status_view_set_queue(&queue);
    char why[STATUS_WHY_SIZE] = "";
    if (status_server_start(loop, options.status, why, why + sizeof why) != STATUS_OK) {
        tell("--status: %s\n", why);
        return false;
    }
    const StatusAddress& a = options.status;
    bool brackets = a.ipv6 && !a.name[0];
    printf("status page on http://%s%s%s:%d/%s\n", brackets ? "[" : "",
           a.name[0] ? a.name : a.host, brackets ? "]" : "", status_server_port(),
           status_server_loopback() ? ""
                                    : " (reachable from the network, not only from this machine)");
    return true;
}

void status_page_url(const Options& options, char* out, const char* end)
{
    out[0] = '\0';
    const StatusAddress& a = options.status;
    // A wildcard address is still usable when a name was given, since the link then carries the
    // name.
    if (!options.statusOn || (!a.name[0] && (!strcmp(a.host, "0.0.0.0") || !strcmp(a.host, "::"))))
        return;
    bool brackets = a.ipv6 && !a.name[0];
    char* pos = strcat1(out, end, brackets ? "http://[" : "http://");
    pos = strcat1(pos, end, a.name[0] ? a.name : a.host);
    pos = strcat1(pos, end, brackets ? "]:" : ":");
    char port[8];
    // The port comes from the server, not from the options, so the server must have been started.
    snprintf(port, sizeof port, "%d", status_server_port());
    // A URL that does not fit is emptied, because a cut one would lead elsewhere.
    if (!strcat1(strcat1(pos, end, port), end, "/"))
        out[0] = '\0';
}

// The result is dropped: the caller queues the reading for delivery either way.
void status_page_report(const context& c) { (void)status_record_reading(c); }

void status_page_stop(StatusPageRun& run)
{
    // Set only once the loop pointer and the timer are in place, so without --status the null loop
    // is not touched.
    if (run.keepsHistory) {
        loop_timer_cancel(*run.loop, run.historyTimer);
        saveHistory(run);
    }
    status_server_stop();
}
