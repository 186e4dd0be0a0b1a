#include "status/status_render.h"

#include <cmath>
#include <cstring>

#include "platform/str.h"
#include "status/status_text.h"

namespace {

const StatusQuantity QUANTITIES[] = {
    {1, "temperature", "\xC2\xB0" "C", "tavrix_temperature_celsius"},
    {3, "humidity", "%", "tavrix_humidity_percent"},
    {5, "co2", "ppm", "tavrix_co2_ppm"},
    {-1, "", "", "tavrix_reading_value"},
};
constexpr int QUANTITY_COUNT = sizeof QUANTITIES / sizeof QUANTITIES[0];
constexpr int VALUE_DIGITS = 2;
constexpr int SIGNAL_DIGITS = 2;

// Plot geometry: one column of 2 units per bucket, the values between
// PLOT_TOP and PLOT_BOTTOM.
constexpr int PLOT_COLUMN = 2;
constexpr int PLOT_WIDTH = STATUS_PLOT_BUCKETS * PLOT_COLUMN;
constexpr int PLOT_HEIGHT = 60;
constexpr int PLOT_TOP = 4;
constexpr int PLOT_BOTTOM = 56;

int64_t secondsAgo(const StatusView& v, int64_t thenMs)
{
    int64_t ms = v.nowMs - thenMs;
    return ms < 0 ? 0 : ms / 1000;
}

char* twoDigits(char* pos, const char* end, int n)
{
    return strcatch(strcatch(pos, end, static_cast<char>('0' + n / 10 % 10)), end,
                    static_cast<char>('0' + n % 10));
}

char* u64(char* pos, const char* end, uint64_t n) { return strcaru64(pos, end, n); }

char* i64(char* pos, const char* end, int64_t n)
{
    if (n < 0)
        return strcaru64(strcatch(pos, end, '-'), end, static_cast<uint64_t>(-(n + 1)) + 1);
    return strcaru64(pos, end, static_cast<uint64_t>(n));
}

// "<name> <unit>" of a series' quantity for display; other codes by number.
char* quantityName(char* pos, const char* end, const StatusSeries& s)
{
    const StatusQuantity& q = status_quantity(s.quantity);
    if (q.code >= 0)
        return strcat1(pos, end, q.name);
    return strcarlong(strcat1(pos, end, "type "), end, s.quantity);
}

// The label text of a series' quantity: its name, or the code's number.
char* quantityLabel(char* pos, const char* end, const StatusSeries& s)
{
    const StatusQuantity& q = status_quantity(s.quantity);
    return q.code >= 0 ? status_label(pos, end, q.name) : strcarlong(pos, end, s.quantity);
}

// ---------------------------------------------------------------- plot

struct Range {
    double lo;
    double hi;
    bool any;
};

Range plotRange(const StatusSeries& s, int64_t nowMs)
{
    Range r{0, 0, false};
    for (int b = 0; b < STATUS_PLOT_BUCKETS; ++b) {
        StatusBucket k = status_bucket(s, nowMs, b);
        if (!k.count)
            continue;
        if (!r.any || k.min < r.lo)
            r.lo = k.min;
        if (!r.any || k.max > r.hi)
            r.hi = k.max;
        r.any = true;
    }
    if (r.any && r.hi - r.lo < 1e-6) {  // a flat line sits in the middle
        r.lo -= 1;
        r.hi += 1;
    }
    return r;
}

int plotY(const Range& r, double value)
{
    double f = (value - r.lo) / (r.hi - r.lo);
    f = f < 0 ? 0 : (f > 1 ? 1 : f);
    return static_cast<int>(std::lround(PLOT_BOTTOM - f * (PLOT_BOTTOM - PLOT_TOP)));
}

char* point(char* pos, const char* end, char command, int x, int y)
{
    pos = strcatch(pos, end, command);
    pos = strcarlong(pos, end, x);
    return strcarlong(strcatch(pos, end, ' '), end, y);
}

// The min-max band, one column per bucket: for each run of buckets with
// readings, the max rightwards and the min back, as steps.
char* bandPath(char* pos, const char* end, const StatusSeries& s, int64_t nowMs, const Range& r)
{
    int b = 0;
    while (b < STATUS_PLOT_BUCKETS) {
        if (!status_bucket(s, nowMs, b).count) {
            ++b;
            continue;
        }
        int first = b;
        for (; b < STATUS_PLOT_BUCKETS && status_bucket(s, nowMs, b).count; ++b) {
            int y = plotY(r, status_bucket(s, nowMs, b).max);
            pos = point(pos, end, b == first ? 'M' : 'L', b * PLOT_COLUMN, y);
            pos = point(pos, end, 'L', (b + 1) * PLOT_COLUMN, y);
        }
        for (int back = b - 1; back >= first; --back) {
            int y = plotY(r, status_bucket(s, nowMs, back).min);
            pos = point(pos, end, 'L', (back + 1) * PLOT_COLUMN, y);
            pos = point(pos, end, 'L', back * PLOT_COLUMN, y);
        }
        pos = strcatch(pos, end, 'Z');
    }
    return pos;
}

// The newest bucket's mean as a dot, so that a lone reading shows.
char* lastDot(char* pos, const char* end, const StatusSeries& s, int64_t nowMs, const Range& r)
{
    for (int b = STATUS_PLOT_BUCKETS - 1; b >= 0; --b) {
        StatusBucket k = status_bucket(s, nowMs, b);
        if (!k.count)
            continue;
        pos = strcarlong(strcat1(pos, end, "<circle cx=\""), end, b * PLOT_COLUMN + 1);
        pos = strcarlong(strcat1(pos, end, "\" cy=\""), end, plotY(r, k.mean));
        return strcat1(pos, end, "\" r=\"2.5\" fill=\"#1f5f99\"/>");
    }
    return pos;
}

char* meanPath(char* pos, const char* end, const StatusSeries& s, int64_t nowMs, const Range& r)
{
    bool inRun = false;
    for (int b = 0; b < STATUS_PLOT_BUCKETS; ++b) {
        StatusBucket k = status_bucket(s, nowMs, b);
        if (!k.count) {
            inRun = false;
            continue;
        }
        pos = point(pos, end, inRun ? 'L' : 'M', b * PLOT_COLUMN + 1, plotY(r, k.mean));
        inRun = true;
    }
    return pos;
}

// ---------------------------------------------------------------- html

const char HTML_HEAD[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>tavrix_http status</title>\n<link rel=\"icon\" href=\"data:,\">\n<style>\n"
    "body{font-family:sans-serif;margin:0 auto;padding:0.5em;max-width:60em;color:#222}\n"
    "h1{font-size:1.3em}h2{font-size:1.1em;margin-bottom:0.3em}\n"
    "table{border-collapse:collapse;width:100%}\n"
    "th,td{text-align:left;padding:0.2em 0.5em;border-bottom:1px solid #ddd}\n"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}\n"
    "tr.plot td{border-bottom:2px solid #bbb}\n"
    "svg{width:100%;max-width:36em;height:auto;display:block}\n"
    ".wrap{overflow-x:auto}.bad{color:#a00}.ok{color:#060}\n"
    "dl{display:grid;grid-template-columns:max-content auto;gap:0.1em 1em;margin:0}\n"
    "dd{margin:0}\n"
    "</style>\n</head>\n<body>\n<h1>tavrix_http</h1>\n";

// Refreshes the figures from the JSON every 10 s; a node the page does not
// show yet (or one it shows no more) reloads it, which also redraws the plots.
const char HTML_SCRIPT[] =
    "<script>\n"
    "(function(){\n"
    "function age(s){return s<60?s+\" s\":s<3600?Math.floor(s/60)+\" min\":"
    "s<86400?Math.floor(s/3600)+\" h\":Math.floor(s/86400)+\" d\";}\n"
    "function set(id,text){var e=document.getElementById(id);if(e)e.textContent=text;}\n"
    "function show(j){\n"
    "var d=j.delivery;set(\"delivered\",d.delivered);set(\"not-delivered\",d.not_delivered);"
    "set(\"kept\",d.kept);\n"
    "var rows=document.querySelectorAll(\"tr.node\"),missing=rows.length!==j.nodes.length;\n"
    "j.nodes.forEach(function(n){var k=\"n\"+n.id+\"-\"+n.type;"
    "if(!document.getElementById(k)){missing=true;return;}\n"
    "set(k+\"-value\",n.value===null?\"\":n.value.toFixed(2)+\" \"+n.unit);"
    "set(k+\"-age\",age(n.age_seconds));\n"
    "set(k+\"-signal\",n.signal===null?\"-\":n.signal.toFixed(2)+\" dBm\");"
    "set(k+\"-hour\",n.readings_last_hour);});\n"
    "document.body.setAttribute(\"data-refreshed\",j.time);\n"
    "if(missing)location.reload();}\n"
    "setInterval(function(){fetch(\"/api/state.json\",{cache:\"no-store\"})"
    ".then(function(r){return r.json();}).then(show).catch(function(){});},10000);\n"
    "})();\n"
    "</script>\n";

char* htmlReceiver(char* pos, const char* end, const StatusView& v)
{
    pos = strcat1(pos, end, "<section id=\"receiver\">\n<h2>Receiver</h2>\n<dl>\n<dt>receiver</dt><dd>");
    if (v.receiverFound) {
        pos = strcat1(pos, end, "<span class=\"ok\">found</span>");
        if (v.receiverPort[0])
            pos = status_html(strcat1(pos, end, " on port "), end, v.receiverPort);
        pos = strcarlong(strcat1(pos, end, " (bus "), end, v.bus);
        pos = strcat1(strcarlong(strcat1(pos, end, ", device "), end, v.device), end, ")");
    } else {
        pos = strcat1(pos, end, "<span class=\"bad\">not found</span>");
    }
    pos = strcat1(pos, end, "</dd>\n<dt>clock last set</dt><dd>");
    if (v.clockSetAt) {
        pos = status_utc(pos, end, v.clockSetAt);
        int64_t ago = static_cast<int64_t>(v.nowTime - v.clockSetAt);
        pos = strcat1(status_age(strcat1(pos, end, " ("), end, ago < 0 ? 0 : ago), end, " ago)");
    } else {
        pos = strcat1(pos, end, "not yet");
    }
    pos = u64(strcat1(pos, end, "</dd>\n<dt>polling passes</dt><dd>"), end, v.passes);
    return strcat1(pos, end, "</dd>\n</dl>\n</section>\n");
}

char* htmlDelivery(char* pos, const char* end, const StatusView& v)
{
    const DeliveryStats& d = v.delivery;
    pos = strcat1(pos, end, "<section id=\"delivery\">\n<h2>Delivery</h2>\n<dl>\n<dt>to</dt><dd>");
    pos = status_html(pos, end, v.destination[0] ? v.destination : "no server");
    pos = u64(strcat1(pos, end, "</dd>\n<dt>delivered</dt><dd id=\"delivered\">"), end, d.delivered);
    pos = u64(strcat1(pos, end, "</dd>\n<dt>not delivered</dt><dd id=\"not-delivered\">"), end,
              d.notDelivered);
    pos = u64(strcat1(pos, end, "</dd>\n<dt>kept</dt><dd id=\"kept\">"), end, d.kept);
    pos = strcat1(pos, end, "</dd>\n<dt>last failure</dt><dd>");
    if (v.lastFailure[0]) {
        pos = status_html(strcat1(pos, end, "<span class=\"bad\">"), end, v.lastFailure);
        pos = strcat1(pos, end, "</span>");
        if (v.lastFailureAt) {
            pos = status_utc(strcat1(pos, end, ", "), end, v.lastFailureAt);
            int64_t ago = static_cast<int64_t>(v.nowTime - v.lastFailureAt);
            pos = strcat1(status_age(strcat1(pos, end, " ("), end, ago < 0 ? 0 : ago), end,
                          " ago)");
        }
    } else {
        pos = strcat1(pos, end, "none");
    }
    return strcat1(pos, end, "</dd>\n</dl>\n</section>\n");
}

// The element id of a series: "n<id>-<type>".
char* seriesKey(char* pos, const char* end, const StatusSeries& s)
{
    return strcarlong(strcatch(strcarlong(strcatch(pos, end, 'n'), end, s.id), end, '-'), end,
                      s.quantity);
}

char* cell(char* pos, const char* end, const StatusSeries& s, const char* part, const char* cls)
{
    pos = strcat1(pos, end, "<td");
    if (cls)
        pos = strcat1(strcat1(strcat1(pos, end, " class=\""), end, cls), end, "\"");
    pos = seriesKey(strcat1(pos, end, " id=\""), end, s);
    return strcat1(strcat1(strcat1(pos, end, "-"), end, part), end, "\">");
}

char* valueText(char* pos, const char* end, const StatusSeries& s)
{
    pos = status_number(pos, end, s.value, VALUE_DIGITS);
    const StatusQuantity& q = status_quantity(s.quantity);
    return q.unit[0] ? status_html(strcatch(pos, end, ' '), end, q.unit) : pos;
}

char* htmlSeries(char* pos, const char* end, const StatusView& v, const StatusSeries& s)
{
    pos = seriesKey(strcat1(pos, end, "<tr class=\"node\" id=\""), end, s);
    pos = strcarlong(strcat1(pos, end, "\"><td>"), end, s.id);
    pos = quantityName(strcat1(pos, end, "</td><td>"), end, s);
    pos = valueText(cell(strcat1(pos, end, "</td>"), end, s, "value", "n"), end, s);
    pos = status_age(cell(strcat1(pos, end, "</td>"), end, s, "age", "n"), end,
                     secondsAgo(v, s.lastMs));
    pos = cell(strcat1(pos, end, "</td>"), end, s, "signal", "n");
    if (s.hasSignal)
        pos = strcat1(status_number(pos, end, s.signalLevel, SIGNAL_DIGITS), end, " dBm");
    else
        pos = strcat1(pos, end, "-");
    pos = u64(cell(strcat1(pos, end, "</td>"), end, s, "hour", "n"), end,
              status_readings_last_hour(s, v.nowMs));
    pos = strcat1(pos, end, "</td></tr>\n<tr class=\"plot\"><td colspan=\"6\">");
    pos = status_plot(pos, end, s, v.nowMs);
    return strcat1(pos, end, "</td></tr>\n");
}

char* htmlNodes(char* pos, const char* end, const StatusView& v)
{
    pos = strcat1(pos, end, "<section id=\"nodes\">\n<h2>Sensor nodes</h2>\n");
    if (v.seriesCount == 0)
        return strcat1(pos, end, "<p>No reading yet.</p>\n</section>\n");
    pos = strcat1(pos, end,
                  "<div class=\"wrap\"><table>\n<thead><tr><th>id</th><th>quantity</th>"
                  "<th>value</th><th>age</th><th>signal</th><th>last hour</th></tr></thead>\n"
                  "<tbody>\n");
    for (int i = 0; i < v.seriesCount; ++i)
        pos = htmlSeries(pos, end, v, *v.series[i]);
    pos = strcat1(pos, end, "</tbody>\n</table></div>\n");
    if (v.seriesRefused)
        pos = strcat1(u64(strcat1(pos, end, "<p>"), end, v.seriesRefused), end,
                      " readings of further nodes are not shown (256 series at most).</p>\n");
    return strcat1(pos, end, "</section>\n");
}

// ---------------------------------------------------------------- metrics

char* family(char* pos, const char* end, const char* name, const char* type, const char* help)
{
    pos = strcat1(strcat1(strcat1(pos, end, "# HELP "), end, name), end, " ");
    pos = strcat1(strcat1(pos, end, help), end, "\n# TYPE ");
    return strcat1(strcat1(strcat1(strcat1(pos, end, name), end, " "), end, type), end, "\n");
}

char* sample(char* pos, const char* end, const char* name, uint64_t value)
{
    return strcat1(u64(strcat1(strcat1(pos, end, name), end, " "), end, value), end, "\n");
}

char* single(char* pos, const char* end, const char* name, const char* type, const char* help,
             uint64_t value)
{
    return sample(family(pos, end, name, type, help), end, name, value);
}

char* seriesLabels(char* pos, const char* end, const char* name, const StatusSeries& s)
{
    pos = strcarlong(strcat1(strcat1(pos, end, name), end, "{id=\""), end, s.id);
    pos = quantityLabel(strcat1(pos, end, "\",type=\""), end, s);
    return strcat1(pos, end, "\"} ");
}

bool anyOf(const StatusView& v, const StatusQuantity& q)
{
    for (int i = 0; i < v.seriesCount; ++i)
        if (&status_quantity(v.series[i]->quantity) == &q)
            return true;
    return false;
}

char* metricsValues(char* pos, const char* end, const StatusView& v)
{
    for (const StatusQuantity& q : QUANTITIES) {
        if (!anyOf(v, q))
            continue;
        pos = family(pos, end, q.metric, "gauge",
                     q.code >= 0 ? "Last value of the sensor node." :
                                   "Last value of a sensor node of another quantity.");
        for (int i = 0; i < v.seriesCount; ++i) {
            const StatusSeries& s = *v.series[i];
            if (&status_quantity(s.quantity) != &q)
                continue;
            pos = status_number(seriesLabels(pos, end, q.metric, s), end, s.value, VALUE_DIGITS);
            pos = strcatch(pos, end, '\n');
        }
    }
    return pos;
}

char* metricsSeries(char* pos, const char* end, const StatusView& v)
{
    if (v.seriesCount == 0)
        return pos;
    pos = family(pos, end, "tavrix_readings_total", "counter",
                 "Readings decoded since the start, by sensor id and quantity.");
    for (int i = 0; i < v.seriesCount; ++i)
        pos = strcatch(u64(seriesLabels(pos, end, "tavrix_readings_total", *v.series[i]), end,
                           v.series[i]->total), end, '\n');
    pos = metricsValues(pos, end, v);
    pos = family(pos, end, "tavrix_signal_dbm", "gauge",
                 "Signal level of the last record that carried one, in dBm.");
    for (int i = 0; i < v.seriesCount; ++i) {
        const StatusSeries& s = *v.series[i];
        if (s.hasSignal)
            pos = strcatch(status_number(seriesLabels(pos, end, "tavrix_signal_dbm", s), end,
                                         s.signalLevel, SIGNAL_DIGITS), end, '\n');
    }
    pos = family(pos, end, "tavrix_last_reading_timestamp_seconds", "gauge",
                 "Calendar time of the last reading, seconds since 1970.");
    for (int i = 0; i < v.seriesCount; ++i) {
        const StatusSeries& s = *v.series[i];
        pos = strcatch(i64(seriesLabels(pos, end, "tavrix_last_reading_timestamp_seconds", s),
                           end, s.lastTime), end, '\n');
    }
    return pos;
}

char* metricsDelivery(char* pos, const char* end, const StatusView& v)
{
    const DeliveryStats& d = v.delivery;
    pos = single(pos, end, "tavrix_readings_delivered_total", "counter",
                 "Readings the server took with a 2xx answer.", d.delivered);
    pos = family(pos, end, "tavrix_readings_not_delivered_total", "counter",
                 "Readings lost: failed without a keep duration, or dropped from the queue.");
    uint64_t failed = d.notDelivered >= d.dropped ? d.notDelivered - d.dropped : 0;
    pos = sample(pos, end, "tavrix_readings_not_delivered_total{reason=\"failed\"}", failed);
    pos = sample(pos, end, "tavrix_readings_not_delivered_total{reason=\"dropped\"}", d.dropped);
    pos = single(pos, end, "tavrix_readings_dropped_total", "counter",
                 "Readings dropped from the queue, too old or too many.", d.dropped);
    pos = single(pos, end, "tavrix_delivery_failures_total", "counter",
                 "Requests that failed, the repeats of kept readings included.", d.failures);
    pos = single(pos, end, "tavrix_queue_readings", "gauge",
                 "Readings waiting in the delivery queue.", d.kept);
    pos = single(pos, end, "tavrix_last_delivery_failure_timestamp_seconds", "gauge",
                 "Calendar time of the last failed request; 0 before any.",
                 static_cast<uint64_t>(v.lastFailureAt > 0 ? v.lastFailureAt : 0));
    if (!v.spoolOn)
        return pos;
    pos = single(pos, end, "tavrix_spool_readings", "gauge", "Readings kept in the spool.",
                 v.spooledReadings);
    return single(pos, end, "tavrix_spool_bytes", "gauge",
                  "Bytes the spool's database and WAL take on the disk.",
                  static_cast<uint64_t>(v.spoolBytes > 0 ? v.spoolBytes : 0));
}

char* metricsReceiver(char* pos, const char* end, const StatusView& v)
{
    pos = single(pos, end, "tavrix_receiver_present", "gauge",
                 "1 while the receiver is open, 0 while it is looked for.", v.receiverFound);
    pos = single(pos, end, "tavrix_clock_settings_total", "counter",
                 "Times the receiver's clock was set.", v.clockSettings);
    pos = single(pos, end, "tavrix_clock_set_timestamp_seconds", "gauge",
                 "Calendar time the receiver's clock was last set; 0 before any.",
                 static_cast<uint64_t>(v.clockSetAt > 0 ? v.clockSetAt : 0));
    pos = single(pos, end, "tavrix_passes_total", "counter", "Polling passes of the receiver.",
                 v.passes);
    return single(pos, end, "tavrix_status_readings_unshown_total", "counter",
                  "Readings of nodes beyond the 256 series the status keeps.", v.seriesRefused);
}

// ---------------------------------------------------------------- json

char* key(char* pos, const char* end, const char* name)
{
    return strcatch(status_json_string(pos, end, name), end, ':');
}

char* jsonNumber(char* pos, const char* end, double value, int digits)
{
    if (!std::isfinite(value) || std::fabs(value) >= 1e15)
        return strcat1(pos, end, "null");
    return status_number(pos, end, value, digits);
}

char* jsonTime(char* pos, const char* end, time_t t)
{
    return t > 0 ? i64(pos, end, t) : strcat1(pos, end, "null");
}

char* jsonReceiver(char* pos, const char* end, const StatusView& v)
{
    pos = key(strcat1(pos, end, "\"receiver\":{"), end, "found");
    pos = strcat1(pos, end, v.receiverFound ? "true" : "false");
    pos = key(strcatch(pos, end, ','), end, "port");
    pos = v.receiverPort[0] ? status_json_string(pos, end, v.receiverPort)
                            : strcat1(pos, end, "null");
    pos = strcarlong(key(strcatch(pos, end, ','), end, "bus"), end, v.receiverFound ? v.bus : 0);
    pos = strcarlong(key(strcatch(pos, end, ','), end, "device"), end,
                     v.receiverFound ? v.device : 0);
    pos = jsonTime(key(strcatch(pos, end, ','), end, "clock_set_time"), end, v.clockSetAt);
    pos = u64(key(strcatch(pos, end, ','), end, "clock_settings"), end, v.clockSettings);
    pos = u64(key(strcatch(pos, end, ','), end, "passes"), end, v.passes);
    return strcatch(pos, end, '}');
}

char* jsonDelivery(char* pos, const char* end, const StatusView& v)
{
    const DeliveryStats& d = v.delivery;
    pos = key(strcat1(pos, end, "\"delivery\":{"), end, "destination");
    pos = v.destination[0] ? status_json_string(pos, end, v.destination)
                           : strcat1(pos, end, "null");
    pos = u64(key(strcatch(pos, end, ','), end, "delivered"), end, d.delivered);
    pos = u64(key(strcatch(pos, end, ','), end, "not_delivered"), end, d.notDelivered);
    pos = u64(key(strcatch(pos, end, ','), end, "kept"), end, d.kept);
    pos = u64(key(strcatch(pos, end, ','), end, "dropped"), end, d.dropped);
    pos = u64(key(strcatch(pos, end, ','), end, "failures"), end, d.failures);
    pos = key(strcatch(pos, end, ','), end, "last_failure");
    pos = v.lastFailure[0] ? status_json_string(pos, end, v.lastFailure)
                           : strcat1(pos, end, "null");
    pos = jsonTime(key(strcatch(pos, end, ','), end, "last_failure_time"), end, v.lastFailureAt);
    return strcatch(pos, end, '}');
}

// [bucket, min, mean, max] for each bucket with readings.
char* jsonHistory(char* pos, const char* end, const StatusSeries& s, int64_t nowMs)
{
    pos = strcatch(key(pos, end, "history"), end, '[');
    bool first = true;
    for (int b = 0; b < STATUS_PLOT_BUCKETS; ++b) {
        StatusBucket k = status_bucket(s, nowMs, b);
        if (!k.count)
            continue;
        pos = strcarlong(strcat1(pos, end, first ? "[" : ",["), end, b);
        pos = jsonNumber(strcatch(pos, end, ','), end, k.min, VALUE_DIGITS);
        pos = jsonNumber(strcatch(pos, end, ','), end, k.mean, VALUE_DIGITS);
        pos = jsonNumber(strcatch(pos, end, ','), end, k.max, VALUE_DIGITS);
        pos = strcatch(pos, end, ']');
        first = false;
    }
    return strcatch(pos, end, ']');
}

char* jsonSeries(char* pos, const char* end, const StatusView& v, const StatusSeries& s)
{
    const StatusQuantity& q = status_quantity(s.quantity);
    pos = strcarlong(key(strcatch(pos, end, '{'), end, "id"), end, s.id);
    pos = strcarlong(key(strcatch(pos, end, ','), end, "type"), end, s.quantity);
    pos = key(strcatch(pos, end, ','), end, "quantity");
    pos = q.code >= 0 ? status_json_string(pos, end, q.name) : strcat1(pos, end, "null");
    pos = status_json_string(key(strcatch(pos, end, ','), end, "unit"), end, q.unit);
    pos = jsonNumber(key(strcatch(pos, end, ','), end, "value"), end, s.value, VALUE_DIGITS);
    pos = i64(key(strcatch(pos, end, ','), end, "age_seconds"), end, secondsAgo(v, s.lastMs));
    pos = jsonTime(key(strcatch(pos, end, ','), end, "last_time"), end, s.lastTime);
    pos = key(strcatch(pos, end, ','), end, "signal");
    pos = s.hasSignal ? jsonNumber(pos, end, s.signalLevel, SIGNAL_DIGITS)
                      : strcat1(pos, end, "null");
    pos = u64(key(strcatch(pos, end, ','), end, "readings_last_hour"), end,
              status_readings_last_hour(s, v.nowMs));
    pos = u64(key(strcatch(pos, end, ','), end, "readings"), end, s.total);
    pos = jsonHistory(strcatch(pos, end, ','), end, s, v.nowMs);
    return strcatch(pos, end, '}');
}

}  // namespace

