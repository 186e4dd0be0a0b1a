// Readings to a broker end to end: the real tavrix_http with the real
// libusb inside tavrix_sim's testbed, publishing to a real mosquitto on
// loopback, or to brokers that misbehave. The oracle is mosquitto_sub:
// topics, exact JSON payloads (worked out by hand from the catalogue's
// figures; only the record's time comes from the run), retained presence
// and discovery, and what arrives after the broker was away.
#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit/capture_server.h"
#include "kit/fake_broker.h"
#include "kit/format_check.h"
#include "kit/gateway_run.h"
#include "kit/mosquitto.h"
#include "kit/paths.h"
#include "kit/time_scale.h"
#include "kit/tls_pki.h"

namespace {

const double kWaitSeconds = scaled_seconds(40);  // a bound for a hung run, never a speed check
const long long kDeviceEpoch = 946684800;
const std::string kEmptyReply = frame_line("");
const std::string kCelsius = "\xC2\xB0" "C";

class MqttEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
        ASSERT_FALSE(dir.path.empty());
    }
    TempDir dir;
};

std::string broker_rules(int port, const std::string& rest = "")
{
    return "Emqtt://127.0.0.1:" + std::to_string(port) + rest + "\n";
}

bool wait_stderr(GatewayRun& run, const std::string& text, double seconds)
{
    return gateway_wait(
        run, [&] { return run.child.stderrText.find(text) != std::string::npos; }, seconds);
}

bool wait_lines(GatewayRun& run, ChildProcess& sub, size_t lines, double seconds)
{
    return gateway_wait(
        run, [&] { return split_lines(mqtt_lines(sub, lines, 0.05)).size() >= lines; }, seconds);
}

// The JSON of a temperature reading of the built-in catalogue's rule 1
// (codes 1xxx, -273.15 + 0.02 x) without a signal byte.
std::string temperature_json(unsigned id, const std::string& value, unsigned long deviceTime)
{
    return "{\"id\":" + std::to_string(id) + ",\"type\":1,\"time\":" +
           std::to_string(kDeviceEpoch + static_cast<long long>(deviceTime)) + ",\"value\":" +
           value + ",\"unit\":\"" + kCelsius + "\",\"quantity\":\"temperature\"}";
}

// The topic each node of the simulator reports on: its id (the code and
// the rule's id mask) and type code (examples/device.xml).
std::string node_topic(unsigned code)
{
    static const std::map<unsigned, std::string> topics = {
        {0x1234, "tavrix/4660/1"},   // rule 1, id mask ffff
        {0x4a10, "tavrix/18960/1"},  // rule 3, id mask fffe
        {0x4a11, "tavrix/18960/3"},  // rule 4
        {0x6b21, "tavrix/27424/5"},  // rule 6
    };
    auto found = topics.find(code);
    return found == topics.end() ? "?" : found->second;
}

// "<topic> <time>" of a subscriber line "<retain> <topic> <json>".
std::string topic_and_time(const std::string& line)
{
    size_t topicAt = line.find(' ') + 1;
    size_t topicEnd = line.find(' ', topicAt);
    size_t timeAt = line.find("\"time\":");
    if (topicEnd == std::string::npos || timeAt == std::string::npos)
        return line;
    size_t timeEnd = line.find(',', timeAt);
    return line.substr(topicAt, topicEnd - topicAt) + " " +
           line.substr(timeAt + 7, timeEnd - timeAt - 7);
}

