// A broker's messages from arbitrary text: the text split as a queued
// message (every part inside the text, id and type in range), and the
// text used as the topic template of a broker URL and as the Z line, each
// giving a queued text that fits its area and splits back into the same
// sensor, or a refusal; and the text read back as a discovery config topic.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/results.h"
#include "report/mqtt_message.h"

namespace {

void checkSplit(const char* text, size_t length)
{
    MqttMessage m{};
    if (!mqtt_message_split(text, length, m))
        return;
    if (m.topicLength == 0 || m.topic != text || m.id < 0 || m.id > 65535 || m.type < 0 ||
        m.type > 255 || m.payload < text || m.payload + m.payloadLength != text + length)
        abort();
}

void checkBuild(const std::string& url, const std::string& tmpl)
{
    context c{0x8001, 4660, 850955483, 21.5f, -90.0f};
    char* out = new char[MQTT_REQUEST_SIZE]();  // on the heap, for the sanitizer
    int result = mqtt_build(url.c_str(), tmpl.c_str(), c, out, out + MQTT_REQUEST_SIZE);
    if (!memchr(out, '\0', MQTT_REQUEST_SIZE))
        abort();
    MqttMessage m{};
    if (result == HTTP_OK && (!mqtt_message_split(out, strlen(out), m) || m.id != 4660 ||
                              m.type != 1 || memchr(m.topic, '+', m.topicLength)))
        abort();
    delete[] out;
}

// A text as a config topic read back: taken only when the topic of the
// sensor it gives is that very text.
void checkConfigTopic(const std::string& text)
{
    MqttDiscoveryIdentity who{"homeassistant", "gw", "tavrix/gw/status", 600, ""};
    int32_t id = 0;
    int32_t type = 0;
    if (!mqtt_discovery_sensor(who, text.c_str(), id, type))
        return;
    char again[MQTT_CONFIG_TOPIC_SIZE];
    again[0] = '\0';
    if (id < 0 || id > 65535 || type < MQTT_SIGNAL_ENTITY || type > 255 ||
        !mqtt_discovery_topic(again, again + sizeof again, who, id, type) || text != again)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    checkSplit(text.data(), text.size());
    std::string line = text.substr(0, 253);
    checkBuild("mqtt://h/" + line.substr(0, 240), "");
    checkBuild("mqtt://h/t", line);
    checkConfigTopic(text.substr(0, text.find('\0')));
    return 0;
}
