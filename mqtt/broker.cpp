#include "mqtt/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "http/url.h"
#include "mqtt/mosquitto_api.h"
#include "net/resolver.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/trace.h"
#include "report/mqtt_message.h"

namespace {

constexpr int64_t MISC_EVERY_MS = 1000;  // mosquitto_loop_misc: keepalive and its checks
constexpr int64_t LOOKUP_LOOK_MS = 20;   // how often a running lookup is asked
constexpr int URL_TEXT_SIZE = 256;       // an E text, at most 253 characters
constexpr int HOSTNAME_SIZE = 65;        // HOST_NAME_MAX and the NUL
constexpr int PORT_TEXT_SIZE = 32;       // --receiver, as 1-1.2.3.4.5.6.7
constexpr int WHY_SIZE = 160;
const char ONLINE[] = "online";
const char OFFLINE[] = "offline";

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
    int result = HTTP_OK;
    AnswerStatus status{};
};

struct Sensor {
    int32_t id;
    int32_t type;
    char* stateTopic;  // the topic of its first reading
};

enum class Link { Idle, LookingUp, Connecting, Connected };

struct Broker {
    const MosquittoApi* api = nullptr;
    mosquitto* m = nullptr;
    Link link = Link::Idle;
    char urlText[URL_TEXT_SIZE] = "";
    HttpUrl url;
    char statusTopic[MQTT_TOPIC_SIZE] = "";
    char clientId[MQTT_CLIENT_ID_SIZE] = "";
    char device[MQTT_DEVICE_SIZE] = "";
    int64_t connectDeadlineMs = 0;
    ResolvedAddresses addresses;  // of the lookup, tried in turn
    int nextAddress = 0;
    int64_t retryAtMs = 0;      // no connect before this, after a failure
    int64_t backoffMs = 0;      // the next pause; 0: none yet
    int64_t nextMiscMs = 0;
    int lastResult = HTTP_NO_CONNECT;  // why the last connection failed
    char tlsReason[ANSWER_REASON_SIZE] = "";  // OpenSSL's, from the library's log
    char lastReason[ANSWER_REASON_SIZE] = "";
    // Set by the library's callbacks, acted on once its call has returned.
    bool connackSeen = false;
    int connackCode = 0;
    bool lost = false;
    bool sourceAdded = false;
};

struct Settings {
    char receiverPort[PORT_TEXT_SIZE] = "any";
    char caFile[4096] = "";
    int64_t backoffFirstMs = MQTT_BACKOFF_FIRST_MS;
    int64_t backoffLastMs = MQTT_BACKOFF_LAST_MS;
    int64_t ackMs = MQTT_ACK_MS;
    MqttDoneFn done = nullptr;
};

Broker broker;
Settings settings;
Attempt attempts[MQTT_ATTEMPTS_MAX];
Sensor sensors[MQTT_SENSORS_MAX];
int sensorCount = 0;

void setReason(AnswerStatus& status, const char* reason)
{
    status.code = 0;
    status.reason[0] = '\0';
    (void)strcat1(status.reason, status.reason + sizeof status.reason, reason);
}

// ---------------------------------------------------------------- attempts

Attempt* findToken(uint64_t token)
{
    for (Attempt& a : attempts)
        if (a.slot != Slot::Free && a.token == token)
            return &a;
    return nullptr;
}

void release(Attempt& a)
{
    free(a.text);
    a = Attempt{};
}

