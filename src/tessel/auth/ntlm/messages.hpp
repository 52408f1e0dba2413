// The three NTLM messages and the attribute-value list of the server's target information.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::auth::ntlm {

// Negotiate flags.
inline constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr std::uint32_t kNegotiateOem = 0x00000002;
inline constexpr std::uint32_t kRequestTarget = 0x00000004;
inline constexpr std::uint32_t kNegotiateSign = 0x00000010;
inline constexpr std::uint32_t kNegotiateSeal = 0x00000020;
inline constexpr std::uint32_t kNegotiateNtlm = 0x00000200;
inline constexpr std::uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr std::uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr std::uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr std::uint32_t kNegotiateVersion = 0x02000000;
inline constexpr std::uint32_t kNegotiate128 = 0x20000000;
inline constexpr std::uint32_t kNegotiateKeyExch = 0x40000000;
inline constexpr std::uint32_t kNegotiate56 = 0x80000000;

// Attribute ids of the target information.
enum class AvId : std::uint16_t {
  Eol = 0,
  NbComputerName = 1,
  NbDomainName = 2,
  DnsComputerName = 3,
  DnsDomainName = 4,
  DnsTreeName = 5,
  Flags = 6,
  Timestamp = 7,
  SingleHost = 8,
  TargetName = 9,
  ChannelBindings = 10,
};

// MsvAvFlags bit: the AUTHENTICATE message carries a MIC.
inline constexpr std::uint32_t kAvFlagMicPresent = 0x00000002;

struct AvPair {
  std::uint16_t id;
  std::vector<std::uint8_t> value;
  bool operator==(const AvPair&) const = default;
};

// Reads the list up to its MsvAvEOL (which is not kept); bytes after it are ignored.
core::DecodeResult<std::vector<AvPair>> decode_av_pairs(core::Bytes bytes);
// Writes the list followed by MsvAvEOL.
std::vector<std::uint8_t> encode_av_pairs(const std::vector<AvPair>& pairs);

// The eight bytes of the VERSION structure.
using Version = std::array<std::uint8_t, 8>;
// The version this client announces: 10.0, build 19041, NTLM revision 15.
inline constexpr Version kClientVersion = {10, 0, 0x61, 0x4A, 0, 0, 0, 15};

std::vector<std::uint8_t> encode_negotiate(std::uint32_t flags);

struct ChallengeMessage {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 8> server_challenge{};
  std::vector<std::uint8_t> target_name;
  std::vector<std::uint8_t> target_info;

  static core::DecodeResult<ChallengeMessage> decode(core::Bytes message);
};

// Offset of the MIC in the AUTHENTICATE message this client writes.
inline constexpr std::size_t kMicOffset = 72;

struct AuthenticateFields {
  core::Bytes lm_response;
  core::Bytes nt_response;
  core::Bytes domain;       // UTF-16LE
  core::Bytes user;         // UTF-16LE
  core::Bytes workstation;  // UTF-16LE
  core::Bytes encrypted_session_key;
  std::uint32_t flags = 0;
};

// The AUTHENTICATE message with a zeroed MIC at `kMicOffset`.
std::vector<std::uint8_t> encode_authenticate(const AuthenticateFields& fields);

}  // namespace tessel::auth::ntlm
