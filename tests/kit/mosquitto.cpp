#include "kit/mosquitto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "kit/net.h"
#include "kit/time_scale.h"

const char* const kMosquittoPath = "/usr/sbin/mosquitto";
const char* const kMosquittoSubPath = "/usr/bin/mosquitto_sub";
const char* const kMosquittoPubPath = "/usr/bin/mosquitto_pub";

namespace {

constexpr int kSteps = 200;  // of 25 ms: every wait here is at most 5 s, scaled
constexpr auto kStep = std::chrono::milliseconds(25);
constexpr int kFirstPort = 20000;  // below the system's range for port 0
constexpr int kLastPort = 32000;
constexpr int kAttempts = 10;
const char* const kPasswdPath = "/usr/bin/mosquitto_passwd";

// The steps of a wait, more on a busy machine (kit/time_scale.h).
int steps() { return static_cast<int>(kSteps * test_time_scale()); }

// A port nothing holds now: bound once to see, then let go for mosquitto,
// which binds it itself (it cannot be given port 0 and tell the port).
int free_port()
{
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> ports(kFirstPort, kLastPort);
    for (int i = 0; i < 50; ++i) {
        int port = ports(pick);
        int bound = 0;
        int fd = bind_loopback("127.0.0.1", port, &bound);
        if (fd >= 0) {
            close(fd);
            return port;
        }
    }
    return 0;
}


std::string configuration(const std::string& dir, int port, const BrokerSetup& setup)
{
    std::string conf = "listener " + std::to_string(port) + " 127.0.0.1\n"
                       + (setup.persistence ? "persistence true\npersistence_location " + dir +
                                                  "/\n"
                                            : std::string("persistence false\n")) +
                       "log_dest file " + dir + "/mosquitto.log\n"
                       "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                       "log_type subscribe\n"
                       "connection_messages true\n";
    if (getuid() == 0)
        conf += "user root\n";  // else it drops to a user that cannot read dir
    if (setup.logins.empty()) {
        conf += "allow_anonymous true\n";
    } else {
        conf += "allow_anonymous false\npassword_file " + dir + "/passwd\nacl_file " + dir +
                "/acl\n";
    }
    if (!setup.cert.empty())
        conf += "certfile " + setup.cert + "\nkeyfile " + setup.key + "\n";
    return conf;
}

bool write_logins(const std::string& dir, const BrokerSetup& setup)
{
    std::string acl;
    for (const MqttLogin& login : setup.logins) {
        ChildProcess c = child_run({kPasswdPath, "-b", dir + "/passwd", login.user, login.password},
                                   "", 10);
        if (c.status != 0)
            return false;
        acl += "user " + login.user + "\n" + login.acl + "\n";
    }
    write_file(dir + "/acl", acl);
    return true;
}

}  // namespace

MosquittoBroker::~MosquittoBroker() { stop(); }

int MosquittoBroker::start(const std::string& dir, const BrokerSetup& setup)
{
    dir_ = dir;
    setup_ = setup;
    if (!setup.logins.empty()) {
        write_file(dir + "/passwd", "");
        if (!write_logins(dir, setup))
            return 0;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        port_ = free_port();
        write_file(dir + "/mosquitto.conf", configuration(dir, port_, setup));
        if (port_ && launch())
            return port_;
    }
    port_ = 0;
    return 0;
}

bool MosquittoBroker::launch()
{
    std::string conf = dir_ + "/mosquitto.conf";
    pid_ = fork();
    if (pid_ == 0) {
        // Its own log is in dir; what it says before reading the
        // configuration (running as root) is noise in the test's output.
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execl(kMosquittoPath, kMosquittoPath, "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid_ < 0)
        return false;
    for (int i = 0; i < steps(); ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;  // the port was taken meanwhile, or the setup is bad
        }
        if (loopback_accepts(port_))
            return true;
        std::this_thread::sleep_for(kStep);
    }
    stop();
    return false;
}

void MosquittoBroker::stop()
{
    stop_server(pid_, SIGTERM);
}

bool MosquittoBroker::restart()
{
    stop();
    for (int i = 0; i < steps(); ++i) {  // the old socket may linger a moment
        if (launch())
            return true;
        std::this_thread::sleep_for(kStep);
    }
    return false;
}

std::string MosquittoBroker::log() const { return read_file(dir_ + "/mosquitto.log"); }

namespace {

std::vector<std::string> sub_argv(int port, const std::string& topic, const MqttLogin* login,
                                  const std::string& tlsCa)
{
    std::vector<std::string> argv = {kMosquittoSubPath, "-h", tlsCa.empty() ? "127.0.0.1" : "localhost",
                                     "-p", std::to_string(port), "-q", "1", "-t", topic,
                                     "-F", "%r %t %p"};
    if (login)
        argv.insert(argv.end(), {"-u", login->user, "-P", login->password});
    if (!tlsCa.empty())
        argv.insert(argv.end(), {"--cafile", tlsCa});
    return argv;
}

size_t count_lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

}  // namespace

bool mqtt_subscribe(ChildProcess& child, const MosquittoBroker& broker, const std::string& topic,
                    const MqttLogin* login, const std::string& tlsCa, const std::string& session)
{
    static int subscribers = 0;
    std::string id = session.empty() ? "kit-sub-" + std::to_string(getpid()) + "-" +
                                           std::to_string(++subscribers)
                                     : session;
    std::vector<std::string> argv = sub_argv(broker.port(), topic, login, tlsCa);
    argv.insert(argv.end(), {"-i", id});
    if (!session.empty())
        argv.push_back("-c");
    if (!child_start(child, argv))
        return false;
    // Subscribed once the broker has logged the subscription.
    std::string logged = id + " 1 " + topic;
    for (int i = 0; i < steps() * 2; ++i) {
        if (broker.log().find(logged) != std::string::npos)
            return true;
        std::this_thread::sleep_for(kStep);
    }
    return false;
}

std::string mqtt_lines(ChildProcess& child, size_t lines, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do  // what has come is collected once at least, however many lines are asked for
        child_wait_output(child, "\n\n\n\n", std::min(0.1, seconds));  // never there
    while (count_lines(child.stdoutText) < lines && std::chrono::steady_clock::now() < until);
    return child.stdoutText;
}

std::string mqtt_retained(int port, const std::string& topic, const MqttLogin* login)
{
    std::vector<std::string> argv = sub_argv(port, topic, login, "");
    std::string within = std::to_string(static_cast<int>(scaled_seconds(2)));
    argv.insert(argv.end(), {"--retained-only", "-W", within});
    ChildProcess c = child_run(argv, "", scaled_seconds(10));
    std::vector<std::string> lines;
    std::istringstream in(c.stdoutText);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines)
        sorted += line + "\n";
    return sorted;
}
