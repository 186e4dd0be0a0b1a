// The command line of e2e_bench: a mode, then option and value pairs.
#include <algorithm>
#include <cstdlib>

#include "e2e.h"

namespace e2e {

namespace {

// Resolves against the current directory and follows symbolic links. A path that realpath cannot
// resolve, such as one that does not exist, comes back as given, so the failure shows only when
// the path is used.
std::string absolute(const std::string& path)
{
    if (path.empty())
        return path;
    // With a null buffer realpath allocates the result itself, hence the free once it is copied.
    char* full = realpath(path.c_str(), nullptr);
    if (!full)
        return path;
    std::string text = full;
    free(full);
    return text;
}

}  // namespace

bool parse_options(int argc, char** argv, Options& o)
{
    if (argc < 2)
        return false;
    o.mode = argv[1];
    // Steps by pairs, so a last word without a value is not read. Numbers below their floor are
    // raised to it: "--readings 5" gives 12, and so does "--readings abc", which atol reads as 0.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--standin")
            o.standin = v;
        else if (k == "--old-standin")
            o.oldStandin = v;
        else if (k == "--gateway")
            o.gateway = v;
        else if (k == "--sim")
            o.sim = v;
        else if (k == "--scripts")
            o.scripts = v;
        else if (k == "--baseline")
            o.baseline = v;
        else if (k == "--time")
            o.timeTool = v;
        else if (k == "--python")
            o.python = v;
        else if (k == "--readings")
            o.readings = std::max(12L, atol(v.c_str()));
        else if (k == "--script-readings")
            o.scriptReadings = std::max(2L, atol(v.c_str()));
        else if (k == "--curl-readings")
            o.curlReadings = std::max(2L, atol(v.c_str()));
        else if (k == "--rounds")
            o.rounds = std::max(1, atoi(v.c_str()));
        else if (k == "--port")
            o.port = atoi(v.c_str());
        else if (k == "--second-port")
            o.secondPort = atoi(v.c_str());
        else if (k == "--count")
            o.count = atol(v.c_str());
        else if (k == "--request")
            o.request = v;
        else if (k == "--ca")
            o.caFile = v;
        else if (k == "--pattern")
            o.pattern = v;
        else if (k == "--seconds")
            o.seconds = std::max(10.0, atof(v.c_str()));
        else
            return false;
    }
    // The children run in directories of their own: every path absolute.
    for (std::string* path : {&o.standin, &o.oldStandin, &o.gateway, &o.sim, &o.scripts,
                              &o.baseline, &o.timeTool})
        *path = absolute(*path);
    // Resolved here because the link names whichever process reads it: in a child it would lead to
    // the child's own program.
    o.self = absolute("/proc/self/exe");
    // An option not given is still empty here, since absolute() leaves empty paths alone.
    return o.mode == "floor" || !o.standin.empty();
}

}  // namespace e2e
