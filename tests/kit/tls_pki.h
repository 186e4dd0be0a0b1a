#pragma once
// Certificates for TLS tests, made by the test itself with the openssl
// command in a directory of its own (EC P-256 keys, quick to make):
//   ca.pem              the test CA (not in any system store)
//   good.pem/key        for 127.0.0.1 and localhost, signed by the CA
//   other.pem/key       for other.example only, signed by the CA
//   expired.pem/key     good's names, signed by the CA, expired a day ago
//   self.pem/key        good's names, self-signed
#include <string>

extern const char* const kOpensslPath;  // /usr/bin/openssl

struct TestPki {
    std::string dir;

    // Makes all of them in `dir`; false (with `error` saying why) on failure.
    bool make(const std::string& directory);
    std::string ca() const { return dir + "/ca.pem"; }
    std::string cert(const std::string& name) const { return dir + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir + "/" + name + ".key"; }
    std::string error;
};

// The certificates above, made once per test process in a directory of
// their own that is removed when the process exits. `error` is empty when
// they were made.
const TestPki& test_pki();
