#pragma once
// Fixtures and small helpers shared by the end-to-end tests. Each test file
// names its fixture for its own suite with a `using` alias.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kit/capture_server.h"
#include "kit/gateway_run.h"
#include "kit/influxdb.h"
#include "kit/paths.h"
#include "kit/process.h"

namespace e2etest {

const long long kDeviceEpoch = 946684800;  // the receiver's stamps count from 2000

// A run through the simulator, skipped where it is not built.
class InfluxRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
    }
    // A test that needs the server fails where it is missing: deps.sh
    // installs it.
    bool haveInfluxd() { return access(kInfluxdPath, X_OK) == 0; }
};

// A run through the simulator with a spool file in a fresh directory.
class SpoolRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
        spool = dir.file("spool.db");
    }
    TempDir dir;
    std::string spool;
};

// The Unix time of a reading's device time.
inline std::string unix_time(const TraceRecord& r)
{
    return std::to_string(kDeviceEpoch + static_cast<long long>(r.time));
}

// Whether `dir` holds a spool file moved aside as corrupt.
inline bool corrupt_copy_in(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d))
        found = found || std::string(e->d_name).find(".corrupt-") != std::string::npos;
    closedir(d);
    return found;
}

// A gateway with its status page, sending to a capture server that answers
// 200, through the simulator (skipped where it is not built).
class StatusRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*sim_path())
            GTEST_SKIP() << "tavrix_sim is not built here (no umockdev)";
        serverPort = server.start(testkit::CaptureBehaviour::answer(kHttpOk));
        ASSERT_NE(serverPort, 0);
    }
    // Starts the gateway with `statusArg` and returns the page's port from
    // its start-up line "status page on http://<address>:" (0 when none
    // came within `seconds`).
    int start(GatewayRun& run, const std::string& statusArg, const std::string& address,
              double seconds = 30)
    {
        GatewayOptions o;
        o.simArgs = {"--period", "2"};
        o.rules = rules_for(serverPort);
        o.gatewayArgs = {statusArg};
        if (!gateway_start(run, o))
            return 0;
        std::string prefix = "status page on http://" + address + ":";
        if (!gateway_wait(
                run, [&] { return run.child.stdoutText.find(prefix) != std::string::npos; },
                seconds))
            return 0;
        return std::atoi(run.child.stdoutText.c_str() + run.child.stdoutText.find(prefix) +
                         prefix.size());
    }
    testkit::CaptureServer server;
    int serverPort = 0;
};

}  // namespace e2etest
