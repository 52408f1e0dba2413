// The error of the licensing operations that are more than plain decoding or encoding: building
// the client records, taking the server key out of its certificate, checking MACs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tessel/error/error.hpp"
#include "tessel/pdu/crypto/rsa.hpp"
#include "tessel/pdu/error.hpp"
#include "tessel/pdu/rdp/server_license/licensing_error_message.hpp"

namespace tessel::pdu {

// A failure to read or write DER (certificates, keys).
struct DerError {
  // Serves as the whole display text; the debug form puts it in quotes inside `DerError(...)`.
  std::string message;
  void write_text(std::string& out, bool) const { out += message; }
  void write_debug(std::string& out) const;
  // Null ends the cause chain: the message is all that is known about the failure.
  const tessel::error::Source* source() const { return nullptr; }
};

// A text that is not valid UTF-8. It has the same shape as `DerError` but stays a type of its own,
// so the payload variant can tell the two apart.
struct Utf8Error {
  std::string message;
  void write_text(std::string& out, bool) const { out += message; }
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const { return nullptr; }
};

// A kind with an optional payload. The constructor that takes a payload is private, so outside
// code gets a matching pair through the factories below; the public constructor leaves the payload
// empty.
class ServerLicenseError {
 public:
  // The order is part of the contract: the values index the name and text table in
  // server_license_error.cpp. A new kind needs a row at the same position there, and `Pdu` has to
  // stay last because the table's size check counts up to it.
  enum class Kind {
    IOError,
    Utf8Error,
    DerError,
    InvalidField,
    InvalidPreamble,
    InvalidLicenseType,
    InvalidErrorCode,
    InvalidStateTransition,
    InvalidBlobType,
    RandomNumberGenerationError,
    UnableToGetPublicKey,
    RsaKeyEncryptionError,
    InvalidKeyExchangeValue,
    InvalidMacData,
    InvalidChallengeResponseDataVersion,
    InvalidChallengeResponseDataClientType,
    InvalidChallengeResponseDataLicenseDetail,
    InvalidX509Certificate,
    InvalidCertificateVersion,
    InvalidX509CertificatesAmount,
    InvalidPropCertSignatureAlgorithmId,
    InvalidPropCertKeyAlgorithmId,
    InvalidRsaPublicKeyMagic,
    InvalidRsaPublicKeyLength,
    InvalidRsaPublicKeyDataLength,
    InvalidRsaPublicKeyBitLength,
    InvalidSecurityFlags,
    UnexpectedError,
    UnexpectedLicenseMessage,
    UnexpectedServerError,
    ValidClientStatus,
    InvalidKeyExchangeAlgorithm,
    InvalidCompanyNameLength,
    InvalidProductIdLength,
    InvalidScopeCount,
    InvalidCertificateLength,
    BlobTooSmall,
    Pdu,
  };

  // The variants without payload.
  explicit ServerLicenseError(Kind kind) : kind_(kind) {}

  static ServerLicenseError io_error(IoError error);
  static ServerLicenseError utf8_error(Utf8Error error);
  static ServerLicenseError der_error(DerError error);
  // `field` is a static text.
  static ServerLicenseError invalid_field(const char* field);
  static ServerLicenseError invalid_preamble(std::string text);
  static ServerLicenseError random_number_generation_error(std::string text);
  static ServerLicenseError invalid_x509_certificate(DerError source, std::vector<std::uint8_t> cert_der);
  // UnexpectedError, UnexpectedServerError or ValidClientStatus.
  static ServerLicenseError with_message(Kind kind, LicensingErrorMessage message);
  // InvalidCompanyNameLength, InvalidProductIdLength, InvalidScopeCount or InvalidCertificateLength.
  static ServerLicenseError with_number(Kind kind, std::uint32_t number);
  static ServerLicenseError pdu(PduError error);

  Kind kind() const { return kind_; }
  // This and the accessors down to `pdu_error` return null when the payload is of another type.
  // The pointers to payload objects belong to the error, so they must not outlive it.
  const IoError* io() const;
  const DerError* der() const;
  const char* field() const;
  const LicensingErrorMessage* message() const;
  const std::vector<std::uint8_t>* cert_der() const;
  const PduError* pdu_error() const;

  void write_text(std::string& out, bool alternate = false) const;
  void write_debug(std::string& out) const;
  // The boxed cause, if there is one. A null result does not mean that there is no payload:
  // numbers, texts and a `PduError` are not reported here.
  const tessel::error::Source* source() const;
  std::string to_string() const;
  std::string debug() const;

 private:
  // A separate type, so that a rejected certificate is told apart from a plain DER failure, which
  // holds the same box without the bytes.
  struct X509Failure {
    tessel::error::BoxedSource<DerError> source;
    std::vector<std::uint8_t> cert_der;
  };
  using Payload =
      std::variant<std::monostate, tessel::error::BoxedSource<IoError>, tessel::error::BoxedSource<Utf8Error>,
                   tessel::error::BoxedSource<DerError>, const char*, std::string, std::uint32_t, LicensingErrorMessage,
                   X509Failure, std::shared_ptr<const PduError>>;

  // Does not check that the payload suits the kind; the factories are responsible for that.
  ServerLicenseError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  // The held alternative, not `kind_`, steers the accessors and the rendering. Adding an
  // alternative means going through the visitors in `write_text`, `write_debug` and `source`.
  Payload payload_;
};

template <class T>
using LicenseResult = std::expected<T, ServerLicenseError>;

}  // namespace tessel::pdu