// Two readings in the second pass: each a topic and an exact payload, the
// presence before them; the status left retained is "online" while the
// gateway runs, and "offline" after it: published by the gateway when it
// stops, by the broker (the will) when it is killed.
TEST_F(MqttEndToEnd, JsonReadingsPresenceAndWill)
{
    struct Row {
        bool kill;
        const char* why;
    };
    for (const Row& row : {Row{false, "stopped by Enter"}, Row{true, "killed"}}) {
        SCOPED_TRACE(row.why);
        TempDir brokerDir;
        MosquittoBroker broker;
        int port = broker.start(brokerDir.path);
        ASSERT_NE(port, 0) << broker.log();
        ChildProcess sub;
        ASSERT_TRUE(mqtt_subscribe(sub, broker, "tavrix/#"));
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, scripted_options(broker_rules(port, "/?gateway=gw1"),
                                                        kEmptyReply + "record 9 1234 398c 0\n"
                                                                      "record 9 1234 3991 0\n",
                                                        {"--receiver=1-2"})));
        ASSERT_TRUE(wait_lines(run, sub, 3, kWaitSeconds)) << run.child.stderrText;
        std::vector<TraceRecord> records = trace_records(gateway_trace(run));
        ASSERT_EQ(records.size(), 2u);
        // -273.15 + 0.02 * 0x398c (14732) = 21.49; 0x3991 (14737) gives 21.59.
        EXPECT_EQ(mqtt_lines(sub, 3, 1),
                  "0 tavrix/gw1/status online\n"
                  "0 tavrix/4660/1 " + temperature_json(4660, "21.5", records[0].time) + "\n"
                  "0 tavrix/4660/1 " + temperature_json(4660, "21.6", records[1].time) + "\n");
        EXPECT_EQ(mqtt_retained(port, "tavrix/+/status"), "1 tavrix/gw1/status online\n");
        EXPECT_NE(broker.log().find(" as tavrix_http-gw1 (p"), std::string::npos)
            << "client id tavrix_http-<gateway>: " << broker.log();
        if (row.kill) {
            pid_t gateway = gateway_pid(run);
            ASSERT_GT(gateway, 0);
            kill(gateway, SIGKILL);
            ASSERT_TRUE(child_wait(run.child, kWaitSeconds));
        } else {
            expect_clean_stop(run, true);
        }
        ASSERT_TRUE(gateway_wait(
            run, [&] { return mqtt_lines(sub, 4, 0.05).find("tavrix/gw1/status offline") != std::string::npos; },
            kWaitSeconds));
        EXPECT_EQ(mqtt_retained(port, "tavrix/+/status"), "1 tavrix/gw1/status offline\n");
    }
}

// QoS 1: each of 1,000 readings (sensors 0x1000 to 0x13e7, one reading
// each) reaches a subscriber that was there from the start exactly once,
// with its exact payload.
TEST_F(MqttEndToEnd, ThousandReadingsEachArriveOnce)
{
    MosquittoBroker broker;
    int port = broker.start(dir.path);
    ASSERT_NE(port, 0) << broker.log();
    ChildProcess sub;
    ASSERT_TRUE(mqtt_subscribe(sub, broker, "tavrix/+/1"));
    std::string script = kEmptyReply;
    for (unsigned i = 0; i < 1000; ++i) {
        char code[8];
        snprintf(code, sizeof code, "%04x", 0x1000 + i);
        script += std::string("record 9 ") + code + " 398c 0\n";
    }
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, scripted_options(broker_rules(port, "/?qos=1"), script)));
    ASSERT_TRUE(wait_lines(run, sub, 1000, scaled_seconds(120))) << run.child.stderrText;
    expect_clean_stop(run, true);
    std::map<std::string, std::string> expected;
    for (const TraceRecord& r : trace_records(gateway_trace(run)))
        expected["tavrix/" + std::to_string(r.code) + "/1"] =
            temperature_json(r.code, "21.5", r.time);
    ASSERT_EQ(expected.size(), 1000u);
    std::map<std::string, int> seen;
    for (const std::string& line : split_lines(mqtt_lines(sub, 1000, 1))) {
        size_t topicEnd = line.find(' ', 2);
        std::string topic = line.substr(2, topicEnd - 2);
        ++seen[topic];
        EXPECT_EQ(line.substr(topicEnd + 1), expected[topic]) << topic;
    }
    EXPECT_EQ(seen.size(), 1000u);
    for (const auto& entry : seen)
        EXPECT_EQ(entry.second, 1) << entry.first << " arrived more than once";
}

