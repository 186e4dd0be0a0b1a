#pragma once
// The broker output of the queue (delivery/transport.h): each attempt is
// one reading published over the broker connection of mqtt/broker.h, its
// end told to the queue through the `done` it hands to begin.
#include "delivery/delivery.h"
#include "delivery/transport.h"

// The pair as the queue takes it.
const DeliveryTransport& mqtt_output();

// Makes it the output of mqtt:// and mqtts:// URLs. With a spool open,
// the discovery configs left at the broker are kept in it across restarts.
void mqtt_output_install(DeliveryQueue& q);
