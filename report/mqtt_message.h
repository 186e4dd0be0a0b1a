#pragma once
// What a reading becomes for a broker (an mqtt:// or mqtts:// E line):
// a topic, a payload and, with discovery, the sensor's config message.
//
// The topic is the URL's topic template (tavrix/$i/$q when it has none)
// with the tags of a message template expanded. The payload is the Z line
// expanded the same way, without percent-encoding; an empty Z line (or
// none) gives the JSON payload of the reading:
//
//   {"id":4660,"type":1,"time":1797640283,"value":21.5,"signal":-90,
//    "unit":"°C","quantity":"temperature"}
//
// type is the type code without the signal flag ($q), time the record's
// stamp in seconds since 1970 (the receiver's stamp, $S, counts from
// 2000), value has one digit after the point (null when not finite),
// signal ($r) is there only for a record with a signal byte, and unit and
// quantity only for a type code the catalogue defines (report/quantity.h).
//
// The queue keeps the message as one text of three parts, each line ended
// by a LF except the last:
//
//   <topic>\n<id> <type>\n<payload>
//
// id and type (decimal, the type without its signal flag) name the sensor
// for discovery; the payload runs to the end of the text.
#include <cstddef>
#include <cstdint>

#include "report/reading.h"
#include "report/template.h"

enum : int {
    MQTT_TOPIC_SIZE = HTTP_TEXT_SIZE,    // an expanded topic, at most 1023 bytes
    MQTT_PAYLOAD_SIZE = HTTP_TEXT_SIZE,  // a payload, at most 1023 bytes
    // The queued text: topic, "\n", "65535 255" at most (an id masked to 16
    // bits, a type to 8), "\n", payload.
    MQTT_REQUEST_SIZE = (MQTT_TOPIC_SIZE - 1) + 1 + 9 + 1 + (MQTT_PAYLOAD_SIZE - 1) + 1,
    // A discovery config: the fixed text is some 300 bytes, beside the
    // state topic (1023), the status topic and the device id (about 300).
    MQTT_CONFIG_SIZE = 2048,
    MQTT_CONFIG_TOPIC_SIZE = 64,  // homeassistant/sensor/tavrix_65535_255/config
    MQTT_DEVICE_SIZE = 128,       // the device id of the discovery configs
};

// Builds the queued text of one reading for the broker URL `url` into
// out..end (MQTT_REQUEST_SIZE bytes hold the longest). Returns HTTP_OK,
// HTTP_BAD_URL, or HTTP_TOO_LONG with a line on stderr when the topic or
// the payload does not fit.
[[nodiscard]] int mqtt_build(const char* url, const char* tmpl, const context& c, char* out,
                             const char* end);

// The JSON payload of a reading, as above.
[[nodiscard]] char* mqtt_json_payload(char* pos, const char* end, const context& c);

// One queued text taken apart; the pointers point into it.
struct MqttMessage {
    const char* topic;
    size_t topicLength;
    int32_t id;
    int32_t type;
    const char* payload;
    size_t payloadLength;
};

// Splits `length` bytes of a queued text. False when it is not of the form
// above (an empty topic, id or type missing or out of range).
[[nodiscard]] bool mqtt_message_split(const char* text, size_t length, MqttMessage& out);

// "<prefix>/status", the topic of the will and of the presence: the prefix
// is the levels of the topic template before the first level with a tag
// (all but the last when no level has one), "tavrix" when that leaves none.
[[nodiscard]] char* mqtt_status_topic(char* pos, const char* end, const char* topicTemplate);

// Home Assistant discovery of one sensor: the topic
// homeassistant/sensor/tavrix_<id>_<type>/config and its retained config,
// whose state is the "value" of the JSON payload on `stateTopic`, available
// while `statusTopic` says "online", on the device `device`.
[[nodiscard]] char* mqtt_discovery_topic(char* pos, const char* end, int32_t id, int32_t type);
[[nodiscard]] char* mqtt_discovery_config(char* pos, const char* end, int32_t id, int32_t type,
                                          const char* stateTopic, const char* statusTopic,
                                          const char* device);