// The broker away for 30 s with --keep: every reading the gateway read
// arrives once it is back, in the order read. A subscriber with a session
// the broker keeps gets what came while it was away too. (Its filter
// also takes the presence, tavrix/<gateway>/status, which is left out.)
TEST_F(MqttEndToEnd, BrokerAwayThirtySecondsWithKeep)
{
    MosquittoBroker broker;
    BrokerSetup setup;
    setup.persistence = true;
    int port = broker.start(dir.path, setup);
    ASSERT_NE(port, 0) << broker.log();
    ChildProcess sub;
    ASSERT_TRUE(mqtt_subscribe(sub, broker, "tavrix/+/+", nullptr, "", "kit-keep"));
    GatewayOptions options;
    options.rules = broker_rules(port);
    options.gatewayArgs = {"--keep=10m"};
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    ASSERT_TRUE(wait_lines(run, sub, 4, kWaitSeconds)) << run.child.stderrText;
    broker.stop();
    const std::string dest = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(wait_stderr(run, "delivery to " + dest + " failed: ", kWaitSeconds));
    // Away for 30 s: the readings of that time wait in the queue.
    ASSERT_FALSE(child_wait(run.child, 30)) << "the gateway ended while the broker was away";
    size_t readBeforeReturn = trace_records(gateway_trace(run)).size();
    std::string before = mqtt_lines(sub, 0, 0.05);
    child_finish(sub);  // it lost its broker; its session is the broker's
    ASSERT_TRUE(broker.restart()) << broker.log();
    ChildProcess back;
    ASSERT_TRUE(mqtt_subscribe(back, broker, "tavrix/+/+", nullptr, "", "kit-keep"));
    auto readings = [](const std::string& lines) {
        std::string kept;
        for (const std::string& line : split_lines(lines))
            if (line.find("/status ") == std::string::npos)
                kept += line + "\n";
        return kept;
    };
    auto arrivedLines = [&] { return readings(before + mqtt_lines(back, 0, 0.05)); };
    ASSERT_TRUE(gateway_wait(
        run,
        [&] {
            std::set<std::string> got;
            for (const std::string& line : split_lines(arrivedLines()))
                got.insert(topic_and_time(line));
            return got.size() >= readBeforeReturn + 2;
        },
        scaled_seconds(180)))
        << "read before the return " << readBeforeReturn << "\n" << arrivedLines()
        << run.child.stderrText;
    expect_clean_stop(run, true);
    std::vector<std::string> read;
    for (const TraceRecord& r : trace_records(gateway_trace(run)))
        read.push_back(node_topic(r.code) + " " +
                       std::to_string(kDeviceEpoch + static_cast<long long>(r.time)));
    std::vector<std::string> arrived;
    std::set<std::string> once;
    size_t duplicates = 0;
    for (const std::string& line : split_lines(readings(before + mqtt_lines(back, 0, 0.5)))) {
        std::string key = topic_and_time(line);
        if (once.insert(key).second)
            arrived.push_back(key);
        else
            ++duplicates;
    }
    ASSERT_GE(arrived.size(), readBeforeReturn);
    ASSERT_LE(arrived.size(), read.size());
    EXPECT_EQ(arrived, std::vector<std::string>(read.begin(), read.begin() + arrived.size()))
        << "every reading, in the order read";
    RecordProperty("duplicates", static_cast<int>(duplicates));
    std::cout << "readings " << arrived.size() << ", duplicates " << duplicates << "\n";
}

// Brokers that misbehave: each gives its delivery line, polling goes on
// at its pace, and Enter or SIGTERM stops the gateway promptly.
TEST_F(MqttEndToEnd, MisbehavingBrokers)
{
    struct Row {
        FakeBrokerKind kind;
        int code;
        const char* reason;
        bool sigterm;
        const char* why;
    };
    const Row rows[] = {
        {FakeBrokerKind::Silent, 0, "no answer", false, "never answers CONNECT, Enter"},
        {FakeBrokerKind::Silent, 0, "no answer", true, "never answers CONNECT, SIGTERM"},
        {FakeBrokerKind::Refuse, 5, "MQTT: not authorised", false, "refuses the login"},
        {FakeBrokerKind::DropAfterPublish, 0, "MQTT: connection lost", true,
         "disconnects after each publish"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        FakeBroker fake;
        int port = fake.start(row.kind, row.code);
        ASSERT_NE(port, 0);
        GatewayOptions options;
        options.rules = broker_rules(port);
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, options));
        const std::string line =
            "delivery to 127.0.0.1:" + std::to_string(port) + " failed: " + row.reason + "\n";
        ASSERT_TRUE(wait_stderr(run, line, kWaitSeconds)) << run.child.stderrText;
        // Polling goes on: more passes come while the broker misbehaves.
        auto reads = [&] {
            size_t n = 0;
            for (const TraceFrame& f : trace_frames(gateway_trace(run), "OUT"))
                n += is_plain_read(f);
            return n;
        };
        size_t before = reads();
        ASSERT_TRUE(gateway_wait(run, [&] { return reads() >= before + 4; }, kWaitSeconds));
        if (row.sigterm) {
            child_signal(run.child, SIGTERM);
            ASSERT_TRUE(child_wait(run.child, scaled_seconds(15))) << "SIGTERM did not stop it";
            expect_clean_end(run, true);
        } else {
            expect_clean_stop(run, true, scaled_seconds(15));
        }
    }
}

