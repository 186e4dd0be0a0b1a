/*
 * Feeds a text to an external checker on its standard input and turns the exit status into a yes
 * or no. The three public functions differ only in the command line they pass to run().
 */
#include "kit/format_check.h"

#include <vector>

#include "kit/process.h"

namespace {

bool run(const std::vector<std::string>& argv, const std::string& input, std::string& report)
{
    ChildProcess c;
    if (!child_start(c, argv)) {
        report = "cannot start " + argv[0];
        return false;
    }
    child_write(c, input);
    // The checker reads until end of input, so without this close it would wait for more until the
    // time limit.
    child_close_stdin(c);
    bool ended = child_wait(c, 60);
    child_finish(c);
    report = c.stdoutText + c.stderrText;
    // A checker that outlasts the 60 limit counts as refusing, whatever it printed.
    return ended && c.status == 0;
}

}  // namespace

bool promtool_accepts(const std::string& text, std::string& report)
{
    return run({"/usr/bin/promtool", "check", "metrics"}, text, report);
}

bool json_accepts(const std::string& text, std::string& report)
{
    // json.load refuses what JSON does not allow (NaN included, with the hook).
    return run({"/usr/bin/env", "python3", "-c",
                "import json,sys\n"
                "def bad(x): raise ValueError('not JSON: ' + x)\n"
                "json.loads(sys.stdin.buffer.read().decode('utf-8'), parse_constant=bad)\n"},
               text, report);
}

bool tidy_accepts(const std::string& text, std::string& report)
{
    // -e: errors and warnings only; exit 0 means neither.
    return run({"/usr/bin/tidy", "-e", "-q", "--show-warnings", "yes"}, text, report);
}
