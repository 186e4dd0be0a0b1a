// The lines told on standard error: the bytes as formatted, a cut line
// that keeps its newline, one write per line, and the limited form's
// period and held count. Standard error is swapped for a pipe (or a packet
// socket, whose reads return one write each) while a case tells.
#include "platform/tell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Standard error on `fd` from construction to restore().
class StderrOn {
public:
    explicit StderrOn(int fd) : saved(dup(STDERR_FILENO)) { (void)dup2(fd, STDERR_FILENO); }
    ~StderrOn() { restore(); }
    void restore()
    {
        if (saved < 0)
            return;
        (void)dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }

private:
    int saved;
};

// What a pipe holds now; the read end is non-blocking.
std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe()
    {
        if (pipe(fds) == 0)
            (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
};

TEST(Tell, WritesTheFormattedBytes)
{
    const std::string fit(TELL_LINE_SIZE - 2, 'x');  // with its newline, exactly the room
    const std::string over(TELL_LINE_SIZE - 1, 'y'); // one byte more
    const std::string cut = std::string(TELL_LINE_SIZE - 2, 'y') + "\n";
    const std::string longer(3 * TELL_LINE_SIZE, 'z');
    const struct {
        const char* format;
        const char* arg;
        std::string expected;
        const char* why;
    } rows[] = {
        {"spool %s: disk full\n", "/var/x.db", "spool /var/x.db: disk full\n", "a line"},
        {"%s", "failed to get device descriptor", "failed to get device descriptor",
         "text without a newline stays without"},
        {"%s", "", "", "nothing to tell writes nothing"},
        {"%s\n", fit.c_str(), fit + "\n", "exact fit"},
        {"%s\n", over.c_str(), cut, "one over: cut, ends with the newline"},
        {"%s", longer.c_str(), std::string(TELL_LINE_SIZE - 2, 'z') + "\n",
         "far over, no newline of its own: cut, one added"},
        {"a\nb%s\n", "c", "a\nbc\n", "two lines in one text"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Pipe p;
        ASSERT_GE(p.fds[0], 0);
        StderrOn swap(p.fds[1]);
        tell(row.format, row.arg);
        swap.restore();
        EXPECT_EQ(drain(p.fds[0]), row.expected);
    }
}

// Each line arrives in one write: a packet socket's read gives one write.
TEST(Tell, EachLineInOneWrite)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    const std::string big(TELL_LINE_SIZE - 100, 'q');
    StderrOn swap(fds[1]);
    tell("delivery to %s failed: %s\n", "127.0.0.1:9", "no connection");
    tell("%s\n", big.c_str());
    tell("%d %s\n", 3, "readings");
    swap.restore();
    close(fds[1]);
    const std::vector<std::string> expected = {
        "delivery to 127.0.0.1:9 failed: no connection\n", big + "\n", "3 readings\n"};
    std::vector<std::string> got;
    char buf[TELL_LINE_SIZE + 16];
    for (int i = 0; i < 8; ++i) {
        ssize_t n = recv(fds[0], buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    EXPECT_EQ(got, expected);
}

// The first line is told, a repeat within the period held and counted,
// the first at or after the period's end told again.
TEST(Tell, LimitedOncePerPeriod)
{
    const struct {
        int64_t nowMs;
        bool told;
        uint32_t held;
        int64_t lastMs;
        const char* bytes;
        const char* why;
    } steps[] = {
        {0, true, 0, 0, "spool: at 0\n", "first line, even at time 0"},
        {1, false, 1, 0, "", "repeat at once: held"},
        {59999, false, 2, 0, "", "last ms of the period: held"},
        {60000, true, 0, 60000, "spool: at 60000\n", "period over: told, held back to 0"},
        {60001, false, 1, 60000, "", "new period: held"},
        {200000, true, 0, 200000, "spool: at 200000\n", "long after: told"},
    };
    TellLimit limit{};
    Pipe p;
    ASSERT_GE(p.fds[0], 0);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.why);
        StderrOn swap(p.fds[1]);
        bool told = tell_limited(limit, step.nowMs, 60000, "spool: at %lld\n",
                                 static_cast<long long>(step.nowMs));
        swap.restore();
        EXPECT_EQ(told, step.told);
        EXPECT_EQ(limit.held, step.held);
        EXPECT_EQ(limit.lastMs, step.lastMs);
        EXPECT_EQ(drain(p.fds[0]), step.bytes);
    }
}

}  // namespace
