// The general capability set: platform, protocol version and the extra flags of the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::capability_sets {

// osMajorType; any value is kept.
struct MajorPlatformType {
  // Values without a named constant are legal, so code that switches on this type needs a path for
  // unknown platforms.
  std::uint16_t value = 0;

  // Declared without values because the struct is still incomplete inside its own body. The inline
  // constexpr definitions below supply them, so a new name needs both a declaration here and a
  // definition there.
  static const MajorPlatformType UNSPECIFIED, WINDOWS, OS2, MACINTOSH, UNIX, IOS, OSX, ANDROID, CHROMEOS;
  bool operator==(const MajorPlatformType&) const = default;
};
inline constexpr MajorPlatformType MajorPlatformType::UNSPECIFIED{0};
inline constexpr MajorPlatformType MajorPlatformType::WINDOWS{1};
inline constexpr MajorPlatformType MajorPlatformType::OS2{2};
inline constexpr MajorPlatformType MajorPlatformType::MACINTOSH{3};
inline constexpr MajorPlatformType MajorPlatformType::UNIX{4};
inline constexpr MajorPlatformType MajorPlatformType::IOS{5};
inline constexpr MajorPlatformType MajorPlatformType::OSX{6};
inline constexpr MajorPlatformType MajorPlatformType::ANDROID{7};
inline constexpr MajorPlatformType MajorPlatformType::CHROMEOS{8};

// osMinorType; any value is kept.
struct MinorPlatformType {
  // A raw number rather than an enum, so 0x7FFF, which has no name here, still compares and
  // round-trips like any other value.
  std::uint16_t value = 0;

  static const MinorPlatformType UNSPECIFIED, WINDOWS_31X, WINDOWS_95, WINDOWS_NT, OS2_V21, POWER_PC, MACINTOSH,
      NATIVE_XSERVER, PSEUDO_XSERVER, WINDOWS_RT;
  bool operator==(const MinorPlatformType&) const = default;
};
inline constexpr MinorPlatformType MinorPlatformType::UNSPECIFIED{0};
inline constexpr MinorPlatformType MinorPlatformType::WINDOWS_31X{1};
inline constexpr MinorPlatformType MinorPlatformType::WINDOWS_95{2};
inline constexpr MinorPlatformType MinorPlatformType::WINDOWS_NT{3};
inline constexpr MinorPlatformType MinorPlatformType::OS2_V21{4};
inline constexpr MinorPlatformType MinorPlatformType::POWER_PC{5};
inline constexpr MinorPlatformType MinorPlatformType::MACINTOSH{6};
inline constexpr MinorPlatformType MinorPlatformType::NATIVE_XSERVER{7};
inline constexpr MinorPlatformType MinorPlatformType::PSEUDO_XSERVER{8};
inline constexpr MinorPlatformType MinorPlatformType::WINDOWS_RT{9};

// Bits without a name are carried along: the round-trip test decodes 0x8415, whose top bit has no
// constant here, and expects the same two bytes back.
struct GeneralExtraFlags : core::Flags<GeneralExtraFlags, std::uint16_t> {
  using Flags::Flags;
  static const GeneralExtraFlags FASTPATH_OUTPUT_SUPPORTED, LONG_CREDENTIALS_SUPPORTED, AUTORECONNECT_SUPPORTED,
      ENC_SALTED_CHECKSUM, NO_BITMAP_COMPRESSION_HDR;
};
// The values are wire bits and leave gaps, for example 0x0002, so they cannot be renumbered into a
// dense sequence.
inline constexpr GeneralExtraFlags GeneralExtraFlags::FASTPATH_OUTPUT_SUPPORTED{0x0001};
inline constexpr GeneralExtraFlags GeneralExtraFlags::LONG_CREDENTIALS_SUPPORTED{0x0004};
inline constexpr GeneralExtraFlags GeneralExtraFlags::AUTORECONNECT_SUPPORTED{0x0008};
inline constexpr GeneralExtraFlags GeneralExtraFlags::ENC_SALTED_CHECKSUM{0x0010};
inline constexpr GeneralExtraFlags GeneralExtraFlags::NO_BITMAP_COMPRESSION_HDR{0x0400};

// TS_GENERAL_CAPABILITYSET. The protocol version is kept as received but always sent as 0x0200.
struct General {
  // Nine 16-bit fields and two single-byte booleans: 9 * 2 + 2 = 20. Several of those fields have
  // no member here.
  static constexpr std::size_t kSize = 20;
  static constexpr std::uint16_t kProtocolVersion = 0x0200;

  MajorPlatformType major_platform_type;
  MinorPlatformType minor_platform_type;
  // Takes part in operator==, so a set received with 0x0100 differs from the one obtained by
  // encoding it and decoding it again, which holds 0x0200.
  std::uint16_t protocol_version = kProtocolVersion;
  GeneralExtraFlags extra_flags;
  // Each of the two booleans is one byte on the wire. A nonzero byte such as 0x07 reads as true
  // and goes out as 1.
  bool refresh_rect_support = false;
  bool suppress_output_support = false;

  // The tests expect failure for nonzero compression types, update flags, remote unshare flags or
  // compression level, with compression types judged first.
  static core::DecodeResult<General> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "General"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const General&) const = default;
};

}  // namespace tessel::pdu::capability_sets