const StatusQuantity& status_quantity(int32_t code)
{
    for (int i = 0; i < QUANTITY_COUNT - 1; ++i)
        if (QUANTITIES[i].code == code)
            return QUANTITIES[i];
    return QUANTITIES[QUANTITY_COUNT - 1];
}

StatusBucket status_bucket(const StatusSeries& s, int64_t nowMs, int index)
{
    StatusBucket k{0, 0, 0, 0};
    int64_t nowMinute = nowMs / STATUS_MINUTE_MS;
    int64_t first = nowMinute - STATUS_HISTORY_POINTS + 1 +
                    static_cast<int64_t>(index) * STATUS_PLOT_BUCKET_MINUTES;
    double sum = 0;
    for (int64_t m = first; m < first + STATUS_PLOT_BUCKET_MINUTES; ++m) {
        const StatusPoint* p = status_point(s, m);
        if (!p)
            continue;
        if (!k.count || p->min < k.min)
            k.min = p->min;
        if (!k.count || p->max > k.max)
            k.max = p->max;
        sum += p->sum;
        k.count += p->count;
    }
    k.mean = k.count ? sum / k.count : 0;
    return k;
}

char* status_age(char* pos, const char* end, int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    if (seconds < 60)
        return strcat1(i64(pos, end, seconds), end, " s");
    if (seconds < 3600)
        return strcat1(i64(pos, end, seconds / 60), end, " min");
    if (seconds < 86400)
        return strcat1(i64(pos, end, seconds / 3600), end, " h");
    return strcat1(i64(pos, end, seconds / 86400), end, " d");
}

