#include "http/url.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

#include "http/influx_url.h"
#include "platform/results.h"
#include "platform/str.h"
#include "platform/trace.h"

namespace {

constexpr int MAX_EXAMINED = 255;  // bytes of the URL the host, and the path, take at most
constexpr int TEXT_SIZE = 256;     // the E text of a rule file, at most 253 characters
constexpr int HTTP_PORT = 80;
constexpr int HTTPS_PORT = 443;
constexpr int INFLUX_PORT = 8086;
constexpr int MQTT_PORT = 1883;
constexpr int MQTTS_PORT = 8883;
constexpr long MAX_PORT = 65535;

const char BAD_SCHEME[] = "unsupported scheme";
const char BAD_PORT[] = "bad port";
const char NO_HOST[] = "no host";
const char BAD_IPV6[] = "bad IPv6 address";
const char BAD_TOPIC[] = "bad MQTT topic";
const char BAD_OPTION[] = "bad MQTT option";
const char BAD_LOGIN[] = "bad MQTT login";
const char NO_QUANTITY[] =
    "MQTT topic without $q: with discovery each quantity needs a state topic of its own";
// One text for each tag that changes with every reading.
const char* const PER_READING[][2] = {
    {"$v", "MQTT topic with $v: with discovery a state topic must not change with each reading"},
    {"$S", "MQTT topic with $S: with discovery a state topic must not change with each reading"},
    {"$w", "MQTT topic with $w: with discovery a state topic must not change with each reading"},
    {"$r", "MQTT topic with $r: with discovery a state topic must not change with each reading"},
};

// One pass over the URL text: the cursor `p` moves from `begin` to `end`.
struct Cursor {
    const char* p;
    const char* end;
    const char* reason;  // the first fault found; nullptr while the URL is good
};

void fault(Cursor& c, const char* reason)
{
    if (!c.reason)
        c.reason = reason;
}

bool atEnd(const Cursor& c)
{
    return c.p >= c.end;
}

bool isAlpha(unsigned char b)
{
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

bool isDigit(unsigned char b)
{
    return b >= '0' && b <= '9';
}

bool isVisible(unsigned char b)
{
    return b >= 0x21 && b <= 0x7E;
}

bool isSpace(unsigned char b)
{
    return b == ' ' || (b >= '\t' && b <= '\r');
}

// Where the authority ends: at the first '/', '?' or '#', or the end.
const char* authorityEnd(const char* p, const char* end)
{
    while (p < end && *p != '/' && *p != '?' && *p != '#')
        ++p;
    return p;
}

bool sameLetters(const char* a, size_t length, const char* lower)
{
    if (strlen(lower) != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        char ch = a[i];
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != lower[i])
            return false;
    }
    return true;
}

// A scheme is letters, digits, '+', '-' and '.' after a first letter, then
// "://". Without one the cursor stays and the URL is http, as it always was.
void readScheme(Cursor& c, HttpUrl& url)
{
    const char* q = c.p;
    if (atEnd(c) || !isAlpha(static_cast<unsigned char>(*q)))
        return;
    while (q < c.end && (isAlpha(static_cast<unsigned char>(*q)) ||
                         isDigit(static_cast<unsigned char>(*q)) || *q == '+' || *q == '-' ||
                         *q == '.'))
        ++q;
    if (c.end - q < 3 || strncmp(q, "://", 3) != 0)
        return;
    size_t length = static_cast<size_t>(q - c.p);
    if (sameLetters(c.p, length, "https"))
        url.scheme = URL_HTTPS;
    else if (sameLetters(c.p, length, "mqtt"))
        url.scheme = URL_MQTT;
    else if (sameLetters(c.p, length, "mqtts"))
        url.scheme = URL_MQTTS;
    else if (sameLetters(c.p, length, "file"))
        url.scheme = URL_FILE;
    else if (sameLetters(c.p, length, "influx"))
        url.scheme = URL_INFLUX;
    else if (sameLetters(c.p, length, "influxs"))
        url.scheme = URL_INFLUXS;
    else if (!sameLetters(c.p, length, "http"))
        fault(c, BAD_SCHEME);
    c.p = q + 3;
}

// Percent-decodes [from, to) into `out` (a '%' not followed by two hex
// digits stays as it is). Returns the number of bytes written.
size_t percentDecode(const char* from, const char* to, unsigned char* out)
{
    size_t n = 0;
    for (const char* q = from; q < to; ++q) {
        if (*q == '%' && to - q >= 3) {
            int high = str_hex_value(q[1]);
            int low = str_hex_value(q[2]);
            if (high >= 0 && low >= 0) {
                out[n++] = static_cast<unsigned char>(high * 16 + low);
                q += 2;
                continue;
            }
        }
        out[n++] = static_cast<unsigned char>(*q);
    }
    return n;
}

// Standard base64 with '=' padding of `length` bytes.
char* appendBase64(char* pos, const char* end, const unsigned char* bytes, size_t length)
{
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < length; i += 3) {
        unsigned long group = static_cast<unsigned long>(bytes[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<unsigned long>(bytes[i + 1]) << 8;
        if (i + 2 < length)
            group |= bytes[i + 2];
        pos = strcatch(pos, end, digits[(group >> 18) & 63]);
        pos = strcatch(pos, end, digits[(group >> 12) & 63]);
        pos = strcatch(pos, end, i + 1 < length ? digits[(group >> 6) & 63] : '=');
        pos = strcatch(pos, end, i + 2 < length ? digits[group & 63] : '=');
    }
    return pos;
}

// Percent-decodes [from, to) into `out` (`size` bytes) as a C string.
// False when it does not fit or holds a NUL, which a C string cannot carry.
bool decodeText(const char* from, const char* to, char* out, size_t size)
{
    out[0] = '\0';
    if (to - from >= static_cast<ptrdiff_t>(size))
        return false;
    size_t n = percentDecode(from, to, reinterpret_cast<unsigned char*>(out));
    out[n] = '\0';
    if (strlen(out) == n)
        return true;
    out[0] = '\0';
    return false;
}

// A broker's login: user[:password], each percent-decoded.
void readLogin(Cursor& c, const char* at, MqttUrl& mqtt)
{
    const char* colon = static_cast<const char*>(memchr(c.p, ':', static_cast<size_t>(at - c.p)));
    const char* userEnd = colon ? colon : at;
    mqtt.login = true;
    mqtt.hasPassword = colon != nullptr;
    if (!decodeText(c.p, userEnd, mqtt.user, sizeof mqtt.user) ||
        (colon && !decodeText(colon + 1, at, mqtt.password, sizeof mqtt.password)))
        fault(c, BAD_LOGIN);
}

// user[:password] before the last '@' of the authority becomes the Basic
// credentials, or a broker's login; the cursor moves past the '@'.
void readUserinfo(Cursor& c, HttpUrl& url)
{
    const char* stop = authorityEnd(c.p, c.end);
    const char* at = nullptr;
    for (const char* q = c.p; q < stop; ++q)
        if (*q == '@')
            at = q;
    if (!at)
        return;
    if (at > c.p && url_is_mqtt(url)) {
        readLogin(c, at, url.mqtt);
    } else if (at > c.p) {
        unsigned char plain[TEXT_SIZE];
        size_t length = 0;
        // One byte more for the ':' of a user without a password.
        if (at - c.p < TEXT_SIZE - 1)
            length = percentDecode(c.p, at, plain);
        if (length > 0 && !memchr(c.p, ':', static_cast<size_t>(at - c.p)))
            plain[length++] = ':';
        // Sized for the longest E text, so an over-long one stays without.
        if (!appendBase64(url.credentials, url.credentials + sizeof url.credentials, plain,
                          length))
            url.credentials[0] = '\0';
    }
    c.p = at + 1;
}

bool endsAuthority(const Cursor& c)
{
    return atEnd(c) || *c.p == '/' || *c.p == '?' || *c.p == '#';
}

// [v6 address]: the address is checked and kept without the brackets.
void readIpv6Host(Cursor& c, HttpUrl& url)
{
    size_t left = static_cast<size_t>(c.end - c.p);
    const char* close = static_cast<const char*>(memchr(c.p, ']', left));
    const char* stop = authorityEnd(c.p, c.end);
    if (!close || close > stop || close - c.p - 1 >= URL_HOST_SIZE) {
        fault(c, BAD_IPV6);
        c.p = stop;
        return;
    }
    char* pos = url.host;
    for (const char* q = c.p + 1; q < close; ++q)
        pos = strcatch(pos, url.host + sizeof url.host, *q);  // fits: checked above
    url.ipv6Literal = true;
    in6_addr address{};
    if (inet_pton(AF_INET6, url.host, &address) != 1)
        fault(c, BAD_IPV6);
    c.p = close + 1;
    if (!endsAuthority(c) && *c.p != ':') {
        fault(c, BAD_IPV6);
        c.p = stop;
    }
}

// A host name or IPv4 address: at most 255 examined bytes, ending at ':',
// '/', '?' or '#'. Blanks, control bytes and bytes above 0x7E are dropped.
void readNameHost(Cursor& c, HttpUrl& url)
{
    char* pos = url.host;
    for (int i = 0; i < MAX_EXAMINED && !atEnd(c); ++i, ++c.p) {
        char ch = *c.p;
        if (ch == ':' || ch == '/' || ch == '?' || ch == '#')
            break;
        if (isVisible(static_cast<unsigned char>(ch)))
            pos = strcatch(pos, url.host + sizeof url.host, ch);  // 255 bytes fit
    }
}

void readHost(Cursor& c, HttpUrl& url)
{
    if (!atEnd(c) && *c.p == '[')
        readIpv6Host(c, url);
    else
        readNameHost(c, url);
    if (!url.host[0])
        fault(c, NO_HOST);
}

// ':' and a decimal port 1..65535. Blanks and a '+' before the digits are
// taken, as they always were; an empty port keeps the scheme's.
void readPort(Cursor& c, HttpUrl& url)
{
    if (atEnd(c) || *c.p != ':')
        return;
    ++c.p;
    if (endsAuthority(c))
        return;
    while (!atEnd(c) && isSpace(static_cast<unsigned char>(*c.p)))
        ++c.p;
    if (!atEnd(c) && *c.p == '+')
        ++c.p;
    long value = 0;
    int digits = 0;
    for (; !atEnd(c) && isDigit(static_cast<unsigned char>(*c.p)); ++c.p, ++digits)
        if (value <= MAX_PORT)
            value = value * 10 + (*c.p - '0');
    if (digits == 0 || value < 1 || value > MAX_PORT || !endsAuthority(c)) {
        fault(c, BAD_PORT);
        url.port = 0;
        c.p = authorityEnd(c.p, c.end);
        return;
    }
    url.port = static_cast<int>(value);
}

char* appendPathByte(char* pos, const char* end, unsigned char b)
{
    static const char hex[] = "0123456789ABCDEF";
    if (isVisible(b))
        return strcatch(pos, end, static_cast<char>(b));
    pos = strcatch(pos, end, '%');
    pos = strcatch(pos, end, hex[b >> 4]);
    return strcatch(pos, end, hex[b & 15]);
}

// From the '/' on: at most 255 examined bytes, up to a '#' (not for a
// broker), each byte
// outside visible ASCII percent-encoded. A query right after the authority
// ("host:8080?key=abc", a broker's "host?qos=2") is the root's. Anything
// else after the authority is not a path, as it never was.
void readPath(Cursor& c, HttpUrl& url)
{
    if (atEnd(c) || (*c.p != '/' && *c.p != '?'))
        return;
    char* pos = url.path;
    const char* end = url.path + sizeof url.path;
    if (*c.p == '?')
        pos = strcatch(pos, end, '/');  // the '?' takes 1 of its 3 characters
    // A broker URL has no fragment: its '#' stays, for the topic check to refuse.
    bool fragment = !url_is_mqtt(url);
    for (int i = 0; i < MAX_EXAMINED && !atEnd(c) && !(fragment && *c.p == '#'); ++i, ++c.p) {
        if (*c.p == '?')
            url.pathHasQuery = true;
        pos = appendPathByte(pos, end, static_cast<unsigned char>(*c.p));  // 3 * 255 fit
    }
}

// The length of the UTF-8 sequence at `p` (1 to 4), 0 when it is not one.
// Overlong forms and surrogates are let through: the broker judges them.
int utf8Length(const unsigned char* p)
{
    int length = *p < 0x80 ? 1 : (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3
                 : (*p & 0xF8) == 0xF0                ? 4
                                                      : 0;
    for (int i = 1; i < length; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return length;
}

// A topic is UTF-8 without control characters, and a template may not hold
// a wildcard: a reading is published to one topic, never to a filter.
bool goodTopic(const char* topic)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(topic);
    while (*p) {
        int length = utf8Length(p);
        if (length == 0 || *p < 0x20 || *p == 0x7F || *p == '+' || *p == '#')
            return false;
        p += length;
    }
    return true;
}

// A gateway id is one topic level: visible, without '/', '+' and '#'.
bool readGateway(const char* text, MqttUrl& mqtt)
{
    for (const char* p = text; *p; ++p)
        if (!isVisible(static_cast<unsigned char>(*p)) || *p == '/' || *p == '+' || *p == '#')
            return false;
    if (!text[0] || strlen(text) >= sizeof mqtt.gateway)
        return false;
    mqtt.gateway[0] = '\0';
    return strcat1(mqtt.gateway, mqtt.gateway + sizeof mqtt.gateway, text) != nullptr;
}

bool readExpire(const char* text, MqttUrl& mqtt)
{
    long value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9' && value <= URL_EXPIRE_MAX_S; ++p)
        value = value * 10 + (*p - '0');
    if (p == text || *p || value > URL_EXPIRE_MAX_S)
        return false;
    mqtt.expireS = static_cast<int>(value);
    return true;
}

// With discovery a config names one state topic per sensor and quantity.
void checkDiscoveryTopic(Cursor& c, const MqttUrl& mqtt)
{
    if (!mqtt.discovery || !mqtt.topic[0])
        return;  // the default, tavrix/$i/$q, is fine
    bool quantity = false;
    for (const char* p = mqtt.topic; *p; ++p) {
        if (*p != '$' || !p[1])
            continue;
        ++p;  // the tag's letter; "$$" is a literal '$'
        quantity = quantity || *p == 'q';
        for (const auto& tag : PER_READING)
            if (*p == tag[0][1])
                fault(c, tag[1]);
    }
    if (!quantity)
        fault(c, NO_QUANTITY);
}

// The value of one option [from, to) after "name=", percent-decoded.
bool readOption(const char* name, size_t nameLength, const char* value, const char* to,
                MqttUrl& mqtt)
{
    char text[URL_CLIENT_SIZE];
    if (!decodeText(value, to, text, sizeof text))
        return false;
    if (sameLetters(name, nameLength, "qos")) {
        if (strlen(text) != 1 || text[0] < '0' || text[0] > '2')
            return false;
        mqtt.qos = text[0] - '0';
        return true;
    }
    if (sameLetters(name, nameLength, "client")) {
        for (const char* p = text; *p; ++p)
            if (!isVisible(static_cast<unsigned char>(*p)))
                return false;
        mqtt.client[0] = '\0';
        return text[0] && strcat1(mqtt.client, mqtt.client + sizeof mqtt.client, text);
    }
    if (sameLetters(name, nameLength, "discovery")) {
        mqtt.discovery = sameLetters(text, strlen(text), "homeassistant");
        return mqtt.discovery;
    }
    if (sameLetters(name, nameLength, "gateway"))
        return readGateway(text, mqtt);
    if (sameLetters(name, nameLength, "expire"))
        return readExpire(text, mqtt);
    if (sameLetters(name, nameLength, "discovery_prefix")) {
        if (!text[0] || text[strlen(text) - 1] == '/' || !goodTopic(text))
            return false;
        mqtt.discoveryPrefix[0] = '\0';
        return strcat1(mqtt.discoveryPrefix, mqtt.discoveryPrefix + sizeof mqtt.discoveryPrefix,
                       text) != nullptr;
    }
    return false;
}

// "name=value&name=value..." from `query` to its end.
void readOptions(Cursor& c, const char* query, MqttUrl& mqtt)
{
    const char* end = query + strlen(query);
    for (const char* p = query; p < end;) {
        const char* stop = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        if (!stop)
            stop = end;
        const char* equals = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(stop - p)));
        if (stop > p && (!equals || !readOption(p, static_cast<size_t>(equals - p), equals + 1,
                                                stop, mqtt)))
            fault(c, BAD_OPTION);
        p = stop + 1;
    }
}

// A broker URL's path: the topic template before the '?', the options after.
void readMqttPath(Cursor& c, HttpUrl& url)
{
    const char* path = url.path[0] == '/' ? url.path + 1 : url.path;
    const char* question = strchr(path, '?');
    const char* topicEnd = question ? question : path + strlen(path);
    if (!decodeText(path, topicEnd, url.mqtt.topic, sizeof url.mqtt.topic) ||
        !goodTopic(url.mqtt.topic))
        fault(c, BAD_TOPIC);
    if (question)
        readOptions(c, question + 1, url.mqtt);
    checkDiscoveryTopic(c, url.mqtt);
}

// The URL text without the blanks in front and the white space behind
// (a CR of a CR LF rule file, a trailing blank).
Cursor cursorOf(const char* text)
{
    const char* begin = text ? text : "";
    while (*begin == ' ')
        ++begin;
    const char* end = begin + strlen(begin);
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' ||
                           end[-1] == '\n'))
        --end;
    return Cursor{begin, end, nullptr};
}

}  // namespace