// The retained value of one topic ("" when none), read as `login`.
std::string retained_value(int port, const std::string& topic, const MqttLogin* login)
{
    std::string line = mqtt_retained(port, topic, login);
    std::string head = "1 " + topic + " ";
    if (line.rfind(head, 0) != 0)
        return "";
    return line.substr(head.size(), line.size() - head.size() - 1);
}

// The text of "key":"..." in a config, "" when it has none.
std::string member(const std::string& json, const std::string& key)
{
    std::string head = "\"" + key + "\":\"";
    size_t at = json.find(head);
    if (at == std::string::npos)
        return "";
    size_t from = at + head.size();
    return json.substr(from, json.find('"', from) - from);
}

// Two gateways with their own ids on one broker with a password file and
// an ACL, the simulator's nodes heard by both. Each config is checked key
// by key against what Home Assistant needs for its kind, and after one
// gateway is killed every config's availability topic is read back: the
// survivor's entities stay available, only the dead one's are not.
TEST_F(MqttEndToEnd, TwoGatewaysOneKilledTheOtherStaysAvailable)
{
    MqttLogin writer{"gw", "pw", "topic readwrite tavrix/#\ntopic readwrite homeassistant/#\n"};
    MqttLogin reader{"reader", "r", "topic read #\n"};
    MosquittoBroker broker;
    int port = broker.start(dir.path, BrokerSetup{{writer, reader}, "", ""});
    ASSERT_NE(port, 0) << broker.log();
    auto rules = [&](const std::string& gateway) {
        return "Emqtt://gw:pw@127.0.0.1:" + std::to_string(port) +
               "/?discovery=homeassistant&gateway=" + gateway + "\n";
    };
    GatewayRun a, b;
    RunGuard guardA{a}, guardB{b};
    GatewayOptions optionsA, optionsB;
    optionsA.rules = rules("attic");
    optionsB.rules = rules("cellar");
    ASSERT_TRUE(gateway_start(a, optionsA));
    ASSERT_TRUE(gateway_start(b, optionsB));
    // Temperature, humidity and CO2 of the simulator's nodes and the
    // gateway's own entity, for each gateway (and the signal strength of
    // the nodes that send one).
    const std::vector<std::string> kinds = {"_4660_1", "_18960_1", "_18960_3", "_27424_5", ""};
    auto configs = [&] { return mqtt_retained(port, "homeassistant/#", &reader); };
    ASSERT_TRUE(gateway_wait(
        b,
        [&] {
            std::string all = configs();
            for (const std::string& gw : {"attic", "cellar"})
                for (const std::string& kind : kinds)
                    if (all.find("/tavrix_" + gw + kind + "/config ") == std::string::npos)
                        return false;
            return true;
        },
        kWaitSeconds))
        << configs() << a.child.stderrText << b.child.stderrText;

    struct Need {
        const char* kind;
        const char* deviceClass;
        const char* unit;
        const char* value;
        int precision;
    };
    const char* const value = "{{ value_json.value }}";
    const Need needs[] = {
        {"_4660_1", "temperature", "\xC2\xB0" "C", value, 1},
        {"_18960_1", "temperature", "\xC2\xB0" "C", value, 1},
        {"_18960_3", "humidity", "%", value, 1},
        {"_27424_5", "carbon_dioxide", "ppm", value, 1},
        {"_signal", "signal_strength", "dBm", "{{ value_json.signal }}", 0},
        {"", "connectivity", "", "", 0},
    };
    pid_t attic = gateway_pid(a);
    ASSERT_GT(attic, 0);
    kill(attic, SIGKILL);
    ASSERT_TRUE(child_wait(a.child, kWaitSeconds));
    ASSERT_TRUE(gateway_wait(
        b, [&] { return retained_value(port, "tavrix/attic/status", &reader) == "offline"; },
        kWaitSeconds));
    std::set<std::string> uniqueIds;
    for (const std::string& line : split_lines(configs())) {
        SCOPED_TRACE(line);
        size_t topicEnd = line.find(' ', 2);
        std::string topic = line.substr(2, topicEnd - 2);
        std::string json = line.substr(topicEnd + 1);
        std::string report;
        EXPECT_TRUE(json_accepts(json, report)) << report;
        bool cellar = topic.find("/tavrix_cellar") != std::string::npos;
        std::string gw = cellar ? "cellar" : "attic";
        const Need* need = nullptr;
        for (const Need& n : needs) {
            std::string tail = std::string(n.kind) + "/config";
            bool signal = tail == "_signal/config" &&
                          topic.size() > tail.size() &&
                          topic.compare(topic.size() - tail.size(), tail.size(), tail) == 0;
            if (signal || topic.find("/tavrix_" + gw + n.kind + "/config") != std::string::npos)
                need = &n;
        }
        ASSERT_NE(need, nullptr);
        EXPECT_TRUE(uniqueIds.insert(member(json, "unique_id")).second) << "one entity per gateway";
        EXPECT_EQ(member(json, "unique_id") + "/config",
                  topic.substr(topic.rfind("/tavrix_") + 1));
        EXPECT_EQ(member(json, "device_class"), need->deviceClass);
        EXPECT_NE(json.find("\"identifiers\":[\"tavrix_" + gw), std::string::npos);
        if (!need->kind[0]) {  // the gateway's connectivity: its status topic is its state
            EXPECT_EQ(member(json, "state_topic"), "tavrix/" + gw + "/status");
            EXPECT_EQ(member(json, "payload_on"), "online");
            EXPECT_EQ(member(json, "payload_off"), "offline");
            continue;
        }
        EXPECT_EQ(member(json, "unit_of_measurement"), need->unit);
        EXPECT_EQ(member(json, "value_template"), need->value);
        EXPECT_EQ(member(json, "state_class"), "measurement");
        EXPECT_EQ(member(json, "via_device"), "tavrix_" + gw);
        EXPECT_NE(json.find("\"expire_after\":600"), std::string::npos);
        EXPECT_NE(json.find("\"suggested_display_precision\":" + std::to_string(need->precision)),
                  std::string::npos);
        EXPECT_FALSE(member(json, "state_topic").empty());
        std::string availability = member(json, "topic");
        EXPECT_EQ(availability, "tavrix/" + gw + "/status");
        EXPECT_EQ(retained_value(port, availability, &reader), cellar ? "online" : "offline")
            << "only the killed gateway's entities are unavailable";
    }
    expect_clean_stop(b, true);
}

