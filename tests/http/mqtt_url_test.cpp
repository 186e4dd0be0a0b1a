// Broker URLs: scheme, port, login, topic template and options, and the
// faults that make one unusable.
#include <gtest/gtest.h>

#include <string>

#include "http/url.h"
#include "platform/results.h"

namespace {

TEST(MqttUrl, FormsAndOptions)
{
    struct Row {
        std::string url;
        const char* reason;  // nullptr: a good URL
        int scheme;
        std::string host;
        int port;
        std::string topic;
        bool login;
        std::string user;
        std::string password;
        int qos;
        std::string client;
        bool discovery;
        const char* why;
    };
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
        {"mqtt://h/t?qos=2&client=gw%2D1&discovery=homeassistant", nullptr, URL_MQTT, "h", 1883,
         "t", false, "", "", 2, "gw-1", true, "all three options"},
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
        const char* reason = nullptr;
        int result = url_parse(row.url.c_str(), url, reason);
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
        EXPECT_STREQ(url.credentials, "") << "a broker's login is never a Basic header";
    }
}

}  // namespace
