// The broker output against a real broker (mosquitto) and against brokers
// that misbehave: what arrives, when an attempt counts as delivered, and
// the reason of each failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "http/answer.h"
#include "kit/fake_broker.h"
#include "kit/mosquitto.h"
#include "kit/net.h"
#include "kit/process.h"
#include "kit/time_scale.h"
#include "kit/tls_pki.h"
#include "kit/tls_server.h"
#include "mqtt/broker.h"
#include "mqtt/mosquitto_api.h"
#include "platform/hostclock.h"
#include "platform/loop.h"
#include "platform/results.h"

namespace {

struct Ended {
    uint64_t token;
    int result;
    std::string reason;
};
std::vector<Ended> ended;
Loop loop;  // each test's own, made again in SetUp

void onDone(uint64_t token, int result, const AnswerStatus& status)
{
    ended.push_back({token, result, status.reason});
}

// Rounds of the loop until `count` attempts have ended or `seconds` (scaled
// for a busy machine) pass.
bool runUntilEnded(size_t count, double seconds)
{
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration<double>(scaled_seconds(seconds));
    while (ended.size() < count && std::chrono::steady_clock::now() < until)
        (void)loop_round(loop, hostclock_monotonic_ms() + 100);
    return ended.size() >= count;
}

// Builds the text that mqtt_begin() takes: topic, then id and type, then payload, split by
// newlines. message("q/0", 1, 1, "v") gives "q/0\n1 1\nv".
std::string message(const std::string& topic, int id, int type, const std::string& payload)
{
    return topic + "\n" + std::to_string(id) + " " + std::to_string(type) + "\n" + payload;
}

int begin(const std::string& url, const std::string& text, uint64_t token)
{
    return mqtt_begin(loop, url.c_str(), text.data(), text.size(), token);
}

class MqttBroker : public testing::Test {
protected:
    void SetUp() override
    {
        ended.clear();
        loop_init(loop);
        mqtt_set_done(onDone);
        mqtt_configure("1-2", nullptr);
        ASSERT_FALSE(dir.path.empty());
    }
    void TearDown() override
    {
        mqtt_finish(1000);
        mqtt_set_bounds_ms(0, 0, 0);
        loop_init(loop);
    }
    TempDir dir;
};

// The payload has to arrive byte for byte, so tests compare against this same constant.
const char kJson[] = "{\"id\":4660,\"type\":1,\"value\":21.5}";

// The gateway id made when the URL names none: <hostname>-<receiver port>.
std::string default_gateway()
{
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || !host[0])
        return "localhost-1-2";
    return std::string(host) + "-1-2";
}

// A reading ends as delivered once the broker has it, and a subscriber
// gets the presence first, then the readings in order (a subscriber that
// is there already sees no retained flag).
TEST_F(MqttBroker, ReadingsArriveAndCountAsDelivered)
{
    MosquittoBroker broker;
    int port = broker.start(dir.path);
    ASSERT_NE(port, 0) << broker.log();
    ChildProcess sub;
    ASSERT_TRUE(mqtt_subscribe(sub, broker, "#")) << broker.log();
    std::string base = "mqtt://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(begin(base + "/t?qos=1", message("tavrix/4660/1", 4660, 1, kJson), 1), MQTT_BEGUN);
    ASSERT_EQ(begin(base + "/t?qos=1", message("tavrix/4660/3", 4660, 3, "x"), 2), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(2, 10));
    EXPECT_TRUE(mqtt_connected());
    std::string lines = mqtt_lines(sub, 3, 10);
    EXPECT_EQ(lines, "0 tavrix/" + default_gateway() + "/status online\n"
                     "0 tavrix/4660/1 " + std::string(kJson) + "\n"
                     "0 tavrix/4660/3 x\n");
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0].token, 1u);
    EXPECT_EQ(ended[0].result, MQTT_OK);
    EXPECT_EQ(ended[1].token, 2u);
    EXPECT_EQ(ended[1].result, MQTT_OK);
    // The client id names the gateway: the host and the receiver port.
    EXPECT_NE(broker.log().find(" as tavrix_http-" + default_gateway() + " (p"), std::string::npos)
        << broker.log();
}

