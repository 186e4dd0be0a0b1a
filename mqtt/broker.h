#pragma once
// The broker output: readings published over one MQTT connection that
// stays open, driven from the gateway's event loop (platform/loop.h), with
// no thread of the library's own.
//
// An attempt is one queued reading (report/mqtt_message.h gives its text)
// for an mqtt:// or mqtts:// URL. It counts as delivered when the broker
// acknowledges it: at PUBACK for QoS 1, PUBCOMP for QoS 2, once written for
// QoS 0. No acknowledgement within MQTT_ACK_MS of the send, or a lost
// connection, ends it as not delivered; the connection is then dropped
// and made again after a pause that doubles from 2 s to 60 s while
// connecting keeps failing.
//
// The connection: the host is looked up with the gateway's lookup that
// never waits (resolver_begin, asked from the loop, within MQTT_CONNECT_MS)
// and the library is given an address, never a name, so that it never
// looks anything up itself; for mqtts a TLS context of ours
// (net/tls_peer.h) checks the certificate against the URL's host and
// sends a name as SNI. Keepalive 60 s, clean start, MQTT 3.1.1. The client id is
// tavrix_http-<hostname>-<receiver port> unless the URL names one. The
// will is a retained "offline" on the status topic (mqtt_status_topic of
// the topic template), and a retained "online" follows every CONNACK.
// mqtts checks the broker's certificate chain and host name against the
// system's store or the CA file of mqtt_configure.
//
// With ?discovery=homeassistant, each sensor (id, type) gets its retained
// discovery config before its first reading, and all of them again after
// each reconnect (for a broker that lost its retained messages) and when
// Home Assistant's birth message (<discovery prefix>/status "online")
// comes. A config no longer wanted is emptied (an empty retained
// payload): a sensor not heard for ?expire= seconds, and at a new URL the
// configs whose topic it does not keep (another discovery prefix or
// gateway id, discovery off).
#include <cstddef>
#include <cstdint>

#include "http/answer.h"

struct Loop;

// The broker output's own results, apart from every other layer's (0 is
// success everywhere): the queue's verdicts are mapped from them at the
// transport boundary (delivery/mqtt_output.cpp).
enum : int {
    MQTT_OK = 0,                // the broker took the reading
    MQTT_BEGUN = 103,           // mqtt_begin: the attempt is under way (no other code is 103)
    MQTT_BAD_URL = 120,         // not a broker URL the gateway can use
    MQTT_NO_SEND = 121,         // not a broker message, or MQTT_ATTEMPTS_MAX under way
    MQTT_NO_NAME = 122,         // the broker's name has no address
    MQTT_NAME_TIMEOUT = 123,    // its lookup did not end within MQTT_CONNECT_MS
    MQTT_NAME_FAILED = 124,     // the name server failed or could not be asked
    MQTT_NO_CONNECT = 125,      // no address took the connection
    MQTT_NO_ANSWER = 126,       // no CONNACK, or no acknowledgement, in time
    MQTT_TLS = 127,             // the TLS handshake or its certificate check failed
    MQTT_BROKER = 128,          // the broker refused the login or the session broke
    MQTT_REFUSED = 129,         // the broker took the reading and refused it (MQTT 5 reason >= 0x80)
};

enum : int {
    MQTT_ATTEMPTS_MAX = 64,     // attempts under way at once
    MQTT_SENSORS_MAX = 256,     // sensors given a discovery config
    MQTT_ACK_MS = 5000,         // from the send to the acknowledgement
    MQTT_CONNECT_MS = 5000,     // from the lookup to the CONNACK
    MQTT_KEEPALIVE_S = 60,
    MQTT_BACKOFF_FIRST_MS = 2000,
    MQTT_BACKOFF_LAST_MS = 60000,
    MQTT_CLIENT_ID_SIZE = 160,  // "tavrix_http-" host (64) "-" port, or ?client= (128)
};

// The identity of this gateway: its receiver's USB port (nullptr: "any")
// for the client id and the discovery device, and the CA file of mqtts
// (nullptr: the system's store). The host name is the system's.
void mqtt_configure(const char* receiverPort, const char* caFile);

// The two calls of a delivery output. mqtt_begin begins publishing the
// queued text `request` (`length` bytes) to the broker of `url`; `token`
// names the attempt in the later done call. MQTT_BEGUN, or at once
// MQTT_BAD_URL (not a broker URL) or MQTT_NO_SEND (a text that is not a
// broker message, or MQTT_ATTEMPTS_MAX under way), and then no done call
// follows. A failure known at once (the connection is pausing after a
// failure) is still told through the done call, from the loop.
// The broker registers its socket and times on `loop`, whose rounds drive it.
[[nodiscard]] int mqtt_begin(Loop& loop, const char* url, const char* request, size_t length,
                             uint64_t token);
// Forgets the attempt; no done call follows for it.
void mqtt_abandon(uint64_t token);

// Where the end of each attempt is told: MQTT_OK when the broker took the
// reading, otherwise one of the failures above, with the
// reason ("TLS: ...", "MQTT: not authorised", "MQTT: connection lost"...)
// in status.reason. Called from the loop, never from inside mqtt_begin.
using MqttDoneFn = void (*)(uint64_t token, int result, const AnswerStatus& status);
void mqtt_set_done(MqttDoneFn fn);

// Whether the connection is up (CONNACK taken and not lost since).
bool mqtt_connected();

// End of the run: "offline" published, the connection closed within
// `boundMs`, every attempt forgotten, its watch and timer removed.
void mqtt_finish(int64_t boundMs);

// Home Assistant discovery across restarts: the config topics this
// gateway has left retained at the broker, one a line, are handed to `fn`
// whenever they change (at most about once a second, and at the end of the
// run); mqtt_recall gives the text an earlier run was handed, before the
// first attempt, so that the configs the first URL no longer wants are
// emptied once it connects.
using MqttRememberFn = void (*)(const char* text, size_t length);
void mqtt_set_remember(MqttRememberFn fn);
void mqtt_recall(const char* text, size_t length);

// The status page's URL, the gateway device's configuration_url; "" or
// nullptr: none.
void mqtt_set_status_url(const char* url);

// Pause and bounds for tests: the backoff's first and last pause and the
// acknowledgement bound, in milliseconds; 0 restores each.
void mqtt_set_bounds_ms(int64_t backoffFirstMs, int64_t backoffLastMs, int64_t ackMs);
