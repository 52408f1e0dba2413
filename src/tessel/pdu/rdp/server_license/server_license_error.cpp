/*
 * Builds, inspects and renders the error of the licensing operations. An error pairs a kind with a
 * variant payload: the factories set both, the accessors look only at which alternative the
 * payload holds, and the writers take a fixed text from the kind table and let a visitor append
 * the payload. The kind's numeric value is the index into that table, so the table and the enum
 * have to stay in step. Accessors and `source` hand out pointers into the error itself, which are
 * good only while that error lives unchanged.
 */
#include "tessel/pdu/rdp/server_license/server_license_error.hpp"

#include <array>

namespace tessel::pdu {
namespace {

using K = ServerLicenseError::Kind;

// One row of the kind table. `name` opens the debug form, and `text` is the whole display form or
// its beginning; a text that ends in a space or a colon and a space is one that the payload
// continues, so the trailing space matters.
struct KindInfo {
  const char* name;
  const char* text;
};

// Debug names and display texts, in the order of `Kind`.
constexpr std::array<KindInfo, 38> kKinds{{
    {"IOError", "IO error: "},
    {"Utf8Error", "UTF-8 error: "},
    {"DerError", "DER error: "},
    {"InvalidField", "invalid "},
    {"InvalidPreamble", "invalid preamble field: "},
    {"InvalidLicenseType", "invalid preamble message type field"},
    {"InvalidErrorCode", "invalid error code field"},
    {"InvalidStateTransition", "invalid state transition field"},
    {"InvalidBlobType", "invalid blob type field"},
    {"RandomNumberGenerationError", "unable to generate random number "},
    {"UnableToGetPublicKey", "unable to retrieve public key from the certificate"},
    {"RsaKeyEncryptionError", "unable to encrypt RSA public key"},
    {"InvalidKeyExchangeValue", "invalid License Request key exchange algorithm value"},
    {"InvalidMacData", "MAC checksum generated over decrypted data does not match the server's checksum"},
    {"InvalidChallengeResponseDataVersion", "invalid platform challenge response data version"},
    {"InvalidChallengeResponseDataClientType", "invalid platform challenge response data client type"},
    {"InvalidChallengeResponseDataLicenseDetail", "invalid platform challenge response data license detail level"},
    {"InvalidX509Certificate", "invalid x509 certificate"},
    {"InvalidCertificateVersion", "invalid certificate version"},
    {"InvalidX509CertificatesAmount", "invalid x509 certificates amount"},
    {"InvalidPropCertSignatureAlgorithmId", "invalid proprietary certificate signature algorithm ID"},
    {"InvalidPropCertKeyAlgorithmId", "invalid proprietary certificate key algorithm ID"},
    {"InvalidRsaPublicKeyMagic", "invalid RSA public key magic"},
    {"InvalidRsaPublicKeyLength", "invalid RSA public key length"},
    {"InvalidRsaPublicKeyDataLength", "invalid RSA public key data length"},
    {"InvalidRsaPublicKeyBitLength", "invalid RSA public key bit length"},
    {"InvalidSecurityFlags", "invalid License Header security flags"},
    {"UnexpectedError", "the server returned unexpected error: "},
    {"UnexpectedLicenseMessage", "got unexpected license message"},
    {"UnexpectedServerError", "the server has returned an unexpected error"},
    {"ValidClientStatus", "the server has returned STATUS_VALID_CLIENT (not an error)"},
    {"InvalidKeyExchangeAlgorithm", "invalid Key Exchange List field"},
    {"InvalidCompanyNameLength", "received invalid company name length (Product Information): "},
    {"InvalidProductIdLength", "received invalid product ID length (Product Information): "},
    {"InvalidScopeCount", "received invalid scope count field: "},
    {"InvalidCertificateLength", "received invalid certificate length: "},
    {"BlobTooSmall", "blob too small"},
    {"Pdu", "PDU error: "},
}};
// Ties the declared row count to the last enumerator, so a new kind does not build until the array
// grows. It compares counts only: two swapped rows, or a row left out after raising the 38 (its
// pointers would then be null), still pass.
static_assert(kKinds.size() == static_cast<std::size_t>(K::Pdu) + 1);

// An unchecked index: it relies on the enumerators running from 0 without gaps, so that
// `K::IOError` finds row 0 and `K::Pdu` row 37.
const KindInfo& info(K kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// The text goes between the quotes as it is, with no escaping of quotes or control characters
// inside it.
void write_quoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

void DerError::write_debug(std::string& out) const {
  out += "DerError(";
  write_quoted(out, message);
  out += ')';
}

void Utf8Error::write_debug(std::string& out) const {
  out += "Utf8Error(";
  write_quoted(out, message);
  out += ')';
}

// The braces call the private constructor, and the box converts to its own variant alternative.
// Being boxed, the cause can also be handed out by `source()`.
ServerLicenseError ServerLicenseError::io_error(IoError error) {
  return {K::IOError, tessel::error::BoxedSource<IoError>(std::move(error))};
}
ServerLicenseError ServerLicenseError::utf8_error(Utf8Error error) {
  return {K::Utf8Error, tessel::error::BoxedSource<Utf8Error>(std::move(error))};
}
ServerLicenseError ServerLicenseError::der_error(DerError error) {
  return {K::DerError, tessel::error::BoxedSource<DerError>(std::move(error))};
}
ServerLicenseError ServerLicenseError::invalid_field(const char* field) { return {K::InvalidField, field}; }
ServerLicenseError ServerLicenseError::invalid_preamble(std::string text) {
  return {K::InvalidPreamble, std::move(text)};
}
ServerLicenseError ServerLicenseError::random_number_generation_error(std::string text) {
  return {K::RandomNumberGenerationError, std::move(text)};
}
// Keeps the certificate bytes next to the cause, so a caller can get at the rejected input through
// `cert_der()`. Both arguments are moved into the payload.
ServerLicenseError ServerLicenseError::invalid_x509_certificate(DerError source, std::vector<std::uint8_t> cert_der) {
  return {K::InvalidX509Certificate,
          X509Failure{tessel::error::BoxedSource<DerError>(std::move(source)), std::move(cert_der)}};
}
// The kind is taken unchecked. It decides whether the message shows up in the display text:
// `write_text` prints it for `UnexpectedError` alone, while `write_debug` prints it for any kind.
ServerLicenseError ServerLicenseError::with_message(Kind kind, LicensingErrorMessage message) {
  return {kind, std::move(message)};
}
ServerLicenseError ServerLicenseError::with_number(Kind kind, std::uint32_t number) { return {kind, number}; }
// Copies of the error share this one `PduError`; it is const, so no copy can change what another
// one sees.
ServerLicenseError ServerLicenseError::pdu(PduError error) {
  return {K::Pdu, std::make_shared<const PduError>(std::move(error))};
}

// Like the accessors below, this asks the payload and not the kind, and gives null when another
// alternative is held.
const IoError* ServerLicenseError::io() const {
  auto* boxed = std::get_if<tessel::error::BoxedSource<IoError>>(&payload_);
  return boxed != nullptr ? &boxed->get() : nullptr;
}

// A `DerError` can sit in two places: directly in the payload when made by `der_error`, or inside
// an `X509Failure` when made by `invalid_x509_certificate`. Both are searched, so callers need not
// tell the two kinds apart.
const DerError* ServerLicenseError::der() const {
  if (auto* boxed = std::get_if<tessel::error::BoxedSource<DerError>>(&payload_)) return &boxed->get();
  if (auto* x509 = std::get_if<X509Failure>(&payload_)) return &x509->source.get();
  return nullptr;
}

const char* ServerLicenseError::field() const {
  auto* field = std::get_if<const char*>(&payload_);
  return field != nullptr ? *field : nullptr;
}

const LicensingErrorMessage* ServerLicenseError::message() const {
  return std::get_if<LicensingErrorMessage>(&payload_);
}

const std::vector<std::uint8_t>* ServerLicenseError::cert_der() const {
  auto* x509 = std::get_if<X509Failure>(&payload_);
  return x509 != nullptr ? &x509->cert_der : nullptr;
}

const PduError* ServerLicenseError::pdu_error() const {
  auto* pdu = std::get_if<std::shared_ptr<const PduError>>(&payload_);
  return pdu != nullptr ? pdu->get() : nullptr;
}

// Writes the kind's text and then what the payload adds. `with_number(K::InvalidScopeCount, 300)`
// gives "received invalid scope count field: 300"; a kind without payload gives its table text
// alone. `alternate` changes nothing here and is only passed on to nested errors.
void ServerLicenseError::write_text(std::string& out, bool alternate) const {
  out += info(kind_).text;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, const char*>) {
          // `invalid_field("companyLen")` completes the table's "invalid " to "invalid
          // `companyLen`: out of range integral type conversion". The table row therefore carries
          // no ending of its own.
          out += '`';
          out += p;
          out += "`: out of range integral type conversion";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += p;
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          out += std::to_string(p);
        } else if constexpr (std::is_same_v<T, LicensingErrorMessage>) {
          // Only the unexpected-error text carries the message; the other two name it only.
          if (kind_ == K::UnexpectedError) p.write_debug(out);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const PduError>>) {
          p->write_text(out, alternate);
        } else if constexpr (std::is_same_v<T, X509Failure> || std::is_same_v<T, std::monostate>) {
          // The text is the kind's alone.
        } else {
          // What remains are the three boxed causes (IO, UTF-8 and DER), which write their own
          // text. A new payload type without a branch above lands here and must offer the same
          // `write_text` call to build.
          p.write_text(out, alternate);
        }
      },
      payload_);
}

