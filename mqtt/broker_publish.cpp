// The attempts on the broker connection: each reading's text waits for the
// connection, is published, and ends at its acknowledgement (or with the
// connection); the ended ones are told from the loop.
#include <cstdlib>
#include <cstring>

#include "mqtt/broker_state.h"
#include "platform/hostclock.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/trace.h"

namespace mqtt_broker {

namespace {

void setReason(AnswerStatus& status, const char* reason)
{
    status.code = 0;
    status.reason[0] = '\0';
    (void)strcat1(status.reason, status.reason + sizeof status.reason, reason);
}

Attempt* findToken(uint64_t token)
{
    for (Attempt& a : attempts)
        if (a.slot != Slot::Free && a.token == token)
            return &a;
    return nullptr;
}

void end(Attempt& a, int result, const char* reason)
{
    a.slot = Slot::Ended;
    a.result = result;
    setReason(a.status, reason);
}

// The attempt being handed to mosquitto_publish: a QoS 0 message is
// written, and its callback made, before the call has returned its id.
Attempt* publishing = nullptr;

}  // namespace

void release(Attempt& a)
{
    free(a.text);
    a = Attempt{};
}

// Ends every attempt under way (waiting or sent) with the same result.
void endAll(int result, const char* reason)
{
    for (Attempt& a : attempts)
        if (a.slot == Slot::Waiting || a.slot == Slot::Sent)
            end(a, result, reason);
}

// Tells the ended attempts. The done call may begin another attempt,
// which takes a free slot: each slot is freed before it is told.
void tellEnded()
{
    for (Attempt& a : attempts) {
        if (a.slot != Slot::Ended)
            continue;
        uint64_t token = a.token;
        int result = a.result;
        AnswerStatus status = a.status;
        release(a);
        if (settings.done)
            settings.done(token, result, status);
    }
}

namespace {

// The reasons an MQTT 5 broker gives in a PUBACK or PUBREC that refuses.
const char* publishRefusal(int code)
{
    switch (code) {
    case MQTT_RC_IMPLEMENTATION_SPECIFIC: return "MQTT: implementation specific error";
    case MQTT_RC_NOT_AUTHORIZED: return "MQTT: not authorized";
    case MQTT_RC_TOPIC_NAME_INVALID: return "MQTT: topic name invalid";
    case MQTT_RC_PACKET_ID_IN_USE: return "MQTT: packet identifier in use";
    case MQTT_RC_QUOTA_EXCEEDED: return "MQTT: quota exceeded";
    case MQTT_RC_PAYLOAD_FORMAT_INVALID: return "MQTT: payload format invalid";
    default: return "MQTT: unspecified error";
    }
}

// -v: each publish once, at its end.
void traceEnd(const Attempt& a, int mid, int code)
{
    MqttMessage msg{};
    if (!trace_on() || !mqtt_message_split(a.text, a.length, msg))
        return;
    const char* how = broker.url.mqtt.qos == 0 ? "written"
                      : code >= 0x80           ? publishRefusal(code)
                                               : "acknowledged";
    trace("MQTT publish %.*s (QoS %d, packet %d, MQTT %s): %s\n",
          static_cast<int>(msg.topicLength), msg.topic, broker.url.mqtt.qos, mid,
          broker.v311 ? "3.1.1" : "5", how);
}

void acknowledged(Attempt& a, int mid, int code)
{
    traceEnd(a, mid, code);
    if (code >= 0x80)
        end(a, MQTT_REFUSED, publishRefusal(code));
    else
        end(a, MQTT_OK, "");
}

}  // namespace

// A PUBACK (QoS 1), PUBCOMP or refusing PUBREC (QoS 2), or a QoS 0 write.
// MQTT 3.1.1 has no reason code: its acknowledgement is always a success.
void onPublish(mosquitto*, void*, int mid, int reasonCode, const mosquitto_property*)
{
    for (Attempt& a : attempts)
        if (a.slot == Slot::Sent && a.mid == mid) {
            acknowledged(a, mid, reasonCode);
            return;
        }
    if (publishing)
        acknowledged(*publishing, mid, reasonCode);
}

namespace {

void publishAttempt(Attempt& a)
{
    MqttMessage msg{};
    (void)mqtt_message_split(a.text, a.length, msg);  // checked when it was begun
    char topic[MQTT_TOPIC_SIZE] = "";
    const char* t = msg.topic;
    for (size_t i = 0; i < msg.topicLength && i + 1 < sizeof topic; ++i)
        topic[i] = t[i];
    int mid = 0;
    publishing = &a;
    int rc = broker.api->mosquitto_publish(broker.m, &mid, topic,
                                           static_cast<int>(msg.payloadLength), msg.payload,
                                           broker.url.mqtt.qos, false);
    publishing = nullptr;
    if (a.slot == Slot::Ended)
        return;  // written and told already
    if (rc != MOSQ_ERR_SUCCESS) {
        broker.lost = true;  // the session cannot take it: start afresh
        end(a, MQTT_BROKER, "MQTT: connection lost");
        return;
    }
    a.slot = Slot::Sent;
    a.mid = mid;
    a.deadlineMs = hostclock_monotonic_ms() + settings.ackMs;
}

}  // namespace

void publishWaiting()
{
    for (Attempt& a : attempts)
        if (a.slot == Slot::Waiting && broker.link == Link::Connected && !broker.lost)
            publishAttempt(a);
}

}  // namespace mqtt_broker

using namespace mqtt_broker;

int mqtt_begin(Loop& loop, const char* url, const char* request, size_t length, uint64_t token)
{
    HttpUrl parsed;
    const char* reason = nullptr;
    if (url_parse(url, parsed, reason) != HTTP_OK || !url_is_mqtt(parsed))
        return MQTT_BAD_URL;
    MqttMessage msg{};
    Attempt* slot = nullptr;
    for (Attempt& a : attempts)
        if (a.slot == Slot::Free && !slot)
            slot = &a;
    if (!slot || !mqtt_message_split(request, length, msg))
        return MQTT_NO_SEND;
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy)
        return MQTT_NO_SEND;
    memcpy(copy, request, length);
    copy[length] = '\0';
    useUrl(url, parsed);
    *slot = Attempt{};
    slot->slot = Slot::Waiting;
    slot->token = token;
    slot->text = copy;
    slot->length = length;
    (void)mqtt_message_split(copy, length, msg);
    noteSensor(msg);
    if (broker.loop != &loop)
        unfollow();
    broker.loop = &loop;
    if (broker.link == Link::Connected)
        publishAttempt(*slot);
    follow();
    return MQTT_BEGUN;
}

void mqtt_abandon(uint64_t token)
{
    if (Attempt* a = findToken(token))
        release(*a);
}

void mqtt_set_done(MqttDoneFn fn)
{
    settings.done = fn;
}