// A publish the broker's ACL refuses is told with the broker's reason and
// not counted as delivered (MQTT 5 tells it; the reading is not retried).
TEST_F(MqttEndToEnd, AclRefusalIsToldAndNotDelivered)
{
    MqttLogin writer{"gw", "pw", "topic write tavrix/+/status\n"};
    MosquittoBroker broker;
    int port = broker.start(dir.path, BrokerSetup{{writer}, "", ""});
    ASSERT_NE(port, 0) << broker.log();
    GatewayOptions options;
    options.rules = "Emqtt://gw:pw@127.0.0.1:" + std::to_string(port) + "/?gateway=gw\n";
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(run, options));
    const std::string line =
        "delivery to 127.0.0.1:" + std::to_string(port) + " refused: MQTT: not authorized\n";
    ASSERT_TRUE(wait_stderr(run, line, kWaitSeconds)) << run.child.stderrText;
    EXPECT_EQ(run.child.stderrText.find(" failed: "), std::string::npos) << run.child.stderrText;
    EXPECT_NE(run.child.stdoutText.find("MQTT publish tavrix/4660/1 (QoS 1, packet "),
              std::string::npos) << "-v traces the publish";
    EXPECT_NE(run.child.stdoutText.find(", MQTT 5): MQTT: not authorized\n"), std::string::npos);
    EXPECT_EQ(run.child.stdoutText.find("MQTT: MQTT:"), std::string::npos);
    expect_clean_stop(run, true);
}