TEST_F(MqttBroker, EveryQosIsAcknowledged)
{
    MosquittoBroker broker;
    int port = broker.start(dir.path);
    ASSERT_NE(port, 0) << broker.log();
    ChildProcess sub;
    ASSERT_TRUE(mqtt_subscribe(sub, broker, "q/#"));
    for (int qos = 0; qos <= 2; ++qos) {
        SCOPED_TRACE(qos);
        std::string url = "mqtt://127.0.0.1:" + std::to_string(port) + "/q?client=gw&qos=" +
                          std::to_string(qos);
        ended.clear();
        ASSERT_EQ(begin(url, message("q/" + std::to_string(qos), 1, 1, "v"), 10 + qos),
                  MQTT_BEGUN);
        ASSERT_TRUE(runUntilEnded(1, 10));
        EXPECT_EQ(ended[0].result, MQTT_OK);
    }
    EXPECT_EQ(mqtt_lines(sub, 3, 10), "0 q/0 v\n0 q/1 v\n0 q/2 v\n");
    // MQTT 5 (p5), clean start, keepalive 60 s.
    EXPECT_NE(broker.log().find(" as gw (p5, c1, k60)"), std::string::npos) << broker.log();
}

// A host name: found by the gateway's own lookup, its addresses tried in
// turn (the broker listens on 127.0.0.1 only, where localhost may give ::1
// first).
TEST_F(MqttBroker, NameTriesEveryAddress)
{
    MosquittoBroker broker;
    int port = broker.start(dir.path);
    ASSERT_NE(port, 0) << broker.log();
    std::string url = "mqtt://localhost:" + std::to_string(port) + "/t";
    ASSERT_EQ(begin(url, message("t", 1, 1, "v"), 1), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(1, 10));
    EXPECT_EQ(ended[0].result, MQTT_OK) << ended[0].reason;
}

// With a password file: the right login publishes, a wrong one is refused
// with the text of its CONNACK code, and the next attempt inside the pause
// is refused at once with the same reason, without a connection.
TEST_F(MqttBroker, LoginAndItsRefusal)
{
    MosquittoBroker broker;
    MqttLogin gateway{"gw", "s3cret", "topic write tavrix/#\n"};
    MqttLogin reader{"reader", "r", "topic read #\n"};
    int port = broker.start(dir.path, BrokerSetup{{gateway, reader}, "", ""});
    ASSERT_NE(port, 0) << broker.log();
    ChildProcess sub;
    ASSERT_TRUE(mqtt_subscribe(sub, broker, "#", &reader)) << broker.log();
    std::string at = "@127.0.0.1:" + std::to_string(port) + "/?gateway=gw";
    ASSERT_EQ(begin("mqtt://gw:s3cret" + at, message("tavrix/1/1", 1, 1, "ok"), 1), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(1, 10));
    EXPECT_EQ(ended[0].result, MQTT_OK);
    EXPECT_EQ(mqtt_lines(sub, 2, 10), "0 tavrix/gw/status online\n0 tavrix/1/1 ok\n");

    ended.clear();
    ASSERT_EQ(begin("mqtt://gw:wrong" + at, message("tavrix/1/1", 1, 1, "no"), 2), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(1, 10));
    EXPECT_EQ(ended[0].result, MQTT_BROKER);
    EXPECT_EQ(ended[0].reason, "MQTT: not authorised");
    ASSERT_EQ(begin("mqtt://gw:wrong" + at, message("tavrix/1/1", 1, 1, "no"), 3), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(2, 10));
    EXPECT_EQ(ended[1].result, MQTT_BROKER);
    EXPECT_EQ(ended[1].reason, "MQTT: not authorised");
}

