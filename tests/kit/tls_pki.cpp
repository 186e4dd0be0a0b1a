/*
 * Runs the openssl command to make a throwaway CA, certificates signed by it and a self-signed
 * one, all in one directory. The CA has to exist first, because signing reads its certificate and
 * key from that directory. The first command that fails ends the work and leaves its stderr in
 * `error`. Test code gets one shared instance, built on first use, and must look at `error` before
 * it uses the paths.
 */
#include "kit/tls_pki.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "kit/process.h"

const char* const kOpensslPath = "/usr/bin/openssl";

namespace {

const double kCommandSeconds = 20;  // a bound for a hung command, never a speed check

// A request configuration of the test's own, so that the system's
// openssl.cnf adds no extensions of its own.
const char* const kConfig =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = tavrix test\n"
    "[ca]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[self]\n"
    "basicConstraints = CA:FALSE\n"
    "subjectAltName = IP:127.0.0.1,DNS:localhost\n";

// `name` is both the file stem and the common name; `days` is text because it goes straight onto
// the command line.
struct Leaf {
    const char* name;
    const char* altNames;
    const char* days;  // -1: expired
};

const Leaf kLeaves[] = {
    {"good", "IP:127.0.0.1,DNS:localhost", "30"},
    {"other", "DNS:other.example", "30"},
    {"expired", "IP:127.0.0.1,DNS:localhost", "-1"},
};

std::vector<std::string> newKey(const std::string& key)
{
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key};
}

}  // namespace

bool TestPki::make(const std::string& directory)
{
    dir = directory;
    std::string config = dir + "/req.cnf";
    write_file(config, kConfig);
    // With the program path put in front, argv[1] and argv[2] name the failed step, as in "req
    // -config: ...". A command that runs out of time counts as failed too.
    auto run = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), kOpensslPath);
        ChildProcess c = child_run(argv, "", kCommandSeconds);
        if (c.exited && c.status == 0)
            return true;
        error = argv[1] + " " + argv[2] + ": " + c.stderrText;
        return false;
    };
    auto request = [&](const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> argv{"req", "-config", config, "-subj", "/CN=" + name};
        std::vector<std::string> k = newKey(key(name));
        argv.insert(argv.end(), k.begin(), k.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv);
    };
    if (!request("ca", {"-x509", "-extensions", "ca", "-days", "30", "-out", ca()}))
        return false;
    for (const Leaf& leaf : kLeaves) {
        std::string csr = dir + "/" + leaf.name + ".csr";
        std::string ext = dir + "/" + leaf.name + ".ext";
        // Signing does not copy extensions from the request by default, so the alternative names
        // have to come from this file.
        write_file(ext, std::string("basicConstraints = CA:FALSE\n"
                                    "extendedKeyUsage = serverAuth\n"
                                    "subjectAltName = ") + leaf.altNames + "\n");
        if (!request(leaf.name, {"-new", "-out", csr}) ||
            !run({"x509", "-req", "-in", csr, "-CA", ca(), "-CAkey", key("ca"),
                  "-CAcreateserial", "-days", leaf.days, "-extfile", ext, "-out",
                  cert(leaf.name)}))
            return false;
    }
    return request("self", {"-x509", "-extensions", "self", "-days", "30", "-out", cert("self")});
}

const TestPki& test_pki()
{
    static TestPki pki;
    static bool made = [] {
        std::string dir = make_temp_dir();
        if (dir.empty()) {
            pki.error = "cannot make a directory for the test certificates";
            return false;
        }
        // Registered before make() so that a half-made directory goes too, and after `pki` is
        // constructed, so it runs while pki.dir still exists.
        std::atexit([] { remove_tree(pki.dir); });
        return pki.make(dir);
    }();
    (void)made;
    return pki;
}
