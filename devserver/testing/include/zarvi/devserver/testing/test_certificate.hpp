#pragma once

#include <string>

#include "zarvi/base/error.hpp"

namespace zarvi::devserver::testing {

// A self-signed certificate for "localhost" and 127.0.0.1 with its key,
// made fresh for one test run; the certificate is also the CA to trust.
struct TestCertificate {
    std::string certificate_file;  // PEM
    std::string key_file;          // PEM
};

// Writes both files into `directory`, which must exist.
base::Result<TestCertificate> make_test_certificate(const std::string& directory);

}  // namespace zarvi::devserver::testing
