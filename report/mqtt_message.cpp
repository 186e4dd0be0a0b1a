/*
 * Turns a reading into one queued text for a broker and takes such a text apart again. mqtt_build
 * expands topic and payload separately and joins them with the sensor's id and type between;
 * mqtt_message_split relies on exactly that layout, so the two must change together. The id and
 * type it yields have the ranges that the discovery topic and config are built for. The status
 * topic is derived from the topic template alone, so it is the same for readings of different
 * sensors.
 */
#include "report/mqtt_message.h"

#include <cstdio>
#include <cstring>

#include "http/url.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"
#include "report/json.h"
#include "report/quantity.h"

namespace {

const char DEFAULT_TOPIC[] = "tavrix/$i/$q";
const char DEFAULT_PREFIX[] = "tavrix";
constexpr int32_t SIGNAL_FLAG = 0x8000;  // the record had a signal byte
constexpr int32_t ID_MAX = 65535;
constexpr int32_t TYPE_MAX = 255;

// The signal level made an integer as $r has it: truncated toward zero.
int64_t signalLevel(float level)
{
    // NaN is the one value that differs from itself. It, the infinities and levels beyond 1e9
    // either way become 0, because converting a float the integer type cannot hold is undefined. A
    // level of -90.7 gives -90.
    if (level != level || level > 1e9f || level < -1e9f)
        return 0;
    return static_cast<int64_t>(level);
}

// Reads a decimal of 1 to 5 digits at most `max`, up to `stop`; moves `p`.
bool readNumber(const char*& p, const char* end, char stop, int32_t max, int32_t& out)
{
    int32_t value = 0;
    int digits = 0;
    // Reading stops after a sixth digit, which is enough to refuse the number below and keeps
    // value at 999999 or less, so it cannot overflow.
    for (; p < end && *p >= '0' && *p <= '9' && digits < 6; ++p, ++digits)
        value = value * 10 + (*p - '0');
    // The stop character must really be there: a number that runs into the end of the text is
    // refused. On failure out is untouched, but p may have moved.
    if (digits == 0 || digits > 5 || value > max || p >= end || *p != stop)
        return false;
    ++p;
    out = value;
    return true;
}

char* appendPayload(char* pos, const char* end, const char* tmpl, const context& c)
{
    // A Z line from a file with CR LF line ends can hold just the CR, so that counts as empty too
    // and selects the JSON payload.
    if (tmpl && tmpl[0] && tmpl[0] != '\r' && tmpl[0] != '\n')
        return strcatReplaceTags1(pos, end, tmpl, c, false);
    return mqtt_json_payload(pos, end, c);
}

}  // namespace

char* mqtt_json_payload(char* pos, const char* end, const context& c)
{
    pos = strcatch(pos, end, '{');
    pos = json_int_member(pos, end, "id", c.id, true);
    pos = json_int_member(pos, end, "type", c.type & 0xFF, false);
    // The sum is made in 64 bits with the stamp taken as unsigned: a stamp past 2147483647,
    // negative as int32_t, still counts forward from basetime.
    pos = json_int_member(pos, end, "time",
                          static_cast<int64_t>(basetime) + static_cast<uint32_t>(c.time), false);
    pos = json_value_member(pos, end, "value", c.value, false);
    if (c.type & SIGNAL_FLAG)
        pos = json_int_member(pos, end, "signal", signalLevel(c.signalLevel), false);
    if (const Quantity* q = quantity_of(c.type)) {
        pos = json_text_member(pos, end, "unit", q->unit, false);
        pos = json_text_member(pos, end, "quantity", q->name, false);
    }
    return strcatch(pos, end, '}');
}

int mqtt_build(const char* url, const char* tmpl, const context& c, char* out, const char* end)
{
    (void)strcat1(out, end, "");
    const HttpUrl* broker = url_usable(url);
    if (!broker || !url_is_mqtt(*broker))
        return HTTP_BAD_URL;
    // Both parts are expanded into areas of their own, so each is held to 1023 bytes before
    // anything is joined in out.
    char topic[MQTT_TOPIC_SIZE];
    topic[0] = '\0';
    const char* topicTemplate = broker->mqtt.topic[0] ? broker->mqtt.topic : DEFAULT_TOPIC;
    char payload[MQTT_PAYLOAD_SIZE];
    payload[0] = '\0';
    if (!strcatReplaceTags1(topic, topic + sizeof topic, topicTemplate, c, false) ||
        !appendPayload(payload, payload + sizeof payload, tmpl, c)) {
        fprintf(stderr, "reading not sent: its topic or payload is longer than %d characters\n",
                HTTP_TEXT_SIZE - 1);
        return HTTP_TOO_LONG;
    }
    if (!topic[0]) {
        fprintf(stderr, "reading not sent: its topic is empty\n");
        return HTTP_BAD_URL;  // a template of unknown tags only
    }
    // The longest text takes 1023 + 1 + 9 + 1 + 1023 bytes and the NUL, 2058 in all, which is
    // MQTT_REQUEST_SIZE.
    char* pos = strcatch(strcat1(out, end, topic), end, '\n');
    // The masks keep both numbers within what mqtt_message_split accepts; type 0x8001 is written
    // as 1, without its signal flag.
    pos = strcatch(strcarlong(pos, end, c.id & ID_MAX), end, ' ');
    pos = strcatch(strcarlong(pos, end, c.type & TYPE_MAX), end, '\n');
    // An append that did not fit earlier has made pos nullptr, which passes through to here, so
    // one test covers the whole text.
    if (!strcat1(pos, end, payload))
        return HTTP_TOO_LONG;  // an area smaller than MQTT_REQUEST_SIZE
    return HTTP_OK;
}

