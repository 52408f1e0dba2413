// The server's end-entity certificate as the TLS upgrade hands it over, and the public key that
// CredSSP binds to it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tessel/async/io_error.hpp"
#include "tessel/core/cursor.hpp"
#include "tessel/error/error.hpp"

typedef struct x509_st X509;

namespace tessel::tls {

class Certificate {
 public:
  // Parses a DER X.509 certificate.
  static async::IoResult<Certificate> from_der(core::Bytes der);
  // Shares a certificate OpenSSL has parsed already (a reference is taken); its DER is its
  // encoding as received.
  static async::IoResult<Certificate> from_x509(X509* x509);

  core::Bytes der() const { return der_; }
  X509* native_handle() const { return x509_.get(); }

 private:
  struct Free {
    void operator()(X509* x) const;
  };
  std::vector<std::uint8_t> der_;
  std::shared_ptr<X509> x509_;
};

// The octets of the subjectPublicKey BIT STRING of a DER certificate's SubjectPublicKeyInfo. A
// key that is not a whole number of octets (non-zero unused bits) is refused, as is a certificate
// whose structure cannot be walked.
std::expected<std::vector<std::uint8_t>, tessel::error::MessageSource> subject_public_key(core::Bytes certificate_der);

}  // namespace tessel::tls
