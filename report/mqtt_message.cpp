/*
 * Writes and reads the texts of MQTT reporting: the message of one reading, and the discovery and
 * status topics with their JSON configs. mqtt_build packs topic, id, type, signal flag and payload
 * into one text, and mqtt_message_split takes that text apart again, so the two must agree on its
 * layout. The discovery functions share appendObjectId, which makes the ids that tie a node's
 * entities to its device and that device to the gateway. Appends pass a nullptr position through,
 * so a text that did not fit shows up at the last call.
 */
#include "report/mqtt_message.h"

#include <cstdio>
#include <cstring>

#include "http/url.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/tell.h"
#include "report/json.h"
#include "report/quantity.h"

namespace {

const char DEFAULT_TOPIC[] = "tavrix/$i/$q";
const char DEFAULT_PREFIX[] = "tavrix";
// Lies above the low byte, so masking with TYPE_MAX drops it: 0x8005 & 255 is 5.
constexpr int32_t SIGNAL_FLAG = 0x8000;  // the record had a signal byte
constexpr int32_t ID_MAX = 65535;
constexpr int32_t TYPE_MAX = 255;

// The signal level made an integer as $r has it: truncated toward zero.
int64_t signalLevel(float level)
{
    // Tested before the cast, which is undefined for NaN or for a float out of the integer's
    // range; such a level is reported as 0.
    if (level != level || level > 1e9f || level < -1e9f)
        return 0;
    return static_cast<int64_t>(level);
}

// Reads a decimal of 1 to 5 digits at most `max`, up to `stop`; moves `p`.
bool readNumber(const char*& p, const char* end, char stop, int32_t max, int32_t& out)
{
    int32_t value = 0;
    int digits = 0;
    // Stops after six digits, so value stays at or below 999999 and cannot overflow; the sixth
    // digit is then what makes the number too long. p has moved even when the read fails, so a
    // caller that wants to try again must restore it.
    for (; p < end && *p >= '0' && *p <= '9' && digits < 6; ++p, ++digits)
        value = value * 10 + (*p - '0');
    if (digits == 0 || digits > 5 || value > max || p >= end || *p != stop)
        return false;
    ++p;
    out = value;
    return true;
}

char* appendPayload(char* pos, const char* end, const char* tmpl, const context& c)
{
    // A template that is empty or starts with a line end counts as none, and the JSON payload is
    // sent instead.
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
    // Widened to 64 bits before adding, with the record's time taken as unsigned, so the sum
    // neither wraps nor goes backwards.
    pos = json_int_member(pos, end, "time",
                          static_cast<int64_t>(basetime) + static_cast<uint32_t>(c.time), false);
    // A value that is not finite becomes null here, so the message is still built, whereas
    // line_protocol_point refuses such a reading.
    pos = json_value_member(pos, end, "value", c.value, false);
    if (c.type & SIGNAL_FLAG)
        pos = json_int_member(pos, end, "signal", signalLevel(c.signalLevel), false);
    // A type the catalogue does not know leaves out both members; the reader still has the type
    // code.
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
    char topic[MQTT_TOPIC_SIZE];
    topic[0] = '\0';
    // The broker URL's own topic wins; without one the default puts the id and the quantity in
    // levels of their own.
    const char* topicTemplate = broker->mqtt.topic[0] ? broker->mqtt.topic : DEFAULT_TOPIC;
    char payload[MQTT_PAYLOAD_SIZE];
    payload[0] = '\0';
    if (!strcatReplaceTags1(topic, topic + sizeof topic, topicTemplate, c, false) ||
        !appendPayload(payload, payload + sizeof payload, tmpl, c)) {
        tell("reading not sent: its topic or payload is longer than %d characters\n",
                HTTP_TEXT_SIZE - 1);
        return HTTP_TOO_LONG;
    }
    if (!topic[0]) {
        tell("reading not sent: its topic is empty\n");
        return HTTP_BAD_URL;  // a template of unknown tags only
    }
    // The layout is topic, LF, "id type signal", LF, payload. Id 17 with type 0x8005 gives the
    // middle line "17 5 1". The masks keep both numbers within the limits that mqtt_message_split
    // enforces. The payload goes last and needs no escaping, because the split takes all that
    // follows the second LF as it is.
    char* pos = strcatch(strcat1(out, end, topic), end, '\n');
    pos = strcatch(strcarlong(pos, end, c.id & ID_MAX), end, ' ');
    pos = strcatch(strcarlong(pos, end, c.type & TYPE_MAX), end, ' ');
    pos = strcatch(strcatch(pos, end, (c.type & SIGNAL_FLAG) ? '1' : '0'), end, '\n');
    if (!strcat1(pos, end, payload))
        return HTTP_TOO_LONG;  // an area smaller than MQTT_REQUEST_SIZE
    return HTTP_OK;
}

bool mqtt_message_split(const char* text, size_t length, MqttMessage& out)
{
    const char* end = text + length;
    // The first LF ends the topic; a text without one, or with nothing before it, is refused.
    const char* newline = static_cast<const char*>(memchr(text, '\n', length));
    if (!newline || newline == text)
        return false;
    const char* p = newline + 1;
    // The result points into text and copies nothing: topic and payload are bounded by their
    // lengths, not by a terminator, and last only as long as text does. It is filled locally, so
    // out is untouched when the split fails.
    MqttMessage m{text, static_cast<size_t>(newline - text), 0, 0, false, nullptr, 0};
    if (!readNumber(p, end, ' ', ID_MAX, m.id))
        return false;
    const char* typeAt = p;
    // The signal digit is optional. "5\n" is tried first and leaves signal false; for "5 1\n" that
    // read fails at the space, so p goes back to typeAt and the type is read again up to the
    // space.
    if (!readNumber(p, end, '\n', TYPE_MAX, m.type)) {
        p = typeAt;
        // Two bytes must remain before p[0] and p[1] are looked at, as the text need not be
        // terminated.
        if (!readNumber(p, end, ' ', TYPE_MAX, m.type) || end - p < 2 ||
            (p[0] != '0' && p[0] != '1') || p[1] != '\n')
            return false;
        m.signal = p[0] == '1';
        p += 2;
    }
    m.payload = p;
    m.payloadLength = static_cast<size_t>(end - p);
    out = m;
    return true;
}

char* mqtt_status_topic(char* pos, const char* end, const char* topicTemplate,
                        const char* gateway)
{
    // The status topic keeps the fixed levels in front of the first tag. For "tavrix/$i/$q" the
    // tag is at 7, the trailing '/' is dropped, and gateway gw1 gives "tavrix/gw1/status". A level
    // only partly fixed, as in "a/b$i", is dropped whole, leaving "a". Without a tag the last
    // level goes: "home/room" leaves "home".
    const char* t = topicTemplate && topicTemplate[0] ? topicTemplate : DEFAULT_TOPIC;
    const char* tag = strchr(t, '$');
    const char* stop = tag ? tag : t + strlen(t);
    // Back to the '/' that ends the last level before it.
    while (stop > t && stop[-1] != '/')
        --stop;
    while (stop > t && stop[-1] == '/')
        --stop;
    // Nothing fixed is left, as with "$i/x", so the default prefix stands in and the topic does
    // not begin with '/'.
    if (stop == t)
        pos = strcat1(pos, end, DEFAULT_PREFIX);
    for (const char* q = t; q < stop; ++q)
        pos = strcatch(pos, end, *q);
    pos = strcat1(strcatch(pos, end, '/'), end, gateway);
    return strcat1(pos, end, "/status");
}

namespace {

const char ORIGIN_NAME[] = "tavrix_http";

// A gateway id as Home Assistant takes it in an object id.
char* appendObjectPart(char* pos, const char* end, const char* text)
{
    for (const char* p = text; *p; ++p) {
        char ch = *p;
        bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                     (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        // Replaced byte by byte, so the length stays the same; a UTF-8 letter of two bytes becomes
        // two underscores.
        pos = strcatch(pos, end, plain ? ch : '_');
    }
    return pos;
}

// tavrix_<gateway>, then _<id> for a node, then _<type> or _signal.
char* appendObjectId(char* pos, const char* end, const MqttDiscoveryIdentity& who, int32_t id,
                     int32_t type, bool node)
{
    // Gateway gw1, id 17 and type 5 give "tavrix_gw1_17_5"; without node it is "tavrix_gw1", and
    // id and type are ignored. These strings serve as topic parts, unique ids and device
    // identifiers, so a change here must reach them all together.
    pos = appendObjectPart(strcat1(pos, end, "tavrix_"), end, who.gateway);
    if (!node)
        return pos;
    pos = strcarlong(strcatch(pos, end, '_'), end, id);
    // Compared before the mask below, which could turn the marker into an ordinary type code.
    if (type == MQTT_SIGNAL_ENTITY)
        return strcat1(pos, end, "_signal");
    return strcarlong(strcatch(pos, end, '_'), end, type & TYPE_MAX);
}

// "Temperature", "Carbon dioxide", "Signal", "Type 9".
char* appendEntityName(char* pos, const char* end, int32_t type, const Quantity* q)
{
    char name[64];
    char* n = name;
    name[0] = '\0';
    if (type == MQTT_SIGNAL_ENTITY) {
        n = strcat1(n, name + sizeof name, "Signal");
    } else if (q) {
        for (const char* p = q->name; *p; ++p) {
            char ch = *p == '_' ? ' ' : *p;
            // Only the first letter is raised, and only when it is a to z; underscores have
            // already become spaces.
            n = strcatch(n, name + sizeof name, p == q->name && ch >= 'a' && ch <= 'z'
                                                     ? static_cast<char>(ch - 'a' + 'A')
                                                     : ch);
        }
    } else {
        n = strcarlong(strcat1(n, name + sizeof name, "Type "), name + sizeof name,
                       type & TYPE_MAX);
    }
    (void)n;  // "Carbon dioxide" fits
    return json_text_member(pos, end, "name", name, false);
}

char* appendAvailability(char* pos, const char* end, const MqttDiscoveryIdentity& who)
{
    // The list holds one entry, the gateway's status topic. Its two payloads must stay the same as
    // payload_on and payload_off in mqtt_gateway_config, which reads the same topic.
    pos = strcatch(json_name(pos, end, "availability", false), end, '[');
    pos = strcatch(pos, end, '{');
    pos = json_text_member(pos, end, "topic", who.statusTopic, true);
    pos = json_text_member(pos, end, "payload_available", "online", false);
    pos = json_text_member(pos, end, "payload_not_available", "offline", false);
    return strcatch(strcatch(pos, end, '}'), end, ']');
}

char* appendOrigin(char* pos, const char* end)
{
    pos = strcatch(json_name(pos, end, "origin", false), end, '{');
    pos = json_text_member(pos, end, "name", ORIGIN_NAME, true);
    pos = json_text_member(pos, end, "sw_version", TAVRIX_VERSION, false);
    return strcatch(pos, end, '}');
}

char* appendIdentifiers(char* pos, const char* end, const char* deviceId)
{
    // Written as the first member, without a comma, so it must come directly after the '{' of the
    // device object.
    pos = strcatch(json_name(pos, end, "identifiers", true), end, '[');
    return strcatch(json_string(pos, end, deviceId), end, ']');
}

// The node's device, reached through the gateway's.
char* appendNodeDevice(char* pos, const char* end, const MqttDiscoveryIdentity& who, int32_t id)
{
    // For gateway gw1 and id 17, device is "tavrix_gw1_17" and gateway "tavrix_gw1". The type is
    // in neither, so all entities of one node land on one device. The gateway string must match
    // the identifier in mqtt_gateway_config, or via_device points at nothing.
    char device[MQTT_DEVICE_SIZE];
    char gateway[MQTT_DEVICE_SIZE];
    device[0] = gateway[0] = '\0';
    (void)appendObjectId(device, device + sizeof device, who, id, 0, false);
    (void)appendObjectId(gateway, gateway + sizeof gateway, who, id, 0, false);
    char* d = strcarlong(strcatch(device + strlen(device), device + sizeof device, '_'),
                         device + sizeof device, id);
    (void)d;  // "tavrix_" 64 "_65535" fits
    char name[32];
    (void)strcarlong(strcat1(name, name + sizeof name, "Sensor "), name + sizeof name, id);
    pos = strcatch(json_name(pos, end, "device", false), end, '{');
    pos = appendIdentifiers(pos, end, device);
    pos = json_text_member(pos, end, "name", name, false);
    pos = json_text_member(pos, end, "via_device", gateway, false);
    return strcatch(pos, end, '}');
}

}  // namespace

char* mqtt_discovery_topic(char* pos, const char* end, const MqttDiscoveryIdentity& who,
                           int32_t id, int32_t type)
{
    pos = strcat1(strcat1(pos, end, who.prefix), end, "/sensor/");
    pos = appendObjectId(pos, end, who, id, type, true);
    return strcat1(pos, end, "/config");
}

// <...>_<id>_<type|signal>/config read from the end, then given back by
// mqtt_discovery_topic: only a topic it would write is taken.
bool mqtt_discovery_sensor(const MqttDiscoveryIdentity& who, const char* topic, int32_t& id,
                           int32_t& type)
{
    // Reading from the end copes with a gateway name that itself holds underscores or digits: in
    // ".../tavrix_gw_1_17_5/config" the last part is type 5, the one before it id 17, and the rest
    // is left to the comparison below.
    const char* end = strrchr(topic, '/');
    if (!end || strcmp(end, "/config") != 0)
        return false;
    const char* typeAt = end;
    while (typeAt > topic && typeAt[-1] != '_')
        --typeAt;
    if (typeAt == topic)
        return false;
    // typeAt - 1 is the '_' between id and type, so the search for the id starts in front of it.
    const char* idAt = typeAt - 1;
    while (idAt > topic && idAt[-1] != '_')
        --idAt;
    long idValue = 0;
    // The bound in the condition ends the loop once the value is too large, so a long run of
    // digits cannot overflow; the range check further down then refuses it.
    for (const char* p = idAt; p < typeAt - 1 && idValue <= 65535; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        idValue = idValue * 10 + (*p - '0');
    }
    long typeValue = MQTT_SIGNAL_ENTITY;
    // The '/' in the comparison is the one that starts "/config", so a longer word beginning with
    // "signal" does not match.
    if (strncmp(typeAt, "signal/", 7) != 0) {
        typeValue = 0;
        for (const char* p = typeAt; p < end && typeValue <= 255; ++p) {
            if (*p < '0' || *p > '9')
                return false;
            typeValue = typeValue * 10 + (*p - '0');
        }
        if (typeAt == end)
            return false;
    }
    // Refuses an empty id and numbers out of range. A signal topic passes here as well, so
    // MQTT_SIGNAL_ENTITY must not be above 255.
    if (idAt == typeAt - 1 || idValue > 65535 || typeValue > 255)
        return false;
    char again[MQTT_CONFIG_TOPIC_SIZE];
    again[0] = '\0';
    // Writing the topic again checks prefix, gateway and spelling in one step. An id of "007"
    // reads as 7, is written back as "7" and is therefore refused. The outputs are set only after
    // this match.
    if (!mqtt_discovery_topic(again, again + sizeof again, who, static_cast<int32_t>(idValue),
                              static_cast<int32_t>(typeValue)) ||
        strcmp(again, topic) != 0)
        return false;
    id = static_cast<int32_t>(idValue);
    type = static_cast<int32_t>(typeValue);
    return true;
}

char* mqtt_discovery_config(char* pos, const char* end, const MqttDiscoveryIdentity& who,
                            int32_t id, int32_t type, const char* stateTopic)
{
    bool signal = type == MQTT_SIGNAL_ENTITY;
    // The signal marker is not a type code, so it is kept away from the catalogue.
    const Quantity* q = signal ? nullptr : quantity_of(type);
    char uniqueId[MQTT_CONFIG_TOPIC_SIZE];
    uniqueId[0] = '\0';
    (void)appendObjectId(uniqueId, uniqueId + sizeof uniqueId, who, id, type, true);
    pos = strcatch(pos, end, '{');
    pos = json_text_member(pos, end, "unique_id", uniqueId, true);
    pos = appendEntityName(pos, end, type, q);
    pos = json_text_member(pos, end, "state_topic", stateTopic, false);
    // The templates pick members by the names mqtt_json_payload writes, so renaming "signal" or
    // "value" there breaks the entities. A payload made from a template must be JSON with the same
    // members to be readable here.
    pos = json_text_member(pos, end, "value_template",
                           signal ? "{{ value_json.signal }}" : "{{ value_json.value }}", false);
    if (signal) {
        pos = json_text_member(pos, end, "unit_of_measurement", "dBm", false);
        pos = json_text_member(pos, end, "device_class", "signal_strength", false);
        pos = json_text_member(pos, end, "entity_category", "diagnostic", false);
    } else if (q) {
        pos = json_text_member(pos, end, "unit_of_measurement", q->unit, false);
        pos = json_text_member(pos, end, "device_class", q->deviceClass, false);
    }
    pos = json_text_member(pos, end, "state_class", "measurement", false);
    pos = json_int_member(pos, end, "suggested_display_precision", signal ? 0 : 1, false);
    // Zero or less leaves the member out, so no expiry is announced.
    if (who.expireS > 0)
        pos = json_int_member(pos, end, "expire_after", who.expireS, false);
    pos = appendAvailability(pos, end, who);
    pos = appendNodeDevice(pos, end, who, id);
    pos = appendOrigin(pos, end);
    return strcatch(pos, end, '}');
}

char* mqtt_gateway_topic(char* pos, const char* end, const MqttDiscoveryIdentity& who)
{
    pos = strcat1(strcat1(pos, end, who.prefix), end, "/binary_sensor/");
    // The two zeros are placeholders: without node only the gateway part is written.
    pos = appendObjectId(pos, end, who, 0, 0, false);
    return strcat1(pos, end, "/config");
}

char* mqtt_gateway_config(char* pos, const char* end, const MqttDiscoveryIdentity& who)
{
    // The same id serves as the entity's unique_id and as the device's identifier, the one that
    // nodes name in via_device.
    char deviceId[MQTT_DEVICE_SIZE];
    deviceId[0] = '\0';
    (void)appendObjectId(deviceId, deviceId + sizeof deviceId, who, 0, 0, false);
    // With a gateway of 64 characters this takes 12 + 64 = 76, one less than the 77 of the longest
    // node device id, which has a buffer of the same size.
    char name[MQTT_DEVICE_SIZE];
    name[0] = '\0';
    (void)strcat1(strcat1(name, name + sizeof name, "tavrix_http "), name + sizeof name,
                  who.gateway);
    pos = strcatch(pos, end, '{');
    pos = json_text_member(pos, end, "unique_id", deviceId, true);
    pos = json_text_member(pos, end, "name", "Connection", false);
    // The topic that marks the nodes' entities available is here the state itself, so this entity
    // has no availability member and shows "offline" as a state.
    pos = json_text_member(pos, end, "state_topic", who.statusTopic, false);
    pos = json_text_member(pos, end, "payload_on", "online", false);
    pos = json_text_member(pos, end, "payload_off", "offline", false);
    pos = json_text_member(pos, end, "device_class", "connectivity", false);
    pos = json_text_member(pos, end, "entity_category", "diagnostic", false);
    pos = strcatch(json_name(pos, end, "device", false), end, '{');
    pos = appendIdentifiers(pos, end, deviceId);
    pos = json_text_member(pos, end, "name", name, false);
    pos = json_text_member(pos, end, "sw_version", TAVRIX_VERSION, false);
    // Optional: a null or empty URL leaves the member out.
    if (who.statusUrl && who.statusUrl[0])
        pos = json_text_member(pos, end, "configuration_url", who.statusUrl, false);
    pos = strcatch(pos, end, '}');
    pos = appendOrigin(pos, end);
    return strcatch(pos, end, '}');
}
