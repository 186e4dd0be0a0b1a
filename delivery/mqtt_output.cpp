#include "delivery/mqtt_output.h"

#include <cstdlib>

#include "delivery/delivery.h"
#include "delivery/spool.h"
#include "http/url.h"
#include "mqtt/broker.h"
#include "platform/results.h"

namespace {

// The queue's done call, handed to every begin; the broker tells its ends
// to the mapping below, one at a time, from the loop.
DeliveryDoneFn queueDone = nullptr;

// The broker's results as the queue's verdicts know them.
int verdict(int result)
{
    switch (result) {
    case MQTT_OK: return HTTP_OK;
    case MQTT_BAD_URL: return HTTP_BAD_URL;
    case MQTT_NO_SEND: return HTTP_NO_SEND;
    case MQTT_NO_NAME: return HTTP_NO_NAME;
    case MQTT_NAME_TIMEOUT: return HTTP_NAME_TIMEOUT;
    case MQTT_NAME_FAILED: return HTTP_NAME_FAILED;
    case MQTT_NO_CONNECT: return HTTP_NO_CONNECT;
    case MQTT_NO_ANSWER: return HTTP_NO_RECEIVE;
    case MQTT_TLS: return HTTP_TLS;
    case MQTT_REFUSED: return HTTP_REFUSED;
    case MQTT_BEGUN: return DELIVERY_BEGUN;
    default: return HTTP_MQTT;  // MQTT_BROKER: the reason says how
    }
}

void ended(uint64_t token, int result, const AnswerStatus& status)
{
    if (queueDone)
        queueDone(token, verdict(result), status);
}

int begin(Loop& loop, const char* url, const char* request, size_t length, uint64_t token,
          DeliveryDoneFn done)
{
    queueDone = done;
    mqtt_set_done(ended);
    return verdict(mqtt_begin(loop, url, request, length, token));
}

const DeliveryTransport OUTPUT = {begin, mqtt_abandon};

// The discovery configs an earlier run left at the broker, kept in the
// spool so that a restart with another topic or without discovery empties
// them.
const char DISCOVERY_NOTE[] = "mqtt.discovery";

void keepDiscovery(const char* text, size_t length)
{
    (void)spool_note_set(DISCOVERY_NOTE, text, length);  // a failed write is told by the spool
}

void recallDiscovery()
{
    size_t size = 0;
    char probe[1];
    if (spool_note_get(DISCOVERY_NOTE, probe, 0, size) != SPOOL_OK || size == 0)
        return;
    char* text = static_cast<char*>(malloc(size));
    if (text && spool_note_get(DISCOVERY_NOTE, text, size, size) == SPOOL_OK)
        mqtt_recall(text, size);
    free(text);
}

}  // namespace

const DeliveryTransport& mqtt_output() { return OUTPUT; }

void mqtt_output_install(DeliveryQueue& q)
{
    delivery_set_transport(q, URL_MQTT, OUTPUT);
    delivery_set_transport(q, URL_MQTTS, OUTPUT);
    if (!spool_path()[0])
        return;
    recallDiscovery();
    mqtt_set_remember(keepDiscovery);
}