void end(Attempt& a, int result, const char* reason)
{
    a.slot = Slot::Ended;
    a.result = result;
    setReason(a.status, reason);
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

// ---------------------------------------------------------------- texts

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

// ---------------------------------------------------------------- discovery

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

// ---------------------------------------------------------------- library callbacks

void onConnect(mosquitto*, void*, int code)
{
    broker.connackSeen = true;
    broker.connackCode = code;
}

void onDisconnect(mosquitto*, void*, int)
{
    broker.lost = true;
}

// The attempt being handed to mosquitto_publish: a QoS 0 message is
// written, and its callback made, before the call has returned its id.
Attempt* publishing = nullptr;

void onPublish(mosquitto*, void*, int mid)
{
    for (Attempt& a : attempts)
        if (a.slot == Slot::Sent && a.mid == mid) {
            end(a, HTTP_OK, "");
            return;
        }
    if (publishing)
        end(*publishing, HTTP_OK, "");
}

// The library tells why TLS failed only in its log, as "OpenSSL Error[0]:
// error:0A000086:SSL routines::certificate verify failed": the words after
// the last ':' become the reason.
void onLog(mosquitto*, void*, int level, const char* text)
{
    if (level != MOSQ_LOG_ERR || !text || strncmp(text, "OpenSSL Error", 13) != 0)
        return;
    const char* words = strrchr(text, ':');
    broker.tlsReason[0] = '\0';
    char* pos = strcat1(broker.tlsReason, broker.tlsReason + sizeof broker.tlsReason, "TLS: ");
    (void)strcatshown(pos, broker.tlsReason + sizeof broker.tlsReason, words ? words + 1 : text,
                      ANSWER_REASON_SIZE - 9);
}

// ---------------------------------------------------------------- the connection

// Why TLS failed: OpenSSL's words from the log, when it gave them.
const char* tlsFailure()
{
    return broker.tlsReason[0] ? broker.tlsReason
                               : "TLS: the broker's certificate or handshake was refused";
}

void addSource();

void closeClient()
{
    if (broker.m)
        broker.api->mosquitto_destroy(broker.m);
    broker.m = nullptr;
    broker.link = Link::Idle;
    broker.connackSeen = false;
    broker.lost = false;
}

// The connection failed or broke: every attempt under way ends with the
// reason, and no connect is tried before the pause has passed.
void fail(int result, const char* reason)
{
    bool wasConnected = broker.link == Link::Connected;
    closeClient();
    broker.lastResult = result;
    broker.lastReason[0] = '\0';
    (void)strcat1(broker.lastReason, broker.lastReason + sizeof broker.lastReason, reason);
    endAll(result, reason);
    if (wasConnected || broker.backoffMs == 0)
        broker.backoffMs = settings.backoffFirstMs;
    else if (broker.backoffMs < settings.backoffLastMs)
        broker.backoffMs = broker.backoffMs * 2 < settings.backoffLastMs ? broker.backoffMs * 2
                                                                         : settings.backoffLastMs;
    broker.retryAtMs = hostclock_monotonic_ms() + broker.backoffMs;
    trace("MQTT: %s, next connect in %lld ms\n", reason, static_cast<long long>(broker.backoffMs));
}

// The text of a CONNACK refusal, one for each code of MQTT 3.1.1.
const char* refusalText(int code)
{
    switch (code) {
    case 1: return "MQTT: protocol version refused";
    case 2: return "MQTT: client id refused";
    case 3: return "MQTT: server unavailable";
    case 4: return "MQTT: bad user name or password";
    case 5: return "MQTT: not authorised";
    default: return "MQTT: connection refused";
    }
}

// The address the library is given: the looked-up address, or for mqtts
// with a name the name itself, which the certificate must carry.
bool targetText(const ResolvedAddresses& found, int index, char* out, const char* end)
{
    const HttpUrl& u = broker.url;
    in_addr v4{};
    out[0] = '\0';
    if (u.scheme == URL_MQTTS && !u.ipv6Literal && inet_pton(AF_INET, u.host, &v4) != 1)
        return strcat1(out, end, u.host) != nullptr;
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr_storage& a = found.address[index];
    const void* raw = nullptr;
    if (a.ss_family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    else
        raw = &reinterpret_cast<const sockaddr_in&>(a).sin_addr;
    if (!inet_ntop(a.ss_family, raw, text, sizeof text))
        return false;
    return strcat1(out, end, text) != nullptr;
}

bool setUpClient(char* why, const char* whyEnd)
{
    const MosquittoApi& api = *broker.api;
    broker.m = api.mosquitto_new(broker.clientId, true, nullptr);
    if (!broker.m) {
        (void)strcat1(why, whyEnd, "MQTT: cannot make a client");
        return false;
    }
    (void)api.mosquitto_int_option(broker.m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    (void)api.mosquitto_int_option(broker.m, MOSQ_OPT_SEND_MAXIMUM, MQTT_ATTEMPTS_MAX);
    // Readings in flight together are small writes each: without this the
    // second would wait for the broker's delayed ACK of the first.
    (void)api.mosquitto_int_option(broker.m, MOSQ_OPT_TCP_NODELAY, 1);
    api.mosquitto_connect_callback_set(broker.m, onConnect);
    api.mosquitto_disconnect_callback_set(broker.m, onDisconnect);
    api.mosquitto_publish_callback_set(broker.m, onPublish);
    api.mosquitto_log_callback_set(broker.m, onLog);
    broker.tlsReason[0] = '\0';
    const MqttUrl& q = broker.url.mqtt;
    if (q.login && api.mosquitto_username_pw_set(broker.m, q.user,
                                                 q.hasPassword ? q.password : nullptr) != 0) {
        (void)strcat1(why, whyEnd, "MQTT: bad login");
        return false;
    }
    if (api.mosquitto_will_set(broker.m, broker.statusTopic, static_cast<int>(strlen(OFFLINE)),
                               OFFLINE, 1, true) != MOSQ_ERR_SUCCESS) {
        (void)strcat1(why, whyEnd, "MQTT: bad status topic");
        return false;
    }
    if (broker.url.scheme != URL_MQTTS)
        return true;
    int tls = settings.caFile[0]
                  ? api.mosquitto_tls_set(broker.m, settings.caFile, nullptr, nullptr, nullptr,
                                          nullptr)
                  : api.mosquitto_int_option(broker.m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (tls != MOSQ_ERR_SUCCESS) {
        (void)strcat1(why, whyEnd, "TLS: the CA certificates cannot be used");
        return false;
    }
    return true;
}

// The next address of the lookup: false when none is left.
bool connectNext()
{
    const ResolvedAddresses& found = broker.addresses;
    char target[URL_HOST_SIZE] = "";
    char why[WHY_SIZE] = "";
    closeClient();
    for (; broker.nextAddress < found.count; ++broker.nextAddress) {
        if (!targetText(found, broker.nextAddress, target, target + sizeof target))
            continue;
        if (!setUpClient(why, why + sizeof why)) {
            fail(!strncmp(why, "TLS", 3) ? HTTP_TLS : HTTP_MQTT, why);
            return true;
        }
        ++broker.nextAddress;
        int rc = broker.api->mosquitto_connect_async(broker.m, target, broker.url.port,
                                                     MQTT_KEEPALIVE_S);
        if (rc == MOSQ_ERR_SUCCESS) {
            broker.link = Link::Connecting;
            broker.nextMiscMs = hostclock_monotonic_ms() + MISC_EVERY_MS;
            return true;
        }
        closeClient();  // refused at once: the next address
        if (rc == MOSQ_ERR_TLS) {  // a handshake that failed inside the call
            fail(HTTP_TLS, tlsFailure());
            return true;
        }
    }
    return false;
}

// Connects to the addresses in turn, each refusal moving to the next,
// all within the connect bound. mqtts to a name gives the name once.
void connectTo(const ResolvedAddresses& found)
{
    broker.addresses = found;
    broker.nextAddress = 0;
    const HttpUrl& u = broker.url;
    in_addr v4{};
    if (u.scheme == URL_MQTTS && !u.ipv6Literal && inet_pton(AF_INET, u.host, &v4) != 1 &&
        broker.addresses.count > 1)
        broker.addresses.count = 1;  // the library connects to the name itself
    if (found.count == 0)
        fail(HTTP_NO_NAME, "name not found");
    else if (!connectNext())
        fail(HTTP_NO_CONNECT, "no connection");
}

// One look at the lookup: the connect once it has the addresses, a failure
// when it has none or its time is up; nothing while it runs.
void lookupStep()
{
    ResolvedAddresses found;
    int looked = resolver_begin(broker.url.host, found);
    if (looked == HTTP_OK) {
        connectTo(found);
    } else if (looked != RESOLVER_PENDING) {
        fail(HTTP_NO_NAME, "name not found");
    } else if (hostclock_monotonic_ms() >= broker.connectDeadlineMs) {
        resolver_give_up(broker.url.host);
        fail(HTTP_NO_NAME, "name not found");
    }
}

// A new connection: the library, then the lookup, which never waits.
void connectNow()
{
    char why[WHY_SIZE] = "";
    broker.api = mosquitto_api(why, why + sizeof why);
    if (!broker.api) {
        fail(HTTP_MQTT, "MQTT: library missing");
        trace("%s\n", why);
        return;
    }
    addSource();
    broker.link = Link::LookingUp;
    broker.connectDeadlineMs = hostclock_monotonic_ms() + MQTT_CONNECT_MS;
    lookupStep();
}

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
        end(a, HTTP_MQTT, "MQTT: connection lost");
        return;
    }
    a.slot = Slot::Sent;
    a.mid = mid;
    a.deadlineMs = hostclock_monotonic_ms() + settings.ackMs;
}

void publishWaiting()
{
    for (Attempt& a : attempts)
        if (a.slot == Slot::Waiting && broker.link == Link::Connected && !broker.lost)
            publishAttempt(a);
}

// The CONNACK: presence, the discovery configs, then the waiting readings.
void connected()
{
    broker.connackSeen = false;
    if (broker.connackCode != 0) {
        int code = broker.connackCode;
        fail(HTTP_MQTT, refusalText(code));
        return;
    }
    broker.link = Link::Connected;
    broker.backoffMs = 0;
    (void)broker.api->mosquitto_publish(broker.m, nullptr, broker.statusTopic,
                                        static_cast<int>(strlen(ONLINE)), ONLINE, 1, true);
    for (int i = 0; i < sensorCount; ++i)
        publishConfig(sensors[i]);
    publishWaiting();
}

// A library call's error: TLS refusals apart, a lost connection.
void libraryFailed(int rc)
{
    if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE)
        fail(HTTP_TLS, tlsFailure());
    else if (broker.link == Link::Connecting &&
             (hostclock_monotonic_ms() >= broker.connectDeadlineMs || !connectNext()))
        fail(HTTP_NO_CONNECT, "no connection");
    else
        fail(HTTP_MQTT, "MQTT: connection lost");
}

// A new URL (a rule file read again): the old connection goes.
void useUrl(const char* url, const HttpUrl& parsed)
{
    if (!strcmp(broker.urlText, url))
        return;
    if (broker.m)
        fail(HTTP_MQTT, "MQTT: connection lost");
    forgetSensors();
    broker.urlText[0] = '\0';
    (void)strcat1(broker.urlText, broker.urlText + sizeof broker.urlText, url);
    broker.url = parsed;
    broker.statusTopic[0] = '\0';
    (void)mqtt_status_topic(broker.statusTopic, broker.statusTopic + sizeof broker.statusTopic,
                            parsed.mqtt.topic);
    makeIdentity(broker);
    broker.backoffMs = 0;
    broker.retryAtMs = 0;
}

// ---------------------------------------------------------------- the loop source

int64_t earliestDeadline(int64_t now)
{
    int64_t wake = broker.link == Link::Idle ? INT64_MAX : broker.nextMiscMs;
    if (broker.link == Link::LookingUp)
        wake = now + LOOKUP_LOOK_MS;  // the lookup's thread gives no descriptor
    if (broker.link == Link::Connecting && broker.connectDeadlineMs < wake)
        wake = broker.connectDeadlineMs;
    for (const Attempt& a : attempts) {
        if (a.slot == Slot::Ended || (a.slot == Slot::Waiting && broker.link == Link::Idle))
            return now;
        if (a.slot == Slot::Sent && a.deadlineMs < wake)
            wake = a.deadlineMs;
    }
    return wake;
}

int prepare(void*, pollfd* fds, int room, int64_t* wakeMs)
{
    int64_t wake = earliestDeadline(hostclock_monotonic_ms());
    if (wake < *wakeMs)
        *wakeMs = wake;
    if (!broker.m || room < 1)
        return 0;
    int fd = broker.api->mosquitto_socket(broker.m);
    if (fd < 0)
        return 0;
    fds[0].fd = fd;
    fds[0].events = static_cast<short>(POLLIN | (broker.api->mosquitto_want_write(broker.m) ? POLLOUT : 0));
    fds[0].revents = 0;
    return 1;
}

// Reads and writes what the socket is ready for. A TLS handshake under way
// goes on in the read call, whichever way the socket is ready.
int serviceSocket(const pollfd* fds, int count)
{
    if (count < 1 || fds[0].revents == 0)
        return MOSQ_ERR_SUCCESS;
    int rc = broker.api->mosquitto_loop_read(broker.m, 1);
    if (rc == MOSQ_ERR_SUCCESS && broker.m && broker.api->mosquitto_want_write(broker.m))
        rc = broker.api->mosquitto_loop_write(broker.m, 1);
    return rc;
}

void checkTimes(int64_t now)
{
    if (broker.m && now >= broker.nextMiscMs) {
        broker.nextMiscMs = now + MISC_EVERY_MS;
        int rc = broker.api->mosquitto_loop_misc(broker.m);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
            libraryFailed(rc);
    }
    if (broker.link == Link::Connecting && now >= broker.connectDeadlineMs) {
        fail(HTTP_NO_RECEIVE, "no answer");
        return;
    }
    for (const Attempt& a : attempts)
        if (a.slot == Slot::Sent && now >= a.deadlineMs) {
            fail(HTTP_NO_RECEIVE, "no answer");  // a broker that does not acknowledge
            return;
        }
}

// Attempts that wait while no connection is under way: a connect when the
// pause is over, otherwise the last failure at once.
void startOrRefuse(int64_t now)
{
    bool waiting = false;
    for (const Attempt& a : attempts)
        waiting = waiting || a.slot == Slot::Waiting;
    if (!waiting || broker.link != Link::Idle)
        return;
    if (now >= broker.retryAtMs)
        connectNow();
    else
        endAll(broker.lastResult, broker.lastReason);
}

void dispatch(void*, const pollfd* fds, int count)
{
    if (broker.m) {
        int rc = serviceSocket(fds, count);
        // A refusing CONNACK also fails the read that carried it: the
        // CONNACK's reason is the one told.
        if (broker.connackSeen)
            connected();
        else if (rc != MOSQ_ERR_SUCCESS)
            libraryFailed(rc);
    }
    if (broker.m && broker.lost)
        fail(HTTP_MQTT, "MQTT: connection lost");
    if (broker.link == Link::LookingUp)
        lookupStep();
    checkTimes(hostclock_monotonic_ms());
    startOrRefuse(hostclock_monotonic_ms());
    tellEnded();
}

void addSource()
{
    if (broker.sourceAdded)
        return;
    broker.sourceAdded = loop_add(LoopSource{prepare, dispatch, &broker}) == LOOP_OK;
}

}  // namespace

