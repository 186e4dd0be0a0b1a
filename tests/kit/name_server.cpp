#include "kit/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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

void SilentNameServer::answer_from(double at, const std::string& ipv4)
{
    answerFrom_ = at;
    ipv4_ = ipv4;
}

void SilentNameServer::answer_first(size_t count, const std::string& ipv4)
{
    answerFirst_ = count;
    ipv4_ = ipv4;
}

// The answer to one query: its header and question, and an A record for an
// A query when an address is given.
void SilentNameServer::answer(const unsigned char* query, int len, const void* from,
                              unsigned fromLen)
{
    int end = 12;
    while (end < len && query[end] != 0)
        end += 1 + query[end];
    end += 1 + 4;  // the root label, type and class
    if (len < 12 || end > len)
        return;
    bool typeA = query[end - 4] == 0 && query[end - 3] == 1;
    bool found = !ipv4_.empty();
    bool record = found && typeA;
    unsigned char reply[600];
    memcpy(reply, query, static_cast<size_t>(end));
    reply[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x79));  // QR, opcode, RD
    reply[3] = static_cast<unsigned char>(0x80 | (found ? 0 : 3));    // RA, NXDOMAIN
    const unsigned char counts[8] = {0, 1, 0, static_cast<unsigned char>(record), 0, 0, 0, 0};
    memcpy(reply + 4, counts, sizeof counts);
    int n = end;
    if (record) {
        const unsigned char head[12] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        memcpy(reply + n, head, sizeof head);
        n += sizeof head;
        if (inet_pton(AF_INET, ipv4_.c_str(), reply + n) != 1)
            return;
        n += 4;
    }
    if (sendto(fd_, reply, static_cast<size_t>(n), 0, static_cast<const sockaddr*>(from),
               fromLen) == n)
        answers_.push_back(monotonic_seconds());
}

void SilentNameServer::drain()
{
    unsigned char packet[512];
    for (int i = 0; i < 1000; ++i) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLen);
        if (n < 0)
            break;
        double now = monotonic_seconds();
        arrivals_.push_back(now);
        if ((answerFrom_ >= 0 && now >= answerFrom_) || arrivals_.size() <= answerFirst_)
            answer(packet, static_cast<int>(n), &from, fromLen);
    }
}
