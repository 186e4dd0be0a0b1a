#pragma once
// End-to-end runs: the real gateway binary, with the real libusb, inside
// tavrix_sim's testbed, in a private working directory, reporting to a
// capture server on loopback.
//
//   testkit::CaptureServer server;
//   int port = server.start(testkit::CaptureBehaviour::answer(kOk));
//   GatewayRun run;
//   ASSERT_TRUE(gateway_start(run, {.rules = rules_for(port)}));
//   ASSERT_TRUE(server.wait_for_requests(3, std::chrono::seconds(20)));
//   EXPECT_TRUE(gateway_stop(run, 20));   // Enter, then a bounded wait
//   EXPECT_EQ(run.child.status, 0);
#include <string>
#include <utility>
#include <vector>

#include "kit/process.h"

struct GatewayOptions {
    std::vector<std::string> simArgs;  // before "--"; "$DIR" stands for the run's directory
    std::string rules;                 // rules.txt content
    bool verbose = true;               // pass -v to the gateway
    std::vector<std::pair<std::string, std::string>> files;  // written into the directory
    bool insideSim = true;             // false: the gateway alone on this machine's real bus
};

struct GatewayRun {
    std::string dir;  // working directory: rules.txt, trace.txt and the given files
    ChildProcess child;
};

// A plain answer that lets the gateway's request end at once.
extern const char* const kHttpOk;

// A rule file sending GET (or POST) to 127.0.0.1:port/store with every tag.
std::string rules_for(int port, bool post = false);

bool gateway_start(GatewayRun& run, const GatewayOptions& options);
// Presses Enter and waits up to `seconds` for the exit; kills it otherwise.
bool gateway_stop(GatewayRun& run, double seconds);
// Lines of the simulator's trace file so far.
std::vector<std::string> gateway_trace(const GatewayRun& run);
// Kills what still runs and removes the directory.
void gateway_cleanup(GatewayRun& run);

std::vector<std::string> split_lines(const std::string& text);
size_t count_of(const std::string& text, const std::string& what);