void mqtt_configure(const char* receiverPort, const char* caFile)
{
    settings.receiverPort[0] = '\0';
    if (!receiverPort || !strcat1(settings.receiverPort,
                                  settings.receiverPort + sizeof settings.receiverPort,
                                  receiverPort))
        (void)strcat1(settings.receiverPort, settings.receiverPort + sizeof settings.receiverPort,
                      "any");
    settings.caFile[0] = '\0';
    if (caFile)
        (void)strcat1(settings.caFile, settings.caFile + sizeof settings.caFile, caFile);
    broker.urlText[0] = '\0';  // the identity is made afresh at the next attempt
}

int mqtt_begin(const char* url, const char* request, size_t length, uint64_t token)
{
    HttpUrl parsed;
    const char* reason = nullptr;
    if (url_parse(url, parsed, reason) != HTTP_OK || !url_is_mqtt(parsed))
        return HTTP_BAD_URL;
    MqttMessage msg{};
    Attempt* slot = nullptr;
    for (Attempt& a : attempts)
        if (a.slot == Slot::Free && !slot)
            slot = &a;
    if (!slot || !mqtt_message_split(request, length, msg))
        return HTTP_NO_SEND;
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy)
        return HTTP_NO_SEND;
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
    if (broker.link == Link::Connected)
        publishAttempt(*slot);
    addSource();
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

