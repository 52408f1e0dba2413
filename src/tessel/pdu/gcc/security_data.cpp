/*
 * Writes the 8-byte body of the client's security block and reads the server's. Decoding goes in
 * stages, each asking for its bytes before reading them: first the method and level, then both
 * lengths, then the random, then the certificate. When method and level are both zero the body
 * ends after the first stage.
 */
#include "tessel/pdu/gcc/security_data.hpp"

namespace tessel::pdu {

core::EncodeResult<void> ClientSecurityData::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::security_data::ClientSecurityData::encode", c, size()));
  c.write_u32(encryption_methods.bits);
  c.write_u32(ext_encryption_methods);
  return {};
}

core::DecodeResult<ServerSecurityData> ServerSecurityData::decode(core::ReadCursor& c) {
  static constexpr const char* kCtx = "tessel_pdu::gcc::security_data::ServerSecurityData::decode";
  TESSEL_TRY(core::require_remaining(kCtx, c, 8));
  ServerSecurityData data;
  data.encryption_method = EncryptionMethod(c.read_u32());
  // The mask is the four known bits, 0x1 + 0x2 + 0x8 + 0x10 = 0x1B, so 0x4 or anything above 0x1F
  // is refused, while several known bits together pass.
  if ((data.encryption_method.bits & ~0x1Bu) != 0)
    return core::fail(core::invalid_field_err<core::DecodeError>(kCtx, "encryptionMethod", "invalid encryption method",
                                                                 c.pos()));
  const std::uint32_t level = c.read_u32();
  if (level > static_cast<std::uint32_t>(EncryptionLevel::Fips))
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kCtx, "encryptionLevel", "invalid encryption level", c.pos()));
  data.encryption_level = static_cast<EncryptionLevel>(level);
  // Both must be zero to stop here: a method of 0x2 with level 0 goes on and needs eight more
  // bytes.
  if (data.encryption_method.is_empty() && data.encryption_level == EncryptionLevel::None) return data;

  TESSEL_TRY(core::require_remaining(kCtx, c, 8));
  if (c.read_u32() != kRandomSize)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kCtx, "serverRandomLen", "Invalid server random length", c.pos()));
  const std::uint32_t cert_len = c.read_u32();
  // Checked before the copy below, so a length sent by the peer cannot ask for more than 1024
  // bytes.
  if (cert_len > kMaxCertificateSize)
    return core::fail(core::invalid_field_err<core::DecodeError>(kCtx, "serverCetLen",
                                                                 "Invalid server certificate length", c.pos()));
  TESSEL_TRY(core::require_remaining(kCtx, c, kRandomSize));
  data.server_random = c.read_array<kRandomSize>();
  TESSEL_TRY(core::require_remaining(kCtx, c, cert_len));
  const core::Bytes cert = c.read_slice(cert_len);
  data.server_cert.assign(cert.begin(), cert.end());
  return data;
}

}  // namespace tessel::pdu