bool mqtt_message_split(const char* text, size_t length, MqttMessage& out)
{
    const char* end = text + length;
    const char* newline = static_cast<const char*>(memchr(text, '\n', length));
    if (!newline || newline == text)
        return false;
    const char* p = newline + 1;
    MqttMessage m{text, static_cast<size_t>(newline - text), 0, 0, nullptr, 0};
    // The first call leaves p just after the space, where the type starts; the second leaves it at
    // the payload's first byte.
    if (!readNumber(p, end, ' ', ID_MAX, m.id) || !readNumber(p, end, '\n', TYPE_MAX, m.type))
        return false;
    // The payload may be empty or contain further LFs, since its length comes from the end of the
    // text and not from a search. out is assigned only once everything has been accepted.
    m.payload = p;
    m.payloadLength = static_cast<size_t>(end - p);
    out = m;
    return true;
}

char* mqtt_status_topic(char* pos, const char* end, const char* topicTemplate)
{
    // With "home/a$i/$q" the tag is found inside "a$i"; stepping back to the slash before it and
    // then over that slash leaves "home", giving "home/status". Without a tag the search starts at
    // the end, so "home/room" gives "home/status" as well.
    const char* t = topicTemplate && topicTemplate[0] ? topicTemplate : DEFAULT_TOPIC;
    const char* tag = strchr(t, '$');
    const char* stop = tag ? tag : t + strlen(t);
    // Back to the '/' that ends the last level before it.
    while (stop > t && stop[-1] != '/')
        --stop;
    while (stop > t && stop[-1] == '/')
        --stop;
    // Reached by templates such as "$i/$q" or "sensor$i", which have no level before the tagged
    // one.
    if (stop == t)
        pos = strcat1(pos, end, DEFAULT_PREFIX);
    for (const char* q = t; q < stop; ++q)
        pos = strcatch(pos, end, *q);
    return strcat1(pos, end, "/status");
}

char* mqtt_discovery_topic(char* pos, const char* end, int32_t id, int32_t type)
{
    pos = strcat1(pos, end, "homeassistant/sensor/tavrix_");
    // The type is masked below but the id is written as given, so the caller passes one within
    // 0..65535 to stay inside MQTT_CONFIG_TOPIC_SIZE.
    pos = strcatch(strcarlong(pos, end, id), end, '_');
    return strcat1(strcarlong(pos, end, type & TYPE_MAX), end, "/config");
}

namespace {

// Written as the first member, without a comma, so it has to follow the opening brace directly. A
// type without a quantity is named by its code, as in "Sensor 4660 type 7".
char* appendName(char* pos, const char* end, int32_t id, int32_t type, const Quantity* q)
{
    char name[64];
    char* n = strcarlong(strcat1(name, name + sizeof name, "Sensor "), name + sizeof name, id);
    if (q) {
        n = strcat1(strcatch(n, name + sizeof name, ' '), name + sizeof name, q->name);
    } else {
        n = strcat1(n, name + sizeof name, " type ");
        n = strcarlong(n, name + sizeof name, type & TYPE_MAX);
    }
    (void)n;  // "Sensor 65535 carbon_dioxide" fits
    return json_text_member(pos, end, "name", name, true);
}

// Appends a nested object that uses the device id both as its single identifier and as its name.
// It starts with a comma, so a member must precede it.
char* appendDevice(char* pos, const char* end, const char* device)
{
    pos = strcatch(json_name(pos, end, "device", false), end, '{');
    pos = strcatch(json_name(pos, end, "identifiers", true), end, '[');
    pos = strcatch(json_string(pos, end, device), end, ']');
    pos = json_text_member(pos, end, "name", device, false);
    return strcatch(pos, end, '}');
}

}  // namespace

char* mqtt_discovery_config(char* pos, const char* end, int32_t id, int32_t type,
                            const char* stateTopic, const char* statusTopic, const char* device)
{
    const Quantity* q = quantity_of(type);
    char uniqueId[MQTT_CONFIG_TOPIC_SIZE];
    // Same id and masked type as in mqtt_discovery_topic: id 4660 and type 0x8001 give
    // "tavrix_4660_1" in both.
    char* u = strcat1(uniqueId, uniqueId + sizeof uniqueId, "tavrix_");
    u = strcatch(strcarlong(u, uniqueId + sizeof uniqueId, id), uniqueId + sizeof uniqueId, '_');
    (void)strcarlong(u, uniqueId + sizeof uniqueId, type & TYPE_MAX);  // "tavrix_65535_255" fits
    pos = strcatch(pos, end, '{');
    pos = appendName(pos, end, id, type, q);
    pos = json_text_member(pos, end, "unique_id", uniqueId, false);
    pos = json_text_member(pos, end, "state_topic", stateTopic, false);
    // Must name the same member that mqtt_json_payload writes the measured value under.
    pos = json_text_member(pos, end, "value_template", "{{ value_json.value }}", false);
    // A type outside the catalogue is still announced, but without a unit and device class.
    if (q) {
        pos = json_text_member(pos, end, "unit_of_measurement", q->unit, false);
        pos = json_text_member(pos, end, "device_class", q->deviceClass, false);
    }
    pos = json_text_member(pos, end, "state_class", "measurement", false);
    pos = json_text_member(pos, end, "availability_topic", statusTopic, false);
    pos = json_text_member(pos, end, "payload_available", "online", false);
    pos = json_text_member(pos, end, "payload_not_available", "offline", false);
    pos = appendDevice(pos, end, device);
    return strcatch(pos, end, '}');
}
