// A certificate authority made at test time, and the certificates it issues. Tests trust it by
// pointing SSL_CERT_FILE at `ca_file()`.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>

#include "tessel/tls/test_pki.hpp"

namespace orvex::test_gateway {

struct IssuedCertificate {
  tessel::tls::testing::Key key;
  tessel::tls::testing::Cert cert;
};

class TestCa {
 public:
  // Writes the CA certificate into a private folder, removed with the object.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A server certificate for `san` ("IP:127.0.0.1", "DNS:proxy.invalid", ...).
  IssuedCertificate issue(const std::string& common_name, const std::string& san);
  // The CA certificate as a PEM file.
  std::string ca_file() const { return ca_file_.string(); }

 private:
  tessel::tls::testing::Key ca_key_;
  tessel::tls::testing::Cert ca_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  long serial_ = 2;
};

}  // namespace orvex::test_gateway
