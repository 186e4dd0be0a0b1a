/*
 * Builds command prefixes that run a program in a private mount namespace, and plays a name server
 * that takes queries without replying. namespace_unavailable() tells beforehand whether such a
 * prefix can work here. The server has no thread: start() binds its socket, and the queries wait
 * there until drain() reads them.
 */
#include "kit/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "kit/gateway_run.h"
#include "kit/process.h"

std::string namespace_unavailable()
{
    ChildProcess probe = child_run(
        {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", "mount --bind /etc/hosts /etc/hosts"},
        "", 10);
    if (probe.status == 0)
        return "";
    return "unshare -m with a bind mount is not permitted here (needs root): " + probe.stderrText;
}

std::vector<std::string> namespace_wrapper(
    const std::vector<std::pair<std::string, std::string>>& binds)
{
    // With two binds the script mounts $1 over $2, shifts both away, mounts the next pair the same
    // way, and then execs what is left: the command the caller appends after the wrapper. The word
    // "wrapper" fills $0, so the first path is $1.
    std::string script;
    std::vector<std::string> args;
    for (const auto& bind : binds) {
        script += "mount --bind \"$1\" \"$2\" && shift 2 && ";
        args.push_back(bind.first);
        args.push_back(bind.second);
    }
    script += "exec \"$@\"";
    std::vector<std::string> wrapper = {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", script,
                                        "wrapper"};
    wrapper.insert(wrapper.end(), args.begin(), args.end());
    return wrapper;
}

std::string random_loopback_address()
{
    std::mt19937 pick(static_cast<unsigned>(getpid()) ^
                      static_cast<unsigned>(std::random_device{}()));
    return "127." + std::to_string(10 + pick() % 200) + "." + std::to_string(pick() % 250) + "." +
           std::to_string(1 + pick() % 250);
}

SilentNameServer::~SilentNameServer()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string SilentNameServer::start()
{
    address_ = random_loopback_address();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return "";
    return address_;
}

void SilentNameServer::drain()
{
    char packet[512];
    // The socket is non-blocking, so recv fails once the queue is empty. The time noted is that of
    // the read, so it is only as exact as the calls are frequent.
    for (int i = 0; i < 1000 && recv(fd_, packet, sizeof packet, 0) >= 0; ++i)
        arrivals_.push_back(monotonic_seconds());
}