// A publish the broker's ACL refuses: MQTT 5 tells it in the PUBACK (QoS 1)
// or PUBREC (QoS 2), and it ends as refused with the reason, never as
// delivered; at QoS 0 nothing comes back to tell it. The connection stays.
TEST_F(MqttBroker, RefusedPublishIsNotDelivered)
{
    MosquittoBroker broker;
    MqttLogin gateway{"gw", "pw", "topic write tavrix/#\n"};
    int port = broker.start(dir.path, BrokerSetup{{gateway}, "", ""});
    ASSERT_NE(port, 0) << broker.log();
    struct Row {
        int qos;
        const char* topic;
        int result;
        const char* reason;
        const char* why;
    };
    const Row rows[] = {
        {1, "other/1", MQTT_REFUSED, "MQTT: not authorized", "QoS 1 outside the ACL"},
        {2, "other/2", MQTT_REFUSED, "MQTT: not authorized", "QoS 2 outside the ACL"},
        {1, "$SYS/x", MQTT_REFUSED, "MQTT: not authorized", "the broker's own topics"},
        {1, "tavrix/1/1", MQTT_OK, "", "inside the ACL"},
        {0, "other/0", MQTT_OK, "", "QoS 0: no acknowledgement to refuse with"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        ended.clear();
        std::string url = "mqtt://gw:pw@127.0.0.1:" + std::to_string(port) +
                          "/tavrix/$i/$q?gateway=gw&qos=" + std::to_string(row.qos);
        ASSERT_EQ(begin(url, message(row.topic, 1, 1, "v"), 1), MQTT_BEGUN);
        ASSERT_TRUE(runUntilEnded(1, 10));
        EXPECT_EQ(ended[0].result, row.result);
        EXPECT_EQ(ended[0].reason, row.reason);
        EXPECT_TRUE(mqtt_connected()) << "a refusal is no failure of the connection";
    }
}

// Each broker that misbehaves ends the attempt with its own reason.
TEST_F(MqttBroker, MisbehavingBrokers)
{
    struct Row {
        FakeBrokerKind kind;
        int code;
        int result;
        const char* reason;
        const char* why;
    };
    const Row rows[] = {
        {FakeBrokerKind::Silent, 0, MQTT_NO_ANSWER, "no answer", "never answers CONNECT"},
        {FakeBrokerKind::Refuse, 5, MQTT_BROKER, "MQTT: not authorised", "refuses the login"},
        {FakeBrokerKind::Refuse, 4, MQTT_BROKER, "MQTT: bad user name or password",
         "refuses user and password"},
        {FakeBrokerKind::Refuse, 2, MQTT_BROKER, "MQTT: client id refused", "refuses the id"},
        {FakeBrokerKind::Refuse, 3, MQTT_BROKER, "MQTT: server unavailable", "is unavailable"},
        {FakeBrokerKind::Refuse, 1, MQTT_BROKER, "MQTT: protocol version refused",
         "refuses the version"},
        {FakeBrokerKind::DropAfterPublish, 0, MQTT_BROKER, "MQTT: connection lost",
         "disconnects at a publish"},
        {FakeBrokerKind::NeverAck, 0, MQTT_NO_ANSWER, "no answer", "never acknowledges"},
    };
    mqtt_set_bounds_ms(0, 0, 500);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        FakeBroker fake;
        int port = fake.start(row.kind, row.code);
        ASSERT_NE(port, 0);
        ended.clear();
        std::string url = "mqtt://127.0.0.1:" + std::to_string(port) + "/t";
        ASSERT_EQ(begin(url, message("t", 1, 1, "v"), 7), MQTT_BEGUN);
        ASSERT_TRUE(runUntilEnded(1, 15));
        EXPECT_EQ(ended[0].token, 7u);
        EXPECT_EQ(ended[0].result, row.result);
        EXPECT_EQ(ended[0].reason, row.reason);
        EXPECT_FALSE(mqtt_connected());
        mqtt_finish(0);
    }
}

// A refused connection, and the pause after it: attempts inside it end at
// once with the same reason and make no connection; after it, a new one.
TEST_F(MqttBroker, PauseAfterAFailure)
{
    mqtt_set_bounds_ms(300, 600, 0);
    FakeBroker fake;
    int port = fake.start(FakeBrokerKind::Refuse, 3);
    ASSERT_NE(port, 0);
    std::string url = "mqtt://127.0.0.1:" + std::to_string(port) + "/t";
    ASSERT_EQ(begin(url, message("t", 1, 1, "v"), 1), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(1, 10));
    ASSERT_EQ(begin(url, message("t", 1, 1, "v"), 2), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(2, 10));
    EXPECT_EQ(ended[1].reason, "MQTT: server unavailable");
    EXPECT_EQ(fake.connections(), 1) << "no connect inside the pause";
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration<double>(scaled_seconds(10));
    for (uint64_t token = 3; fake.connections() < 2 && std::chrono::steady_clock::now() < until;
         ++token) {
        size_t before = ended.size();
        ASSERT_EQ(begin(url, message("t", 1, 1, "v"), token), MQTT_BEGUN);
        ASSERT_TRUE(runUntilEnded(before + 1, 10));
        (void)loop_round(loop, hostclock_monotonic_ms() + 50);
    }
    EXPECT_EQ(fake.connections(), 2) << "a new connect once the pause is over";
    EXPECT_EQ(fake.versionRefusals(), 1) << "a broker that refused MQTT 5 gets 3.1.1 from then on";
}

