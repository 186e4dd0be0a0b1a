// Who this gateway is to the broker (client id, device) and what it says
// of itself there: the will, "online" at each CONNACK, "offline" at the
// end, and each sensor's discovery config.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mqtt/broker_state.h"
#include "platform/results.h"
#include "platform/str.h"

namespace mqtt_broker {

namespace {

constexpr int HOSTNAME_SIZE = 65;  // HOST_NAME_MAX and the NUL
const char ONLINE[] = "online";
const char OFFLINE[] = "offline";

struct Sensor {
    int32_t id;
    int32_t type;
    char* stateTopic;  // the topic of its first reading
};

Sensor sensors[MQTT_SENSORS_MAX];
int sensorCount = 0;

}  // namespace

// tavrix_http-<hostname>-<receiver port>, unless the URL names one.
void makeIdentity(Broker& b)
{
    char host[HOSTNAME_SIZE] = "";
    if (gethostname(host, sizeof host - 1) != 0 || !host[0])
        (void)strcat1(host, host + sizeof host, "localhost");
    char* d = strcat1(b.device, b.device + sizeof b.device, host);
    (void)strcat1(strcatch(d, b.device + sizeof b.device, '-'), b.device + sizeof b.device,
                  settings.receiverPort);
    b.clientId[0] = '\0';
    if (b.url.mqtt.client[0]) {
        (void)strcat1(b.clientId, b.clientId + sizeof b.clientId, b.url.mqtt.client);
        return;
    }
    char* c = strcat1(b.clientId, b.clientId + sizeof b.clientId, "tavrix_http-");
    (void)strcat1(c, b.clientId + sizeof b.clientId, b.device);  // fits: 12 + 64 + 1 + 31
}

namespace {

Sensor* findSensor(int32_t id, int32_t type)
{
    for (int i = 0; i < sensorCount; ++i)
        if (sensors[i].id == id && sensors[i].type == type)
            return &sensors[i];
    return nullptr;
}

void publishConfig(const Sensor& s)
{
    char topic[MQTT_CONFIG_TOPIC_SIZE];
    char config[MQTT_CONFIG_SIZE];
    topic[0] = config[0] = '\0';
    if (!mqtt_discovery_topic(topic, topic + sizeof topic, s.id, s.type) ||
        !mqtt_discovery_config(config, config + sizeof config, s.id, s.type, s.stateTopic,
                               broker.statusTopic, broker.device))
        return;  // sized for the longest topics
    (void)broker.api->mosquitto_publish(broker.m, nullptr, topic, static_cast<int>(strlen(config)),
                                        config, 1, true);
}

}  // namespace

// Remembers a sensor first seen, and gives it its config when connected.
void noteSensor(const MqttMessage& msg)
{
    if (!broker.url.mqtt.discovery || findSensor(msg.id, msg.type) ||
        sensorCount == MQTT_SENSORS_MAX)
        return;
    char* topic = static_cast<char*>(malloc(msg.topicLength + 1));
    if (!topic)
        return;
    memcpy(topic, msg.topic, msg.topicLength);
    topic[msg.topicLength] = '\0';
    sensors[sensorCount] = Sensor{msg.id, msg.type, topic};
    if (broker.link == Link::Connected)
        publishConfig(sensors[sensorCount]);
    ++sensorCount;
}

void forgetSensors()
{
    for (int i = 0; i < sensorCount; ++i)
        free(sensors[i].stateTopic);
    sensorCount = 0;
}

bool setWill()
{
    return broker.api->mosquitto_will_set(broker.m, broker.statusTopic,
                                          static_cast<int>(strlen(OFFLINE)), OFFLINE, 1,
                                          true) == MOSQ_ERR_SUCCESS;
}

// At the CONNACK: "online", then the discovery configs.
void announceOnline()
{
    (void)broker.api->mosquitto_publish(broker.m, nullptr, broker.statusTopic,
                                        static_cast<int>(strlen(ONLINE)), ONLINE, 1, true);
    for (int i = 0; i < sensorCount; ++i)
        publishConfig(sensors[i]);
}

void announceOffline()
{
    (void)broker.api->mosquitto_publish(broker.m, nullptr, broker.statusTopic,
                                        static_cast<int>(strlen(OFFLINE)), OFFLINE, 1, true);
}

}  // namespace mqtt_broker
