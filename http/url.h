#pragma once
// The server URL of the rule file, split once into what a request needs.
//
//   [scheme://][user[:password]@]host[:port][/path][#fragment]
//
// The scheme is matched without regard to letter case; without one the URL
// is http. A host in brackets is an IPv6 literal. The path keeps a query
// ('?') and loses the fragment; its bytes outside visible ASCII are
// percent-encoded. User and password are percent-decoded and kept only as
// the Basic credentials of the Authorization header.
//
// A broker URL, mqtt:// (port 1883) or mqtts:// (port 8883), names what to
// publish instead of what to request:
//
//   mqtt[s]://[user[:password]@]host[:port][/topic template][?option&...]
//
// The topic template is the path without its '/', percent-decoded; it
// takes the tags of a message template ($i, $q, ...) and may not hold the
// wildcards '+' and '#'. Empty, it is tavrix/$i/$q. User and password are
// percent-decoded and kept as the broker login. The options, each at most
// once in effect (the last wins):
//   qos=0|1|2                 the quality of service of readings (default 1)
//   client=<id>               the client id, 1 to 128 visible characters
//                             (percent-decoded); default: made by the gateway
//   discovery=homeassistant   retained discovery configs for each sensor
//   gateway=<id>              the gateway's id in topics, client id and
//                             discovery (1 to 64 visible characters, no
//                             '/', '+', '#'); default: made by the gateway
//   expire=<seconds>          a sensor unheard that long shows unavailable
//                             (0 to 86400, default 600; 0: never)
//   discovery_prefix=<topic>  where configs go (default homeassistant)
// With discovery, the topic template must hold $q (each quantity its own
// state topic) and none of the tags that change with every reading ($v,
// $S, $w, $r): a config names one state topic for good.

enum : int {
    URL_HOST_SIZE = 256,  // host name, at most 255 characters
    // The path takes at most 255 bytes of the URL, each written as at most
    // 3 characters (a percent-escape): 3 * 255 + 1.
    URL_PATH_SIZE = 3 * 255 + 1,
    // Basic credentials: base64 of user:password, at most the 253 bytes of
    // an E text and a ':', 4 characters per 3 bytes: 4 * ((254 + 2) / 3) + 1.
    URL_CREDENTIALS_SIZE = 4 * ((254 + 2) / 3) + 1,
    // A broker login's user or password: at most the 253 bytes of an E text.
    URL_LOGIN_SIZE = 253 + 1,
    URL_CLIENT_SIZE = 128 + 1,  // ?client=, at most 128 characters
    // The topic template, decoded from the path: never longer than it.
    URL_TOPIC_SIZE = URL_PATH_SIZE,
    URL_MQTT_QOS_DEFAULT = 1,
    URL_GATEWAY_SIZE = 64 + 1,        // ?gateway=, at most 64 characters
    URL_DISCOVERY_PREFIX_SIZE = 128 + 1,
    URL_EXPIRE_DEFAULT_S = 600,
    URL_EXPIRE_MAX_S = 86400,
};

enum UrlScheme : int {
    URL_HTTP = 0,
    URL_HTTPS = 1,
    URL_MQTT = 2,
    URL_MQTTS = 3,
};

// What a broker URL says besides host and port; empty for http and https.
struct MqttUrl {
    char topic[URL_TOPIC_SIZE] = {};  // the topic template; "" for the default
    bool login = false;               // a user (maybe empty) was given
    char user[URL_LOGIN_SIZE] = {};
    char password[URL_LOGIN_SIZE] = {};  // never printed
    bool hasPassword = false;
    int qos = URL_MQTT_QOS_DEFAULT;
    char client[URL_CLIENT_SIZE] = {};  // "" for the gateway's own
    bool discovery = false;             // ?discovery=homeassistant
    char gateway[URL_GATEWAY_SIZE] = {};  // "" for the gateway's own
    int expireS = URL_EXPIRE_DEFAULT_S;
    char discoveryPrefix[URL_DISCOVERY_PREFIX_SIZE] = "homeassistant";
};

struct HttpUrl {
    int scheme = URL_HTTP;
    char host[URL_HOST_SIZE] = {};  // an IPv6 literal without its brackets
    bool ipv6Literal = false;       // the Host header puts the brackets back
    int port = 80;                  // 1..65535 once the URL is good; 0 for a bad port
    char path[URL_PATH_SIZE] = {};  // empty when the URL has none (then "/" is sent)
    bool pathHasQuery = false;      // the path holds a '?'
    char credentials[URL_CREDENTIALS_SIZE] = {};  // base64 of user:password; empty: none
    MqttUrl mqtt;                                 // mqtt and mqtts only
};

// True for mqtt:// and mqtts://.
bool url_is_mqtt(const HttpUrl& url);

// Splits `text` into `url`. Returns HTTP_OK, or HTTP_BAD_URL with `reason`
// set to a short text ("unsupported scheme", "bad port", "no host",
// "bad IPv6 address", and for a broker "bad MQTT topic", "bad MQTT option",
// "bad MQTT login", and with discovery "MQTT topic without $q ..." or
// "MQTT topic with $v ..."). `url` is filled as far as the text allowed
// either way.
[[nodiscard]] int url_parse(const char* text, HttpUrl& url, const char*& reason);

// The parsed form of `text`, parsed again only when the text differs from
// the one of the previous call (a rule file read again with another E line).
// `result` and `reason` are those of url_parse. Single-threaded.
const HttpUrl& url_parsed_once(const char* text, int& result, const char*& reason);

// The port a URL without one uses.
int url_default_port(int scheme);

// The parsed E text, or nullptr with a trace line ("bad URL: <reason>")
// when it is not a URL the gateway can use.
const HttpUrl* url_usable(const char* url);

// The same without the trace line.
const HttpUrl* url_usable_quiet(const char* url);

// The host of an E text as written, for naming a URL that cannot be used:
// what lies between the scheme's "//" (or the start) and the first '/',
// '?' or '#', without the user part. Cut to fit.
void url_host_text(const char* url, char* out, const char* end);

enum : int {
    HTTP_HOST_SIZE = 256,  // host name, at most 255 characters
    HTTP_PATH_SIZE = 256,  // path, at most 255 characters
};
// Splits a URL into host, path (each at least 256 bytes) and port, as
// url_parse does; a path longer than 255 characters is cut.
// A bad port gives port 0.
void DecodeURL(const char* url, char* host, char* path, int& port);