// Writes the kind's name followed by the payload in parentheses, as in `InvalidScopeCount(300)`,
// or in braces with field names for the certificate failure. Unlike `write_text`, it shows the
// payload whenever there is one.
void ServerLicenseError::write_debug(std::string& out) const {
  out += info(kind_).name;
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // A unit variant.
        } else if constexpr (std::is_same_v<T, const char*>) {
          out += '(';
          write_quoted(out, p);
          out += ')';
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '(';
          write_quoted(out, p);
          out += ')';
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          out += '(' + std::to_string(p) + ')';
        } else if constexpr (std::is_same_v<T, LicensingErrorMessage>) {
          out += '(';
          p.write_debug(out);
          out += ')';
        } else if constexpr (std::is_same_v<T, X509Failure>) {
          out += " { source: ";
          p.source.write_debug(out);
          out += ", cert_der: ";
          license_detail::write_bytes_debug(out, p.cert_der);
          out += " }";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const PduError>>) {
          out += '(';
          p->write_debug(out);
          out += ')';
        } else {
          out += '(';
          p.write_debug(out);
          out += ')';
        }
      },
      payload_);
}

// Gives the next error in the cause chain, or null at its end. The X.509 failure is not a `Source`
// itself, so its inner box is returned. A `PduError` is held by shared pointer and not boxed, so
// it yields null here and is reached through `pdu_error()`.
const tessel::error::Source* ServerLicenseError::source() const {
  return std::visit(
      [](const auto& p) -> const tessel::error::Source* {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, X509Failure>) {
          return &p.source;
        } else if constexpr (std::is_base_of_v<tessel::error::Source, T>) {
          return &p;
        } else {
          return nullptr;
        }
      },
      payload_);
}

std::string ServerLicenseError::to_string() const {
  std::string out;
  write_text(out);
  return out;
}

std::string ServerLicenseError::debug() const {
  std::string out;
  write_debug(out);
  return out;
}

}  // namespace tessel::pdu
