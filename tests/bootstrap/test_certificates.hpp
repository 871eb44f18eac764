#pragma once

// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost, made
// with OpenSSL at run time so that no key material lives in the tree.

#include <string>

namespace quennet::bootstrap::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string server_certificate_pem;
  std::string server_key_pem;
};

// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates();

}  // namespace quennet::bootstrap::testing
