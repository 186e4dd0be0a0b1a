#pragma once
// Private mount namespaces for a run (a hosts file and a resolv.conf of the
// test's own), and a name server that never answers.
#include <string>
#include <utility>
#include <vector>

// Whether this process may make a private mount namespace and bind-mount
// in it; the reason when not.
std::string namespace_unavailable();

// A command prefix that runs the rest in a private mount namespace with
// each (file, over) pair bind-mounted: file over the path `over`.
std::vector<std::string> namespace_wrapper(
    const std::vector<std::pair<std::string, std::string>>& binds);

// A fresh address of 127.0.0.0/8, so a port of it is not in anyone's way.
std::string random_loopback_address();

// A UDP name server on port 53 of a fresh loopback address that takes every
// query and, until answer_from is called, never answers; it notes when
// each query arrived and when each answer left.
class SilentNameServer {
public:
    ~SilentNameServer();
    // The address it listens on, or "" when port 53 cannot be bound (it
    // takes root; glibc's resolver knows no other port).
    std::string start();
    // Queries arriving at `at` (monotonic_seconds) or later are answered:
    // an A query with `ipv4`, any other type with no record; with `ipv4`
    // empty, every query with "no such name".
    void answer_from(double at, const std::string& ipv4);
    // Only the first `count` queries are answered, as answer_from would;
    // every later one never is.
    void answer_first(size_t count, const std::string& ipv4);
    // Takes (and answers) the queries that have arrived; a bounded number
    // per call.
    void drain();
    const std::vector<double>& arrivals() const { return arrivals_; }
    const std::vector<double>& answers() const { return answers_; }

private:
    void answer(const unsigned char* query, int len, const void* from, unsigned fromLen);

    int fd_ = -1;
    std::string address_;
    std::vector<double> arrivals_;
    std::vector<double> answers_;
    double answerFrom_ = -1;
    size_t answerFirst_ = 0;
    std::string ipv4_;
};