// A gateway with an http URL never maps libmosquitto; one with a broker
// URL does, once it has a reading for it.
TEST_F(MqttEndToEnd, LibraryMappedOnlyForABroker)
{
    MosquittoBroker broker;
    int port = broker.start(dir.path);
    ASSERT_NE(port, 0) << broker.log();
    ChildProcess sub;
    ASSERT_TRUE(mqtt_subscribe(sub, broker, "tavrix/#"));
    testkit::CaptureServer server;
    int webPort = server.start(testkit::CaptureBehaviour::answer(kHttpOk));
    ASSERT_NE(webPort, 0);
    struct Row {
        std::string rules;
        bool mapped;
        const char* why;
    };
    const Row rows[] = {
        {rules_for(webPort), false, "http"},
        {broker_rules(port), true, "a broker"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        GatewayRun run;
        RunGuard guard{run};
        ASSERT_TRUE(gateway_start(run, scripted_options(row.rules, kEmptyReply + "record 9 1234 398c 0\n")));
        if (row.mapped)
            ASSERT_TRUE(wait_lines(run, sub, 2, kWaitSeconds));
        else
            ASSERT_TRUE(gateway_wait_requests(run, server, 1, kWaitSeconds));
        EXPECT_EQ(gateway_maps(run).find("libmosquitto") != std::string::npos, row.mapped);
        expect_clean_stop(run, true);
    }
}

// mqtts with --ca-file: the reading arrives over TLS, the certificate
// checked against the name.
TEST_F(MqttEndToEnd, OverTls)
{
    const TestPki& pki = test_pki();
    ASSERT_TRUE(pki.error.empty()) << pki.error;
    MosquittoBroker broker;
    BrokerSetup setup;
    setup.cert = pki.cert("good");
    setup.key = pki.key("good");
    int port = broker.start(dir.path, setup);
    ASSERT_NE(port, 0) << broker.log();
    ChildProcess sub;
    ASSERT_TRUE(mqtt_subscribe(sub, broker, "t/4660", nullptr, pki.ca()));
    GatewayRun run;
    RunGuard guard{run};
    ASSERT_TRUE(gateway_start(
        run, scripted_options("Emqtts://localhost:" + std::to_string(port) + "/t/$i\nZv=$v&s=$S\n",
                              kEmptyReply + "record 9 1234 398c 0\n",
                              {"--ca-file=" + pki.ca()})));
    ASSERT_TRUE(wait_lines(run, sub, 1, kWaitSeconds)) << run.child.stderrText;
    std::vector<TraceRecord> records = trace_records(gateway_trace(run));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(mqtt_lines(sub, 1, 1), "0 t/4660 v=21.5&s=" + std::to_string(records[0].time) + "\n")
        << "a Z line is the payload, not percent-encoded";
    expect_clean_stop(run, true);
}

}  // namespace

namespace {

// How many retained discovery configs there are under homeassistant/.
size_t config_count(int port)
{
    return split_lines(mqtt_retained(port, "homeassistant/+/+/config")).size();
}

}  // namespace

// Discovery across a restart with a spool: the first run, with --status,
// leaves the configs of the simulator's nodes and its own (its
// configuration_url the page's address); the next run on the same spool
// without discovery empties every one of them once it connects.
TEST_F(MqttEndToEnd, DiscoveryOffAfterARestartEmptiesTheConfigs)
{
    MosquittoBroker broker;
    int port = broker.start(dir.path);
    ASSERT_NE(port, 0) << broker.log();
    std::string spool = "--spool=" + dir.file("spool.db");
    std::string at = "Emqtt://127.0.0.1:" + std::to_string(port);
    // Four sensors, the signal strength of nodes 4660 and 27424, the gateway.
    const size_t kConfigs = 7;
    {
        GatewayRun run;
        RunGuard guard{run};
        GatewayOptions options;
        options.rules = at + "/?discovery=homeassistant&gateway=gw\n";
        options.gatewayArgs = {spool, "--status=127.0.0.1:0"};
        ASSERT_TRUE(gateway_start(run, options));
        ASSERT_TRUE(gateway_wait(run, [&] { return config_count(port) >= kConfigs; }, kWaitSeconds))
            << mqtt_retained(port, "homeassistant/#") << run.child.stderrText;
        std::string shown = run.child.stdoutText;
        size_t from = shown.find("status page on ");
        ASSERT_NE(from, std::string::npos) << shown;
        from += 15;
        std::string pageUrl = shown.substr(from, shown.find_first_of(" \n", from) - from);
        EXPECT_EQ(member(mqtt_retained(port, "homeassistant/binary_sensor/tavrix_gw/config"),
                         "configuration_url"),
                  pageUrl);
        expect_clean_stop(run, true);
    }
    EXPECT_EQ(config_count(port), kConfigs) << mqtt_retained(port, "homeassistant/+/+/config");
    GatewayRun run;
    RunGuard guard{run};
    GatewayOptions options;
    options.rules = at + "/?gateway=gw\n";
    options.gatewayArgs = {spool};
    ASSERT_TRUE(gateway_start(run, options));
    EXPECT_TRUE(gateway_wait(run, [&] { return config_count(port) == 0; }, kWaitSeconds))
        << mqtt_retained(port, "homeassistant/#");
    expect_clean_stop(run, true);
}
