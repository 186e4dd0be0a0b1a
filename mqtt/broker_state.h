#pragma once
// Internal to mqtt/: the broker connection's state and the calls its units
// share. broker.cpp holds the connection (lookup, connect, CONNACK, the
// pause after a failure, the public calls), broker_loop.cpp drives it
// from the event loop, broker_publish.cpp the attempts and their
// acknowledgements, broker_presence.cpp the identity, presence and
// discovery messages.
#include <cstddef>
#include <cstdint>

#include "http/answer.h"
#include "http/url.h"
#include "platform/loop.h"
#include "mqtt/broker.h"
#include "mqtt/mosquitto_api.h"
#include "net/resolver.h"
#include "platform/results.h"
#include "report/mqtt_message.h"

namespace mqtt_broker {

constexpr int64_t MISC_EVERY_MS = 1000;  // mosquitto_loop_misc: keepalive and its checks
constexpr int URL_TEXT_SIZE = 256;       // an E text, at most 253 characters
constexpr int PORT_TEXT_SIZE = 32;       // --receiver, as 1-1.2.3.4.5.6.7
constexpr int STATUS_URL_SIZE = 272;     // http://[name (253)]:port/ and the NUL

enum class Slot { Free, Waiting, Sent, Ended };

// One attempt: its text (a copy), and once sent the message id the
// acknowledgement will carry.
struct Attempt {
    Slot slot = Slot::Free;
    uint64_t token = 0;
    char* text = nullptr;
    size_t length = 0;
    int mid = 0;
    int64_t deadlineMs = 0;
    int result = MQTT_OK;
    AnswerStatus status{};
};

enum class Link { Idle, LookingUp, Connecting, Connected };

struct Broker {
    const MosquittoApi* api = nullptr;
    mosquitto* m = nullptr;
    Link link = Link::Idle;
    char urlText[URL_TEXT_SIZE] = "";
    char urlHost[URL_TEXT_SIZE] = "";  // host:port as written, for the trace
    HttpUrl url;
    char statusTopic[MQTT_TOPIC_SIZE] = "";
    char clientId[MQTT_CLIENT_ID_SIZE] = "";
    char gateway[MQTT_DEVICE_SIZE] = "";  // ?gateway=, or <hostname>-<receiver port>
    int64_t connectDeadlineMs = 0;
    ResolvedAddresses addresses;  // of the lookup, tried in turn
    int nextAddress = 0;
    int64_t retryAtMs = 0;      // no connect before this, after a failure
    int64_t backoffMs = 0;      // the next pause; 0: none yet
    int64_t nextMiscMs = 0;
    int lastResult = MQTT_NO_CONNECT;  // why the last connection failed
    char tlsReason[ANSWER_REASON_SIZE] = "";  // OpenSSL's, from the library's log
    char lastReason[ANSWER_REASON_SIZE] = "";
    // Set by the library's callbacks, acted on once its call has returned.
    bool connackSeen = false;
    int connackCode = 0;
    bool lost = false;
    bool birthSeen = false;  // Home Assistant's birth message came
    // Its registration on the loop (the socket, or the lookup's
    // descriptor while a name is looked up, and the next time it acts).
    Loop* loop = nullptr;
    int watch = LOOP_NONE;
    int watchFd = -1;
    short watchEvents = 0;
    int timer = LOOP_NONE;
    // The broker refused MQTT 5: 3.1.1 for this URL from then on.
    bool v311 = false;
};

struct Settings {
    char receiverPort[PORT_TEXT_SIZE] = "any";
    char caFile[4096] = "";
    char statusUrl[STATUS_URL_SIZE] = "";  // the status page, for the gateway's device
    int64_t backoffFirstMs = MQTT_BACKOFF_FIRST_MS;
    int64_t backoffLastMs = MQTT_BACKOFF_LAST_MS;
    int64_t ackMs = MQTT_ACK_MS;
    MqttDoneFn done = nullptr;
};

extern Broker broker;
extern Settings settings;
extern Attempt attempts[MQTT_ATTEMPTS_MAX];

// ---------------------------------------------------------------- broker.cpp

void closeClient();
void fail(int result, const char* reason);
void lookupStep();
void connectNow();
void connected();
void libraryFailed(int rc);
void useUrl(const char* url, const HttpUrl& parsed);

// ---------------------------------------------------------------- broker_loop.cpp

// Registers on the loop what the broker waits for now; the calls that
// change it (a begin, the loop's own callbacks) call it again.
void follow();
void unfollow();

// ---------------------------------------------------------------- broker_publish.cpp

void release(Attempt& a);
void endAll(int result, const char* reason);
void tellEnded();
void onPublish(mosquitto*, void*, int mid, int reasonCode, const mosquitto_property*);
void publishWaiting();

// ---------------------------------------------------------------- broker_presence.cpp

void makeGatewayId(const HttpUrl& url, char* out, const char* end);
void makeIdentity(Broker& b);
bool setWill();
void announceOnline();
void announceOffline();

// ---------------------------------------------------------------- broker_discovery.cpp

void noteSensor(const MqttMessage& msg);
void retireConfigs(const HttpUrl& next, const char* nextGateway);
void identityMade();
void announceConfigs();
void onMessage(mosquitto*, void*, const mosquitto_message* msg);
void answerBirth();
void discoveryTick(int64_t now);
void forgetSensors();

}  // namespace mqtt_broker
