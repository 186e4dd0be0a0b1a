#include "status/status_plot.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "platform/str.h"
#include "status/status_render.h"
#include "status/status_text.h"

// Each window at most twice the one before: the minutes of readings then
// span at least half the plot, however the data falls on minute bounds.
const int STATUS_WINDOW_LADDER[] = {2, 3, 4, 5, 10, 15, 30, 60, 120, 180, 360, 720, 1440};
const int STATUS_WINDOW_LADDER_SIZE =
    static_cast<int>(sizeof STATUS_WINDOW_LADDER / sizeof STATUS_WINDOW_LADDER[0]);

namespace {

// The data are drawn in a picture stretched over the plot area (the page's
// style gives it AREA_TOP and AREA_HEIGHT in CSS pixels), the labels are
// text of the page placed over it, so that they keep their size at any
// width. A column is 2 units wide so that its middle is whole.
constexpr int AREA_TOP = 20;
constexpr int AREA_HEIGHT = 110;
constexpr int Y_UNITS = 200;  // the picture's height in its own units

struct Choice {
    const char* text;
    int minutes;
};
const Choice CHOICES[] = {{"1h", 60}, {"6h", 360}, {"24h", 1440}};

// Minutes between two time ticks for each window of the ladder.
int tickMinutes(int window)
{
    if (window <= 5)
        return 1;
    if (window <= 10)
        return 2;
    if (window <= 30)
        return 5;
    if (window <= 60)
        return 10;
    if (window <= 180)
        return 30;
    if (window <= 360)
        return 60;
    return window <= 720 ? 120 : 240;
}

// The narrowest y range of a quantity, so that noise does not fill the height.
double minimumWidth(int32_t quantity)
{
    switch (quantity) {
    case 3: return 5;
    case 5: return 100;
    default: return 1;
    }
}

struct Frame {
    int64_t firstMinute;  // the window's first minute number
    int window;           // minutes
    int perColumn;        // minutes a column
    int columns;
    double lo;
    double hi;
    double step;  // between two y gridlines
    bool any;
};

double niceStep(double width)
{
    double unit = std::pow(10.0, std::floor(std::log10(width / 5)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (width / (m * unit) <= 5)
            return m * unit;
    return 10 * unit;
}

void fitRange(Frame& f, const StatusSeries& s)
{
    f.any = false;
    for (int c = 0; c < f.columns; ++c) {
        StatusBucket k = status_span(s, f.firstMinute + c * f.perColumn, f.perColumn);
        if (!k.count || !std::isfinite(k.min) || !std::isfinite(k.max))
            continue;
        f.lo = f.any && f.lo < k.min ? f.lo : k.min;
        f.hi = f.any && f.hi > k.max ? f.hi : k.max;
        f.any = true;
    }
    if (!f.any) {
        f.lo = 0;
        f.hi = 1;
    }
    double width = minimumWidth(s.quantity);
    if (f.hi - f.lo < width) {
        double mid = (f.lo + f.hi) / 2;
        f.lo = mid - width / 2;
        f.hi = mid + width / 2;
    }
    f.step = niceStep(f.hi - f.lo);
    f.lo = std::floor(f.lo / f.step) * f.step;
    f.hi = std::ceil(f.hi / f.step) * f.step;
}

Frame frameOf(const StatusSeries& s, const StatusPlotClock& clock, int chosen)
{
    Frame f{};
    f.window = status_window_minutes(s, clock.nowMs, chosen);
    f.perColumn = (f.window + STATUS_PLOT_COLUMNS - 1) / STATUS_PLOT_COLUMNS;
    f.columns = f.window / f.perColumn;
    f.firstMinute = clock.nowMs / STATUS_MINUTE_MS - f.window + 1;
    fitRange(f, s);
    return f;
}

int yOf(const Frame& f, double value)
{
    double r = (f.hi - value) / (f.hi - f.lo);
    r = r < 0 ? 0 : (r > 1 ? 1 : r);
    return static_cast<int>(std::lround(r * Y_UNITS));
}

// The open tag of a label at `left` percent of the width or `top` pixels.
char* labelAt(char* pos, const char* end, const char* cls, const char* property, double at)
{
    pos = strcat1(strcat1(strcat1(pos, end, "<span class=\""), end, cls), end, "\" style=\"");
    pos = strcat1(strcat1(pos, end, property), end, ":");
    pos = status_number(pos, end, at, 1);
    return strcat1(pos, end, property[0] == 'l' ? "%\">" : "px\">");
}

char* xy(char* pos, const char* end, char command, int x, int y)
{
    pos = strcarlong(strcatch(pos, end, command), end, x);
    return strcarlong(strcatch(pos, end, ' '), end, y);
}

// The local minute of the day (0..1439) a minute number stands for.
int localMinute(const StatusPlotClock& clock, int64_t minute)
{
    int64_t calendarMs = static_cast<int64_t>(clock.nowTime) * 1000 + minute * STATUS_MINUTE_MS -
                         clock.nowMs + static_cast<int64_t>(clock.utcOffset) * 1000;
    int64_t m = calendarMs / STATUS_MINUTE_MS;
    m %= 24 * 60;
    return static_cast<int>(m < 0 ? m + 24 * 60 : m);
}

char* clockText(char* pos, const char* end, int minuteOfDay)
{
    int h = minuteOfDay / 60;
    int m = minuteOfDay % 60;
    pos = strcatch(strcatch(pos, end, static_cast<char>('0' + h / 10)), end,
                   static_cast<char>('0' + h % 10));
    pos = strcatch(pos, end, ':');
    return strcatch(strcatch(pos, end, static_cast<char>('0' + m / 10)), end,
                    static_cast<char>('0' + m % 10));
}

char* valueText(char* pos, const char* end, double value, int digits, const char* unit)
{
    pos = status_number(pos, end, value, digits);
    return unit[0] ? status_html(strcatch(pos, end, ' '), end, unit) : pos;
}

// Horizontal gridlines in the nested picture and their labels outside it.
char* yAxis(char* pos, const char* end, const Frame& f, const char* unit, bool inner)
{
    int digits = f.step >= 1 ? 0 : 1;
    int lines = static_cast<int>(std::lround((f.hi - f.lo) / f.step));
    for (int i = 0; i <= lines; ++i) {
        double v = f.lo + i * f.step;
        int y = yOf(f, v);
        if (inner) {
            pos = strcat1(xy(pos, end, 'M', 0, y), end, "H");
            pos = strcarlong(pos, end, 2 * f.columns);
            continue;
        }
        double top = AREA_TOP + static_cast<double>(y) * AREA_HEIGHT / Y_UNITS;
        pos = valueText(labelAt(pos, end, "y", "top", top), end, v, digits, unit);
        pos = strcat1(pos, end, "</span>");
    }
    return pos;
}

// Vertical gridlines at the local time's round minutes, and their labels.
char* xAxis(char* pos, const char* end, const Frame& f, const StatusPlotClock& clock, bool inner)
{
    int every = tickMinutes(f.window);
    for (int i = 0; i < f.window; ++i) {
        int local = localMinute(clock, f.firstMinute + i);
        if (local % every != 0)
            continue;
        if (inner) {
            int x = 2 * i / f.perColumn;
            pos = strcat1(xy(pos, end, 'M', x, 0), end, "V");
            pos = strcarlong(pos, end, Y_UNITS);
            continue;
        }
        double at = static_cast<double>(i) / f.window;
        if (at < 0.04 || at > 0.96)
            continue;  // a label cut by the edge says nothing
        pos = clockText(labelAt(pos, end, "x", "left", at * 100), end, local);
        pos = strcat1(pos, end, "</span>");
    }
    return pos;
}

// For each run of columns with readings: the max rightwards and the min
// back, as steps.
char* band(char* pos, const char* end, const StatusSeries& s, const Frame& f)
{
    int c = 0;
    while (c < f.columns) {
        StatusBucket k = status_span(s, f.firstMinute + c * f.perColumn, f.perColumn);
        if (!k.count) {
            ++c;
            continue;
        }
        int first = c;
        for (; c < f.columns; ++c) {
            k = status_span(s, f.firstMinute + c * f.perColumn, f.perColumn);
            if (!k.count)
                break;
            pos = xy(pos, end, c == first ? 'M' : 'L', 2 * c, yOf(f, k.max));
            pos = xy(pos, end, 'L', 2 * c + 2, yOf(f, k.max));
        }
        for (int back = c - 1; back >= first; --back) {
            k = status_span(s, f.firstMinute + back * f.perColumn, f.perColumn);
            pos = xy(pos, end, 'L', 2 * back + 2, yOf(f, k.min));
            pos = xy(pos, end, 'L', 2 * back, yOf(f, k.min));
        }
        pos = strcatch(pos, end, 'Z');
    }
    return pos;
}

// The means at the columns' middles, a gap where a column has none; a
// lone column is a dot of the round cap.
char* meanLine(char* pos, const char* end, const StatusSeries& s, const Frame& f)
{
    bool inRun = false;
    for (int c = 0; c < f.columns; ++c) {
        StatusBucket k = status_span(s, f.firstMinute + c * f.perColumn, f.perColumn);
        if (!k.count) {
            inRun = false;
            continue;
        }
        pos = xy(pos, end, inRun ? 'L' : 'M', 2 * c + 1, yOf(f, k.mean));
        if (!inRun)
            pos = strcat1(pos, end, "h0");
        inRun = true;
    }
    return pos;
}

// A box over each column with readings whose title tells its values.
char* hoverBoxes(char* pos, const char* end, const StatusSeries& s, const Frame& f,
                 const StatusPlotClock& clock, const char* unit)
{
    for (int c = 0; c < f.columns; ++c) {
        StatusBucket k = status_span(s, f.firstMinute + c * f.perColumn, f.perColumn);
        if (!k.count)
            continue;
        pos = strcarlong(strcat1(pos, end, "<rect class=\"h\" x=\""), end, 2 * c);
        pos = strcarlong(strcat1(pos, end, "\" width=\"2\" height=\""), end, Y_UNITS);
        pos = clockText(strcat1(pos, end, "\"><title>"), end,
                        localMinute(clock, f.firstMinute + c * f.perColumn));
        pos = valueText(strcatch(pos, end, ' '), end, k.mean, 1, unit);
        if (k.max > k.min) {
            pos = status_number(strcat1(pos, end, " ("), end, k.min, 1);
            pos = strcat1(status_number(strcat1(pos, end, " to "), end, k.max, 1), end, ")");
        }
        pos = strcat1(pos, end, "</title></rect>");
    }
    return pos;
}

char* label(char* pos, const char* end, const StatusSeries& s, const Frame& f)
{
    const StatusQuantity& q = status_quantity(s.quantity);
    pos = strcat1(strcat1(pos, end, " role=\"img\" aria-label=\""), end, q.code >= 0 ? q.name : "");
    if (q.code < 0)
        pos = strcarlong(strcat1(pos, end, "type "), end, s.quantity);
    pos = strcarlong(strcat1(pos, end, " of node "), end, s.id);
    return status_window_text(strcat1(pos, end, ", last "), end, f.window);
}

}  // namespace

int status_window_parse(const char* text)
{
    for (const Choice& c : CHOICES)
        if (text && strcmp(text, c.text) == 0)
            return c.minutes;
    return STATUS_WINDOW_AUTO;
}

int status_window_minutes(const StatusSeries& s, int64_t nowMs, int chosen)
{
    if (chosen > 0)
        return chosen;
    int64_t now = nowMs / STATUS_MINUTE_MS;
    int64_t span = 0;
    for (int64_t m = now - STATUS_HISTORY_POINTS + 1; m <= now; ++m)
        if (status_point(s, m)) {
            span = now - m + 1;
            break;
        }
    for (int i = 0; i < STATUS_WINDOW_LADDER_SIZE; ++i)
        if (STATUS_WINDOW_LADDER[i] >= span)
            return STATUS_WINDOW_LADDER[i];
    return STATUS_HISTORY_POINTS;
}

char* status_window_text(char* pos, const char* end, int minutes)
{
    if (minutes < 60)
        return strcat1(strcarlong(pos, end, minutes), end, " min");
    return strcat1(strcarlong(pos, end, minutes / 60), end, " h");
}

StatusBucket status_span(const StatusSeries& s, int64_t firstMinute, int minutes)
{
    StatusBucket k{0, 0, 0, 0};
    double sum = 0;
    for (int64_t m = firstMinute; m < firstMinute + minutes; ++m) {
        const StatusPoint* p = status_point(s, m);
        if (!p)
            continue;
        k.min = !k.count || p->min < k.min ? p->min : k.min;
        k.max = !k.count || p->max > k.max ? p->max : k.max;
        sum += p->sum;
        k.count += p->count;
    }
    k.mean = k.count ? sum / k.count : 0;
    return k;
}

StatusPlotClock status_plot_clock(int64_t nowMs, time_t nowTime)
{
    tm parts{};
    long offset = localtime_r(&nowTime, &parts) ? parts.tm_gmtoff : 0;
    return StatusPlotClock{nowMs, nowTime, offset};
}

char* status_plot(char* pos, const char* end, const StatusSeries& s, const StatusPlotClock& clock,
                  int chosen)
{
    Frame f = frameOf(s, clock, chosen);
    const char* unit = status_quantity(s.quantity).unit;
    pos = strcat1(pos, end, "<div class=\"plot\"><span class=\"w\">last ");
    pos = strcat1(status_window_text(pos, end, f.window), end, "</span><svg");
    pos = strcarlong(strcat1(label(pos, end, s, f), end, "\" viewBox=\"0 0 "), end, 2 * f.columns);
    pos = strcarlong(strcatch(pos, end, ' '), end, Y_UNITS);
    pos = strcat1(pos, end, "\" preserveAspectRatio=\"none\"><rect width=\"100%\" height=\"100%\" "
                            "class=\"area\"/><path class=\"grid\" d=\"");
    pos = xAxis(yAxis(pos, end, f, unit, true), end, f, clock, true);
    pos = strcat1(pos, end, "\"/>");
    if (f.any) {
        pos = strcat1(band(strcat1(pos, end, "<path class=\"band\" d=\""), end, s, f), end, "\"/>");
        pos = strcat1(meanLine(strcat1(pos, end, "<path class=\"mean\" d=\""), end, s, f), end,
                      "\"/>");
        pos = hoverBoxes(pos, end, s, f, clock, unit);
    }
    pos = strcat1(pos, end, "</svg>");
    pos = xAxis(yAxis(pos, end, f, unit, false), end, f, clock, false);
    if (!f.any)
        pos = strcat1(pos, end, "<span class=\"e\">no reading in this window</span>");
    return strcat1(pos, end, "</div>");
}
