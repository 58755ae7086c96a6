#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1 signed by it,
// made fresh for each TLS fake server (P-256 keys, valid for a week).

#include <string>

namespace mivo_testing {

struct TestCertificates {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};

TestCertificates make_test_certificates();

}  // namespace mivo_testing
