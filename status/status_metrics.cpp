// The Prometheus text exposition of a StatusView (status_render.h). No
// family counts what another already does, so that a sum over a family's
// labels is the true total.
#include <cstring>
#include <initializer_list>

#include "platform/str.h"
#include "status/status_render.h"
#include "status/status_text.h"

namespace {

char* u64(char* pos, const char* end, uint64_t n) { return strcaru64(pos, end, n); }

// Writes the two comment lines that open a family. The help text is copied unescaped, so it must
// hold no backslash or newline. In the exposition format a family's samples stand together under
// one such header, so callers write it once and then every sample of that name.
char* family(char* pos, const char* end, const char* name, const char* type, const char* help)
{
    pos = strcat1(strcat1(strcat1(pos, end, "# HELP "), end, name), end, " ");
    pos = strcat1(strcat1(pos, end, help), end, "\n# TYPE ");
    return strcat1(strcat1(strcat1(strcat1(pos, end, name), end, " "), end, type), end, "\n");
}

// `name` may already carry a label set, as in metricsDelivery's `{reason="failed"}`, since it is
// copied as it stands before the space and the value.
char* sample(char* pos, const char* end, const char* name, uint64_t value)
{
    return strcat1(u64(strcat1(strcat1(pos, end, name), end, " "), end, value), end, "\n");
}

// For a family of exactly one sample without labels. A family with labels calls family() once and
// then writes its samples itself.
char* single(char* pos, const char* end, const char* name, const char* type, const char* help,
             uint64_t value)
{
    return sample(family(pos, end, name, type, help), end, name, value);
}

// The value is written as unsigned, so a negative time would turn into a huge number. It becomes
// 0, which the help texts explain as "before any".
uint64_t seconds(time_t t) { return static_cast<uint64_t>(t > 0 ? t : 0); }

// The label text of a series' quantity: its name, or the code's number.
char* quantityLabel(char* pos, const char* end, const StatusSeries& s)
{
    // A negative code marks the table's last entry, which stands for every quantity without an
    // entry of its own. Quantity 3 gives "humidity", while 7 falls to that entry and gives "7", so
    // that unlisted quantities of one node remain separate series.
    const StatusQuantity& q = status_quantity(s.quantity);
    return q.code >= 0 ? status_label(pos, end, q.name) : strcarlong(pos, end, s.quantity);
}

// Leaves the position just before the value: for node 12 and quantity 3 it writes
// `name{id="12",type="humidity"} ` with the space included.
char* seriesLabels(char* pos, const char* end, const char* name, const StatusSeries& s)
{
    pos = strcarlong(strcat1(strcat1(pos, end, name), end, "{id=\""), end, s.id);
    pos = quantityLabel(strcat1(pos, end, "\",type=\""), end, s);
    return strcat1(pos, end, "\"} ");
}

// Compares addresses, not codes: status_quantity returns a reference into one table, so all
// unlisted codes meet at the same last entry and count as that one quantity.
bool anyOf(const StatusView& v, const StatusQuantity& q)
{
    for (int i = 0; i < v.seriesCount; ++i)
        if (&status_quantity(v.series[i]->quantity) == &q)
            return true;
    return false;
}

char* metricsValues(char* pos, const char* end, const StatusView& v)
{
    // One family for each table entry. The -1 selects the last entry, which collects all other
    // codes. A quantity added to the table in status_render.cpp needs its code here too, or its
    // series get no value sample.
    for (int32_t code : {1, 3, 5, -1}) {
        const StatusQuantity& q = status_quantity(code);
        if (!anyOf(v, q))
            continue;
        pos = family(pos, end, q.metric, "gauge",
                     q.code >= 0 ? "Last value of the sensor node." :
                                   "Last value of a sensor node of another quantity.");
        for (int i = 0; i < v.seriesCount; ++i) {
            const StatusSeries& s = *v.series[i];
            // The series are gone through again for each quantity, because the samples of one
            // family must follow each other whatever the order in the view.
            if (&status_quantity(s.quantity) != &q)
                continue;
            pos = status_value(seriesLabels(pos, end, q.metric, s), end, s.value);
            pos = strcatch(pos, end, '\n');
        }
    }
    return pos;
}

char* metricsSeries(char* pos, const char* end, const StatusView& v)
{
    // Without series all the families below are left out, headers included.
    if (v.seriesCount == 0)
        return pos;
    pos = family(pos, end, "tavrix_readings_total", "counter",
                 "Readings decoded since the start, by sensor id and quantity.");
    for (int i = 0; i < v.seriesCount; ++i)
        pos = strcatch(u64(seriesLabels(pos, end, "tavrix_readings_total", *v.series[i]), end,
                           v.series[i]->total), end, '\n');
    pos = metricsValues(pos, end, v);
    pos = family(pos, end, "tavrix_signal_dbm", "gauge",
                 "Signal level of the last record that carried one, in whole dBm.");
    for (int i = 0; i < v.seriesCount; ++i) {
        const StatusSeries& s = *v.series[i];
        // A series that never had a signal gets no sample rather than a 0, which would read as a
        // real level in dBm.
        if (s.hasSignal)
            pos = strcatch(status_signal(seriesLabels(pos, end, "tavrix_signal_dbm", s), end,
                                         s.signalLevel), end, '\n');
    }
    pos = family(pos, end, "tavrix_last_reading_timestamp_seconds", "gauge",
                 "Calendar time of the last reading, seconds since 1970.");
    for (int i = 0; i < v.seriesCount; ++i) {
        const StatusSeries& s = *v.series[i];
        pos = strcatch(status_int(seriesLabels(pos, end, "tavrix_last_reading_timestamp_seconds",
                                               s), end, s.lastTime), end, '\n');
    }
    return pos;
}

// Writes only the sample. lastSuccess has put the family's header before it, once for however many
// outputs follow.
char* lastSuccessSample(char* pos, const char* end, const char* destination, time_t at)
{
    pos = status_label(strcat1(pos, end,
                               "tavrix_delivery_last_success_timestamp_seconds{output=\""),
                       end, destination);
    return strcatch(u64(strcat1(pos, end, "\"} "), end, seconds(at)), end, '\n');
}

// One sample per output; with one, the rule file's server.
char* lastSuccess(char* pos, const char* end, const StatusView& v)
{
    if (!v.destination[0])
        return pos;
    pos = family(pos, end, "tavrix_delivery_last_success_timestamp_seconds", "gauge",
                 "Calendar time a reading was last delivered to the output; 0 before any.");
    // With one output or none the sums in the view are that output's own, so v.outputs is not read
    // here. With several, each output still on gives its own sample under the same header.
    if (v.outputCount <= 1)
        return lastSuccessSample(pos, end, v.destination, v.health.lastSuccessAt);
    for (int i = 0; i < v.outputCount; ++i) {
        if (v.outputs[i].on)
            pos = lastSuccessSample(pos, end, v.outputs[i].destination,
                                    v.outputs[i].health.lastSuccessAt);
    }
    return pos;
}

// `name{output="<dest>"` and the rest of the labels, then the value.
char* outputSample(char* pos, const char* end, const char* name, const StatusOutput& o,
                   const char* labels, uint64_t value)
{
    pos = status_label(strcat1(strcat1(pos, end, name), end, "{output=\""), end, o.destination);
    pos = strcat1(strcat1(strcatch(pos, end, '"'), end, labels), end, "} ");
    return strcatch(u64(pos, end, value), end, '\n');
}

using OutputFigure = uint64_t (*)(const StatusOutput&);

// One row of OUTPUT_FAMILIES: a family, or a further set of samples of the family above it, with
// the function that takes the value from an output.
struct OutputFamily {
    const char* name;
    // A nullptr continues the family of the row before: metricsOutputs then writes no header. The
    // three "not delivered" rows must therefore stay adjacent, with the typed one first.
    const char* type;
    const char* help;
    // Begins with a comma, as in `,reason="refused"`, because outputSample has just closed the
    // output label's quote. Empty when there is no further label.
    const char* labels;  // after the output's
    OutputFigure figure;
};

// The failed share is what remains of notDelivered, so that the three reasons add up to it: 10 not
// delivered, 3 dropped and 2 refused leave 5 failed. If the parts exceed the total the result is 0
// instead of an unsigned wrap.
uint64_t outputFailed(const StatusOutput& o)
{
    uint64_t other = o.delivery.dropped + o.delivery.refused;
    return o.delivery.notDelivered >= other ? o.delivery.notDelivered - other : 0;
}

// Each output's own figures; the sums above stay as they were.
const OutputFamily OUTPUT_FAMILIES[] = {
    {"tavrix_output_readings_delivered_total", "counter",
     "Readings the output's server took with a 2xx answer.", "",
     [](const StatusOutput& o) { return o.delivery.delivered; }},
    {"tavrix_output_readings_not_delivered_total", "counter",
     "Readings the output lost: failed without a keep duration, refused for good, or dropped.",
     ",reason=\"failed\"", outputFailed},
    {"tavrix_output_readings_not_delivered_total", nullptr, nullptr, ",reason=\"refused\"",
     [](const StatusOutput& o) { return o.delivery.refused; }},
    {"tavrix_output_readings_not_delivered_total", nullptr, nullptr, ",reason=\"dropped\"",
     [](const StatusOutput& o) { return o.delivery.dropped; }},
    {"tavrix_output_delivery_failures_total", "counter",
     "The output's requests that failed, the repeats of kept readings included.", "",
     [](const StatusOutput& o) { return o.delivery.failures; }},
    {"tavrix_output_readings_kept", "gauge",
     "Readings the output still owes, in memory and in the spool.", "",
     [](const StatusOutput& o) { return uint64_t{o.delivery.kept}; }},
    {"tavrix_output_last_failure_timestamp_seconds", "gauge",
     "Calendar time of the output's last failed request; 0 before any.", "",
     [](const StatusOutput& o) { return seconds(o.health.lastFailureAt); }},
};

// By family, then by output: each family's samples together.
char* metricsOutputs(char* pos, const char* end, const StatusView& v)
{
    bool any = false;
    for (int i = 0; i < v.outputCount; ++i)
        any = any || v.outputs[i].on;
    // Outputs that are no longer on get no samples, so with none on the headers would stand alone.
    if (!any)
        return pos;
    for (const OutputFamily& f : OUTPUT_FAMILIES) {
        if (f.type)
            pos = family(pos, end, f.name, f.type, f.help);
        for (int i = 0; i < v.outputCount; ++i) {
            const StatusOutput& o = v.outputs[i];
            if (o.on)
                pos = outputSample(pos, end, f.name, o, f.labels, f.figure(o));
        }
    }
    return pos;
}

char* metricsDelivery(char* pos, const char* end, const StatusView& v)
{
    const DeliveryStats& d = v.delivery;
    pos = single(pos, end, "tavrix_readings_delivered_total", "counter",
                 "Readings the server took with a 2xx answer.", d.delivered);
    pos = family(pos, end, "tavrix_readings_not_delivered_total", "counter",
                 "Readings lost: failed without a keep duration, refused for good by the "
                 "server, or dropped from the queue.");
    // The same split as outputFailed, for the sums over the outputs: the three samples below add
    // up to notDelivered as long as dropped and refused do not exceed it.
    uint64_t other = d.dropped + d.refused;
    uint64_t failed = d.notDelivered >= other ? d.notDelivered - other : 0;
    pos = sample(pos, end, "tavrix_readings_not_delivered_total{reason=\"failed\"}", failed);
    pos = sample(pos, end, "tavrix_readings_not_delivered_total{reason=\"refused\"}", d.refused);
    pos = sample(pos, end, "tavrix_readings_not_delivered_total{reason=\"dropped\"}", d.dropped);
    pos = single(pos, end, "tavrix_delivery_failures_total", "counter",
                 "Requests that failed, the repeats of kept readings included.", d.failures);
    pos = single(pos, end, "tavrix_queue_readings", "gauge",
                 "Readings waiting in the delivery queue.", d.kept);
    pos = lastSuccess(pos, end, v);
    pos = single(pos, end, "tavrix_last_delivery_failure_timestamp_seconds", "gauge",
                 "Calendar time of the last failed request; 0 before any.",
                 seconds(v.health.lastFailureAt));
    // Only the spool's families follow this return. A family that must appear without a spool has
    // to be written before it.
    if (!v.spoolOn)
        return pos;
    pos = single(pos, end, "tavrix_spool_readings", "gauge", "Readings kept in the spool.",
                 v.spoolReadings);
    // A size of zero or less is written as 0, since the cast would turn a negative one into a huge
    // number.
    return single(pos, end, "tavrix_spool_bytes", "gauge", "Bytes the spool's database and WAL take on the disk.",
                  static_cast<uint64_t>(v.spoolBytes > 0 ? v.spoolBytes : 0));
}

char* metricsReceiver(char* pos, const char* end, const StatusView& v)
{
    // receiverFound is a bool and converts to the sample's 1 or 0.
    pos = single(pos, end, "tavrix_receiver_present", "gauge",
                 "1 while the receiver is open, 0 while it is looked for.", v.receiverFound);
    pos = single(pos, end, "tavrix_clock_settings_total", "counter",
                 "Times the receiver's clock was set.", v.clockSettings);
    pos = single(pos, end, "tavrix_clock_set_timestamp_seconds", "gauge",
                 "Calendar time the receiver's clock was last set; 0 before any.",
                 seconds(v.clockSetAt));
    pos = single(pos, end, "tavrix_passes_total", "counter", "Polling passes of the receiver.",
                 v.passes);
    return single(pos, end, "tavrix_status_readings_unshown_total", "counter",
                  "Readings of nodes beyond the 256 series the status keeps.", v.seriesRefused);
}

char* metricsProcess(char* pos, const char* end, const StatusView& v)
{
    pos = family(pos, end, "tavrix_build_info", "gauge", "The gateway's version; always 1.");
    // The version is copied into the label unescaped, so it must hold no quote, backslash or
    // newline. The figure itself is in the label, and the sample's value is a constant 1.
    pos = strcat1(strcat1(pos, end, "tavrix_build_info{version=\""), end, TAVRIX_VERSION);
    pos = strcat1(pos, end, "\"} 1\n");
    return single(pos, end, "tavrix_start_time_seconds", "gauge",
                  "Calendar time the gateway started, seconds since 1970.",
                  seconds(v.startTime));
}

}  // namespace

// Writes the groups one after the other, each starting where the last one stopped. Each family
// name belongs to one group, which keeps its samples together.
char* status_render_metrics(char* pos, const char* end, const StatusView& v)
{
    pos = metricsSeries(pos, end, v);
    pos = metricsOutputs(metricsDelivery(pos, end, v), end, v);
    pos = metricsReceiver(pos, end, v);
    return metricsProcess(pos, end, v);
}