int url_default_port(int scheme)
{
    switch (scheme) {
    case URL_HTTPS: return HTTPS_PORT;
    case URL_INFLUX:
    case URL_INFLUXS: return INFLUX_PORT;
    case URL_MQTT: return MQTT_PORT;
    case URL_MQTTS: return MQTTS_PORT;
    default: return HTTP_PORT;
    }
}

bool url_is_mqtt(const HttpUrl& url)
{
    return url.scheme == URL_MQTT || url.scheme == URL_MQTTS;
}

bool url_is_file(const HttpUrl& url) { return url.scheme == URL_FILE; }

bool url_is_influx(const HttpUrl& url)
{
    return url.scheme == URL_INFLUX || url.scheme == URL_INFLUXS;
}

bool url_is_https(const HttpUrl& url)
{
    return url.scheme == URL_HTTPS || url.scheme == URL_INFLUXS;
}

namespace {

// file:///path: no host, and the path is absolute and kept byte for byte.
void readFilePath(Cursor& c, HttpUrl& url)
{
    url.port = 0;
    if (atEnd(c) || *c.p != '/') {
        fault(c, "bad file path");
        return;
    }
    char* pos = url.path;
    for (; pos && !atEnd(c); ++c.p)
        pos = strcatch(pos, url.path + sizeof url.path, *c.p);
    if (!pos)
        fault(c, "bad file path");
}

}  // namespace

