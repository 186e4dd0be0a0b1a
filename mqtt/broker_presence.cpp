// Who this gateway is to the broker (client id, device) and what it says
// of itself there: the will, "online" at each CONNACK (then the discovery
// configs, broker_discovery.cpp), "offline" at the end.
#include <unistd.h>

#include <cstring>

#include "mqtt/broker_state.h"
#include "platform/results.h"
#include "platform/str.h"

namespace mqtt_broker {

namespace {

constexpr int HOSTNAME_SIZE = 65;  // HOST_NAME_MAX and the NUL
const char ONLINE[] = "online";
const char OFFLINE[] = "offline";

}  // namespace

// The gateway id of `url`: ?gateway=, or <hostname>-<receiver port>.
void makeGatewayId(const HttpUrl& url, char* out, const char* end)
{
    out[0] = '\0';
    if (url.mqtt.gateway[0]) {
        (void)strcat1(out, end, url.mqtt.gateway);
        return;
    }
    char host[HOSTNAME_SIZE] = "";
    if (gethostname(host, sizeof host - 1) != 0 || !host[0])
        (void)strcat1(host, host + sizeof host, "localhost");
    (void)strcat1(strcatch(strcat1(out, end, host), end, '-'), end, settings.receiverPort);
}

// The gateway id and the client id tavrix_http-<gateway id>, unless the
// URL names one.
void makeIdentity(Broker& b)
{
    makeGatewayId(b.url, b.gateway, b.gateway + sizeof b.gateway);
    b.clientId[0] = '\0';
    if (b.url.mqtt.client[0]) {
        (void)strcat1(b.clientId, b.clientId + sizeof b.clientId, b.url.mqtt.client);
        return;
    }
    char* c = strcat1(b.clientId, b.clientId + sizeof b.clientId, "tavrix_http-");
    (void)strcat1(c, b.clientId + sizeof b.clientId, b.gateway);  // fits: 12 + 64 + 1 + 31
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
    announceConfigs();
}

void announceOffline()
{
    (void)broker.api->mosquitto_publish(broker.m, nullptr, broker.statusTopic,
                                        static_cast<int>(strlen(OFFLINE)), OFFLINE, 1, true);
}

}  // namespace mqtt_broker