TEST_F(MqttBroker, RefusedAtOnce)
{
    struct Row {
        std::string url;
        std::string text;
        int result;
        const char* why;
    };
    const Row rows[] = {
        {"http://127.0.0.1/t", message("t", 1, 1, "v"), MQTT_BAD_URL, "not a broker URL"},
        {"mqtt://127.0.0.1:1/t?qos=4", message("t", 1, 1, "v"), MQTT_BAD_URL, "a bad broker URL"},
        {"mqtt://127.0.0.1:1/t", "t\nv", MQTT_NO_SEND, "not a broker message"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(begin(row.url, row.text, 1), row.result);
    }
    EXPECT_FALSE(runUntilEnded(1, 0.3)) << "no done call follows a refusal";
}

// Discovery: the gateway's own config, then a retained config for each
// sensor and, for a node that sends one, its signal strength, before its
// first reading; all sent again after a reconnect to a broker that lost them.
TEST_F(MqttBroker, DiscoveryConfigsAreRetainedAndSentAgain)
{
    MosquittoBroker broker;
    int port = broker.start(dir.path);
    ASSERT_NE(port, 0) << broker.log();
    std::string url = "mqtt://127.0.0.1:" + std::to_string(port) +
                      "?discovery=homeassistant&gateway=gw&expire=90";
    ASSERT_EQ(begin(url, message("tavrix/4660/1", 4660, 1, kJson) , 1), MQTT_BEGUN);
    ASSERT_EQ(begin(url, "tavrix/4660/3\n4660 3 1\n{}", 2), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(2, 10));
    const std::string v = TAVRIX_VERSION;
    const std::string origin = ",\"origin\":{\"name\":\"tavrix_http\",\"sw_version\":\"" + v + "\"}}";
    const std::string tail =
        "\"state_class\":\"measurement\",\"suggested_display_precision\":1,\"expire_after\":90,"
        "\"availability\":[{\"topic\":\"tavrix/gw/status\",\"payload_available\":\"online\","
        "\"payload_not_available\":\"offline\"}],\"device\":{\"identifiers\":[\"tavrix_gw_4660\"],"
        "\"name\":\"Sensor 4660\",\"via_device\":\"tavrix_gw\"}" + origin;
    const std::string expected =
        "1 homeassistant/binary_sensor/tavrix_gw/config {\"unique_id\":\"tavrix_gw\","
        "\"name\":\"Connection\",\"state_topic\":\"tavrix/gw/status\",\"payload_on\":\"online\","
        "\"payload_off\":\"offline\",\"device_class\":\"connectivity\","
        "\"entity_category\":\"diagnostic\",\"device\":{\"identifiers\":[\"tavrix_gw\"],"
        "\"name\":\"tavrix_http gw\",\"sw_version\":\"" + v + "\"}" + origin + "\n"
        "1 homeassistant/sensor/tavrix_gw_4660_1/config {\"unique_id\":\"tavrix_gw_4660_1\","
        "\"name\":\"Temperature\",\"state_topic\":\"tavrix/4660/1\","
        "\"value_template\":\"{{ value_json.value }}\",\"unit_of_measurement\":\"\xC2\xB0" "C\","
        "\"device_class\":\"temperature\"," + tail + "\n"
        "1 homeassistant/sensor/tavrix_gw_4660_3/config {\"unique_id\":\"tavrix_gw_4660_3\","
        "\"name\":\"Humidity\",\"state_topic\":\"tavrix/4660/3\","
        "\"value_template\":\"{{ value_json.value }}\",\"unit_of_measurement\":\"%\","
        "\"device_class\":\"humidity\"," + tail + "\n"
        "1 homeassistant/sensor/tavrix_gw_4660_signal/config {\"unique_id\":\"tavrix_gw_4660_signal\","
        "\"name\":\"Signal\",\"state_topic\":\"tavrix/4660/3\","
        "\"value_template\":\"{{ value_json.signal }}\",\"unit_of_measurement\":\"dBm\","
        "\"device_class\":\"signal_strength\",\"entity_category\":\"diagnostic\","
        "\"state_class\":\"measurement\",\"suggested_display_precision\":0,\"expire_after\":90,"
        "\"availability\":[{\"topic\":\"tavrix/gw/status\",\"payload_available\":\"online\","
        "\"payload_not_available\":\"offline\"}],\"device\":{\"identifiers\":[\"tavrix_gw_4660\"],"
        "\"name\":\"Sensor 4660\",\"via_device\":\"tavrix_gw\"}" + origin + "\n"
        "1 tavrix/gw/status online\n";
    EXPECT_EQ(mqtt_retained(port, "#"), expected);

    ASSERT_TRUE(broker.restart());  // without persistence: nothing retained now
    ended.clear();
    ASSERT_EQ(begin(url, message("tavrix/4660/1", 4660, 1, kJson), 3), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(1, 10));
    EXPECT_NE(ended[0].result, MQTT_OK) << "the connection was lost";
    mqtt_set_bounds_ms(100, 100, 0);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration<double>(scaled_seconds(15));
    while (!(ended.back().result == MQTT_OK) && std::chrono::steady_clock::now() < until) {
        size_t before = ended.size();
        ASSERT_EQ(begin(url, message("tavrix/4660/1", 4660, 1, kJson), 4 + before), MQTT_BEGUN);
        ASSERT_TRUE(runUntilEnded(before + 1, 10));
    }
    ASSERT_EQ(ended.back().result, MQTT_OK);
    EXPECT_EQ(mqtt_retained(port, "#"), expected);
}

// mqtts: the broker's certificate is checked against the CA file and the
// host name, and a certificate for another name is refused.
TEST_F(MqttBroker, TlsChecksTheCertificate)
{
    const TestPki& pki = test_pki();
    ASSERT_TRUE(pki.error.empty()) << pki.error;
    struct Row {
        std::string cert;
        std::string host;
        bool caFile;
        int result;
        std::string reason;
        const char* why;
    };
    const Row rows[] = {
        {"good", "127.0.0.1", true, MQTT_OK, "", "an address the certificate names"},
        {"good", "localhost", true, MQTT_OK, "", "a name the certificate names"},
        {"other", "localhost", true, MQTT_TLS, "TLS: certificate verify failed",
         "a certificate for another name"},
        {"good", "localhost", false, MQTT_TLS, "TLS: certificate verify failed",
         "a CA the system does not trust"},
        {"expired", "localhost", true, MQTT_TLS, "TLS: certificate verify failed",
         "an expired certificate"},
        {"other", "127.0.0.1", true, MQTT_TLS, "TLS: certificate verify failed",
         "an address the certificate does not name"},
        {"good", "refusing:127.0.0.1", true, MQTT_NO_CONNECT, "no connection",
         "a port where nothing listens, for the difference"},
        {"good", "plain:127.0.0.1", true, MQTT_BROKER,
         "MQTT: closed before CONNACK (a TLS port? use mqtts://)",
         "plain mqtt:// to the TLS port"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir brokerDir;
        MosquittoBroker broker;
        int port = broker.start(brokerDir.path, BrokerSetup{{}, pki.cert(row.cert), pki.key(row.cert)});
        ASSERT_NE(port, 0) << broker.log();
        mqtt_configure("1-2", row.caFile ? pki.ca().c_str() : nullptr);
        ended.clear();
        RefusingPort refusing;
        bool plain = row.host.rfind("plain:", 0) == 0;
        bool none = row.host.rfind("refusing:", 0) == 0;
        std::string url = plain  ? "mqtt://" + row.host.substr(6) + ":" + std::to_string(port)
                          : none ? "mqtt://" + row.host.substr(9) + ":" +
                                       std::to_string(refusing.port())
                                 : "mqtts://" + row.host + ":" + std::to_string(port);
        url += "/t";
        ASSERT_EQ(begin(url, message("t", 1, 1, "v"), 1), MQTT_BEGUN);
        ASSERT_TRUE(runUntilEnded(1, 10));
        EXPECT_EQ(ended[0].result, row.result) << ended[0].reason;
        EXPECT_EQ(ended[0].reason, row.reason);
        mqtt_finish(0);
    }
}

}  // namespace

namespace {

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        lines.push_back(text.substr(at, eol - at));
        at = eol == std::string::npos ? text.size() : eol + 1;
    }
    return lines;
}