bool mqtt_connected()
{
    return broker.link == Link::Connected;
}

namespace {

// Writes what the library holds (the presence, the DISCONNECT) until it is
// out or the bound has passed.
void flushWithin(int64_t boundMs)
{
    int64_t end = hostclock_monotonic_ms() + boundMs;
    for (int i = 0; i < 100 && broker.m && broker.api->mosquitto_want_write(broker.m); ++i) {
        int64_t left = end - hostclock_monotonic_ms();
        if (left <= 0)
            break;
        pollfd p{broker.api->mosquitto_socket(broker.m), POLLOUT, 0};
        if (p.fd < 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        if (broker.api->mosquitto_loop_write(broker.m, 1) != MOSQ_ERR_SUCCESS)
            break;
    }
}

}  // namespace

void mqtt_finish(int64_t boundMs)
{
    if (broker.m && broker.link == Link::Connected) {
        (void)broker.api->mosquitto_publish(broker.m, nullptr, broker.statusTopic,
                                            static_cast<int>(strlen(OFFLINE)), OFFLINE, 1, true);
        (void)broker.api->mosquitto_disconnect(broker.m);
        flushWithin(boundMs);
    }
    closeClient();
    for (Attempt& a : attempts)
        release(a);
    forgetSensors();
    if (broker.sourceAdded)
        loop_remove(&broker);
    broker = Broker{};
}

void mqtt_set_bounds_ms(int64_t backoffFirstMs, int64_t backoffLastMs, int64_t ackMs)
{
    settings.backoffFirstMs = backoffFirstMs > 0 ? backoffFirstMs : int64_t{MQTT_BACKOFF_FIRST_MS};
    settings.backoffLastMs = backoffLastMs > 0 ? backoffLastMs : int64_t{MQTT_BACKOFF_LAST_MS};
    settings.ackMs = ackMs > 0 ? ackMs : int64_t{MQTT_ACK_MS};
}
