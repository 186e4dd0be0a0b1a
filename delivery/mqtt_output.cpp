#include "delivery/mqtt_output.h"

#include "delivery/delivery.h"
#include "http/url.h"
#include "mqtt/broker.h"

namespace {

int begin(Loop& loop, const char* url, const char* request, size_t length, uint64_t token,
          DeliveryDoneFn done)
{
    mqtt_set_done(done);
    int result = mqtt_begin(loop, url, request, length, token);
    return result == MQTT_BEGUN ? static_cast<int>(DELIVERY_BEGUN) : result;
}

const DeliveryTransport OUTPUT = {begin, mqtt_abandon};

}  // namespace

const DeliveryTransport& mqtt_output() { return OUTPUT; }

void mqtt_output_install(DeliveryQueue& q)
{
    delivery_set_transport(q, URL_MQTT, OUTPUT);
    delivery_set_transport(q, URL_MQTTS, OUTPUT);
}