int url_parse(const char* text, HttpUrl& url, const char*& reason)
{
    url = HttpUrl{};
    Cursor c = cursorOf(text);
    readScheme(c, url);
    if (url_is_file(url) && !c.reason) {
        readFilePath(c, url);
        reason = c.reason ? c.reason : "";
        return c.reason ? HTTP_BAD_URL : HTTP_OK;
    }
    url.port = url_default_port(url.scheme);
    readUserinfo(c, url);
    readHost(c, url);
    readPort(c, url);
    readPath(c, url);
    if (url_is_mqtt(url))
        readMqttPath(c, url);
    const char* influxReason = nullptr;
    if (url_is_influx(url) && !c.reason && !influx_url_read(url, influxReason))
        fault(c, influxReason);
    reason = c.reason ? c.reason : "";
    return c.reason ? HTTP_BAD_URL : HTTP_OK;
}

const HttpUrl& url_parsed_once(const char* text, int& result, const char*& reason)
{
    static char parsedText[TEXT_SIZE];
    static bool parsed = false;
    static HttpUrl url;
    static int parsedResult = HTTP_BAD_URL;
    static const char* parsedReason = "";
    const char* t = text ? text : "";
    if (!parsed || strncmp(parsedText, t, sizeof parsedText) != 0) {
        parsedText[0] = '\0';
        // A text longer than the slot of a rule file is parsed each time.
        parsed = strcat1(parsedText, parsedText + sizeof parsedText, t) != nullptr;
        parsedResult = url_parse(t, url, parsedReason);
    }
    result = parsedResult;
    reason = parsedReason;
    return url;
}

