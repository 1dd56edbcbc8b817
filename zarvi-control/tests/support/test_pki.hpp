#pragma once

#include <string>
#include <vector>

namespace zarvi::control::testing {

// A certificate and its private key, both PEM.
struct ServerCredentials {
    std::string certificate;
    std::string private_key;
};

struct LeafRequest {
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    bool expired = false;
};

// A certificate authority made at test time, known to nobody but the test.
class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA certificate as a PEM file, removed with the CA.
    const std::string& ca_file() const { return ca_file_; }

    // A server certificate signed by this CA with the given names.
    ServerCredentials issue(const LeafRequest& request) const;

private:
    struct Parts;
    Parts* parts_;
    std::string ca_file_;
};

}  // namespace zarvi::control::testing
