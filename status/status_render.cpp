/*
 * Turns one StatusView into the HTML page and into the JSON that the page's script fetches to
 * refresh it. The writers take the write position and the buffer's end and return the new
 * position, so calls nest and the innermost writes first. The same html functions serve both: the
 * page takes their text directly, the JSON takes it through a stack buffer as strings keyed by
 * element id. Ids and the conditions for showing a part must therefore agree between the two. The
 * quantity table and status_quantity also serve the metrics and the plots.
 */
#include "status/status_render.h"

#include <cmath>
#include <cstring>

#include "platform/str.h"
#include "status/status_text.h"

namespace {

// The quantity names are the broker payload's (report/quantity.h); the
// metric names stay as they were documented.
const StatusQuantity QUANTITIES[] = {
    {1, "temperature", "\xC2\xB0" "C", "tavrix_temperature_celsius"},
    {3, "humidity", "%", "tavrix_humidity_percent"},
    {5, "carbon_dioxide", "ppm", "tavrix_co2_ppm"},
    {-1, "", "", "tavrix_reading_value"},
};
// Counts the closing -1 entry too, so the listed quantities are the first QUANTITY_COUNT - 1 and
// the fallback is the last.
constexpr int QUANTITY_COUNT = sizeof QUANTITIES / sizeof QUANTITIES[0];
// Room for one part of the page written out before it is escaped into the
// JSON: the largest is one node's rows with its plot.
// ...or the list of the outputs.
constexpr int PART_SIZE =
    2048 + (STATUS_PLOT_TEXT_MAX > DELIVERY_OUTPUTS_MAX * STATUS_OUTPUT_HTML_MAX
                ? STATUS_PLOT_TEXT_MAX
                : DELIVERY_OUTPUTS_MAX * STATUS_OUTPUT_HTML_MAX);

// `thenMs` must come from the same clock as v.nowMs. Part seconds are cut off, so 1999 ms gives 1,
// and a time ahead of now gives 0.
int64_t secondsAgo(const StatusView& v, int64_t thenMs)
{
    int64_t ms = v.nowMs - thenMs;
    return ms < 0 ? 0 : ms / 1000;
}

// Writes the last two decimal digits with a leading zero: 7 becomes "07". `n` must not be
// negative, or the characters would fall below '0'.
char* twoDigits(char* pos, const char* end, int n)
{
    return strcatch(strcatch(pos, end, static_cast<char>('0' + n / 10 % 10)), end,
                    static_cast<char>('0' + n % 10));
}

char* u64(char* pos, const char* end, uint64_t n) { return strcaru64(pos, end, n); }

char* i64(char* pos, const char* end, int64_t n) { return status_int(pos, end, n); }

// "<name>" of a series' quantity for display; other codes by number.
char* quantityName(char* pos, const char* end, const StatusSeries& s)
{
    const StatusQuantity& q = status_quantity(s.quantity);
    if (q.code >= 0)
        return strcat1(pos, end, q.name);
    return strcarlong(strcat1(pos, end, "type "), end, s.quantity);
}

// Measures by the calendar clock, unlike secondsAgo. If that clock was set back past `then`, the
// age is shown as 0 s instead of negative. An age of 7300 seconds gives " (2 h ago)".
char* ago(char* pos, const char* end, const StatusView& v, time_t then)
{
    int64_t seconds = static_cast<int64_t>(v.nowTime - then);
    return strcat1(status_age(strcat1(pos, end, " ("), end, seconds < 0 ? 0 : seconds), end,
                   " ago)");
}

// Without a destination there is nothing to deliver to, so a set failingSince does not count then.
bool failing(const StatusView& v) { return v.destination[0] && v.health.failingSince; }

// ---------------------------------------------------------------- html

const char HTML_HEAD[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";

// Begins by closing the title that HTML_HEAD leaves open, so the title's text must be written
// between the two. The 20px top and 110px height of `.plot svg` have to equal AREA_TOP and
// AREA_HEIGHT in status_plot.cpp, where the y labels are placed by them; otherwise labels and
// gridlines part. The short class names are those status_plot writes.
const char HTML_STYLE[] =
    "</title>\n<link rel=\"icon\" href=\"data:,\">\n<style>\n"
    "body{font-family:sans-serif;font-size:16px;margin:0 auto;padding:0.5em;max-width:80em;"
    "color:#222;overflow-wrap:anywhere}\n"
    "h1{font-size:1.3em;margin:0.2em 0}h2{font-size:1.1em;margin-bottom:0.3em}\n"
    "#health p{font-size:1.15em;font-weight:bold;margin:0.2em 0}\n"
    "table{border-collapse:collapse;width:100%}\n"
    "th,td{text-align:left;padding:0.2em 0.5em;border-bottom:1px solid #ddd}\n"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}\n"
    "tr.plot td{border-bottom:2px solid #bbb;padding:0}\n"
    ".plot{position:relative;height:150px}.plot svg{position:absolute;left:0;top:20px;"
    "width:100%;height:110px;display:block}\n"
    ".plot span{position:absolute;font-size:12px;line-height:1;color:#444;white-space:nowrap}\n"
    ".plot .w{right:0.3em;top:4px}.plot .y{left:0.3em;transform:translateY(-50%);"
    "background:rgba(246,246,246,0.85)}\n"
    ".plot .x{bottom:2px;transform:translateX(-50%)}.plot .e{left:50%;top:70px;"
    "transform:translateX(-50%)}\n"
    ".area{fill:#f6f6f6}.grid{stroke:#d8d8d8;stroke-width:1px;fill:none;"
    "vector-effect:non-scaling-stroke}\n"
    ".band{fill:#9cc3e6;stroke:#9cc3e6;stroke-width:1px;vector-effect:non-scaling-stroke}\n"
    ".mean{fill:none;stroke:#1f5f99;stroke-width:2px;stroke-linecap:round;"
    "stroke-linejoin:round;vector-effect:non-scaling-stroke}\n"
    ".h{fill:#000;fill-opacity:0}.h:hover{fill-opacity:0.08}\n"
    ".bad{color:#a00}.ok{color:#060}\n"
    "dl{display:grid;grid-template-columns:max-content auto;gap:0.1em 1em;margin:0}\n"
    "dd{margin:0;min-width:0}nav{margin:0.3em 0}nav a{margin-right:0.6em}\n"
    "@media (max-width:600px){\n"
    "table.nodes thead{display:none}\n"
    "table.nodes,table.nodes tbody,table.nodes tr,table.nodes td{display:block}\n"
    "table.nodes tr.node{display:grid;grid-template-columns:repeat(3,auto);margin-top:1em;padding:0.4em;"
    "border:1px solid #bbb;border-bottom:0;border-radius:0.5em 0.5em 0 0}\n"
    "tr.node td{border:0;padding:0.1em 0.2em;text-align:left}\n"
    "tr.node td.id,tr.node td.q{grid-row:1;font-weight:bold}\n"
    "tr.node td.v{grid-column:1/4;grid-row:2;font-size:2em}\n"
    "td[data-label]::before{content:attr(data-label) \": \";color:#555}\n"
    "tr.plot td{border:1px solid #bbb;border-top:0;border-radius:0 0 0.5em 0.5em}\n"
    "}\n"
    "</style>\n</head>\n<body>\n<h1>tavrix_http</h1>\n";

// Puts every changing part of the page in place from the JSON every 10 s
// (the window chosen goes with the request), and says when that fails.
const char HTML_SCRIPT[] =
    "<script>\n"
    "(function(){\n"
    "function mark(text,cls){var e=document.getElementById(\"refresh\");"
    "e.textContent=text;e.className=cls;}\n"
    "function show(j){var h=j.html;for(var k in h){if(k===\"title\"){document.title=h[k];"
    "continue;}var e=document.getElementById(k);if(e)e.innerHTML=h[k];}\n"
    "document.body.setAttribute(\"data-refreshed\",j.time);"
    "mark(\"; refreshed every 10 s\",\"\");}\n"
    "mark(\"; refreshed every 10 s\",\"\");\n"
    "setInterval(function(){fetch(\"/api/state.json\"+location.search,{cache:\"no-store\"})"
    ".then(function(r){if(!r.ok)throw new Error(r.status);return r.json();}).then(show)"
    ".catch(function(){mark(\" \\u00b7 stale: the last refresh failed at \"+"
    "new Date().toLocaleTimeString(),\"bad stale\");});},10000);\n"
    "})();\n"
    "</script>\n";

char* receiverState(char* pos, const char* end, const StatusView& v)
{
    return strcat1(pos, end, v.receiverFound ? "receiver found" : "receiver not found");
}

// On a refresh the script assigns this text to document.title, which takes it literally, so markup
// or character references added here would become visible.
char* htmlTitle(char* pos, const char* end, const StatusView& v)
{
    pos = status_health_text(pos, end, v.destination, v.delivery, v.health, v.nowTime);
    pos = receiverState(strcat1(pos, end, " \xC2\xB7 "), end, v);
    return strcat1(pos, end, " - tavrix_http");
}

// With several outputs, under the sums' line, one line each: a server
// that fails is seen even while another takes the readings.
char* outputHealth(char* pos, const char* end, const StatusView& v)
{
    // The test on outputCount stands in the loop condition: with one output nothing is written,
    // because the line above it already tells that output's state.
    for (int i = 0; v.outputCount > 1 && i < v.outputCount; ++i) {
        const StatusOutput& o = v.outputs[i];
        if (!o.on)
            continue;
        // The colour follows this output's own failure, so a red line can stand under a green one
        // for the sums.
        pos = strcat1(pos, end, o.health.failingSince ? "<p class=\"bad\">" : "<p class=\"ok\">");
        pos = strcat1(status_html(pos, end, o.destination), end, ": ");
        pos = status_health_text(pos, end, o.destination, o.delivery, o.health, v.nowTime);
        pos = strcat1(pos, end, "</p>");
    }
    return pos;
}

char* htmlHealth(char* pos, const char* end, const StatusView& v)
{
    // The line is green only when both halves are good: a missing receiver turns it red even while
    // delivery works.
    bool good = v.receiverFound && !failing(v);
    pos = strcat1(pos, end, good ? "<p class=\"ok\">" : "<p class=\"bad\">");
    pos = status_health_text(pos, end, v.destination, v.delivery, v.health, v.nowTime);
    pos = receiverState(strcat1(pos, end, " \xC2\xB7 "), end, v);
    pos = strcat1(pos, end, "</p>");
    return outputHealth(pos, end, v);
}

char* htmlAsOf(char* pos, const char* end, const StatusView& v)
{
    return status_utc(strcat1(pos, end, "As of "), end, v.nowTime);
}

// Port, bus and device are shown only while the receiver is found, and the port only if its name
// is known. A clockSetAt of 0 means the clock has not been set yet.
char* htmlReceiver(char* pos, const char* end, const StatusView& v)
{
    pos = strcat1(pos, end, "<dl>\n<dt>receiver</dt><dd>");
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
    if (v.clockSetAt)
        pos = ago(status_utc(pos, end, v.clockSetAt), end, v, v.clockSetAt);
    else
        pos = strcat1(pos, end, "not yet");
    pos = u64(strcat1(pos, end, "</dd>\n<dt>polling passes</dt><dd>"), end, v.passes);
    return strcat1(pos, end, "</dd>\n</dl>\n");
}

// The last failure stays listed after delivery has recovered. Its text decides whether one is
// shown at all, and the time is added only when it is known.
char* htmlDelivery(char* pos, const char* end, const StatusView& v)
{
    const DeliveryStats& d = v.delivery;
    pos = strcat1(pos, end, "<dl>\n<dt>to</dt><dd>");
    pos = status_html(pos, end, v.destination[0] ? v.destination : "no server");
    pos = u64(strcat1(pos, end, "</dd>\n<dt>delivered</dt><dd id=\"delivered\">"), end, d.delivered);
    pos = u64(strcat1(pos, end, "</dd>\n<dt>not delivered</dt><dd id=\"not-delivered\">"), end,
              d.notDelivered);
    pos = u64(strcat1(pos, end, "</dd>\n<dt>kept</dt><dd id=\"kept\">"), end, d.kept);
    pos = strcat1(pos, end, "</dd>\n<dt>last success</dt><dd>");
    if (v.health.lastSuccessAt)
        pos = ago(status_utc(pos, end, v.health.lastSuccessAt), end, v, v.health.lastSuccessAt);
    else
        pos = strcat1(pos, end, "none");
    pos = strcat1(pos, end, "</dd>\n<dt>last failure</dt><dd>");
    if (v.lastFailure[0]) {
        // Red only while it fails: a failure from before the last success is history.
        pos = strcat1(pos, end, failing(v) ? "<span class=\"bad\">" : "<span>");
        pos = strcat1(status_html(pos, end, v.lastFailure), end, "</span>");
        if (v.health.lastFailureAt)
            pos = ago(status_utc(strcat1(pos, end, ", "), end, v.health.lastFailureAt), end, v,
                      v.health.lastFailureAt);
    } else {
        pos = strcat1(pos, end, "none");
    }
    return strcat1(pos, end, "</dd>\n</dl>\n");
}

// "<time> (<age> ago)", or "none".
char* whenShown(char* pos, const char* end, const StatusView& v, time_t at)
{
    return at ? ago(status_utc(pos, end, at), end, v, at) : strcat1(pos, end, "none");
}

// One output's block: its state, counts, last success and failure.
char* htmlOutput(char* pos, const char* end, const StatusView& v, const StatusOutput& o)
{
    const DeliveryStats& d = o.delivery;
    // Taken from status_output_state, so the block and the JSON's "state" use the same word.
    const char* state = status_output_state(o);
    pos = strcat1(status_html(strcat1(pos, end, "<h3>"), end, o.destination), end, "</h3>\n<dl>");
    // Compares with the literal that status_output_state returns. If that word changes there it
    // must change here, or the state loses its red.
    pos = strcat1(pos, end, strcmp(state, "failing") == 0 ? "<dt>state</dt><dd class=\"bad\">"
                                                         : "<dt>state</dt><dd>");
    pos = strcat1(pos, end, state);
    pos = u64(strcat1(pos, end, "</dd><dt>delivered</dt><dd>"), end, d.delivered);
    pos = u64(strcat1(pos, end, "</dd><dt>not delivered</dt><dd>"), end, d.notDelivered);
    pos = u64(strcat1(pos, end, " (refused "), end, d.refused);
    pos = u64(strcat1(pos, end, ", dropped "), end, d.dropped);
    pos = u64(strcat1(pos, end, ")</dd><dt>kept</dt><dd>"), end, d.kept);
    pos = whenShown(strcat1(pos, end, "</dd><dt>last success</dt><dd>"), end, v,
                    o.health.lastSuccessAt);
    pos = strcat1(pos, end, "</dd><dt>last failure</dt><dd>");
    // Needs both the text and the time. With either missing the entry reads "none", while
    // htmlDelivery shows the text without a time.
    if (o.lastFailure[0] && o.health.lastFailureAt)
        pos = whenShown(strcat1(status_html(pos, end, o.lastFailure), end, ", "), end, v,
                        o.health.lastFailureAt);
    else
        pos = strcat1(pos, end, "none");
    return strcat1(pos, end, "</dd></dl>\n");
}

// With several outputs, each one's block (an ended one has none, as it
// has no health line); with one the delivery's sums are its own.
char* htmlOutputs(char* pos, const char* end, const StatusView& v)
{
    // Uses the same condition as status_render_html and jsonHtml, which leave out the whole
    // section unless there is more than one output.
    for (int i = 0; v.outputCount > 1 && i < v.outputCount; ++i) {
        if (v.outputs[i].on)
            pos = htmlOutput(pos, end, v, v.outputs[i]);
    }
    return pos;
}

// The element id of a series: "n<id>-<type>".
char* seriesKey(char* pos, const char* end, const StatusSeries& s)
{
    // Node 12 with quantity 3 gives "n12-3". The quantity is part of the key because one node can
    // have several series, each with its own row.
    return strcarlong(strcatch(strcarlong(strcatch(pos, end, 'n'), end, s.id), end, '-'), end,
                      s.quantity);
}

// A cell of the row; `label` names it on a phone, where the row is a card.
char* cell(char* pos, const char* end, const StatusSeries& s, const char* part, const char* cls,
           const char* label)
{
    // The cell's id is the series key and the part, such as "n12-3-age". A nullptr label leaves
    // out data-label, and the narrow layout then shows the cell without a caption.
    pos = strcat1(strcat1(strcat1(pos, end, "<td class=\""), end, cls), end, "\" id=\"");
    pos = strcat1(strcat1(seriesKey(pos, end, s), end, "-"), end, part);
    if (label)
        pos = strcat1(strcat1(pos, end, "\" data-label=\""), end, label);
    return strcat1(pos, end, "\">");
}

// The fallback quantity has an empty unit, and then the space before it is left out as well.
char* valueText(char* pos, const char* end, const StatusSeries& s)
{
    pos = status_value(pos, end, s.value);
    const StatusQuantity& q = status_quantity(s.quantity);
    return q.unit[0] ? status_html(strcatch(pos, end, ' '), end, q.unit) : pos;
}

// Gives each series two table rows, one of cells and one holding its plot. The cells must keep the
// order of the headings in htmlNodesHead.
char* htmlSeries(char* pos, const char* end, const StatusView& v, const StatusSeries& s)
{
    pos = seriesKey(strcat1(pos, end, "<tr class=\"node\" id=\""), end, s);
    pos = strcarlong(strcat1(pos, end, "\"><td class=\"id\">"), end, s.id);
    pos = quantityName(strcat1(pos, end, "</td><td class=\"q\">"), end, s);
    pos = valueText(cell(strcat1(pos, end, "</td>"), end, s, "value", "v n", nullptr), end, s);
    pos = status_age(cell(strcat1(pos, end, "</td>"), end, s, "age", "n", "age"), end,
                     secondsAgo(v, s.lastMs));
    pos = cell(strcat1(pos, end, "</td>"), end, s, "signal", "n", "signal");
    if (s.hasSignal)
        pos = strcat1(status_signal(pos, end, s.signalLevel), end, " dBm");
    else
        pos = strcat1(pos, end, "-");
    pos = u64(cell(strcat1(pos, end, "</td>"), end, s, "hour", "n", "last hour"), end,
              status_readings_last_hour(s, v.nowMs));
    // The span of 6 covers the six columns: id, quantity, value, age, signal and last hour. A
    // column added to the row and the head must be counted here.
    pos = strcat1(pos, end, "</td></tr>\n<tr class=\"plot\"><td colspan=\"6\">");
    // Both clocks come from the view and are not read anew, so the ages, the plot and the "As of"
    // line all refer to the same moment.
    pos = status_plot(pos, end, s, status_plot_clock(v.nowMs, v.nowTime), v.windowMinutes);
    return strcat1(pos, end, "</td></tr>\n");
}

// `href` and `minutes` have to pair as status_window_parse pairs them: "6h" is 360 there. The
// script appends the page's query to its fetch, so the window picked by the link survives the
// refreshes.
struct WindowLink {
    const char* href;
    const char* text;
    int minutes;
};
const WindowLink WINDOW_LINKS[] = {
    {"/", "auto", STATUS_WINDOW_AUTO},
    {"/?window=1h", "1 h", 60},
    {"/?window=6h", "6 h", 360},
    {"/?window=24h", "24 h", 1440},
};

char* htmlWindows(char* pos, const char* end, const StatusView& v)
{
    pos = strcat1(pos, end, "<nav aria-label=\"plot window\">plots: ");
    for (const WindowLink& w : WINDOW_LINKS) {
        // The window in use is shown as bold text without a link. If windowMinutes matches no
        // entry, all four remain links.
        if (w.minutes == v.windowMinutes) {
            pos = strcat1(strcat1(strcat1(pos, end, "<strong>"), end, w.text), end, "</strong> ");
            continue;
        }
        pos = strcat1(strcat1(strcat1(pos, end, "<a href=\""), end, w.href), end, "\">");
        pos = strcat1(strcat1(pos, end, w.text), end, "</a> ");
    }
    return strcat1(pos, end, "</nav>\n");
}

// Opens the table that htmlNodesTail closes. Both test seriesCount for 0 and must keep doing so
// alike, or the tags no longer match. The head and the tail are separate so that jsonNodesPart can
// handle the rows between them one series at a time.
char* htmlNodesHead(char* pos, const char* end, const StatusView& v)
{
    if (v.seriesCount == 0)
        return strcat1(pos, end, "<p>No reading yet.</p>\n");
    pos = htmlWindows(pos, end, v);
    return strcat1(pos, end,
                   "<table class=\"nodes\">\n<thead><tr><th>id</th><th>quantity</th>"
                   "<th>value</th><th>age</th><th>signal</th><th>last hour</th></tr></thead>\n"
                   "<tbody>\n");
}

// The note on refused readings goes after the closed table and appears only when there were some.
char* htmlNodesTail(char* pos, const char* end, const StatusView& v)
{
    if (v.seriesCount == 0)
        return pos;
    pos = strcat1(pos, end, "</tbody>\n</table>\n");
    if (v.seriesRefused)
        pos = strcat1(u64(strcat1(pos, end, "<p>"), end, v.seriesRefused), end,
                      " readings of further nodes are not shown (256 series at most).</p>\n");
    return pos;
}

using PartFn = char* (*)(char*, const char*, const StatusView&);

// A part of the page in its element, as the page and the script have it.
char* htmlPart(char* pos, const char* end, const char* tag, const char* id, PartFn fn,
               const StatusView& v)
{
    pos = strcat1(strcat1(strcat1(strcatch(pos, end, '<'), end, tag), end, " id=\""), end, id);
    // `fn` writes only what goes inside the element. This is the same text the JSON carries under
    // this id, and the script sets it as innerHTML.
    pos = fn(strcat1(pos, end, "\">"), end, v);
    pos = strcat1(strcat1(strcat1(pos, end, "</"), end, tag), end, ">");
    // A span gets no newline, as it would show as a space: the "as-of" span is directly followed
    // by the refresh note, whose text begins with a semicolon.
    return strcmp(tag, "div") == 0 ? strcatch(pos, end, '\n') : pos;
}

char* htmlSection(char* pos, const char* end, const char* id, const char* title, PartFn fn,
                  const StatusView& v)
{
    // The section's heading stays outside the refreshed element. Section "receiver" holds the div
    // "receiver-info", and jsonHtml must use that longer id.
    pos = strcat1(strcat1(strcat1(pos, end, "<section id=\""), end, id), end, "\">\n<h2>");
    pos = strcat1(strcat1(pos, end, title), end, "</h2>\n");
    // With "-info" and the terminating zero, 32 bytes leave room for an id of up to 26 characters.
    char part[32] = "";
    (void)strcat1(strcat1(part, part + sizeof part, id), part + sizeof part, "-info");
    return strcat1(htmlPart(pos, end, "div", part, fn, v), end, "</section>\n");
}

// Writes the same sequence as jsonNodesPart: head, one htmlSeries for each series, tail. A change
// to one has to be made in the other.
char* htmlNodes(char* pos, const char* end, const StatusView& v)
{
    pos = htmlNodesHead(pos, end, v);
    for (int i = 0; i < v.seriesCount; ++i)
        pos = htmlSeries(pos, end, v, *v.series[i]);
    return htmlNodesTail(pos, end, v);
}

// ---------------------------------------------------------------- json

char* key(char* pos, const char* end, const char* name)
{
    // Writes the quoted name and the colon. The comma between members is the caller's task,
    // usually written just before this call.
    return strcatch(status_json_string(pos, end, name), end, ':');
}

// A value as sent; null when it is not a number.
char* jsonValue(char* pos, const char* end, double value)
{
    // JSON has no notation for infinity or NaN, so these become null, and so does a magnitude of
    // 1e15 or more. The test comes before the narrowing to float.
    if (!std::isfinite(value) || std::fabs(value) >= 1e15)
        return strcat1(pos, end, "null");
    return status_value(pos, end, static_cast<float>(value));
}

char* jsonTime(char* pos, const char* end, time_t t)
{
    // A time of 0 stands for "not yet" in the view, so the reader gets null and not a moment in
    // 1970.
    return t > 0 ? i64(pos, end, t) : strcat1(pos, end, "null");
}

char* jsonReceiver(char* pos, const char* end, const StatusView& v)
{
    pos = key(strcat1(pos, end, "\"receiver\":{"), end, "found");
    pos = strcat1(pos, end, v.receiverFound ? "true" : "false");
    pos = key(strcatch(pos, end, ','), end, "port");
    pos = v.receiverPort[0] ? status_json_string(pos, end, v.receiverPort)
                            : strcat1(pos, end, "null");
    // Bus and device are 0 unless the receiver is found, so numbers left from an earlier
    // connection are not given out.
    pos = strcarlong(key(strcatch(pos, end, ','), end, "bus"), end, v.receiverFound ? v.bus : 0);
    pos = strcarlong(key(strcatch(pos, end, ','), end, "device"), end,
                     v.receiverFound ? v.device : 0);
    pos = jsonTime(key(strcatch(pos, end, ','), end, "clock_set_time"), end, v.clockSetAt);
    pos = u64(key(strcatch(pos, end, ','), end, "clock_settings"), end, v.clockSettings);
    pos = u64(key(strcatch(pos, end, ','), end, "passes"), end, v.passes);
    return strcatch(pos, end, '}');
}

// The counts and failure times of one destination, after its first key:
// `failingNow` says whether its "failing_since" is told.
char* jsonFigures(char* pos, const char* end, const DeliveryStats& d, const char* lastFailure,
                  const StatusHealthWatch& health, bool failingNow)
{
    // Starts with a comma, as the caller has already written at least one member, and ends by
    // closing the object that the caller opened.
    pos = u64(key(strcatch(pos, end, ','), end, "delivered"), end, d.delivered);
    pos = u64(key(strcatch(pos, end, ','), end, "not_delivered"), end, d.notDelivered);
    pos = u64(key(strcatch(pos, end, ','), end, "kept"), end, d.kept);
    pos = u64(key(strcatch(pos, end, ','), end, "dropped"), end, d.dropped);
    pos = u64(key(strcatch(pos, end, ','), end, "refused"), end, d.refused);
    pos = u64(key(strcatch(pos, end, ','), end, "failures"), end, d.failures);
    pos = key(strcatch(pos, end, ','), end, "last_failure");
    pos = lastFailure[0] ? status_json_string(pos, end, lastFailure) : strcat1(pos, end, "null");
    pos = jsonTime(key(strcatch(pos, end, ','), end, "last_failure_time"), end,
                   health.lastFailureAt);
    pos = jsonTime(key(strcatch(pos, end, ','), end, "last_success_time"), end,
                   health.lastSuccessAt);
    // With `failingNow` false the 0 becomes null in jsonTime. A true flag with a failingSince of 0
    // also gives null, so callers may pass it without checking the time.
    pos = jsonTime(key(strcatch(pos, end, ','), end, "failing_since"), end,
                   failingNow ? health.failingSince : 0);
    return strcatch(pos, end, '}');
}

char* jsonDelivery(char* pos, const char* end, const StatusView& v)
{
    const DeliveryStats& d = v.delivery;
    pos = key(strcat1(pos, end, "\"delivery\":{"), end, "destination");
    pos = v.destination[0] ? status_json_string(pos, end, v.destination)
                           : strcat1(pos, end, "null");
    // failing() also asks for a destination, so a view without a server has null for
    // "failing_since".
    return jsonFigures(pos, end, d, v.lastFailure, v.health, failing(v));
}

char* jsonOutput(char* pos, const char* end, const StatusOutput& o)
{
    const DeliveryStats& d = o.delivery;
    pos = status_json_string(key(strcatch(pos, end, '{'), end, "destination"), end, o.destination);
    pos = status_json_string(key(strcatch(pos, end, ','), end, "state"), end,
                             status_output_state(o));
    // An output that has ended passes false here, so its "failing_since" is null even if the time
    // is still set, in line with its state "ended".
    return jsonFigures(pos, end, d, o.lastFailure, o.health, o.on);
}

// Each output, the rule file's first; none in a view without outputs.
char* jsonOutputs(char* pos, const char* end, const StatusView& v)
{
    // Leaves out the whole member, with its leading comma, so the object remains valid. Unlike the
    // page, the JSON lists a single output too, and also those that have ended.
    if (v.outputCount <= 0)
        return pos;
    pos = strcat1(pos, end, ",\"outputs\":[");
    for (int i = 0; i < v.outputCount; ++i)
        pos = jsonOutput(i ? strcatch(pos, end, ',') : pos, end, v.outputs[i]);
    return strcatch(pos, end, ']');
}

// [bucket, min, mean, max] for each bucket with readings.
char* jsonHistory(char* pos, const char* end, const StatusSeries& s, int64_t nowMs)
{
    // Empty buckets are skipped, not written as nulls. Each entry therefore carries its own index:
    // readings in buckets 0 and 4 alone give two entries starting with 0 and 4.
    pos = strcatch(key(pos, end, "history"), end, '[');
    bool first = true;
    for (int b = 0; b < STATUS_PLOT_BUCKETS; ++b) {
        StatusBucket k = status_bucket(s, nowMs, b);
        if (!k.count)
            continue;
        pos = strcarlong(strcat1(pos, end, first ? "[" : ",["), end, b);
        pos = jsonValue(strcatch(pos, end, ','), end, k.min);
        pos = jsonValue(strcatch(pos, end, ','), end, k.mean);
        pos = jsonValue(strcatch(pos, end, ','), end, k.max);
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
    // The fallback entry has no name of its own, so the quantity is null and the reader has to go
    // by "type", which always holds the code as received.
    pos = q.code >= 0 ? status_json_string(pos, end, q.name) : strcat1(pos, end, "null");
    pos = status_json_string(key(strcatch(pos, end, ','), end, "unit"), end, q.unit);
    pos = jsonValue(key(strcatch(pos, end, ','), end, "value"), end, s.value);
    pos = i64(key(strcatch(pos, end, ','), end, "age_seconds"), end, secondsAgo(v, s.lastMs));
    pos = jsonTime(key(strcatch(pos, end, ','), end, "last_time"), end, s.lastTime);
    pos = key(strcatch(pos, end, ','), end, "signal");
    // A finite test is needed besides hasSignal, because an infinite or NaN level has no form in
    // JSON.
    pos = s.hasSignal && std::isfinite(s.signalLevel) ? status_signal(pos, end, s.signalLevel)
                                                      : strcat1(pos, end, "null");
    pos = u64(key(strcatch(pos, end, ','), end, "readings_last_hour"), end,
              status_readings_last_hour(s, v.nowMs));
    pos = u64(key(strcatch(pos, end, ','), end, "readings"), end, s.total);
    pos = jsonHistory(strcatch(pos, end, ','), end, s, v.nowMs);
    return strcatch(pos, end, '}');
}


// One part of the page as a JSON string member, written out first and
// then escaped: the script puts it in place of the element of that id.
char* jsonPart(char* pos, const char* end, const char* id, PartFn fn, const StatusView& v)
{
    // Lies on the stack and is at least 33792 bytes: 2048 plus a plot's 4096 + 144 * 192. The
    // calls from jsonHtml follow one another, so only one such buffer exists at a time.
    char part[PART_SIZE];
    // A nullptr from `fn` means the text is not complete, so it is passed on as failure and the
    // buffer is not read.
    if (!fn(part, part + sizeof part, v))
        return nullptr;
    return status_json_string(key(pos, end, id), end, part);
}

// Builds one JSON string from many pieces: the quotes are written here by hand and
// status_json_text adds each piece between them. The buffer is reused for each series, so it has
// to hold only the largest single one and not the whole table.
char* jsonNodesPart(char* pos, const char* end, const StatusView& v)
{
    char part[PART_SIZE];
    pos = strcatch(key(pos, end, "nodes-info"), end, '"');
    pos = status_json_text(pos, end, htmlNodesHead(part, part + sizeof part, v) ? part : "");
    for (int i = 0; i < v.seriesCount; ++i) {
        if (!htmlSeries(part, part + sizeof part, v, *v.series[i]))
            return nullptr;
        pos = status_json_text(pos, end, part);
    }
    pos = status_json_text(pos, end, htmlNodesTail(part, part + sizeof part, v) ? part : "");
    return strcatch(pos, end, '"');
}

// Each key is the id of an element in the page, except "title", which the script handles apart.
// The script passes over keys without an element, so a misspelt id would show only as a part that
// never refreshes.
char* jsonHtml(char* pos, const char* end, const StatusView& v)
{
    pos = strcatch(key(pos, end, "html"), end, '{');
    pos = jsonPart(pos, end, "title", htmlTitle, v);
    pos = jsonPart(strcatch(pos, end, ','), end, "health", htmlHealth, v);
    pos = jsonPart(strcatch(pos, end, ','), end, "as-of", htmlAsOf, v);
    pos = jsonPart(strcatch(pos, end, ','), end, "receiver-info", htmlReceiver, v);
    pos = jsonPart(strcatch(pos, end, ','), end, "delivery-info", htmlDelivery, v);
    // The page has the "outputs" section under the same condition. If a second output appears
    // after loading, the page has no element for it until it is loaded again.
    if (v.outputCount > 1)
        pos = jsonPart(strcatch(pos, end, ','), end, "outputs-info", htmlOutputs, v);
    pos = jsonNodesPart(strcatch(pos, end, ','), end, v);
    return strcatch(pos, end, '}');
}

}  // namespace

const StatusQuantity& status_quantity(int32_t code)
{
    // Stops before the last entry, which is returned for every code not found, -1 included. The
    // result thus always refers to a table entry, and callers may compare its address to tell
    // whether two codes share one.
    for (int i = 0; i < QUANTITY_COUNT - 1; ++i)
        if (QUANTITIES[i].code == code)
            return QUANTITIES[i];
    return QUANTITIES[QUANTITY_COUNT - 1];
}

const char* status_output_state(const StatusOutput& o)
{
    // The order of the tests decides: an ended output is "ended" even with failingSince set, and
    // one that fails is "failing" even if it has delivered before. "waiting" remains for an output
    // that is on, does not fail and has had no success.
    if (!o.on)
        return "ended";
    if (o.health.failingSince)
        return "failing";
    return o.health.lastSuccessAt ? "delivering" : "waiting";
}

StatusBucket status_bucket(const StatusSeries& s, int64_t nowMs, int index)
{
    // Index 0 starts at the oldest minute kept, STATUS_HISTORY_POINTS - 1 minutes before the
    // current one. The buckets are counted from now and not from round clock times, so their
    // bounds move on by a minute every minute.
    int64_t first = nowMs / STATUS_MINUTE_MS - STATUS_HISTORY_POINTS + 1 +
                    static_cast<int64_t>(index) * STATUS_PLOT_BUCKET_MINUTES;
    return status_span(s, first, STATUS_PLOT_BUCKET_MINUTES);
}

char* status_age(char* pos, const char* end, int64_t seconds)
{
    // Writes one unit only and cuts off the rest: 59 gives "59 s", 119 gives "1 min", 86399 gives
    // "23 h" and 172799 gives "1 d". A negative age counts as 0.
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
    // gmtime_r fails for a time whose year does not fit its field. `parts` then holds no date, so
    // a question mark is written.
    if (!gmtime_r(&t, &parts))
        return strcat1(pos, end, "?");
    // tm counts years from 1900 and months from 0, hence the two additions. A time of 0 gives
    // "1970-01-01 00:00:00 UTC".
    pos = strcarlong(pos, end, parts.tm_year + 1900);
    pos = twoDigits(strcatch(pos, end, '-'), end, parts.tm_mon + 1);
    pos = twoDigits(strcatch(pos, end, '-'), end, parts.tm_mday);
    pos = twoDigits(strcatch(pos, end, ' '), end, parts.tm_hour);
    pos = twoDigits(strcatch(pos, end, ':'), end, parts.tm_min);
    pos = twoDigits(strcatch(pos, end, ':'), end, parts.tm_sec);
    return strcat1(pos, end, " UTC");
}

char* status_render_html(char* pos, const char* end, const StatusView& v)
{
    // The title goes exactly here, between the tag that ends HTML_HEAD and the one that begins
    // HTML_STYLE.
    pos = htmlTitle(strcat1(pos, end, HTML_HEAD), end, v);
    pos = strcat1(pos, end, HTML_STYLE);
    pos = htmlPart(pos, end, "div", "health", htmlHealth, v);
    pos = htmlPart(strcat1(pos, end, "<p>"), end, "span", "as-of", htmlAsOf, v);
    // The span is empty until the script fills it, so a page without scripts makes no claim of
    // being refreshed.
    pos = strcat1(pos, end, "<span id=\"refresh\"></span></p>\n"
                            "<noscript><p>These figures are as of loading the page: reload it "
                            "to see new ones.</p></noscript>\n");
    pos = htmlSection(pos, end, "receiver", "Receiver", htmlReceiver, v);
    pos = htmlSection(pos, end, "delivery", "Delivery", htmlDelivery, v);
    if (v.outputCount > 1)
        pos = htmlSection(pos, end, "outputs", "Outputs", htmlOutputs, v);
    pos = htmlSection(pos, end, "nodes", "Sensor nodes", htmlNodes, v);
    // Must come after the "refresh" span: the script looks it up and writes to it as soon as it
    // runs.
    pos = strcat1(pos, end, HTML_SCRIPT);
    return strcat1(pos, end, "</body>\n</html>\n");
}

char* status_render_json(char* pos, const char* end, const StatusView& v)
{
    // The script stores this time in the body's data-refreshed attribute after each successful
    // refresh.
    pos = i64(key(strcatch(pos, end, '{'), end, "time"), end, v.nowTime);
    pos = jsonReceiver(strcatch(pos, end, ','), end, v);
    // jsonDelivery runs first as the inner call. jsonOutputs brings its own comma, so none is
    // written between the two.
    pos = jsonOutputs(jsonDelivery(strcatch(pos, end, ','), end, v), end, v);
    pos = strcat1(pos, end, ",\"history_bucket_minutes\":");
    pos = strcarlong(pos, end, STATUS_PLOT_BUCKET_MINUTES);
    pos = strcat1(pos, end, ",\"nodes\":[");
    for (int i = 0; i < v.seriesCount; ++i)
        pos = jsonSeries(i ? strcatch(pos, end, ',') : pos, end, v, *v.series[i]);
    // The page's parts come last, drawn from the same view as the figures before them, so the
    // markup and the numbers of one answer agree.
    pos = jsonHtml(strcat1(pos, end, "],"), end, v);
    return strcat1(pos, end, "}\n");
}
