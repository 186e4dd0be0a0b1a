// What a reading becomes for a broker: the JSON payload, the topic, the
// queued text and its split, the status topic and the discovery config.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"
#include "report/json.h"
#include "report/mqtt_message.h"

namespace {

// Set in a context's type when the reading came with a signal. It lies above the low eight bits
// that hold the quantity, so it must never show up in a written type.
constexpr int32_t kSignal = 0x8000;
constexpr int32_t kDeviceEpoch = 946684800;

// Builds a context from an absolute time. The stamp is stored as an offset from basetime, which is
// set here as well, so a context is only meaningful while that global keeps this value. Each call
// sets the same epoch, so the order in which a table's rows are built does not matter.
context reading(int32_t type, int32_t id, int64_t unixTime, float value, float signal = 0.0f)
{
    basetime = kDeviceEpoch;
    // The offset goes through uint32_t because the device clock uses all 32 bits. An offset of
    // 4294967295 is stored as -1, and the payload has to read it as unsigned again to arrive at
    // 946684800 + 4294967295 = 5241652095.
    return context{type, id, static_cast<int32_t>(static_cast<uint32_t>(unixTime - kDeviceEpoch)),
                   value, signal};
}

TEST(MqttJson, PayloadOfAReading)
{
    struct Row {
        context c;
        std::string expected;
        const char* why;
    };
    // The degree sign is split from the "C" in these literals because C is a hex digit: written
    // together, \xB0C would be read as one escape. Members come in a fixed order and the
    // comparison is of the whole text, so moving a member breaks every row that has it.
    const Row rows[] = {
        {reading(1 | kSignal, 4660, 1797640283, 21.5f, -90.0f),
         "{\"id\":4660,\"type\":1,\"time\":1797640283,\"value\":21.5,\"signal\":-90,"
         "\"unit\":\"\xC2\xB0" "C\",\"quantity\":\"temperature\"}",
         "a temperature with a signal byte"},
        {reading(3, 7, 1797640283, 45.0f),
         "{\"id\":7,\"type\":3,\"time\":1797640283,\"value\":45.0,\"unit\":\"%\","
         "\"quantity\":\"humidity\"}",
         "humidity without a signal byte: no signal member"},
        {reading(5 | kSignal, 65535, 1797640283, 412.0f, -63.7f),
         "{\"id\":65535,\"type\":5,\"time\":1797640283,\"value\":412.0,\"signal\":-63,"
         "\"unit\":\"ppm\",\"quantity\":\"carbon_dioxide\"}",
         "CO2; the signal truncated toward zero, as $r"},
        {reading(7, 1, 1797640283, -5.5f),
         "{\"id\":1,\"type\":7,\"time\":1797640283,\"value\":-5.5}",
         "a type the catalogue does not define: no unit, no quantity"},
        {reading(1, 1, 1797640283, 0.5f),
         "{\"id\":1,\"type\":1,\"time\":1797640283,\"value\":0.5,\"unit\":\"\xC2\xB0" "C\","
         "\"quantity\":\"temperature\"}",
         "a value below 1 keeps its leading zero"},
        {reading(1, 1, 1797640283, NAN),
         "{\"id\":1,\"type\":1,\"time\":1797640283,\"value\":null,\"unit\":\"\xC2\xB0" "C\","
         "\"quantity\":\"temperature\"}",
         "not a number is null"},
        {reading(0x0101, 2, kDeviceEpoch + 4294967295LL, -INFINITY),
         "{\"id\":2,\"type\":1,\"time\":5241652095,\"value\":null,\"unit\":\"\xC2\xB0" "C\","
         "\"quantity\":\"temperature\"}",
         "the last stamp of the 32-bit device clock; -inf is null; type is the low 8 bits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        char out[MQTT_PAYLOAD_SIZE];
        // Makes the buffer an empty string before the writer gets it, so a failed call still
        // leaves something that can be printed.
        out[0] = '\0';
        ASSERT_NE(mqtt_json_payload(out, out + sizeof out, row.c), nullptr);
        EXPECT_EQ(out, row.expected);
    }
}

TEST(MqttJson, StringsEscapedOnceAndBounded)
{
    struct Row {
        std::string text;
        // The room includes both quotes and the NUL. Empty text therefore needs exactly 3 bytes,
        // and "ab" needs 5, which is why 4 is refused.
        size_t room;  // bytes of the buffer
        const char* expected;  // nullptr: does not fit
        const char* why;
    };
    const Row rows[] = {
        {"plain", 64, "\"plain\"", "plain text"},
        {"a\"b\\c", 64, "\"a\\\"b\\\\c\"", "quote and backslash"},
        {std::string("t\x01\n\x1f", 4), 64, "\"t\\u0001\\u000a\\u001f\"", "control bytes"},
        {"\xC2\xB0" "C", 64, "\"\xC2\xB0" "C\"", "UTF-8 as it is"},
        {"", 3, "\"\"", "empty text, exact fit"},
        {"ab", 4, nullptr, "one byte short"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        char out[64];
        out[0] = '\0';
        char* end = json_string(out, out + row.room, row.text.c_str());
        if (!row.expected) {
            EXPECT_EQ(end, nullptr);
            // Even when the text does not fit, the buffer has to stay terminated inside its room:
            // with 4 bytes, at most 3 characters may come before the NUL.
            EXPECT_LT(std::string(out).size(), row.room);
            continue;
        }
        ASSERT_NE(end, nullptr);
        EXPECT_STREQ(out, row.expected);
    }
}

TEST(MqttBuild, QueuedTextOfAReading)
{
    // The queued text has three parts: the topic, a line with id, type and a 1 or 0 for the
    // signal, and then the payload. SplitsTheQueuedText reads this same form, so a change to one
    // side needs the other.
    struct Row {
        std::string url;
        std::string tmpl;
        int result;
        std::string expected;
        const char* why;
    };
    const context c = reading(1 | kSignal, 4660, 1797640283, 21.5f, -90.0f);
    // The payload expected wherever the template counts as empty. The first two rows share it, so
    // they differ only in how the topic is made.
    const std::string json =
        "{\"id\":4660,\"type\":1,\"time\":1797640283,\"value\":21.5,\"signal\":-90,"
        "\"unit\":\"\xC2\xB0" "C\",\"quantity\":\"temperature\"}";
    // Tags are expanded in the topic and in the payload alike: $i gives 4660, $q the type number
    // 1. In "%$$ $r" the percent sign stays, $$ becomes one '$' and $r the signal, hence "%$ -90".
    // A topic such as "$x$" expands to nothing, since an unknown tag and a lone '$' at the end
    // both write nothing, and an empty topic is reported as a bad URL.
    const Row rows[] = {
        {"mqtt://h", "", HTTP_OK, "tavrix/4660/1\n4660 1 1\n" + json,
         "no topic: tavrix/$i/$q; no Z text: the JSON payload"},
        {"mqtt://h/home/s$i-$q/x?qos=2", "\r", HTTP_OK, "home/s4660-1/x\n4660 1 1\n" + json,
         "a topic template; a Z line that is only a CR is empty"},
        {"mqtts://h/t", "id=$i&v=$v %$$ $r", HTTP_OK, "t\n4660 1 1\nid=4660&v=21.5 %$ -90",
         "a Z text is the payload, expanded without percent-encoding"},
        {"mqtt://h/t", "x\ny", HTTP_OK, "t\n4660 1 1\nx", "the payload ends at the line end"},
        {"http://h/t", "", HTTP_BAD_URL, "", "not a broker"},
        {"mqtt://h/$x$", "", HTTP_BAD_URL, "", "a topic of unknown tags is empty"},
        {"mqtt://h/t?qos=5", "", HTTP_BAD_URL, "", "a bad broker URL"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Left uninitialised on purpose of the check below: a refused reading is expected to leave
        // an empty string, so mqtt_build has to write the NUL itself on the failing paths too.
        char out[MQTT_REQUEST_SIZE];
        EXPECT_EQ(mqtt_build(row.url.c_str(), row.tmpl.c_str(), c, out, out + sizeof out),
                  row.result);
        EXPECT_EQ(out, row.expected);
    }
}

TEST(MqttBuild, TooLongIsRefused)
{
    const context c = reading(1, 4660, 1797640283, 21.5f);
    // Each $v is two characters and expands to the four of "21.5", so the payload is twice as long
    // as its template. The limit is 1023 characters, and 256 tags already make 1024. It is the
    // expanded length that has to be refused.
    std::string tmpl;
    for (int i = 0; i < 100; ++i)
        tmpl += "$v$v";  // 800 characters of values from 200 bytes of template
    tmpl += "$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v"
            "$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v$v";
    char out[MQTT_REQUEST_SIZE];
    // The capture has to begin before the call, since the refusal is also told on stderr and that
    // line is compared in full.
    testing::internal::CaptureStderr();
    EXPECT_EQ(mqtt_build("mqtt://h/t", tmpl.c_str(), c, out, out + sizeof out), HTTP_TOO_LONG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "reading not sent: its topic or payload is longer than 1023 characters\n");
}

TEST(MqttMessage, SplitsTheQueuedText)
{
    struct Row {
        std::string text;
        // When false, only the result is compared. The other columns are fillers, and nothing is
        // required of the message's fields after a refusal.
        bool good;
        std::string topic;
        int32_t id;
        int32_t type;
        std::string payload;
        const char* why;
        // Last and with a default, so that only the row expecting a signal has to name it. The row
        // without a signal part relies on false too: text queued in the two-number form is still
        // accepted.
        bool signal = false;
    };
    // The first LF ends the topic and the second ends the sensor line. Whatever follows is
    // payload, further LFs included, so "x\ny" stays whole. The numbers are read strictly: at most
    // five digits, no blank in front, id up to 65535 and type up to 255. "0000001" is refused for
    // its seven digits although its value is 1.
    const Row rows[] = {
        {"a/b\n4660 1 0\n{\"v\":1}", true, "a/b", 4660, 1, "{\"v\":1}", "topic, sensor, payload"},
        {"a/b\n4660 1 1\n{\"v\":1}", true, "a/b", 4660, 1, "{\"v\":1}", "with a signal", true},
        {"a/b\n4660 1\n{\"v\":1}", true, "a/b", 4660, 1, "{\"v\":1}",
         "kept by an older run: no signal part"},
        {"t\n65535 255\n", true, "t", 65535, 255, "", "the largest id and type, empty payload"},
        {"t\n0 0\nx\ny", true, "t", 0, 0, "x\ny", "the payload runs to the end"},
        {"t\n1 1 2\nx", false, "", 0, 0, "", "a signal part other than 0 or 1"},
        {"t\n1 1 \nx", false, "", 0, 0, "", "an empty signal part"},
        {"\n1 1\nx", false, "", 0, 0, "", "an empty topic"},
        {"t", false, "", 0, 0, "", "no sensor line"},
        {"t\n1 1", false, "", 0, 0, "", "no LF after the sensor line"},
        {"t\n65536 1\nx", false, "", 0, 0, "", "an id above 65535"},
        {"t\n1 256\nx", false, "", 0, 0, "", "a type above 255"},
        {"t\n 1 1\nx", false, "", 0, 0, "", "a blank before the id"},
        {"t\n1\nx", false, "", 0, 0, "", "the type missing"},
        {"t\n0000001 1\nx", false, "", 0, 0, "", "more than 5 digits"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        MqttMessage m{};
        ASSERT_EQ(mqtt_message_split(row.text.data(), row.text.size(), m), row.good);
        if (!row.good)
            continue;
        // Topic and payload are taken with their lengths, never as C strings, because the message
        // promises no NUL after either.
        EXPECT_EQ(std::string(m.topic, m.topicLength), row.topic);
        EXPECT_EQ(m.id, row.id);
        EXPECT_EQ(m.type, row.type);
        EXPECT_EQ(m.signal, row.signal);
        EXPECT_EQ(std::string(m.payload, m.payloadLength), row.payload);
    }
}

TEST(MqttMessage, StatusTopicOfATemplate)
{
    struct Row {
        const char* topicTemplate;
        const char* expected;
        const char* why;
    };
    // The status topic keeps the fixed levels in front of the first level that holds a tag; a
    // template without a tag loses only its last level. The gateway id and "status" follow. So
    // "home/s$i/x" keeps "home", and "a//$i" keeps "a" without the empty level. If nothing is
    // left, as for "$i/$q" or "readings", the first level is "tavrix".
    const Row rows[] = {
        {"", "tavrix/gw-1-1/status", "the default template"},
        {"tavrix/$i/$q", "tavrix/gw-1-1/status", "the default written out"},
        {"home/sensors/$i/$q", "home/sensors/gw-1-1/status", "two fixed levels"},
        {"home/s$i/x", "home/gw-1-1/status", "a level with a tag and text"},
        {"$i/$q", "tavrix/gw-1-1/status", "a tag in the first level"},
        {"home/readings", "home/gw-1-1/status", "no tag: all but the last level"},
        {"readings", "tavrix/gw-1-1/status", "one level without a tag"},
        {"a//$i", "a/gw-1-1/status", "an empty level before the tag"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        char out[MQTT_TOPIC_SIZE];
        out[0] = '\0';
        ASSERT_NE(mqtt_status_topic(out, out + sizeof out, row.topicTemplate, "gw-1-1"), nullptr);
        EXPECT_STREQ(out, row.expected);
    }
}

// Each entity is the gateway's: ids and config topics carry its id (made
// safe for an object id), the availability is its own presence, and the
// node's device hangs from the gateway's.
TEST(MqttDiscovery, ConfigOfASensor)
{
    // The closing braces end both the origin object and the whole config, so this has to be the
    // last piece of each expected text.
    const std::string origin = ",\"origin\":{\"name\":\"tavrix_http\",\"sw_version\":\"" +
                               std::string(TAVRIX_VERSION) + "\"}}";
    // The topic here is the gateway's presence topic with its dot kept. Only ids are rewritten,
    // from "gw.a" to "gw_a".
    const std::string available =
        "\"availability\":[{\"topic\":\"tavrix/gw.a/status\",\"payload_available\":\"online\","
        "\"payload_not_available\":\"offline\"}]";
    struct Row {
        int32_t id;
        // Either a quantity, possibly with the signal flag on top, or MQTT_SIGNAL_ENTITY. The
        // latter ends its ids in "signal" instead of a number and reads value_json.signal in place
        // of value_json.value.
        int32_t type;
        // Seconds for expire_after. With 0 the member is left out altogether, as in the CO2 row.
        int expire;
        std::string topic;
        std::string config;
        const char* why;
    };
    // The state topic is the same in all rows, even for sensors 65535 and 3, because it is the
    // text handed to mqtt_discovery_config and is not derived from the id. The unique_id repeats
    // the object id in the config topic, while the device identifier stops at the node's id: the
    // temperature and signal entities of 4660 thus share one device.
    const Row rows[] = {
        {4660, 1, 600, "ha/sensor/tavrix_gw_a_4660_1/config",
         "{\"unique_id\":\"tavrix_gw_a_4660_1\",\"name\":\"Temperature\","
         "\"state_topic\":\"tavrix/4660/1\",\"value_template\":\"{{ value_json.value }}\","
         "\"unit_of_measurement\":\"\xC2\xB0" "C\",\"device_class\":\"temperature\","
         "\"state_class\":\"measurement\",\"suggested_display_precision\":1,"
         "\"expire_after\":600," + available + ",\"device\":{\"identifiers\":[\"tavrix_gw_a_4660\"],"
         "\"name\":\"Sensor 4660\",\"via_device\":\"tavrix_gw_a\"}" + origin,
         "a temperature"},
        {65535, 5 | kSignal, 0, "ha/sensor/tavrix_gw_a_65535_5/config",
         "{\"unique_id\":\"tavrix_gw_a_65535_5\",\"name\":\"Carbon dioxide\","
         "\"state_topic\":\"tavrix/4660/1\",\"value_template\":\"{{ value_json.value }}\","
         "\"unit_of_measurement\":\"ppm\",\"device_class\":\"carbon_dioxide\","
         "\"state_class\":\"measurement\",\"suggested_display_precision\":1," + available +
         ",\"device\":{\"identifiers\":[\"tavrix_gw_a_65535\"],"
         "\"name\":\"Sensor 65535\",\"via_device\":\"tavrix_gw_a\"}" + origin,
         "CO2, no expiry; the signal flag is not part of the type"},
        {3, 9, 60, "ha/sensor/tavrix_gw_a_3_9/config",
         "{\"unique_id\":\"tavrix_gw_a_3_9\",\"name\":\"Type 9\","
         "\"state_topic\":\"tavrix/4660/1\",\"value_template\":\"{{ value_json.value }}\","
         "\"state_class\":\"measurement\",\"suggested_display_precision\":1,"
         "\"expire_after\":60," + available + ",\"device\":{\"identifiers\":[\"tavrix_gw_a_3\"],"
         "\"name\":\"Sensor 3\",\"via_device\":\"tavrix_gw_a\"}" + origin,
         "a type the catalogue does not define: no unit, no device class"},
        {4660, MQTT_SIGNAL_ENTITY, 600, "ha/sensor/tavrix_gw_a_4660_signal/config",
         "{\"unique_id\":\"tavrix_gw_a_4660_signal\",\"name\":\"Signal\","
         "\"state_topic\":\"tavrix/4660/1\",\"value_template\":\"{{ value_json.signal }}\","
         "\"unit_of_measurement\":\"dBm\",\"device_class\":\"signal_strength\","
         "\"entity_category\":\"diagnostic\",\"state_class\":\"measurement\","
         "\"suggested_display_precision\":0,\"expire_after\":600," + available +
         ",\"device\":{\"identifiers\":[\"tavrix_gw_a_4660\"],"
         "\"name\":\"Sensor 4660\",\"via_device\":\"tavrix_gw_a\"}" + origin,
         "a node's signal strength"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The fields are the discovery prefix, the gateway's id, its presence topic, the expiry
        // and the status page's URL. The topic and the config have to be built from the same
        // identity, or their ids would not agree.
        MqttDiscoveryIdentity who{"ha", "gw.a", "tavrix/gw.a/status", row.expire, ""};
        char topic[MQTT_CONFIG_TOPIC_SIZE];
        topic[0] = '\0';
        ASSERT_NE(mqtt_discovery_topic(topic, topic + sizeof topic, who, row.id, row.type), nullptr);
        EXPECT_EQ(topic, row.topic);
        char config[MQTT_CONFIG_SIZE];
        config[0] = '\0';
        ASSERT_NE(mqtt_discovery_config(config, config + sizeof config, who, row.id, row.type,
                                        "tavrix/4660/1"),
                  nullptr);
        EXPECT_EQ(config, row.config);
    }
}

// The gateway's own device comes with its connectivity entity; the status
// page, when there is one, is its configuration URL.
TEST(MqttDiscovery, ConfigOfTheGateway)
{
    const std::string version = TAVRIX_VERSION;
    struct Row {
        const char* statusUrl;
        std::string config;
        const char* why;
    };
    // The gateway's state topic is its own presence topic, with "online" and "offline" as the on
    // and off payloads. For that reason no availability block is expected, and no expire_after
    // either, although the identity carries 600. The device identifier "tavrix_gw_a" is the one
    // that the sensors name in via_device.
    const Row rows[] = {
        {"", "{\"unique_id\":\"tavrix_gw_a\",\"name\":\"Connection\","
             "\"state_topic\":\"tavrix/gw.a/status\",\"payload_on\":\"online\","
             "\"payload_off\":\"offline\",\"device_class\":\"connectivity\","
             "\"entity_category\":\"diagnostic\",\"device\":{\"identifiers\":[\"tavrix_gw_a\"],"
             "\"name\":\"tavrix_http gw.a\",\"sw_version\":\"" + version + "\"},"
             "\"origin\":{\"name\":\"tavrix_http\",\"sw_version\":\"" + version + "\"}}",
         "no status page"},
        {"http://10.0.0.2:8080/", "{\"unique_id\":\"tavrix_gw_a\",\"name\":\"Connection\","
             "\"state_topic\":\"tavrix/gw.a/status\",\"payload_on\":\"online\","
             "\"payload_off\":\"offline\",\"device_class\":\"connectivity\","
             "\"entity_category\":\"diagnostic\",\"device\":{\"identifiers\":[\"tavrix_gw_a\"],"
             "\"name\":\"tavrix_http gw.a\",\"sw_version\":\"" + version + "\","
             "\"configuration_url\":\"http://10.0.0.2:8080/\"},"
             "\"origin\":{\"name\":\"tavrix_http\",\"sw_version\":\"" + version + "\"}}",
         "the status page"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        MqttDiscoveryIdentity who{"homeassistant", "gw.a", "tavrix/gw.a/status", 600, row.statusUrl};
        char topic[MQTT_CONFIG_TOPIC_SIZE];
        topic[0] = '\0';
        ASSERT_NE(mqtt_gateway_topic(topic, topic + sizeof topic, who), nullptr);
        // A different component level, binary_sensor, and no sensor id behind the gateway's. That
        // keeps this topic apart from those that mqtt_discovery_sensor accepts.
        EXPECT_STREQ(topic, "homeassistant/binary_sensor/tavrix_gw_a/config");
        char config[MQTT_CONFIG_SIZE];
        config[0] = '\0';
        ASSERT_NE(mqtt_gateway_config(config, config + sizeof config, who), nullptr);
        EXPECT_EQ(config, row.config);
    }
}

// A config topic read back into its sensor, for the topics an earlier run
// left at the broker: only a topic this identity would write is taken.
TEST(MqttDiscovery, SensorOfAConfigTopic)
{
    struct Row {
        const char* topic;
        bool taken;
        int32_t id;
        int32_t type;
        const char* why;
    };
    // The match is against the exact text the gateway would write, not against anything that
    // parses. "04660" has the value 4660 but would be written back as a different topic, so it is
    // refused. The gateway's id is compared in its rewritten form, gw_a, and very short topics
    // have to be refused without reading past their ends.
    const Row rows[] = {
        {"homeassistant/sensor/tavrix_gw_a_4660_1/config", true, 4660, 1, "a sensor"},
        {"homeassistant/sensor/tavrix_gw_a_4660_signal/config", true, 4660, MQTT_SIGNAL_ENTITY,
         "a signal entity"},
        {"homeassistant/sensor/tavrix_gw_a_65535_255/config", true, 65535, 255, "the largest"},
        {"homeassistant/sensor/tavrix_gw_a_0_0/config", true, 0, 0, "the smallest"},
        {"homeassistant/sensor/tavrix_gw_a_65536_1/config", false, 0, 0, "id out of range"},
        {"homeassistant/sensor/tavrix_gw_a_1_256/config", false, 0, 0, "type out of range"},
        {"homeassistant/sensor/tavrix_gw_a_04660_1/config", false, 0, 0,
         "a leading zero: not what the gateway writes"},
        {"homeassistant/sensor/tavrix_gw_b_4660_1/config", false, 0, 0, "another gateway"},
        {"ha2/sensor/tavrix_gw_a_4660_1/config", false, 0, 0, "another prefix"},
        {"homeassistant/binary_sensor/tavrix_gw_a/config", false, 0, 0, "the gateway's own"},
        {"homeassistant/sensor/tavrix_gw_a_4660_1/state", false, 0, 0, "not a config"},
        {"homeassistant/sensor/tavrix_gw_a__1/config", false, 0, 0, "no id"},
        {"homeassistant/sensor/tavrix_gw_a_4660_/config", false, 0, 0, "no type"},
        {"_/config", false, 0, 0, "almost nothing"},
        {"", false, 0, 0, "empty"},
    };
    MqttDiscoveryIdentity who{"homeassistant", "gw.a", "tavrix/gw.a/status", 600, ""};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Neither a valid id nor a value in the table's refused rows, so the checks below can tell
        // that a refusal leaves both outputs untouched, even when the id had parsed and only the
        // type was out of range.
        int32_t id = -7;
        int32_t type = -7;
        EXPECT_EQ(mqtt_discovery_sensor(who, row.topic, id, type), row.taken);
        EXPECT_EQ(id, row.taken ? row.id : -7);
        EXPECT_EQ(type, row.taken ? row.type : -7);
    }
}

}  // namespace
