/*
 * Runs a small MQTT 3.1.1 broker on one background thread, answering clients according to the
 * chosen kind. start() opens the listener and a wake pipe before launching serve(), which polls
 * both along with its clients, cuts the received bytes into packets and answers or closes. The
 * client list belongs to that thread alone. stop() ends the loop through the pipe and joins the
 * thread before closing the shared descriptors.
 */
#include "kit/fake_broker.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "kit/net.h"

namespace {

constexpr int kClientsMax = 32;

struct Client {
    int fd;
    std::string in;  // bytes not yet taken as packets
};

// MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a SIGPIPE that
// could end the test process. The result is dropped because the next recv() shows the loss.
void sendBytes(int fd, const char* bytes, size_t n)
{
    (void)send(fd, bytes, n, MSG_NOSIGNAL);
}

// The first whole packet of `in`: its type (the high nibble of byte 0) and
// its length in all; 0 while it has not all arrived.
size_t packetLength(const std::string& in, int& type)
{
    if (in.size() < 2)
        return 0;
    // The remaining length comes in groups of seven bits, lowest first, and a set high bit means
    // another byte follows. Bytes C1 02 give 65 + 2 * 128 = 321, with i left at 2, so the packet
    // is 2 + 1 + 321 = 324 bytes long.
    type = static_cast<unsigned char>(in[0]) >> 4;
    size_t remaining = 0;
    size_t i = 1;
    for (int shift = 0; i < in.size() && i <= 4; ++i, shift += 7) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        remaining |= static_cast<size_t>(b & 0x7F) << shift;
        if (!(b & 0x80))
            break;
    }
    if (i >= in.size())
        return 0;
    size_t total = i + 1 + remaining;
    return in.size() >= total ? total : 0;
}

// The protocol level of a whole CONNECT packet (4 for 3.1.1, 5 for MQTT 5):
// after the fixed header, the protocol name "MQTT" (2 + 4 bytes).
int protocolLevel(const std::string& packet)
{
    size_t i = 1;
    while (i < packet.size() && (static_cast<unsigned char>(packet[i]) & 0x80))
        ++i;
    // With a one-byte length i is 1, so the level is at offset 8. A packet too short to hold it
    // yields 0, which serve() refuses like any level other than 4.
    size_t at = i + 1 + 6;
    return at < packet.size() ? static_cast<unsigned char>(packet[at]) : 0;
}

}  // namespace

int FakeBroker::start(FakeBrokerKind kind, int refuseCode)
{
    kind_ = kind;
    refuseCode_ = refuseCode;
    int port = 0;
    listenFd_ = bind_loopback("127.0.0.1", 0, &port);
    if (listenFd_ < 0 || listen(listenFd_, 16) != 0 || pipe(wakeFd_) != 0) {
        stop();
        return 0;
    }
    // The kind and refuse code are set before this, so the thread reads them without a lock.
    thread_ = std::thread([this] { serve(); });
    return port;
}

void FakeBroker::stop()
{
    if (thread_.joinable()) {
        char b = 'x';
        if (write(wakeFd_[1], &b, 1) != 1) {
            // the pipe is ours and empty: a write cannot fail here
        }
        thread_.join();
    }
    for (int* fd : {&listenFd_, &wakeFd_[0], &wakeFd_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void FakeBroker::serve()
{
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds = {{wakeFd_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 1000) < 0 || fds[0].revents)
            break;
        // A client accepted below has no entry in fds yet, so this pass must stop at the old
        // count.
        const size_t polled = clients.size();
        if ((fds[1].revents & POLLIN) && clients.size() < kClientsMax) {
            int fd = accept(listenFd_, nullptr, nullptr);
            if (fd >= 0) {
                clients.push_back({fd, ""});
                ++connections_;
            }
        }
        for (size_t i = 0; i < polled; ++i) {
            if (!(fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t got = recv(clients[i].fd, buf, sizeof buf, 0);
            bool keep = got > 0;
            if (keep)
                clients[i].in.append(buf, static_cast<size_t>(got));
            int type = 0;
            // One read may carry several packets or only part of one; an unfinished tail stays in
            // `in` for the next read.
            for (size_t n; keep && (n = packetLength(clients[i].in, type)) > 0;) {
                std::string packet = clients[i].in.substr(0, n);
                clients[i].in.erase(0, n);
                int fd = clients[i].fd;
                if (kind_ == FakeBrokerKind::Silent)
                    continue;
                // The connection was counted on accept, so a version refusal takes it back and
                // counts separately.
                if (type == 1 && protocolLevel(packet) != 4) {
                    // A 3.1.1 broker: "unacceptable protocol version", then closed.
                    --connections_;
                    ++versionRefusals_;
                    const char connack[] = {0x20, 0x02, 0x00, 0x01};
                    sendBytes(fd, connack, sizeof connack);
                    keep = false;
                } else if (type == 1) {  // CONNECT
                    char connack[] = {0x20, 0x02, 0x00,
                                      static_cast<char>(kind_ == FakeBrokerKind::Refuse ? refuseCode_ : 0)};
                    sendBytes(fd, connack, sizeof connack);
                    keep = kind_ != FakeBrokerKind::Refuse;
                } else if (type == 3) {  // PUBLISH
                    ++publishes_;
                    keep = kind_ != FakeBrokerKind::DropAfterPublish;
                } else if (type == 12) {  // PINGREQ
                    const char pingresp[] = {static_cast<char>(0xD0), 0x00};
                    sendBytes(fd, pingresp, sizeof pingresp);
                } else if (type == 14) {  // DISCONNECT
                    keep = false;
                }
            }
            if (!keep) {
                close(clients[i].fd);
                // Only marked here: erasing now would shift later clients away from their fds
                // entries.
                clients[i].fd = -1;
            }
        }
        std::vector<Client> open;
        for (Client& c : clients)
            if (c.fd >= 0)
                open.push_back(std::move(c));
        clients.swap(open);
    }
    for (const Client& c : clients)
        close(c.fd);
}