const HttpUrl* url_usable(const char* url)
{
    int parsed = HTTP_OK;
    const char* reason = nullptr;
    const HttpUrl& server = url_parsed_once(url ? url : "", parsed, reason);
    if (parsed != HTTP_OK) {
        trace("bad URL: %s\n", reason);
        return nullptr;
    }
    return &server;
}

void DecodeURL(const char* url, char* host, char* path, int& port)
{
    HttpUrl parsed;
    const char* reason = nullptr;
    (void)url_parse(url, parsed, reason);  // a bad URL still gives its parts
    host[0] = '\0';
    path[0] = '\0';
    (void)strcat1(host, host + HTTP_HOST_SIZE, parsed.host);
    (void)strcat1(path, path + HTTP_PATH_SIZE, parsed.path);  // a longer path is cut
    port = parsed.port;
}

const HttpUrl* url_usable_quiet(const char* url)
{
    int parsed = HTTP_OK;
    const char* reason = nullptr;
    const HttpUrl& server = url_parsed_once(url ? url : "", parsed, reason);
    return parsed == HTTP_OK ? &server : nullptr;
}

void url_host_text(const char* url, char* out, const char* end)
{
    const char* p = url ? url : "";
    const char* scheme = strstr(p, "://");
    if (scheme)
        p = scheme + 3;
    const char* stop = p + strcspn(p, "/?#");
    const char* at = static_cast<const char*>(memchr(p, '@', static_cast<size_t>(stop - p)));
    if (at)
        p = at + 1;
    char* pos = strcat1(out, end, "");
    while (pos && p < stop && *p != '\r' && *p != '\n')
        pos = strcatch(pos, end, *p++);
}