// The topics of the retained messages under `filter`, sorted.
std::vector<std::string> retained_topics(int port, const std::string& filter)
{
    std::vector<std::string> topics;
    std::string text = mqtt_retained(port, filter);
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        std::string line = text.substr(at, eol - at);
        size_t topicEnd = line.find(' ', 2);
        topics.push_back(line.substr(2, topicEnd - 2));
        at = eol == std::string::npos ? text.size() : eol + 1;
    }
    return topics;
}

// Rounds of the loop until the subscriber has `count` lines or `seconds`
// (scaled) pass; its output.
std::string runUntilLines(ChildProcess& sub, size_t count, double seconds)
{
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration<double>(scaled_seconds(seconds));
    std::string text;
    do {
        (void)loop_round(loop, hostclock_monotonic_ms() + 50);
        text = mqtt_lines(sub, count, 0.05);
    } while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < count &&
             std::chrono::steady_clock::now() < until);
    return text;
}

void publish_now(int port, const std::string& topic, const std::string& payload)
{
    ChildProcess pub = child_run({kMosquittoPubPath, "-h", "127.0.0.1", "-p",
                                  std::to_string(port), "-t", topic, "-m", payload},
                                 "", scaled_seconds(10));
    EXPECT_EQ(pub.status, 0) << pub.stderrText;
}

