// Home Assistant discovery kept tidy: each sensor's retained config before
// its first reading, all of them again after a reconnect and when Home
// Assistant's birth message says it has started afresh, and an empty
// retained payload for each config no longer wanted (a node not heard for
// the expire time, a discovery prefix or gateway id given up at a reload,
// discovery turned off), across restarts when the owner keeps the list.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mqtt/broker_state.h"
#include "platform/hostclock.h"
#include "platform/str.h"
#include "platform/tell.h"
#include "platform/trace.h"

namespace mqtt_broker {

namespace {

constexpr char ONLINE[] = "online";
// Topics waiting to be emptied: every config of one identity and of the
// one before it.
constexpr int REMOVALS_MAX = 2 * (MQTT_SENSORS_MAX + 1);

struct Sensor {
    int32_t id;
    int32_t type;      // MQTT_SIGNAL_ENTITY for a node's signal strength
    char* stateTopic;  // of its readings under this URL; nullptr: not heard under it yet
    int64_t heardMs;   // last heard, or when an earlier URL or run handed it over
};

struct Discovery {
    Sensor list[MQTT_SENSORS_MAX];
    int count = 0;
    // Sensors beyond the cap, told once at the first and counted at the end.
    int32_t leftOut[MQTT_SENSORS_MAX][2];
    int leftOutCount = 0;
    bool leftOutMore = false;
    bool gatewayShown = false;  // the gateway's config is (or may be) retained
    char* removals[REMOVALS_MAX] = {};
    int removalCount = 0;
    char* recalled = nullptr;  // an earlier run's topics, until the first URL takes them
    size_t recalledLength = 0;
    bool changed = false;      // the retained set changed since it was last handed over
    MqttRememberFn remember = nullptr;
};

Discovery d;

MqttDiscoveryIdentity identityOf(const HttpUrl& url, const char* gateway)
{
    return MqttDiscoveryIdentity{url.mqtt.discoveryPrefix, gateway, broker.statusTopic,
                                 url.mqtt.expireS, settings.statusUrl};
}

MqttDiscoveryIdentity identity() { return identityOf(broker.url, broker.gateway); }

bool sensorTopic(const MqttDiscoveryIdentity& who, int32_t id, int32_t type, char* out,
                 const char* end)
{
    out[0] = '\0';
    return mqtt_discovery_topic(out, end, who, id, type) != nullptr;
}

bool gatewayTopic(const MqttDiscoveryIdentity& who, char* out, const char* end)
{
    out[0] = '\0';
    return mqtt_gateway_topic(out, end, who) != nullptr;
}

void publishRetained(const char* topic, const char* payload)
{
    (void)broker.api->mosquitto_publish(broker.m, nullptr, topic,
                                        static_cast<int>(strlen(payload)), payload, 1, true);
}

bool connectedNow() { return broker.m && broker.link == Link::Connected; }

void publishConfig(const Sensor& s)
{
    char topic[MQTT_CONFIG_TOPIC_SIZE];
    char config[MQTT_CONFIG_SIZE];
    config[0] = '\0';
    MqttDiscoveryIdentity who = identity();
    if (!sensorTopic(who, s.id, s.type, topic, topic + sizeof topic) ||
        !mqtt_discovery_config(config, config + sizeof config, who, s.id, s.type, s.stateTopic))
        return;  // sized for the longest topics
    publishRetained(topic, config);
}

void publishGatewayConfig()
{
    char topic[MQTT_CONFIG_TOPIC_SIZE];
    char config[MQTT_CONFIG_SIZE];
    config[0] = '\0';
    MqttDiscoveryIdentity who = identity();
    if (gatewayTopic(who, topic, topic + sizeof topic) &&
        mqtt_gateway_config(config, config + sizeof config, who)) {
        publishRetained(topic, config);
        d.gatewayShown = true;
        d.changed = true;
    }
}

// ---------------------------------------------------------------- removals

void queueRemoval(const char* topic)
{
    for (int i = 0; i < d.removalCount; ++i)
        if (!strcmp(d.removals[i], topic))
            return;
    if (d.removalCount == REMOVALS_MAX)
        return;  // two identities' worth waiting: the oldest stay at the broker
    size_t n = strlen(topic);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (!copy)
        return;
    memcpy(copy, topic, n + 1);
    d.removals[d.removalCount++] = copy;
    d.changed = true;
}

// Empties the waiting topics on the connection that is up: each publish is
// written at once, so a connection dropped next still carries them.
void publishRemovals()
{
    if (!connectedNow() || d.removalCount == 0)
        return;
    for (int i = 0; i < d.removalCount; ++i) {
        publishRetained(d.removals[i], "");
        free(d.removals[i]);
        d.removals[i] = nullptr;
    }
    d.removalCount = 0;
    d.changed = true;
}

void dropSensor(int i)
{
    free(d.list[i].stateTopic);
    d.list[i] = d.list[--d.count];
    d.list[d.count] = Sensor{};
}

// ---------------------------------------------------------------- sensors

Sensor* findSensor(int32_t id, int32_t type)
{
    for (int i = 0; i < d.count; ++i)
        if (d.list[i].id == id && d.list[i].type == type)
            return &d.list[i];
    return nullptr;
}

void forgetLeftOut(int32_t id, int32_t type)
{
    for (int i = 0; i < d.leftOutCount; ++i)
        if (d.leftOut[i][0] == id && d.leftOut[i][1] == type) {
            d.leftOut[i][0] = d.leftOut[d.leftOutCount - 1][0];
            d.leftOut[i][1] = d.leftOut[d.leftOutCount - 1][1];
            --d.leftOutCount;
            return;
        }
}

// The count of sensors past the cap since it was last told.
void tellLeftOut()
{
    if (d.leftOutCount > 0)
        tell("MQTT discovery: %s%d sensors got no config\n", d.leftOutMore ? "more than " : "",
             d.leftOutCount);
}

// A sensor past the cap: told at the first, counted for the end.
void leaveOut(int32_t id, int32_t type)
{
    for (int i = 0; i < d.leftOutCount; ++i)
        if (d.leftOut[i][0] == id && d.leftOut[i][1] == type)
            return;
    if (d.leftOutCount == 0 && !d.leftOutMore)
        tell("MQTT discovery: configs for %d sensors at most; the later ones get none\n",
             MQTT_SENSORS_MAX);
    if (d.leftOutCount == MQTT_SENSORS_MAX) {
        d.leftOutMore = true;
        return;
    }
    d.leftOut[d.leftOutCount][0] = id;
    d.leftOut[d.leftOutCount][1] = type;
    ++d.leftOutCount;
}

Sensor* addSensor(int32_t id, int32_t type, int64_t now)
{
    if (d.count == MQTT_SENSORS_MAX)
        return nullptr;
    d.list[d.count] = Sensor{id, type, nullptr, now};
    forgetLeftOut(id, type);
    d.changed = true;
    return &d.list[d.count++];
}

// One entity heard: its config when it is new, or new to this URL's topic.
void heard(int32_t id, int32_t type, const char* topicText, size_t topicLength)
{
    int64_t now = hostclock_monotonic_ms();
    Sensor* s = findSensor(id, type);
    if (!s)
        s = addSensor(id, type, now);
    if (!s) {
        leaveOut(id, type);
        return;
    }
    s->heardMs = now;
    if (s->stateTopic && strlen(s->stateTopic) == topicLength &&
        !memcmp(s->stateTopic, topicText, topicLength))
        return;
    char* topic = static_cast<char*>(malloc(topicLength + 1));
    if (!topic)
        return;
    memcpy(topic, topicText, topicLength);
    topic[topicLength] = '\0';
    free(s->stateTopic);
    s->stateTopic = topic;
    if (connectedNow())
        publishConfig(*s);
}

// ---------------------------------------------------------------- an earlier run

// One topic an earlier run left retained: this identity's own sensor
// waits to be heard (or to expire), the gateway's config stays, the rest
// is emptied.
void takeRecalled(const char* topic)
{
    MqttDiscoveryIdentity who = identity();
    char mine[MQTT_CONFIG_TOPIC_SIZE];
    int32_t id = 0;
    int32_t type = 0;
    if (broker.url.mqtt.discovery && gatewayTopic(who, mine, mine + sizeof mine) &&
        !strcmp(mine, topic)) {
        d.gatewayShown = true;
        return;
    }
    if (broker.url.mqtt.discovery && mqtt_discovery_sensor(who, topic, id, type) &&
        (findSensor(id, type) || addSensor(id, type, hostclock_monotonic_ms())))
        return;
    queueRemoval(topic);
}

void takeAllRecalled()
{
    if (!d.recalled)
        return;
    char topic[MQTT_CONFIG_TOPIC_SIZE];
    const char* p = d.recalled;
    const char* end = d.recalled + d.recalledLength;
    for (int lines = 0; p < end && lines < REMOVALS_MAX + MQTT_SENSORS_MAX; ++lines) {
        const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        size_t n = static_cast<size_t>((eol ? eol : end) - p);
        if (n > 0 && n < sizeof topic) {
            memcpy(topic, p, n);
            topic[n] = '\0';
            takeRecalled(topic);
        }
        p += n + 1;
    }
    free(d.recalled);
    d.recalled = nullptr;
    d.recalledLength = 0;
    d.changed = true;
}

// The topics retained at the broker now, one a line, for the owner to keep.
void handOver()
{
    if (!d.changed || !d.remember)
        return;
    d.changed = false;
    size_t cap = static_cast<size_t>(1 + d.count + d.removalCount) * MQTT_CONFIG_TOPIC_SIZE;
    char* text = static_cast<char*>(malloc(cap));
    if (!text)
        return;
    char* pos = text;
    const char* end = text + cap;
    char topic[MQTT_CONFIG_TOPIC_SIZE];
    MqttDiscoveryIdentity who = identity();
    if (d.gatewayShown && gatewayTopic(who, topic, topic + sizeof topic))
        pos = strcatch(strcat1(pos, end, topic), end, '\n');
    for (int i = 0; i < d.count; ++i)
        if (sensorTopic(who, d.list[i].id, d.list[i].type, topic, topic + sizeof topic))
            pos = strcatch(strcat1(pos, end, topic), end, '\n');
    for (int i = 0; i < d.removalCount; ++i)
        pos = strcatch(strcat1(pos, end, d.removals[i]), end, '\n');
    if (pos)
        d.remember(text, static_cast<size_t>(pos - text));
    free(text);
}

}  // namespace

// A sensor heard, and its node's signal strength when it sends one.
void noteSensor(const MqttMessage& msg)
{
    if (!broker.url.mqtt.discovery)
        return;
    heard(msg.id, msg.type, msg.topic, msg.topicLength);
    if (msg.signal)
        heard(msg.id, MQTT_SIGNAL_ENTITY, msg.topic, msg.topicLength);
}

// The URL changes to `next`, whose gateway id is `nextGateway`: configs
// whose topic it keeps wait to be heard under it (or to expire), the rest
// are emptied, on the connection still up when there is one.
void retireConfigs(const HttpUrl& next, const char* nextGateway)
{
    MqttDiscoveryIdentity now = identity();
    MqttDiscoveryIdentity then = identityOf(next, nextGateway);
    char old[MQTT_CONFIG_TOPIC_SIZE];
    char kept[MQTT_CONFIG_TOPIC_SIZE];
    for (int i = d.count - 1; i >= 0; --i) {
        Sensor& s = d.list[i];
        if (!sensorTopic(now, s.id, s.type, old, old + sizeof old))
            continue;
        if (next.mqtt.discovery && sensorTopic(then, s.id, s.type, kept, kept + sizeof kept) &&
            !strcmp(old, kept)) {
            free(s.stateTopic);
            s.stateTopic = nullptr;
            continue;
        }
        queueRemoval(old);
        dropSensor(i);
    }
    if (d.gatewayShown && gatewayTopic(now, old, old + sizeof old) &&
        !(next.mqtt.discovery && gatewayTopic(then, kept, kept + sizeof kept) &&
          !strcmp(old, kept))) {
        queueRemoval(old);
        d.gatewayShown = false;
    }
    tellLeftOut();
    d.leftOutCount = 0;
    d.leftOutMore = false;
    publishRemovals();
}

// The identity of the first URL is made: an earlier run's topics are
// sorted against it.
void identityMade() { takeAllRecalled(); }

// At the CONNACK: the removals waiting, then with discovery the configs of
// the gateway and of every sensor heard under this URL, and the birth
// message of Home Assistant listened for.
void announceConfigs()
{
    publishRemovals();
    if (!broker.url.mqtt.discovery)
        return;
    publishGatewayConfig();
    for (int i = 0; i < d.count; ++i)
        if (d.list[i].stateTopic)
            publishConfig(d.list[i]);
    char birth[URL_DISCOVERY_PREFIX_SIZE + 8] = "";
    (void)strcat1(strcat1(birth, birth + sizeof birth, broker.url.mqtt.discoveryPrefix),
                  birth + sizeof birth, "/status");
    (void)broker.api->mosquitto_subscribe(broker.m, nullptr, birth, 0);
}

// A message on a subscribed topic: Home Assistant's birth message, when
// it is not the retained one the subscription brings (the configs were
// published at this CONNACK already).
void onMessage(mosquitto*, void*, const mosquitto_message* msg)
{
    const char* prefix = broker.url.mqtt.discoveryPrefix;
    size_t n = strlen(prefix);
    if (!msg || msg->retain || !msg->topic || strncmp(msg->topic, prefix, n) != 0 ||
        strcmp(msg->topic + n, "/status") != 0)
        return;
    if (msg->payloadlen == static_cast<int>(sizeof ONLINE - 1) &&
        !memcmp(msg->payload, ONLINE, sizeof ONLINE - 1))
        broker.birthSeen = true;
}

void answerBirth()
{
    broker.birthSeen = false;
    if (!connectedNow() || !broker.url.mqtt.discovery)
        return;
    trace("MQTT discovery: Home Assistant started: configs published again\n");
    publishGatewayConfig();
    for (int i = 0; i < d.count; ++i)
        if (d.list[i].stateTopic)
            publishConfig(d.list[i]);
}

// About once a second: sensors not heard for the expire time lose their
// configs, and a changed set is handed to the owner.
void discoveryTick(int64_t now)
{
    int64_t expireMs = static_cast<int64_t>(broker.url.mqtt.expireS) * 1000;
    if (broker.url.mqtt.discovery && expireMs > 0) {
        char topic[MQTT_CONFIG_TOPIC_SIZE];
        MqttDiscoveryIdentity who = identity();
        for (int i = d.count - 1; i >= 0; --i) {
            if (now - d.list[i].heardMs < expireMs)
                continue;
            if (sensorTopic(who, d.list[i].id, d.list[i].type, topic, topic + sizeof topic))
                queueRemoval(topic);
            dropSensor(i);
        }
        publishRemovals();
    }
    handOver();
}

void forgetSensors()
{
    handOver();
    for (int i = 0; i < d.count; ++i)
        free(d.list[i].stateTopic);
    for (int i = 0; i < d.removalCount; ++i)
        free(d.removals[i]);
    free(d.recalled);
    tellLeftOut();
    d = Discovery{};
}

}  // namespace mqtt_broker

using namespace mqtt_broker;

void mqtt_set_remember(MqttRememberFn fn) { d.remember = fn; }

void mqtt_recall(const char* text, size_t length)
{
    free(d.recalled);
    d.recalled = static_cast<char*>(malloc(length + 1));
    d.recalledLength = d.recalled ? length : 0;
    if (d.recalled) {
        memcpy(d.recalled, text, length);
        d.recalled[length] = '\0';
    }
}
