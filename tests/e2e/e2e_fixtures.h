#pragma once
// Fixtures and small helpers shared by the end-to-end tests. Each test file
// names its fixture for its own suite with a `using` alias.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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

}  // namespace e2etest