const std::vector<std::string> kGwTopics = {"homeassistant/binary_sensor/tavrix_gw/config",
                                            "homeassistant/sensor/tavrix_gw_4660_1/config",
                                            "homeassistant/sensor/tavrix_gw_4660_3/config",
                                            "homeassistant/sensor/tavrix_gw_4660_signal/config"};

}  // namespace

// Home Assistant's birth message ("online" on <prefix>/status) brings every
// config again; "offline" there, or a birth message under another prefix,
// brings none.
TEST_F(MqttBroker, BirthMessageBringsEveryConfigAgain)
{
    MosquittoBroker broker;
    int port = broker.start(dir.path);
    ASSERT_NE(port, 0) << broker.log();
    std::string url = "mqtt://127.0.0.1:" + std::to_string(port) +
                      "?discovery=homeassistant&gateway=gw";
    ASSERT_EQ(begin(url, message("tavrix/4660/1", 4660, 1, kJson), 1), MQTT_BEGUN);
    ASSERT_EQ(begin(url, "tavrix/4660/3\n4660 3 1\n{}", 2), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(2, 10));
    ChildProcess sub;
    ASSERT_TRUE(mqtt_subscribe(sub, broker, "homeassistant/+/+/config"));
    std::string retained = runUntilLines(sub, 4, 10);
    ASSERT_EQ(split_lines(retained).size(), 4u) << retained;
    publish_now(port, "homeassistant/status", "offline");
    publish_now(port, "other/status", "online");
    EXPECT_EQ(split_lines(runUntilLines(sub, 5, 1)).size(), 4u) << "nothing for those";
    publish_now(port, "homeassistant/status", "online");
    std::vector<std::string> lines = split_lines(runUntilLines(sub, 8, 10));
    ASSERT_EQ(lines.size(), 8u);
    std::vector<std::string> again;
    for (size_t i = 4; i < 8; ++i) {
        EXPECT_EQ(lines[i].substr(0, 2), "0 ") << "published anew, not the retained copy";
        again.push_back(lines[i].substr(2, lines[i].find(' ', 2) - 2));
    }
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, kGwTopics);
}

// A sensor not heard for the expire time loses its config (an empty
// retained payload); the gateway's own config and a sensor still heard
// keep theirs.
TEST_F(MqttBroker, SensorNotHeardLosesItsConfig)
{
    MosquittoBroker broker;
    int port = broker.start(dir.path);
    ASSERT_NE(port, 0) << broker.log();
    std::string url = "mqtt://127.0.0.1:" + std::to_string(port) +
                      "?discovery=homeassistant&gateway=gw&expire=2";
    ASSERT_EQ(begin(url, message("tavrix/4660/1", 4660, 1, kJson), 1), MQTT_BEGUN);
    ASSERT_EQ(begin(url, "tavrix/4660/3\n4660 3 1\n{}", 2), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(2, 10));
    ChildProcess sub;
    ASSERT_TRUE(mqtt_subscribe(sub, broker, "homeassistant/+/+/config"));
    ASSERT_EQ(split_lines(runUntilLines(sub, 4, 10)).size(), 4u);
    // 4660/1 goes on being heard, every half second; 4660/3 and its signal are not.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration<double>(scaled_seconds(20));
    uint64_t token = 3;
    while (std::chrono::steady_clock::now() < until &&
           split_lines(mqtt_lines(sub, 6, 0.05)).size() < 6) {
        ASSERT_EQ(begin(url, message("tavrix/4660/1", 4660, 1, kJson), token), MQTT_BEGUN);
        ASSERT_TRUE(runUntilEnded(token, 10));
        ++token;
        (void)runUntilLines(sub, 6, 0.5);
    }
    std::vector<std::string> lines = split_lines(mqtt_lines(sub, 6, 1));
    ASSERT_EQ(lines.size(), 6u);
    std::vector<std::string> removed = {lines[4], lines[5]};
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{
                           "0 homeassistant/sensor/tavrix_gw_4660_3/config ",
                           "0 homeassistant/sensor/tavrix_gw_4660_signal/config "}));
    EXPECT_EQ(retained_topics(port, "+/+/+/config"),
              (std::vector<std::string>{"homeassistant/binary_sensor/tavrix_gw/config",
                                        "homeassistant/sensor/tavrix_gw_4660_1/config"}));
}

