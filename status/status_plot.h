#pragma once
// The plot of one series, drawn on the server as inline SVG so that the
// page needs no script and nothing from elsewhere: the window grows with
// the data there is (STATUS_WINDOW_LADDER, up to the 24 hours kept) unless
// the reader chose 1 h, 6 h or 24 h; the minutes are drawn in at most
// STATUS_PLOT_COLUMNS columns, each the mean as a line over the min-max
// band, a column without readings left as a gap. Time ticks are the
// host's local time, the y range is at least the quantity's own width
// (1 °C, 5 %, 100 ppm) and each column tells its values on hover.
#include <cstdint>
#include <ctime>

#include "status/status_store.h"

enum : int {
    STATUS_PLOT_COLUMNS = 144,
    STATUS_WINDOW_AUTO = 0,
    // What one plot may take at most: per column its band, mean and hover
    // box with its title, and the axes.
    STATUS_PLOT_TEXT_MAX = 4096 + STATUS_PLOT_COLUMNS * 192,
};

// Minutes of the windows the page chooses from, shortest first.
extern const int STATUS_WINDOW_LADDER[];
extern const int STATUS_WINDOW_LADDER_SIZE;

// A window as a link names it: "1h", "6h", "24h"; STATUS_WINDOW_AUTO for
// anything else (nullptr included).
int status_window_parse(const char* text);
// The minutes the plot of `s` shows: `chosen`, or with STATUS_WINDOW_AUTO
// the shortest of the ladder that holds its oldest minute of the day.
int status_window_minutes(const StatusSeries& s, int64_t nowMs, int chosen);
// "10 min", "6 h".
[[nodiscard]] char* status_window_text(char* pos, const char* end, int minutes);

// The min, max and mean of the `minutes` minutes from `firstMinute` (a
// minute number); count 0 when none had a reading.
struct StatusBucket {
    float min;
    float max;
    double mean;
    uint32_t count;
};
StatusBucket status_span(const StatusSeries& s, int64_t firstMinute, int minutes);

// When the plot is drawn: the monotonic and calendar clocks of the same
// moment, and the local time's offset from UTC in seconds.
struct StatusPlotClock {
    int64_t nowMs;
    time_t nowTime;
    long utcOffset;
};
StatusPlotClock status_plot_clock(int64_t nowMs, time_t nowTime);

[[nodiscard]] char* status_plot(char* pos, const char* end, const StatusSeries& s,
                                const StatusPlotClock& clock, int chosen);
