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
//   <topic>\n<id> <type> <signal>\n<payload>
//
// id and type (decimal, the type without its signal flag) name the sensor
// for discovery, signal (1 or 0) says whether the record had a signal
// byte; the payload runs to the end of the text. A text kept from an
// older run may lack the signal part: it reads as 0.
#include <cstddef>
#include <cstdint>

#include "report/reading.h"
#include "report/template.h"

enum : int {
    MQTT_TOPIC_SIZE = HTTP_TEXT_SIZE,    // an expanded topic, at most 1023 bytes
    MQTT_PAYLOAD_SIZE = HTTP_TEXT_SIZE,  // a payload, at most 1023 bytes
    // The queued text: topic, "\n", "65535 255 1" at most (an id masked to
    // 16 bits, a type to 8), "\n", payload.
    MQTT_REQUEST_SIZE = (MQTT_TOPIC_SIZE - 1) + 1 + 11 + 1 + (MQTT_PAYLOAD_SIZE - 1) + 1,
    // A discovery config: the fixed text is some 700 bytes, beside the
    // state topic (1023), the status topic (1023 and a gateway id) and
    // the ids and names (some 400).
    MQTT_CONFIG_SIZE = 4096,
    // <prefix (128)>/binary_sensor/tavrix_<gateway (64)>_65535_signal/config
    MQTT_CONFIG_TOPIC_SIZE = 256,
    MQTT_DEVICE_SIZE = 128,       // a device id of the discovery configs
    MQTT_SIGNAL_ENTITY = -1,      // the "type" of a node's signal-strength entity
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
    bool signal;  // the record had a signal byte
    const char* payload;
    size_t payloadLength;
};

// Splits `length` bytes of a queued text. False when it is not of the form
// above (an empty topic, id or type missing or out of range).
[[nodiscard]] bool mqtt_message_split(const char* text, size_t length, MqttMessage& out);

// "<prefix>/<gateway>/status", the topic of the will and of the presence:
// the prefix is the levels of the topic template before the first level
// with a tag (all but the last when no level has one), "tavrix" when that
// leaves none. Each gateway has its own, so that one gateway's will never
// marks another's sensors unavailable.
[[nodiscard]] char* mqtt_status_topic(char* pos, const char* end, const char* topicTemplate,
                                      const char* gateway);

// Who a gateway's discovery configs speak for.
struct MqttDiscoveryIdentity {
    const char* prefix;       // the discovery prefix, "homeassistant"
    const char* gateway;      // the gateway id
    const char* statusTopic;  // its presence: every entity's availability
    int expireS;              // expire_after of a sensor; 0: none
    const char* statusUrl;    // the status page, the device's configuration URL; "": none
};

// Home Assistant discovery. Every entity is the gateway's own: its unique
// id and config topic carry the gateway id (characters outside A-Z a-z
// 0-9 _ - written as '_'), so two gateways hearing one node give two
// entities that never replace each other. A node is a device of its own
// (tavrix_<gateway>_<id>), linked by via_device to the gateway's device
// (tavrix_<gateway>), which the gateway's connectivity entity brings.
//
// A sensor (id, type) or, with type MQTT_SIGNAL_ENTITY, a node's signal
// strength: the topic <prefix>/sensor/tavrix_<gateway>_<id>_<type|signal>/config
// and its config, whose state is the "value" (or "signal") of the JSON
// payload on `stateTopic`.
[[nodiscard]] char* mqtt_discovery_topic(char* pos, const char* end,
                                         const MqttDiscoveryIdentity& who, int32_t id,
                                         int32_t type);
// The sensor (id, type) whose config topic under `who` is `topic`, the
// inverse of mqtt_discovery_topic: false for any other text.
[[nodiscard]] bool mqtt_discovery_sensor(const MqttDiscoveryIdentity& who, const char* topic,
                                         int32_t& id, int32_t& type);
[[nodiscard]] char* mqtt_discovery_config(char* pos, const char* end,
                                          const MqttDiscoveryIdentity& who, int32_t id,
                                          int32_t type, const char* stateTopic);
// The gateway's own entity: <prefix>/binary_sensor/tavrix_<gateway>/config,
// connectivity on the status topic, on the gateway's device.
[[nodiscard]] char* mqtt_gateway_topic(char* pos, const char* end,
                                       const MqttDiscoveryIdentity& who);
[[nodiscard]] char* mqtt_gateway_config(char* pos, const char* end,
                                        const MqttDiscoveryIdentity& who);