// A new URL (a rule file read again) empties the configs whose topics it
// does not keep, on the connection that was up; those it keeps are
// published again once their sensor is heard under it.
TEST_F(MqttBroker, NewUrlEmptiesTheConfigsItDoesNotKeep)
{
    struct Row {
        const char* next;
        const char* topic;  // of the reading under the new URL
        std::vector<std::string> retained;
        const char* why;
    };
    const Row rows[] = {
        {"/a/$i/$q?gateway=gw", "a/4660/1", {}, "discovery turned off"},
        {"/a/$i/$q?discovery=homeassistant&gateway=gw&discovery_prefix=ha2", "a/4660/1",
         {"ha2/binary_sensor/tavrix_gw/config", "ha2/sensor/tavrix_gw_4660_1/config"},
         "another discovery prefix"},
        {"/a/$i/$q?discovery=homeassistant&gateway=gw2", "a/4660/1",
         {"homeassistant/binary_sensor/tavrix_gw2/config",
          "homeassistant/sensor/tavrix_gw2_4660_1/config"},
         "another gateway id"},
        {"/b/$i/$q?discovery=homeassistant&gateway=gw", "b/4660/1",
         {"homeassistant/binary_sensor/tavrix_gw/config",
          "homeassistant/sensor/tavrix_gw_4660_1/config"},
         "another topic: the same config topics, the new state topic"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir brokerDir;
        MosquittoBroker broker;
        int port = broker.start(brokerDir.path);
        ASSERT_NE(port, 0) << broker.log();
        std::string base = "mqtt://127.0.0.1:" + std::to_string(port);
        ended.clear();
        ASSERT_EQ(begin(base + "/a/$i/$q?discovery=homeassistant&gateway=gw",
                        message("a/4660/1", 4660, 1, kJson), 1),
                  MQTT_BEGUN);
        ASSERT_TRUE(runUntilEnded(1, 10));
        ASSERT_EQ(begin(base + row.next, message(row.topic, 4660, 1, kJson), 2), MQTT_BEGUN);
        ASSERT_TRUE(runUntilEnded(2, 10));
        EXPECT_EQ(ended[1].result, MQTT_OK) << ended[1].reason;
        EXPECT_EQ(retained_topics(port, "+/+/+/config"), row.retained);
        std::string configs = mqtt_retained(port, "+/sensor/+/config");
        if (!row.retained.empty()) {
            EXPECT_NE(configs.find(std::string("\"state_topic\":\"") + row.topic + "\""),
                      std::string::npos)
                << configs;
        }
        mqtt_finish(0);
    }
}

namespace {

std::string remembered;
void onRemember(const char* text, size_t length) { remembered.assign(text, length); }

}  // namespace

// Across restarts: the configs one run left are handed to its owner, and
// the next run given them empties those its URL no longer wants, once it
// connects; its own sensors' configs it keeps, heard or not.
TEST_F(MqttBroker, ConfigsOfAnEarlierRunAreSortedOut)
{
    struct Row {
        const char* next;
        std::vector<std::string> retained;
        const char* why;
    };
    const Row rows[] = {
        {"?gateway=gw", {}, "discovery turned off"},
        {"?discovery=homeassistant&gateway=gw2",
         {"homeassistant/binary_sensor/tavrix_gw2/config",
          "homeassistant/sensor/tavrix_gw2_4660_3/config"},
         "another gateway id"},
        {"?discovery=homeassistant&gateway=gw",
         {"homeassistant/binary_sensor/tavrix_gw/config",
          "homeassistant/sensor/tavrix_gw_4660_1/config",
          "homeassistant/sensor/tavrix_gw_4660_3/config"},
         "the same identity: 4660/1, not heard yet, keeps its config"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        TempDir brokerDir;
        MosquittoBroker broker;
        int port = broker.start(brokerDir.path);
        ASSERT_NE(port, 0) << broker.log();
        std::string base = "mqtt://127.0.0.1:" + std::to_string(port);
        remembered.clear();
        mqtt_set_remember(onRemember);
        ended.clear();
        ASSERT_EQ(begin(base + "?discovery=homeassistant&gateway=gw",
                        message("tavrix/4660/1", 4660, 1, kJson), 1),
                  MQTT_BEGUN);
        ASSERT_TRUE(runUntilEnded(1, 10));
        mqtt_finish(1000);
        EXPECT_EQ(remembered, "homeassistant/binary_sensor/tavrix_gw/config\n"
                              "homeassistant/sensor/tavrix_gw_4660_1/config\n");

        mqtt_configure("1-2", nullptr);  // the next run
        mqtt_recall(remembered.data(), remembered.size());
        ASSERT_EQ(begin(base + row.next, message("tavrix/4660/3", 4660, 3, kJson), 2),
                  MQTT_BEGUN);
        ASSERT_TRUE(runUntilEnded(2, 10));
        EXPECT_EQ(ended[1].result, MQTT_OK) << ended[1].reason;
        EXPECT_EQ(retained_topics(port, "+/+/+/config"), row.retained);
        mqtt_finish(0);
    }
}

// mqtts to a name: the library is given the address our lookup found, and
// the name still goes out as SNI (a TLS server of the kit's notes it); the
// certificate is checked against the name (TlsChecksTheCertificate).
TEST_F(MqttBroker, TlsSendsTheNameAsSni)
{
    const TestPki& pki = test_pki();
    ASSERT_TRUE(pki.error.empty()) << pki.error;
    mqtt_set_bounds_ms(0, 0, 300);
    testkit::TlsTestServer server;
    int port = server.start(testkit::TlsTestServer::Mode::Answer, pki.cert("good"),
                            pki.key("good"));
    ASSERT_NE(port, 0);
    mqtt_configure("1-2", pki.ca().c_str());
    std::string url = "mqtts://localhost:" + std::to_string(port) + "/t";
    ASSERT_EQ(begin(url, message("t", 1, 1, "v"), 1), MQTT_BEGUN);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration<double>(scaled_seconds(10));
    while (server.serverNames().empty() && std::chrono::steady_clock::now() < until)
        (void)loop_round(loop, hostclock_monotonic_ms() + 50);
    ASSERT_FALSE(server.serverNames().empty());
    EXPECT_EQ(server.serverNames()[0], "localhost");
}

// Configs for 256 sensors at most: the first one past the cap is told
// once, and the end of the run tells how many got none; the broker holds
// the configs of the first 256 and the gateway's.
TEST_F(MqttBroker, DiscoveryCapToldOnceAndCountedAtTheEnd)
{
    MosquittoBroker broker;
    int port = broker.start(dir.path);
    ASSERT_NE(port, 0) << broker.log();
    std::string url = "mqtt://127.0.0.1:" + std::to_string(port) +
                      "?discovery=homeassistant&gateway=gw&qos=0";
    // The configs go at QoS 1, only so many in flight at once: a subscriber
    // there from the start sees when the broker has every one of them.
    ChildProcess sub;
    ASSERT_TRUE(mqtt_subscribe(sub, broker, "homeassistant/+/+/config")) << broker.log();
    testing::internal::CaptureStderr();
    size_t begun = 0;
    for (int id = 1; id <= 258; ++id) {
        std::string topic = "tavrix/" + std::to_string(id) + "/1";
        ASSERT_EQ(begin(url, message(topic, id, 1, "v"), static_cast<uint64_t>(id)), MQTT_BEGUN);
        if (++begun % 32 == 0) {
            ASSERT_TRUE(runUntilEnded(begun, 10));
        }
    }
    ASSERT_TRUE(runUntilEnded(begun, 10));
    // Sensor 3 again, and one past the cap again: nothing new to tell.
    ASSERT_EQ(begin(url, message("tavrix/3/1", 3, 1, "v"), 1000), MQTT_BEGUN);
    ASSERT_EQ(begin(url, message("tavrix/258/1", 258, 1, "v"), 1001), MQTT_BEGUN);
    ASSERT_TRUE(runUntilEnded(begun + 2, 10));
    std::string live = runUntilLines(sub, 257, 20);
    EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 257);
    EXPECT_EQ(retained_topics(port, "homeassistant/+/+/config").size(), 257u);
    mqtt_finish(1000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MQTT discovery: configs for 256 sensors at most; the later ones get none\n"
              "MQTT discovery: 2 sensors got no config\n");
}
