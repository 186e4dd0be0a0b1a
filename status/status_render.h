#pragma once
// The three status outputs of one StatusView, each written whole into
// [pos, end) by platform/str.h rules (nullptr when it does not fit):
//   the HTML page for "/": no external resource, the health line, the
//     receiver, delivery and a table of the sensor nodes (cards on a
//     phone) with a plot each (status/status_plot.h), and a small script
//     that refreshes all of it from the JSON every 10 s (the page works
//     without it);
//   the Prometheus text exposition (format 0.0.4) for "/metrics"
//     (status/status_metrics.cpp);
//   the JSON for "/api/state.json": what the page shows, with the page's
//     changing parts as HTML for its script.
#include <cstdint>

#include "status/status_plot.h"
#include "status/status_view.h"

enum : int {
    // The JSON's history is in buckets of this many minutes.
    STATUS_PLOT_BUCKET_MINUTES = 10,
    STATUS_PLOT_BUCKETS = STATUS_HISTORY_POINTS / STATUS_PLOT_BUCKET_MINUTES,
    // What one series may take at most in an output: its table row or
    // metric lines (under 2 KiB), its history (144 entries of at most 40)
    // and its plot, twice in the JSON (its HTML escaped: at most 6/5).
    STATUS_SERIES_TEXT_MAX = 2048 + STATUS_PLOT_BUCKETS * 40 + 3 * STATUS_PLOT_TEXT_MAX,
    // What one output of the delivery takes at most in the page: its
    // destination and reason escaped (at most 6 bytes a byte) and the rest
    // of its list; in all of an output (the page, the JSON with the page's
    // HTML escaped once more, the metrics) four times that.
    STATUS_OUTPUT_HTML_MAX = 6 * (HTTP_DEST_SIZE + STATUS_REASON_SIZE) + 1024,
    STATUS_OUTPUT_TEXT_MAX = 4 * STATUS_OUTPUT_HTML_MAX,
    // The parts of an output that do not grow with the series: head,
    // style, script, receiver and delivery, and each output of it.
    STATUS_FIXED_TEXT_MAX = 24 * 1024 + DELIVERY_OUTPUTS_MAX * STATUS_OUTPUT_TEXT_MAX,
    STATUS_RENDER_SIZE = STATUS_FIXED_TEXT_MAX + STATUS_SERIES_MAX * STATUS_SERIES_TEXT_MAX,
};
static_assert(STATUS_HISTORY_POINTS % STATUS_PLOT_BUCKET_MINUTES == 0, "whole buckets");

// What a quantity (the reading's type code without its signal bit) is called.
struct StatusQuantity {
    int32_t code;        // -1 for the row of any other code
    const char* name;    // "temperature", as the broker's payload names it
    const char* unit;    // as shown: "°C"
    const char* metric;  // Prometheus gauge of its value
};
const StatusQuantity& status_quantity(int32_t code);

// An output's state: "delivering", "failing", "waiting" (nothing sent
// yet) or "ended" (its --also file gone at a reload).
const char* status_output_state(const StatusOutput& o);

// Bucket `index` of the JSON's history (0 the oldest .. STATUS_PLOT_BUCKETS
// - 1 the newest, which ends with the minute of `nowMs`).
StatusBucket status_bucket(const StatusSeries& s, int64_t nowMs, int index);

// "3 s", "5 min", "2 h", "3 d": a duration as the page shows it.
[[nodiscard]] char* status_age(char* pos, const char* end, int64_t seconds);
// "2026-12-19 03:00:00 UTC".
[[nodiscard]] char* status_utc(char* pos, const char* end, time_t t);

[[nodiscard]] char* status_render_html(char* pos, const char* end, const StatusView& v);
[[nodiscard]] char* status_render_metrics(char* pos, const char* end, const StatusView& v);
[[nodiscard]] char* status_render_json(char* pos, const char* end, const StatusView& v);
