// Who this gateway is to the broker (client id, device) and what it says
// of itself there: the will, "online" at each CONNACK, "offline" at the
// end, and each sensor's discovery config.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mqtt/broker_state.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/tell.h"

namespace mqtt_broker {

namespace {

constexpr int HOSTNAME_SIZE = 65;  // HOST_NAME_MAX and the NUL
const char ONLINE[] = "online";
const char OFFLINE[] = "offline";

struct Sensor {
    int32_t id;
    int32_t type;      // MQTT_SIGNAL_ENTITY for a node's signal strength
    char* stateTopic;  // the topic of its first reading
};

struct Sensors {
    Sensor list[MQTT_SENSORS_MAX];
    int count = 0;
    // Sensors beyond the cap, told once at the first and counted at the end.
    int32_t leftOut[MQTT_SENSORS_MAX][2];
    int leftOutCount = 0;
    bool leftOutMore = false;
};

Sensors sensors;

}  // namespace

// The gateway id (?gateway=, or <hostname>-<receiver port>) and the client
// id tavrix_http-<gateway id>, unless the URL names one.
void makeIdentity(Broker& b)
{
    b.gateway[0] = '\0';
    if (b.url.mqtt.gateway[0]) {
        (void)strcat1(b.gateway, b.gateway + sizeof b.gateway, b.url.mqtt.gateway);
    } else {
        char host[HOSTNAME_SIZE] = "";
        if (gethostname(host, sizeof host - 1) != 0 || !host[0])
            (void)strcat1(host, host + sizeof host, "localhost");
        char* d = strcat1(b.gateway, b.gateway + sizeof b.gateway, host);
        (void)strcat1(strcatch(d, b.gateway + sizeof b.gateway, '-'), b.gateway + sizeof b.gateway,
                      settings.receiverPort);
    }
    b.clientId[0] = '\0';
    if (b.url.mqtt.client[0]) {
        (void)strcat1(b.clientId, b.clientId + sizeof b.clientId, b.url.mqtt.client);
        return;
    }
    char* c = strcat1(b.clientId, b.clientId + sizeof b.clientId, "tavrix_http-");
    (void)strcat1(c, b.clientId + sizeof b.clientId, b.gateway);  // fits: 12 + 64 + 1 + 31
}

namespace {

Sensor* findSensor(int32_t id, int32_t type)
{
    for (int i = 0; i < sensors.count; ++i)
        if (sensors.list[i].id == id && sensors.list[i].type == type)
            return &sensors.list[i];
    return nullptr;
}

MqttDiscoveryIdentity identity()
{
    return MqttDiscoveryIdentity{broker.url.mqtt.discoveryPrefix, broker.gateway,
                                 broker.statusTopic, broker.url.mqtt.expireS, settings.statusUrl};
}

void publishRetained(const char* topic, const char* config)
{
    (void)broker.api->mosquitto_publish(broker.m, nullptr, topic, static_cast<int>(strlen(config)),
                                        config, 1, true);
}

void publishConfig(const Sensor& s)
{
    char topic[MQTT_CONFIG_TOPIC_SIZE];
    char config[MQTT_CONFIG_SIZE];
    topic[0] = config[0] = '\0';
    MqttDiscoveryIdentity who = identity();
    if (!mqtt_discovery_topic(topic, topic + sizeof topic, who, s.id, s.type) ||
        !mqtt_discovery_config(config, config + sizeof config, who, s.id, s.type, s.stateTopic))
        return;  // sized for the longest topics
    publishRetained(topic, config);
}

void publishGatewayConfig()
{
    char topic[MQTT_CONFIG_TOPIC_SIZE];
    char config[MQTT_CONFIG_SIZE];
    topic[0] = config[0] = '\0';
    MqttDiscoveryIdentity who = identity();
    if (mqtt_gateway_topic(topic, topic + sizeof topic, who) &&
        mqtt_gateway_config(config, config + sizeof config, who))
        publishRetained(topic, config);
}

// A sensor past the cap: told at the first, counted for the end.
void leaveOut(int32_t id, int32_t type)
{
    for (int i = 0; i < sensors.leftOutCount; ++i)
        if (sensors.leftOut[i][0] == id && sensors.leftOut[i][1] == type)
            return;
    if (sensors.leftOutCount == 0 && !sensors.leftOutMore)
        tell("MQTT discovery: configs for %d sensors at most; the later ones get none\n",
                MQTT_SENSORS_MAX);
    if (sensors.leftOutCount == MQTT_SENSORS_MAX) {
        sensors.leftOutMore = true;
        return;
    }
    sensors.leftOut[sensors.leftOutCount][0] = id;
    sensors.leftOut[sensors.leftOutCount][1] = type;
    ++sensors.leftOutCount;
}

// Remembers one entity first seen, and gives it its config when connected.
void addSensor(int32_t id, int32_t type, const char* topicText, size_t topicLength)
{
    if (findSensor(id, type))
        return;
    if (sensors.count == MQTT_SENSORS_MAX) {
        leaveOut(id, type);
        return;
    }
    char* topic = static_cast<char*>(malloc(topicLength + 1));
    if (!topic)
        return;
    memcpy(topic, topicText, topicLength);
    topic[topicLength] = '\0';
    sensors.list[sensors.count] = Sensor{id, type, topic};
    if (broker.link == Link::Connected)
        publishConfig(sensors.list[sensors.count]);
    ++sensors.count;
}

}  // namespace

// A sensor first seen, and its node's signal strength when it sends one.
void noteSensor(const MqttMessage& msg)
{
    if (!broker.url.mqtt.discovery)
        return;
    addSensor(msg.id, msg.type, msg.topic, msg.topicLength);
    if (msg.signal)
        addSensor(msg.id, MQTT_SIGNAL_ENTITY, msg.topic, msg.topicLength);
}

void forgetSensors()
{
    for (int i = 0; i < sensors.count; ++i)
        free(sensors.list[i].stateTopic);
    if (sensors.leftOutCount > 0)
        tell("MQTT discovery: %s%d sensors got no config\n",
                sensors.leftOutMore ? "more than " : "", sensors.leftOutCount);
    sensors = Sensors{};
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
    if (!broker.url.mqtt.discovery)
        return;
    publishGatewayConfig();
    for (int i = 0; i < sensors.count; ++i)
        publishConfig(sensors.list[i]);
}

void announceOffline()
{
    (void)broker.api->mosquitto_publish(broker.m, nullptr, broker.statusTopic,
                                        static_cast<int>(strlen(OFFLINE)), OFFLINE, 1, true);
}

}  // namespace mqtt_broker
