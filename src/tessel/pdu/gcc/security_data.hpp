// The client and server security data blocks (TS_UD_CS_SEC, TS_UD_SC_SEC1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu {

struct EncryptionMethod : core::Flags<EncryptionMethod, std::uint32_t> {
  using Flags::Flags;
  // The constants have the type being defined, which is still incomplete here, so they can only be
  // declared; their values follow the closing brace.
  static const EncryptionMethod BIT_40, BIT_128, BIT_56, FIPS;
};
inline constexpr EncryptionMethod EncryptionMethod::BIT_40{0x1};
inline constexpr EncryptionMethod EncryptionMethod::BIT_128{0x2};
inline constexpr EncryptionMethod EncryptionMethod::BIT_56{0x8};
inline constexpr EncryptionMethod EncryptionMethod::FIPS{0x10};

// These are the wire numbers. They run without gaps, which lets decode accept a level by comparing
// it with Fips alone; a gap in the numbers would need a different check there.
enum class EncryptionLevel : std::uint32_t { None = 0, Low = 1, ClientCompatible = 2, High = 3, Fips = 4 };

struct ClientSecurityData {
  EncryptionMethod encryption_methods;
  std::uint32_t ext_encryption_methods = 0;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "ClientSecurityData"; }
  // Two 32-bit fields. The encoder asks for exactly this much room before writing, so a new field
  // must be counted here too.
  std::size_t size() const { return 8; }
};

struct ServerSecurityData {
  static constexpr std::size_t kRandomSize = 32;
  // Inclusive limit: a length of 1024 passes, 1025 is refused.
  static constexpr std::size_t kMaxCertificateSize = 1024;

  EncryptionMethod encryption_method;
  EncryptionLevel encryption_level = EncryptionLevel::None;
  // Left empty when the server reports neither a method nor a level.
  std::optional<std::array<std::uint8_t, kRandomSize>> server_random;
  std::vector<std::uint8_t> server_cert;

  // Equal to what decode returns for eight zero bytes.
  static ServerSecurityData no_security() { return {}; }
  static core::DecodeResult<ServerSecurityData> decode(core::ReadCursor& c);
  std::size_t size() const {
    return 8 + (server_random ? 4 + kRandomSize : 0) + (server_cert.empty() ? 0 : 4 + server_cert.size());
  }
  bool operator==(const ServerSecurityData&) const = default;
};

}  // namespace tessel::pdu
