// The framing of the device-redirection channel: the 4-byte shared header, the packet ids and
// `RdpdrPdu`, one value per message of either direction.
//
// Decoding is two steps: `SharedHeader::decode`, then `RdpdrPdu::decode_body`, which reads the body
// the packet id names. A Device I/O Request decodes to its 24-byte header only; the request itself
// stays in the cursor for the decoder the device type calls for. I/O completions and the two
// printer-cache messages are refused. Encoding writes the core component, the packet id and the
// payload into a buffer of exactly `size` bytes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/rdpdr/pdu/efs.hpp"

namespace tessel::rdpdr {

enum class PacketId : std::uint16_t {
  CoreServerAnnounce = 0x496E,
  CoreClientidConfirm = 0x4343,
  CoreClientName = 0x434E,
  CoreDevicelistAnnounce = 0x4441,
  CoreDeviceReply = 0x6472,
  CoreDeviceIoRequest = 0x4952,
  CoreDeviceIoCompletion = 0x4943,
  CoreServerCapability = 0x5350,
  CoreClientCapability = 0x4350,
  CoreDevicelistRemove = 0x444D,
  PrnCacheData = 0x5043,
  CoreUserLoggedon = 0x554C,
  PrnUsingXps = 0x5543,
};

// InvalidField "try_from" / "PacketId" / "invalid value" for an unknown value.
core::DecodeResult<PacketId> packet_id_try_from(std::uint16_t value, std::size_t offset);
// "PAKID_CORE_SERVER_ANNOUNCE" and so on.
const char* packet_id_display(PacketId id);

inline constexpr std::uint16_t kComponentCore = 0x4472;
inline constexpr std::uint16_t kComponentPrinter = 0x5052;

struct SharedHeader {
  static constexpr std::size_t kSize = 4;

  std::uint16_t component = kComponentCore;
  PacketId packet_id = PacketId::CoreServerAnnounce;

  // NotEnoughBytes "tessel_rdpdr::pdu::SharedHeader::decode" (4); InvalidField "try_from" /
  // "Component" for a component other than core and printer (checked before the packet id); the
  // PacketId error.
  static core::DecodeResult<SharedHeader> decode(core::ReadCursor& cursor);
  bool operator==(const SharedHeader&) const = default;
};

// The payload-less Server User Logged On.
struct UserLoggedon {
  bool operator==(const UserLoggedon&) const = default;
};

struct RdpdrPdu {
  using Variant =
      std::variant<VersionAndIdPdu, ClientNameRequest, CoreCapability, ClientDeviceListAnnounce, ClientDeviceListRemove,
                   ServerDeviceAnnounceResponse, DeviceIoRequest, DeviceControlResponse, DeviceCreateResponse,
                   ClientDriveQueryInformationResponse, ClientDriveQuerySecurityResponse, DeviceCloseResponse,
                   ClientDriveQueryDirectoryResponse, ClientDriveQueryVolumeInformationResponse, DeviceReadResponse,
                   DeviceWriteResponse, DeviceFlushBuffersResponse, ClientDriveSetInformationResponse,
                   ClientDriveSetSecurityResponse, ClientDriveNotifyChangeDirectoryResponse,
                   ClientDriveLockControlResponse, UserLoggedon>;
  Variant value;

  // The body the header's packet id names. I/O completions and the printer-cache messages fail
  // with UnsupportedValue "RdpdrPdu::decode_body" / "PacketId" / "PAKID_PRN_CACHE_DATA (0x5043)".
  static core::DecodeResult<RdpdrPdu> decode_body(const SharedHeader& header, core::ReadCursor& cursor);

  // NotEnoughBytes "tessel_rdpdr::pdu::SharedHeader::encode" (4) when not even the header fits;
  // then the payload's own errors.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const;
  std::size_t size() const;
  PacketId packet_id() const;
  // "RdpdrPdu(<payload>)"; "RdpdrPdu(UserLoggedon)".
  std::string debug() const;
  bool operator==(const RdpdrPdu&) const = default;
};

}  // namespace tessel::rdpdr
