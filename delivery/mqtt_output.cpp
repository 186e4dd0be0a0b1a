#include "delivery/mqtt_output.h"

#include "delivery/delivery.h"
#include "http/url.h"
#include "mqtt/broker.h"

namespace {

static_assert(static_cast<int>(MQTT_BEGUN) == static_cast<int>(DELIVERY_BEGUN),
              "the broker's begun is the queue's");

const DeliveryTransport OUTPUT = {mqtt_begin, mqtt_abandon};

}  // namespace

const DeliveryTransport& mqtt_output() { return OUTPUT; }

void mqtt_output_install()
{
    mqtt_set_done(delivery_attempt_done);
    delivery_set_transport(URL_MQTT, OUTPUT);
    delivery_set_transport(URL_MQTTS, OUTPUT);
}
