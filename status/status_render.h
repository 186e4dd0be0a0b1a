#pragma once
// The three status outputs of one StatusView, each written whole into
// [pos, end) by platform/str.h rules (nullptr when it does not fit):
//   the HTML page for "/": no external resource, a table of the sensor
//     nodes with an inline SVG plot of the last 24 hours each, and a small
//     script that refreshes the figures from the JSON every 10 s (the page
//     works without it);
//   the Prometheus text exposition (format 0.0.4) for "/metrics";
//   the JSON for "/api/state.json": what the page shows.
#include <cstdint>

#include "status/status_view.h"

enum : int {
    // The plot draws the history in buckets of this many minutes.
    STATUS_PLOT_BUCKET_MINUTES = 10,
    STATUS_PLOT_BUCKETS = STATUS_HISTORY_POINTS / STATUS_PLOT_BUCKET_MINUTES,
    // What one series may take at most in an output: its table row or
    // metric lines (under 1 KiB) and its plot or history: a band of
    // 4 x 144 points and a line of 144, each at most 10 characters, or
    // 144 history entries of at most 40.
    STATUS_SERIES_TEXT_MAX = 1024 + 5 * STATUS_PLOT_BUCKETS * 10,
    // The parts of an output that do not grow with the series: head,
    // style, script, receiver and delivery.
    STATUS_FIXED_TEXT_MAX = 16 * 1024,
    STATUS_RENDER_SIZE = STATUS_FIXED_TEXT_MAX + STATUS_SERIES_MAX * STATUS_SERIES_TEXT_MAX,
};
static_assert(STATUS_HISTORY_POINTS % STATUS_PLOT_BUCKET_MINUTES == 0, "whole buckets");

// What a quantity (the reading's type code without its signal bit) is called.
struct StatusQuantity {
    int32_t code;        // -1 for the row of any other code
    const char* name;    // "temperature"
    const char* unit;    // as shown: "°C"
    const char* metric;  // Prometheus gauge of its value
};
const StatusQuantity& status_quantity(int32_t code);

// One bucket of the plot: the minutes' min, max and mean; count 0 for none.
struct StatusBucket {
    float min;
    float max;
    double mean;
    uint32_t count;
};
// Bucket `index` (0 the oldest .. STATUS_PLOT_BUCKETS - 1 the newest, which
// ends with the minute of `nowMs`).
StatusBucket status_bucket(const StatusSeries& s, int64_t nowMs, int index);

// "3 s", "5 min", "2 h", "3 d": a duration as the page shows it.
[[nodiscard]] char* status_age(char* pos, const char* end, int64_t seconds);
// "2026-12-19 03:00:00 UTC".
[[nodiscard]] char* status_utc(char* pos, const char* end, time_t t);
// The SVG plot of one series.
[[nodiscard]] char* status_plot(char* pos, const char* end, const StatusSeries& s, int64_t nowMs);

[[nodiscard]] char* status_render_html(char* pos, const char* end, const StatusView& v);
[[nodiscard]] char* status_render_metrics(char* pos, const char* end, const StatusView& v);
[[nodiscard]] char* status_render_json(char* pos, const char* end, const StatusView& v);
