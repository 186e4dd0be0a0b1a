#include "kit/gateway_run.h"

#include <fstream>
#include <iterator>

#include "kit/paths.h"

const char* const kHttpOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string rules_for(int port, bool post)
{
    return std::string("# end-to-end test rules\n") + (post ? "B2\n" : "B1\n") +
           "Ehttp://127.0.0.1:" + std::to_string(port) +
           "/store\nZid==$i&&type==$q&&time==$S&&value==$v&&signal==$r\n";
}

bool gateway_start(GatewayRun& run, const GatewayOptions& options)
{
    run.dir = make_temp_dir();
    if (run.dir.empty())
        return false;
    write_file(run.dir + "/rules.txt", options.rules);
    for (const auto& file : options.files)
        write_file(run.dir + "/" + file.first, file.second);

    std::vector<std::string> argv;
    if (options.insideSim) {
        argv = {sim_path(), "--trace", run.dir + "/trace.txt"};
        for (std::string arg : options.simArgs) {
            for (size_t at; (at = arg.find("$DIR")) != std::string::npos;)
                arg.replace(at, 4, run.dir);
            argv.push_back(arg);
        }
        argv.push_back("--");
    }
    argv.push_back(gateway_path());
    if (options.verbose)
        argv.push_back("-v");
    argv.push_back("rules.txt");
    return child_start(run.child, argv, {}, run.dir);
}

bool gateway_stop(GatewayRun& run, double seconds)
{
    child_write(run.child, "\n");
    bool exited = child_wait(run.child, seconds);
    child_finish(run.child);
    return exited;
}

std::vector<std::string> gateway_trace(const GatewayRun& run)
{
    std::ifstream in(run.dir + "/trace.txt");
    return split_lines(std::string(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()));
}

void gateway_cleanup(GatewayRun& run)
{
    child_finish(run.child);
    remove_tree(run.dir);
    run.dir.clear();
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