char* status_utc(char* pos, const char* end, time_t t)
{
    tm parts{};
    if (!gmtime_r(&t, &parts))
        return strcat1(pos, end, "?");
    pos = strcarlong(pos, end, parts.tm_year + 1900);
    pos = twoDigits(strcatch(pos, end, '-'), end, parts.tm_mon + 1);
    pos = twoDigits(strcatch(pos, end, '-'), end, parts.tm_mday);
    pos = twoDigits(strcatch(pos, end, ' '), end, parts.tm_hour);
    pos = twoDigits(strcatch(pos, end, ':'), end, parts.tm_min);
    pos = twoDigits(strcatch(pos, end, ':'), end, parts.tm_sec);
    return strcat1(pos, end, " UTC");
}

char* status_plot(char* pos, const char* end, const StatusSeries& s, int64_t nowMs)
{
    pos = strcarlong(strcat1(pos, end, "<svg viewBox=\"0 0 "), end, PLOT_WIDTH + 60);
    pos = strcarlong(strcatch(pos, end, ' '), end, PLOT_HEIGHT + 14);
    pos = strcat1(pos, end, "\" role=\"img\" aria-label=\"last 24 hours of ");
    pos = quantityName(strcat1(strcarlong(pos, end, s.id), end, " "), end, s);
    pos = strcarlong(strcat1(pos, end, "\"><rect x=\"0\" y=\"0\" width=\""), end, PLOT_WIDTH);
    pos = strcarlong(strcat1(pos, end, "\" height=\""), end, PLOT_HEIGHT);
    pos = strcat1(pos, end, "\" fill=\"#f6f6f6\"/>");
    Range r = plotRange(s, nowMs);
    if (r.any) {
        pos = strcat1(pos, end,
                      "<path class=\"band\" fill=\"#9cc3e6\" stroke=\"#9cc3e6\" "
                      "stroke-width=\"1\" d=\"");
        pos = strcat1(bandPath(pos, end, s, nowMs, r), end, "\"/>");
        pos = strcat1(pos, end,
                      "<path class=\"mean\" fill=\"none\" stroke=\"#1f5f99\" stroke-width=\"1.5\" "
                      "stroke-linecap=\"round\" stroke-linejoin=\"round\" d=\"");
        pos = strcat1(meanPath(pos, end, s, nowMs, r), end, "\"/>");
        pos = lastDot(pos, end, s, nowMs, r);
        pos = strcarlong(strcat1(pos, end, "<text x=\""), end, PLOT_WIDTH + 4);
        pos = strcarlong(strcat1(pos, end, "\" y=\""), end, PLOT_TOP + 6);
        pos = strcat1(status_number(strcat1(pos, end, "\" font-size=\"9\">"), end, r.hi,
                                    VALUE_DIGITS), end, "</text>");
        pos = strcarlong(strcat1(pos, end, "<text x=\""), end, PLOT_WIDTH + 4);
        pos = strcarlong(strcat1(pos, end, "\" y=\""), end, PLOT_BOTTOM);
        pos = strcat1(status_number(strcat1(pos, end, "\" font-size=\"9\">"), end, r.lo,
                                    VALUE_DIGITS), end, "</text>");
    }
    pos = strcarlong(strcat1(pos, end, "<text x=\"0\" y=\""), end, PLOT_HEIGHT + 11);
    pos = strcat1(pos, end, "\" font-size=\"9\">24 h ago</text><text x=\"");
    pos = strcarlong(pos, end, PLOT_WIDTH);
    pos = strcarlong(strcat1(pos, end, "\" y=\""), end, PLOT_HEIGHT + 11);
    return strcat1(pos, end, "\" font-size=\"9\" text-anchor=\"end\">now</text></svg>");
}

