/*
 * Turns device-redirection messages into RdpdrPdu values and back. Incoming bytes pass through
 * SharedHeader::decode, which validates the component and packet id, and then through decode_body,
 * which picks the payload decoder from that id and continues on the same cursor. For output,
 * packet_id derives the id from the variant alternative held, and encode writes header and
 * payload. RdpdrPdu stores no packet id, so decode_body and packet_id must be kept in step when a
 * message is added.
 */
#include "tessel/rdpdr/pdu/pdu.hpp"

#include <cstdio>

#include "tessel/core/overloaded.hpp"

namespace tessel::rdpdr {

using core::DecodeError;
using core::ReadCursor;
using core::WriteCursor;

// The cases repeat the PacketId enumerators one for one, so a new enumerator needs a case here too
// or its messages are refused. The cast follows a match, which keeps unlisted numbers out of
// PacketId. Ids are little-endian on the wire: the bytes 6E 49 arrive here as 0x496E.
core::DecodeResult<PacketId> packet_id_try_from(std::uint16_t value, std::size_t offset) {
  switch (value) {
    case 0x496E:
    case 0x4343:
    case 0x434E:
    case 0x4441:
    case 0x6472:
    case 0x4952:
    case 0x4943:
    case 0x5350:
    case 0x4350:
    case 0x444D:
    case 0x5043:
    case 0x554C:
    case 0x5543:
      return static_cast<PacketId>(value);
    default:
      return core::fail(core::invalid_field_err<DecodeError>("try_from", "PacketId", "invalid value", offset));
  }
}

const char* packet_id_display(PacketId id) {
  switch (id) {
    case PacketId::CoreServerAnnounce:
      return "PAKID_CORE_SERVER_ANNOUNCE";
    case PacketId::CoreClientidConfirm:
      return "PAKID_CORE_CLIENTID_CONFIRM";
    case PacketId::CoreClientName:
      return "PAKID_CORE_CLIENT_NAME";
    case PacketId::CoreDevicelistAnnounce:
      return "PAKID_CORE_DEVICELIST_ANNOUNCE";
    case PacketId::CoreDeviceReply:
      return "PAKID_CORE_DEVICE_REPLY";
    case PacketId::CoreDeviceIoRequest:
      return "PAKID_CORE_DEVICE_IOREQUEST";
    case PacketId::CoreDeviceIoCompletion:
      return "PAKID_CORE_DEVICE_IOCOMPLETION";
    case PacketId::CoreServerCapability:
      return "PAKID_CORE_SERVER_CAPABILITY";
    case PacketId::CoreClientCapability:
      return "PAKID_CORE_CLIENT_CAPABILITY";
    case PacketId::CoreDevicelistRemove:
      return "PAKID_CORE_DEVICELIST_REMOVE";
    case PacketId::PrnCacheData:
      return "PAKID_PRN_CACHE_DATA";
    case PacketId::CoreUserLoggedon:
      return "PAKID_CORE_USER_LOGGEDON";
    case PacketId::PrnUsingXps:
      return "PAKID_PRN_USING_XPS";
  }
  // Each enumerator returns above. This is left for a number cast into PacketId elsewhere, so that
  // callers can format the result with %s.
  return "?";
}

core::DecodeResult<SharedHeader> SharedHeader::decode(ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::SharedHeader::decode", cursor, kSize));
  SharedHeader h;
  // The start is kept so that errors point at the bad field: the component at this offset, the
  // packet id two bytes further on.
  const std::size_t at = cursor.pos();
  h.component = cursor.read_u16();
  // The component is not matched against the packet id, here or in decode_body, so a printer
  // header with a core id is accepted.
  if (h.component != kComponentCore && h.component != kComponentPrinter)
    return core::fail(core::invalid_field_err<DecodeError>("try_from", "Component", "invalid value", at));
  h.packet_id = TESSEL_TRY(packet_id_try_from(cursor.read_u16(), at + 2));
  return h;
}

// The cursor must stand just behind the header. Bytes left over after the body are not an error
// here; a caller that cares has to look at the cursor afterwards.
core::DecodeResult<RdpdrPdu> RdpdrPdu::decode_body(const SharedHeader& header, ReadCursor& cursor) {
  switch (header.packet_id) {
    case PacketId::CoreServerAnnounce:
      return RdpdrPdu{TESSEL_TRY(VersionAndIdPdu::decode(cursor, VersionAndIdPduKind::ServerAnnounceRequest))};
    // The id 0x4343 serves both the client's announce reply and the server's confirmation.
    // Decoding picks the server kind, so an encoded ClientAnnounceReply comes back with a
    // different kind.
    case PacketId::CoreClientidConfirm:
      return RdpdrPdu{TESSEL_TRY(VersionAndIdPdu::decode(cursor, VersionAndIdPduKind::ServerClientIdConfirm))};
    case PacketId::CoreClientName:
      return RdpdrPdu{TESSEL_TRY(ClientNameRequest::decode(cursor))};
    case PacketId::CoreClientCapability:
    case PacketId::CoreServerCapability:
      // The id is passed on so that the decoder can record whether this is the server's request or
      // the client's response; packet_id needs that kind to encode the message again.
      return RdpdrPdu{TESSEL_TRY(CoreCapability::decode(static_cast<std::uint16_t>(header.packet_id), cursor))};
    case PacketId::CoreDevicelistAnnounce:
      return RdpdrPdu{TESSEL_TRY(ClientDeviceListAnnounce::decode(cursor))};
    case PacketId::CoreDevicelistRemove:
      return RdpdrPdu{TESSEL_TRY(ClientDeviceListRemove::decode(cursor))};
    case PacketId::CoreDeviceIoRequest:
      return RdpdrPdu{TESSEL_TRY(DeviceIoRequest::decode(cursor))};
    case PacketId::CoreUserLoggedon:
      return RdpdrPdu{UserLoggedon{}};
    case PacketId::CoreDeviceReply:
      return RdpdrPdu{TESSEL_TRY(ServerDeviceAnnounceResponse::decode(cursor))};
    case PacketId::CoreDeviceIoCompletion:
    case PacketId::PrnCacheData:
    case PacketId::PrnUsingXps:
      break;
  }
  // The longest listed name with its number, PAKID_CORE_DEVICE_IOCOMPLETION (0x4943), takes 39
  // characters plus the terminator.
  char value[64];
  std::snprintf(value, sizeof value, "%s (0x%04X)", packet_id_display(header.packet_id),
                static_cast<unsigned>(header.packet_id));
  return core::fail(core::unsupported_value_err<DecodeError>("RdpdrPdu::decode_body", "PacketId", value, cursor.pos()));
}

PacketId RdpdrPdu::packet_id() const {
  // Alternatives without an overload of their own fall to the generic one and are numbered as I/O
  // completions. That suits the fourteen response types, but a new alternative of another sort
  // would compile and go out as 0x4943 unless it gets its own overload.
  return std::visit(core::Overloaded{
                        [](const VersionAndIdPdu& p) {
                          // Any kind but the server's announcement maps to the confirm id, so
                          // ClientAnnounceReply and ServerClientIdConfirm are sent under the same
                          // number.
                          return p.kind == VersionAndIdPduKind::ServerAnnounceRequest ? PacketId::CoreServerAnnounce
                                                                                      : PacketId::CoreClientidConfirm;
                        },
                        [](const ClientNameRequest&) { return PacketId::CoreClientName; },
                        [](const CoreCapability& p) {
                          return p.kind == CoreCapabilityKind::ServerCoreCapabilityRequest
                                     ? PacketId::CoreServerCapability
                                     : PacketId::CoreClientCapability;
                        },
                        [](const ClientDeviceListAnnounce&) { return PacketId::CoreDevicelistAnnounce; },
                        [](const ClientDeviceListRemove&) { return PacketId::CoreDevicelistRemove; },
                        [](const ServerDeviceAnnounceResponse&) { return PacketId::CoreDeviceReply; },
                        [](const DeviceIoRequest&) { return PacketId::CoreDeviceIoRequest; },
                        [](const UserLoggedon&) { return PacketId::CoreUserLoggedon; },
                        [](const auto&) { return PacketId::CoreDeviceIoCompletion; },
                    },
                    value);
}

core::EncodeResult<void> RdpdrPdu::encode(WriteCursor& cursor) const {
  // Only the four header bytes are checked here. If the payload then fails for lack of room, the
  // header is already in the buffer, so the output of a failed call is incomplete.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::SharedHeader::encode", cursor, SharedHeader::kSize));
  // Printer messages too are sent with the core component.
  cursor.write_u16(kComponentCore);
  cursor.write_u16(static_cast<std::uint16_t>(packet_id()));
  return std::visit(core::Overloaded{
                        [](const UserLoggedon&) -> core::EncodeResult<void> { return {}; },
                        [&](const auto& p) -> core::EncodeResult<void> { return p.encode(cursor); },
                    },
                    value);
}

const char* RdpdrPdu::name() const {
  // With no generic overload, a new variant alternative fails to compile until it is given a name
  // here.
  return std::visit(
      core::Overloaded{
          [](const VersionAndIdPdu& p) { return p.name(); },
          [](const ClientNameRequest& p) { return p.name(); },
          [](const CoreCapability& p) { return p.name(); },
          [](const ClientDeviceListAnnounce& p) { return p.name(); },
          [](const ClientDeviceListRemove& p) { return p.name(); },
          [](const ServerDeviceAnnounceResponse& p) { return p.name(); },
          [](const DeviceIoRequest& p) { return p.name(); },
          [](const DeviceControlResponse&) { return "DR_CONTROL_RSP"; },
          [](const DeviceCreateResponse&) { return "DR_CREATE_RSP"; },
          [](const ClientDriveQueryInformationResponse&) { return "DR_DRIVE_QUERY_INFORMATION_RSP"; },
          [](const ClientDriveQuerySecurityResponse&) { return "DR_DRIVE_QUERY_SECURITY_RSP"; },
          [](const DeviceCloseResponse&) { return "DR_CLOSE_RSP"; },
          [](const ClientDriveQueryDirectoryResponse&) { return "DR_DRIVE_QUERY_DIRECTORY_RSP"; },
          [](const ClientDriveQueryVolumeInformationResponse&) { return "DR_DRIVE_QUERY_VOLUME_INFORMATION_RSP"; },
          [](const DeviceReadResponse&) { return "DR_READ_RSP"; },
          [](const DeviceWriteResponse&) { return "DR_WRITE_RSP"; },
          [](const DeviceFlushBuffersResponse&) { return "DR_FLUSH_BUFFERS_RSP"; },
          [](const ClientDriveSetInformationResponse&) { return "DR_DRIVE_SET_INFORMATION_RSP"; },
          [](const ClientDriveSetSecurityResponse&) { return "DR_DRIVE_SET_SECURITY_RSP"; },
          [](const ClientDriveNotifyChangeDirectoryResponse&) { return "DR_DRIVE_NOTIFY_CHANGE_DIRECTORY_RSP"; },
          [](const ClientDriveLockControlResponse&) { return "DR_DRIVE_LOCK_RSP"; },
          [](const UserLoggedon&) { return "UserLoggedon"; },
      },
      value);
}

std::size_t RdpdrPdu::size() const {
  // Must equal the number of bytes encode writes: a Unicode ClientNameRequest for "PC" gives 4 +
  // 18 = 22, UserLoggedon just 4.
  return SharedHeader::kSize + std::visit(core::Overloaded{
                                              [](const UserLoggedon&) -> std::size_t { return 0; },
                                              [](const auto& p) -> std::size_t { return p.size(); },
                                          },
                                          value);
}

std::string RdpdrPdu::debug() const {
  // Both overloads must return the same type, hence the explicit std::string around the literal.
  return "RdpdrPdu(" +
         std::visit(core::Overloaded{
                        [](const UserLoggedon&) { return std::string("UserLoggedon"); },
                        [](const auto& p) { return p.debug(); },
                    },
                    value) +
         ")";
}

}  // namespace tessel::rdpdr
