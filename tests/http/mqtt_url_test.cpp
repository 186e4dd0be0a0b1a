// Broker URLs: scheme, port, login, topic template and options, and the
// faults that make one unusable.
#include <gtest/gtest.h>

#include <string>

#include "http/url.h"
#include "platform/results.h"

namespace {

// Parses broker URLs with url_parse and compares the result code, the reason and the parsed fields
// with a table row. The first test covers the general form: scheme, host, port, login, topic and
// the options qos, client and discovery. The second covers the gateway id, expiry and discovery
// prefix, and the extra limits that discovery puts on the topic. Refused URLs have their fields
// checked as well, so the tables also fix what a failed parse leaves behind.
TEST(MqttUrl, FormsAndOptions)
{
    // The fields after reason are expected for refused URLs too. A bad option, for instance, still
    // leaves host, port and topic filled in, while the option itself keeps its default, such as
    // QoS 1 or an empty client id.
    struct Row {
        std::string url;
        const char* reason;  // nullptr: a good URL
        int scheme;
        std::string host;
        int port;
        std::string topic;
        // Separate from the user name because either half of a login may be empty: "u@h" has no
        // password and ":pw@h" has no user, yet both count as a login.
        bool login;
        std::string user;
        std::string password;
        int qos;
        std::string client;
        bool discovery;
        const char* why;
    };
    // Parts are checked after percent-decoding, so "%23" is refused like a plain '#', and "gw%2D1"
    // is stored as "gw-1". A refused topic is still stored, except the one with a NUL, which stays
    // empty; a NUL in the user leaves the password empty too. An IPv6 host loses its brackets. An
    // unknown scheme comes back as URL_HTTP with port 80. The literal "a\xFF" "b" is in two pieces
    // because a hex escape takes every hex digit that follows, and 'b' is one.
    const Row rows[] = {
        {"mqtt://h", nullptr, URL_MQTT, "h", 1883, "", false, "", "", 1, "", false,
         "host only: port 1883, the default topic, QoS 1"},
        {"MQTTS://h/t", nullptr, URL_MQTTS, "h", 8883, "t", false, "", "", 1, "", false,
         "mqtts in upper case: port 8883"},
        {"mqtt://127.0.0.1:1884/home/$i/$q", nullptr, URL_MQTT, "127.0.0.1", 1884, "home/$i/$q",
         false, "", "", 1, "", false, "a port and a topic template with tags"},
        {"mqtt://u:p%40ss@[::1]/t", nullptr, URL_MQTT, "::1", 1883, "t", true, "u", "p@ss", 1, "",
         false, "a login, percent-decoded, and an IPv6 literal"},
        {"mqtt://u@h/t", nullptr, URL_MQTT, "h", 1883, "t", true, "u", "", 1, "", false,
         "a user without a password"},
        {"mqtt://:pw@h/t", nullptr, URL_MQTT, "h", 1883, "t", true, "", "pw", 1, "", false,
         "an empty user with a password"},
        {"mqtt://h/a%20b/c", nullptr, URL_MQTT, "h", 1883, "a b/c", false, "", "", 1, "", false,
         "the topic is percent-decoded"},
        {"mqtt://h/t?qos=0", nullptr, URL_MQTT, "h", 1883, "t", false, "", "", 0, "", false,
         "QoS 0"},
        {"mqtt://h/t/$q?qos=2&client=gw%2D1&discovery=homeassistant", nullptr, URL_MQTT, "h",
         1883, "t/$q", false, "", "", 2, "gw-1", true, "all three options"},
        {"mqtt://h?QOS=0&Discovery=HomeAssistant", nullptr, URL_MQTT, "h", 1883, "", false, "", "",
         0, "", true, "options right after the host, names and value in any case"},
        {"mqtt://h/t?client=a&client=b", nullptr, URL_MQTT, "h", 1883, "t", false, "", "", 1, "b",
         false, "the last of an option wins"},
        {"mqtt://h/t?&qos=0&", nullptr, URL_MQTT, "h", 1883, "t", false, "", "", 0, "", false,
         "empty options are nothing"},
        {"mqtt://h/t?client=" + std::string(128, 'c'), nullptr, URL_MQTT, "h", 1883, "t", false,
         "", "", 1, std::string(128, 'c'), false, "a client id of 128 characters fits"},
        {"mqtt://h/t?client=" + std::string(129, 'c'), "bad MQTT option", URL_MQTT, "h", 1883, "t",
         false, "", "", 1, "", false, "one more is refused"},
        {"mqtt://h/t?qos=3", "bad MQTT option", URL_MQTT, "h", 1883, "t", false, "", "", 1, "",
         false, "QoS 3"},
        {"mqtt://h/t?qos=", "bad MQTT option", URL_MQTT, "h", 1883, "t", false, "", "", 1, "",
         false, "an empty QoS"},
        {"mqtt://h/t?qos=11", "bad MQTT option", URL_MQTT, "h", 1883, "t", false, "", "", 1, "",
         false, "two digits"},
        {"mqtt://h/t?client=", "bad MQTT option", URL_MQTT, "h", 1883, "t", false, "", "", 1, "",
         false, "an empty client id"},
        {"mqtt://h/t?client=a%20b", "bad MQTT option", URL_MQTT, "h", 1883, "t", false, "", "", 1,
         "", false, "a blank in the client id"},
        {"mqtt://h/t?discovery=other", "bad MQTT option", URL_MQTT, "h", 1883, "t", false, "", "",
         1, "", false, "another discovery"},
        {"mqtt://h/t?retain=1", "bad MQTT option", URL_MQTT, "h", 1883, "t", false, "", "", 1, "",
         false, "an unknown option"},
        {"mqtt://h/t?qos", "bad MQTT option", URL_MQTT, "h", 1883, "t", false, "", "", 1, "", false,
         "an option without '='"},
        {"mqtt://h/a/+/b", "bad MQTT topic", URL_MQTT, "h", 1883, "a/+/b", false, "", "", 1, "",
         false, "a '+' wildcard"},
        {"mqtt://h/a/%23", "bad MQTT topic", URL_MQTT, "h", 1883, "a/#", false, "", "", 1, "",
         false, "a '#' wildcard, written as an escape"},
        {"mqtt://h/a%00b", "bad MQTT topic", URL_MQTT, "h", 1883, "", false, "", "", 1, "", false,
         "a NUL in the topic"},
        {"mqtt://h/caf%C3%A9/\xC3\xA9", nullptr, URL_MQTT, "h", 1883, "caf\xC3\xA9/\xC3\xA9", false,
         "", "", 1, "", false, "UTF-8 in the topic, escaped or not"},
        {"mqtt://h/a%FFb", "bad MQTT topic", URL_MQTT, "h", 1883, "a\xFF" "b", false, "", "", 1,
         "", false, "a byte that is no UTF-8"},
        {"mqtt://h/a%C3", "bad MQTT topic", URL_MQTT, "h", 1883, "a\xC3", false, "", "", 1, "",
         false, "a UTF-8 sequence cut short"},
        {"mqtt://h/a%09b", "bad MQTT topic", URL_MQTT, "h", 1883, "a\tb", false, "", "", 1, "",
         false, "a control character"},
        {"mqtt://u%00:p@h/t", "bad MQTT login", URL_MQTT, "h", 1883, "t", true, "", "", 1, "",
         false, "a NUL in the user"},
        {"mqtt://h:0/t", "bad port", URL_MQTT, "h", 0, "t", false, "", "", 1, "", false,
         "the port checks of http"},
        {"mqtt:///t", "no host", URL_MQTT, "", 1883, "t", false, "", "", 1, "", false, "no host"},
        {"mqtt+ws://h/t", "unsupported scheme", URL_HTTP, "h", 80, "", false, "", "", 1, "", false,
         "another scheme"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        HttpUrl url;
        // Set to null so that the check below proves url_parse sets it on success too:
        // EXPECT_STREQ treats a null pointer and "" as different, and a good URL must give "".
        const char* reason = nullptr;
        int result = url_parse(row.url.c_str(), url, reason);
        // Every fault shares the one code HTTP_BAD_URL; only the reason tells them apart.
        EXPECT_EQ(result, row.reason ? HTTP_BAD_URL : HTTP_OK);
        EXPECT_STREQ(reason, row.reason ? row.reason : "");
        EXPECT_EQ(url.scheme, row.scheme);
        EXPECT_EQ(url.host, row.host);
        EXPECT_EQ(url.port, row.port);
        EXPECT_EQ(url.mqtt.topic, row.topic);
        EXPECT_EQ(url.mqtt.login, row.login);
        EXPECT_EQ(url.mqtt.user, row.user);
        EXPECT_EQ(url.mqtt.password, row.password);
        EXPECT_EQ(url.mqtt.qos, row.qos);
        EXPECT_EQ(url.mqtt.client, row.client);
        EXPECT_EQ(url.mqtt.discovery, row.discovery);
        // Checked on every row, including those with a user and password, which must end up in
        // url.mqtt alone.
        EXPECT_STREQ(url.credentials, "") << "a broker's login is never a Basic header";
    }
}

// The options of the gateway's identity and discovery, and the topics
// discovery cannot use: a config names one state topic for good.
TEST(MqttUrl, IdentityAndDiscoveryOptions)
{
    // The common end of three reasons. Each row puts the offending tag in front, as in "MQTT topic
    // with $v", so the whole message is compared and a change of wording has one place to be made.
    const std::string perReading =
        ": with discovery a state topic must not change with each reading";
    // The numbers and prefixes in refused rows are the defaults, 600 and "homeassistant": a
    // rejected value must not reach the parsed URL.
    struct Row {
        std::string url;
        std::string reason;  // "": a good URL
        std::string topic;
        std::string gateway;
        int expire;
        std::string prefix;
        const char* why;
    };
    // The limits are tried at their edges: expire takes 0 and 86400 but not 86401, and a gateway
    // id of 65 characters is one too many. A prefix may contain '/', here written as %2F, but not
    // end in it. With discovery the topic needs $q and must not hold $v, $S or $r, while $i is
    // allowed; "home/$$v/$i/$q" passes because "$$" stands for a plain dollar sign. Without
    // discovery "home/$i" is fine. The '#' rows show that the topic runs on past '#' up to the
    // '?'.
    const Row rows[] = {
        {"mqtt://h", "", "", "", 600, "homeassistant", "the defaults"},
        {"mqtt://h?gateway=attic&expire=0&discovery_prefix=ha%2Fprod", "", "", "attic", 0,
         "ha/prod", "each set"},
        {"mqtt://h?expire=86400", "", "", "", 86400, "homeassistant", "a day at most"},
        {"mqtt://h?expire=86401", "bad MQTT option", "", "", 600, "homeassistant", "over a day"},
        {"mqtt://h?expire=-1", "bad MQTT option", "", "", 600, "homeassistant", "negative"},
        {"mqtt://h?expire=", "bad MQTT option", "", "", 600, "homeassistant", "empty"},
        {"mqtt://h?gateway=a/b", "bad MQTT option", "", "", 600, "homeassistant",
         "a gateway id of two levels"},
        {"mqtt://h?gateway=a%2B", "bad MQTT option", "", "", 600, "homeassistant",
         "a wildcard in the gateway id"},
        {"mqtt://h?gateway=" + std::string(65, 'g'), "bad MQTT option", "", "", 600,
         "homeassistant", "a gateway id over 64 characters"},
        {"mqtt://h?discovery_prefix=ha/", "bad MQTT option", "", "", 600, "homeassistant",
         "a prefix ending in '/'"},
        {"mqtt://h/a/#", "bad MQTT topic", "a/#", "", 600, "homeassistant",
         "a literal '#' is a wildcard, not a fragment"},
        {"mqtt://h/a#b?qos=1", "bad MQTT topic", "a#b", "", 600, "homeassistant",
         "a '#' inside a level"},
        {"mqtt://h/home/$i?discovery=homeassistant",
         "MQTT topic without $q: with discovery each quantity needs a state topic of its own",
         "home/$i", "", 600, "homeassistant", "no $q"},
        {"mqtt://h/home/$i/$q/$v?discovery=homeassistant", "MQTT topic with $v" + perReading,
         "home/$i/$q/$v", "", 600, "homeassistant", "the value in the topic"},
        {"mqtt://h/home/$S/$i/$q?discovery=homeassistant", "MQTT topic with $S" + perReading,
         "home/$S/$i/$q", "", 600, "homeassistant", "the stamp in the topic"},
        {"mqtt://h/home/$r$q/$i?discovery=homeassistant", "MQTT topic with $r" + perReading,
         "home/$r$q/$i", "", 600, "homeassistant", "the signal in the topic"},
        {"mqtt://h/home/$$v/$i/$q?discovery=homeassistant", "", "home/$$v/$i/$q", "", 600,
         "homeassistant", "a literal $v is no tag"},
        {"mqtt://h/home/$i?qos=1", "", "home/$i", "", 600, "homeassistant",
         "no $q without discovery: allowed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        HttpUrl url;
        const char* reason = nullptr;
        int result = url_parse(row.url.c_str(), url, reason);
        EXPECT_EQ(result, row.reason.empty() ? HTTP_OK : HTTP_BAD_URL);
        // Compares the text, not the pointer, because row.reason is a std::string. That needs a
        // non-null reason even for a good URL.
        EXPECT_EQ(reason, row.reason);
        EXPECT_EQ(url.mqtt.topic, row.topic);
        EXPECT_EQ(url.mqtt.gateway, row.gateway);
        EXPECT_EQ(url.mqtt.expireS, row.expire);
        EXPECT_EQ(url.mqtt.discoveryPrefix, row.prefix);
    }
}

}  // namespace
