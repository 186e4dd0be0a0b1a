// The broker connection: the lookup, the connect to its addresses in turn,
// the CONNACK, the pause after a failure that doubles while connecting
// keeps failing, and the public calls that set it up and end it.
#include "mqtt/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstring>

#include "http/url.h"
#include "mqtt/broker_state.h"
#include "mqtt/mosquitto_api.h"
#include "net/resolver.h"
#include "net/tls_peer.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/trace.h"
#include "report/mqtt_message.h"

namespace mqtt_broker {

Broker broker;
Settings settings;
Attempt attempts[MQTT_ATTEMPTS_MAX];

namespace {

constexpr int WHY_SIZE = 160;

// ---------------------------------------------------------------- library callbacks

void onConnect(mosquitto*, void*, int code, int, const mosquitto_property*)
{
    broker.connackSeen = true;
    broker.connackCode = code;
}

void onDisconnect(mosquitto*, void*, int)
{
    broker.lost = true;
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

}  // namespace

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
    // The reason names its layer already ("MQTT: ...", "TLS: ...").
    trace("broker %s: %s, next connect in %lld ms\n", broker.urlHost, reason,
          static_cast<long long>(broker.backoffMs));
}

namespace {

// The text of a CONNACK refusal: the codes of MQTT 3.1.1 and the MQTT 5
// reasons that mean the same have the same text.
const char* refusalText(int code)
{
    switch (code) {
    case 1:
    case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION: return "MQTT: protocol version refused";
    case 2:
    case MQTT_RC_CLIENTID_NOT_VALID: return "MQTT: client id refused";
    case 3:
    case MQTT_RC_SERVER_UNAVAILABLE:
    case MQTT_RC_SERVER_BUSY: return "MQTT: server unavailable";
    case 4:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD: return "MQTT: bad user name or password";
    case 5:
    case MQTT_RC_NOT_AUTHORIZED: return "MQTT: not authorised";
    case MQTT_RC_BANNED: return "MQTT: banned";
    default: return "MQTT: connection refused";
    }
}

// A broker that speaks only 3.1.1 answers an MQTT 5 CONNECT with its
// "protocol version" refusal.
bool refusesVersion5(int code)
{
    return !broker.v311 && (code == 1 || code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION);
}

bool hostIsLiteral(const HttpUrl& u)
{
    in_addr v4{};
    return u.ipv6Literal || inet_pton(AF_INET, u.host, &v4) == 1;
}

// The address the library is given, always a looked-up one, so that it
// never looks a name up itself; for mqtts the TLS context carries the name.
bool targetText(const ResolvedAddresses& found, int index, char* out, const char* end)
{
    out[0] = '\0';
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

// mqtts: a context of ours, which checks the certificate against the
// URL's host and sends a name as SNI, in place of the library's own.
bool setUpTls(char* why, const char* whyEnd)
{
    void* context = tls_peer_context(broker.url.host, hostIsLiteral(broker.url),
                                     settings.caFile, why, whyEnd);
    if (!context)
        return false;
    // Without its defaults, which would want a CA of its own and would set
    // its own certificate check (against the address it connects to).
    int rc = broker.api->mosquitto_int_option(broker.m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = broker.api->mosquitto_void_option(broker.m, MOSQ_OPT_SSL_CTX, context);
    tls_peer_release(context);  // the client holds its own reference
    if (rc == MOSQ_ERR_SUCCESS)
        return true;
    why[0] = '\0';
    (void)strcat1(why, whyEnd, "TLS: the library takes no TLS context");
    return false;
}

bool setUpClient(char* why, const char* whyEnd)
{
    const MosquittoApi& api = *broker.api;
    broker.m = api.mosquitto_new(broker.clientId, true, nullptr);
    if (!broker.m) {
        (void)strcat1(why, whyEnd, "MQTT: cannot make a client");
        return false;
    }
    (void)api.mosquitto_int_option(broker.m, MOSQ_OPT_PROTOCOL_VERSION,
                                   broker.v311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    (void)api.mosquitto_int_option(broker.m, MOSQ_OPT_SEND_MAXIMUM, MQTT_ATTEMPTS_MAX);
    // Readings in flight together are small writes each: without this the
    // second would wait for the broker's delayed ACK of the first.
    (void)api.mosquitto_int_option(broker.m, MOSQ_OPT_TCP_NODELAY, 1);
    api.mosquitto_connect_v5_callback_set(broker.m, onConnect);
    api.mosquitto_disconnect_callback_set(broker.m, onDisconnect);
    api.mosquitto_publish_v5_callback_set(broker.m, onPublish);
    api.mosquitto_message_callback_set(broker.m, onMessage);
    api.mosquitto_log_callback_set(broker.m, onLog);
    broker.tlsReason[0] = '\0';
    const MqttUrl& q = broker.url.mqtt;
    if (q.login && api.mosquitto_username_pw_set(broker.m, q.user,
                                                 q.hasPassword ? q.password : nullptr) != 0) {
        (void)strcat1(why, whyEnd, "MQTT: bad login");
        return false;
    }
    if (!setWill()) {
        (void)strcat1(why, whyEnd, "MQTT: bad status topic");
        return false;
    }
    return broker.url.scheme != URL_MQTTS || setUpTls(why, whyEnd);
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
            fail(!strncmp(why, "TLS", 3) ? MQTT_TLS : MQTT_BROKER, why);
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
            fail(MQTT_TLS, tlsFailure());
            return true;
        }
    }
    return false;
}

// Connects to the addresses in turn, each refusal moving to the next,
// all within the connect bound.
void connectTo(const ResolvedAddresses& found)
{
    broker.addresses = found;
    broker.nextAddress = 0;
    if (found.count == 0)
        fail(MQTT_NO_NAME, "name not found");
    else if (!connectNext())
        fail(MQTT_NO_CONNECT, "no connection");
}

}  // namespace

// One look at the lookup: the connect once it has the addresses, a failure
// when it has none or its time is up; nothing while it runs.
void lookupStep()
{
    ResolvedAddresses found;
    int looked = resolver_begin(broker.url.host, found);
    if (looked == HTTP_OK) {
        connectTo(found);
    } else if (looked == HTTP_NAME_TIMEOUT) {
        fail(MQTT_NAME_TIMEOUT, "name lookup timed out");
    } else if (looked == HTTP_NAME_FAILED) {
        fail(MQTT_NAME_FAILED, "name lookup failed");
    } else if (looked != RESOLVER_PENDING) {
        fail(MQTT_NO_NAME, "name not found");
    } else if (hostclock_monotonic_ms() >= broker.connectDeadlineMs) {
        resolver_give_up(broker.url.host);
        fail(MQTT_NAME_TIMEOUT, "name lookup timed out");
    }
}

// A new connection: the library, then the lookup, which never waits.
void connectNow()
{
    char why[WHY_SIZE] = "";
    broker.api = mosquitto_api(why, why + sizeof why);
    if (!broker.api) {
        fail(MQTT_BROKER, "MQTT: library missing");
        trace("%s\n", why);
        return;
    }
    broker.link = Link::LookingUp;
    broker.connectDeadlineMs = hostclock_monotonic_ms() + MQTT_CONNECT_MS;
    lookupStep();
}

// The CONNACK: presence, the discovery configs, then the waiting readings.
void connected()
{
    broker.connackSeen = false;
    if (refusesVersion5(broker.connackCode)) {
        trace("MQTT: the broker refused MQTT 5: 3.1.1 from now on\n");
        broker.v311 = true;
        --broker.nextAddress;  // the same address again, at once
        if (!connectNext())
            fail(MQTT_NO_CONNECT, "no connection");
        return;
    }
    if (broker.connackCode != 0) {
        int code = broker.connackCode;
        fail(MQTT_BROKER, refusalText(code));
        return;
    }
    broker.link = Link::Connected;
    broker.backoffMs = 0;
    announceOnline();
    publishWaiting();
}

// A library call's error: TLS refusals apart, a lost connection. A plain
// connection the broker ends before its CONNACK (a refused connect fails
// in mosquitto_connect_async already) is most often a TLS port.
void libraryFailed(int rc)
{
    bool plain = broker.url.scheme == URL_MQTT;
    if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE)
        fail(MQTT_TLS, tlsFailure());
    else if (broker.link == Link::Connecting && plain && rc == MOSQ_ERR_CONN_LOST)
        fail(MQTT_BROKER, "MQTT: closed before CONNACK (a TLS port? use mqtts://)");
    else if (broker.link == Link::Connecting &&
             (hostclock_monotonic_ms() >= broker.connectDeadlineMs || !connectNext()))
        fail(MQTT_NO_CONNECT, "no connection");
    else
        fail(MQTT_BROKER, "MQTT: connection lost");
}

// A new URL (a rule file read again): the old connection goes.
void useUrl(const char* url, const HttpUrl& parsed)
{
    if (!strcmp(broker.urlText, url))
        return;
    char nextGateway[MQTT_DEVICE_SIZE];
    makeGatewayId(parsed, nextGateway, nextGateway + sizeof nextGateway);
    retireConfigs(parsed, nextGateway);  // on the old connection while it is up
    if (broker.m)
        fail(MQTT_BROKER, "MQTT: connection lost");
    broker.urlText[0] = '\0';
    (void)strcat1(broker.urlText, broker.urlText + sizeof broker.urlText, url);
    broker.url = parsed;
    makeIdentity(broker);
    broker.statusTopic[0] = '\0';
    (void)mqtt_status_topic(broker.statusTopic, broker.statusTopic + sizeof broker.statusTopic,
                            parsed.mqtt.topic, broker.gateway);
    broker.backoffMs = 0;
    broker.retryAtMs = 0;
    broker.v311 = false;
    broker.urlHost[0] = '\0';
    url_host_text(url, broker.urlHost, broker.urlHost + sizeof broker.urlHost);
    identityMade();  // an earlier run's configs, sorted against the first URL
}

}  // namespace mqtt_broker

using namespace mqtt_broker;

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

void mqtt_set_status_url(const char* url)
{
    settings.statusUrl[0] = '\0';
    if (url && !strcat1(settings.statusUrl, settings.statusUrl + sizeof settings.statusUrl, url))
        settings.statusUrl[0] = '\0';  // cut short, it would link nowhere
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
        announceOffline();
        (void)broker.api->mosquitto_disconnect(broker.m);
        flushWithin(boundMs);
    }
    closeClient();
    for (Attempt& a : attempts)
        release(a);
    forgetSensors();
    unfollow();
    broker = Broker{};
}

void mqtt_set_bounds_ms(int64_t backoffFirstMs, int64_t backoffLastMs, int64_t ackMs)
{
    settings.backoffFirstMs = backoffFirstMs > 0 ? backoffFirstMs : int64_t{MQTT_BACKOFF_FIRST_MS};
    settings.backoffLastMs = backoffLastMs > 0 ? backoffLastMs : int64_t{MQTT_BACKOFF_LAST_MS};
    settings.ackMs = ackMs > 0 ? ackMs : int64_t{MQTT_ACK_MS};
}
