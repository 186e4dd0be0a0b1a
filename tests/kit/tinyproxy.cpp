/*
 * Runs the real proxy as a child process on a loopback port drawn at random. Each attempt writes a
 * configuration, launches the program and polls its log until it reports that it accepts
 * connections; a taken port leads to another draw, and other failures end the start. The directory
 * is stored first, because the attempts and the log reader build their paths from it. Stopping
 * works on the same child record, also when the destructor asks for it.
 */
#include "kit/tinyproxy.h"

#include <signal.h>
#include <unistd.h>

#include <random>

#include "kit/time_scale.h"

const char* const kTinyproxyPath = "/usr/bin/tinyproxy";

namespace {

constexpr int kSteps = 100;  // of 50 ms: every wait here is at most 5 s, scaled
constexpr double kStepSeconds = 0.05;
constexpr int kFirstPort = 20000;  // below the ports the system hands out for port 0
constexpr int kLastPort = 32000;
constexpr int kAttempts = 10;

std::string configuration(const std::string& dir, int port, const TinyproxyOptions& options)
{
    std::string conf = "Port " + std::to_string(port) + "\n"
                       "Listen 127.0.0.1\n"
                       "Timeout 30\n"
                       "MaxClients 16\n"
                       "Allow 127.0.0.1\n"
                       "LogLevel Info\n"
                       "LogFile \"" + dir + "/tinyproxy.log\"\n"
                       "ViaProxyName \"tavrix-test-proxy\"\n";
    // Without a ConnectPort line tinyproxy tunnels to any port: 443 keeps
    // the test's own port the only one reachable when none is asked for.
    conf += "ConnectPort " + std::to_string(options.connectPort ? options.connectPort : 443) + "\n";
    if (!options.user.empty())
        conf += "BasicAuth " + options.user + " " + options.password + "\n";
    return conf;
}

}  // namespace

int Tinyproxy::start(const std::string& dir, const TinyproxyOptions& options)
{
    dir_ = dir;
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> ports(kFirstPort, kLastPort);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int port = ports(pick);
        Start result = start_on(port, options);
        if (result == Start::Started)
            return port;
        // Only a taken port is worth another draw; a program that cannot run would fail the same
        // way ten times.
        if (result == Start::Failed)
            return 0;
    }
    return 0;
}

Tinyproxy::Start Tinyproxy::start_on(int port, const TinyproxyOptions& options)
{
    std::string conf = dir_ + "/tinyproxy.conf";
    std::string logFile = dir_ + "/tinyproxy.log";
    // A log left by an earlier attempt may already hold one of the phrases searched for below and
    // would decide this attempt wrongly.
    unlink(logFile.c_str());
    write_file(conf, configuration(dir_, port, options));
    if (!child_start(child_, {kTinyproxyPath, "-d", "-c", conf}))
        return Start::Failed;
    // With a scale of 2 this is 200 steps, so 10 s; the loop leaves early at the ready line or
    // when the child ends.
    int steps = static_cast<int>(kSteps * test_time_scale());
    for (int i = 0; i < steps; ++i) {
        std::string log = read_file(logFile);
        if (log.find("Accepting connections") != std::string::npos)
            return Start::Started;
        if (child_wait(child_, kStepSeconds)) {  // a step of the bounded wait for the log
            bool taken = log.find("Address already in use") != std::string::npos ||
                         log.find("Could not create listening sockets") != std::string::npos;
            child_finish(child_);
            return taken ? Start::PortTaken : Start::Failed;
        }
    }
    child_finish(child_);
    return Start::Failed;
}

void Tinyproxy::stop()
{
    if (child_.pid < 0 || child_.exited)
        return;
    child_signal(child_, SIGTERM);
    (void)child_wait(child_, scaled_seconds(5));
    child_finish(child_);
}

std::string Tinyproxy::log() const { return read_file(dir_ + "/tinyproxy.log"); }