char* status_render_html(char* pos, const char* end, const StatusView& v)
{
    pos = strcat1(pos, end, HTML_HEAD);
    pos = status_utc(strcat1(pos, end, "<p>As of "), end, v.nowTime);
    pos = strcat1(pos, end, "; the figures refresh every 10 s.</p>\n");
    pos = htmlReceiver(pos, end, v);
    pos = htmlDelivery(pos, end, v);
    pos = htmlNodes(pos, end, v);
    pos = strcat1(pos, end, HTML_SCRIPT);
    return strcat1(pos, end, "</body>\n</html>\n");
}

char* status_render_metrics(char* pos, const char* end, const StatusView& v)
{
    pos = metricsSeries(pos, end, v);
    pos = metricsDelivery(pos, end, v);
    return metricsReceiver(pos, end, v);
}

char* status_render_json(char* pos, const char* end, const StatusView& v)
{
    pos = i64(key(strcatch(pos, end, '{'), end, "time"), end, v.nowTime);
    pos = jsonReceiver(strcatch(pos, end, ','), end, v);
    pos = jsonDelivery(strcatch(pos, end, ','), end, v);
    pos = strcat1(pos, end, ",\"history_bucket_minutes\":");
    pos = strcarlong(pos, end, STATUS_PLOT_BUCKET_MINUTES);
    pos = strcat1(pos, end, ",\"nodes\":[");
    for (int i = 0; i < v.seriesCount; ++i)
        pos = jsonSeries(i ? strcatch(pos, end, ',') : pos, end, v, *v.series[i]);
    return strcat1(pos, end, "]}\n");
}
