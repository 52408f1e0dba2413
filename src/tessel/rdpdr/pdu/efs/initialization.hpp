// The initialization records of the device-redirection channel (announce, client name,
// capabilities) and the headers of I/O requests and completions.
//
// Every record here is little-endian and follows the core's codec rules: decoders read from a
// cursor standing after the 4-byte shared header and leave bytes after the record alone; encoders
// check the room for the whole record first. Contexts, fields and reasons of the errors are the
// literal texts that callers and tests compare.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::rdpdr {

enum class VersionAndIdPduKind { ServerAnnounceRequest, ClientAnnounceReply, ServerClientIdConfirm };

// Server Announce, Client Announce Reply and Server Client ID Confirm share one layout; the kind
// is not on the wire.
struct VersionAndIdPdu {
  static constexpr std::size_t kSize = 8;

  std::uint16_t version_major = 0;
  std::uint16_t version_minor = 0;
  std::uint32_t client_id = 0;
  VersionAndIdPduKind kind = VersionAndIdPduKind::ServerAnnounceRequest;

  // NotEnoughBytes with the kind's name as context (8).
  static core::DecodeResult<VersionAndIdPdu> decode(core::ReadCursor& cursor, VersionAndIdPduKind kind);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const;
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const VersionAndIdPdu&) const = default;
};

enum class ClientNameRequestUnicodeFlag : std::uint32_t { Ascii = 0, Unicode = 1 };

struct ClientNameRequest {
  ClientNameRequestUnicodeFlag unicode_flag = ClientNameRequestUnicodeFlag::Unicode;
  std::string computer_name;

  // NotEnoughBytes "DR_CORE_CLIENT_NAME_REQ" (12, then ComputerNameLen); InvalidField "try_from" /
  // "ClientNameRequestUnicodeFlag" for a flag above 1; the text errors of a name that is not valid
  // in its encoding.
  static core::DecodeResult<ClientNameRequest> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DR_CORE_CLIENT_NAME_REQ"; }
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const ClientNameRequest&) const = default;
};

enum class CapabilityType : std::uint16_t { General = 1, Printer = 2, Port = 3, Drive = 4, Smartcard = 5 };

struct CapabilityHeader {
  static constexpr std::size_t kSize = 8;

  CapabilityType cap_type = CapabilityType::General;
  std::uint16_t length = 0;  // the whole capability, these 8 bytes included
  std::uint32_t version = 0;

  std::string debug() const;
  bool operator==(const CapabilityHeader&) const = default;
};

struct IoCode1 : core::Flags<IoCode1, std::uint32_t> {
  using Flags::Flags;
  static const IoCode1 RDPDR_IRP_MJ_CREATE, RDPDR_IRP_MJ_CLEANUP, RDPDR_IRP_MJ_CLOSE, RDPDR_IRP_MJ_READ,
      RDPDR_IRP_MJ_WRITE, RDPDR_IRP_MJ_FLUSH_BUFFERS, RDPDR_IRP_MJ_SHUTDOWN, RDPDR_IRP_MJ_DEVICE_CONTROL,
      RDPDR_IRP_MJ_QUERY_VOLUME_INFORMATION, RDPDR_IRP_MJ_SET_VOLUME_INFORMATION, RDPDR_IRP_MJ_QUERY_INFORMATION,
      RDPDR_IRP_MJ_SET_INFORMATION, RDPDR_IRP_MJ_DIRECTORY_CONTROL, RDPDR_IRP_MJ_LOCK_CONTROL,
      RDPDR_IRP_MJ_QUERY_SECURITY, RDPDR_IRP_MJ_SET_SECURITY, REQUIRED;
  std::string debug() const;
};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_CREATE{0x1};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_CLEANUP{0x2};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_CLOSE{0x4};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_READ{0x8};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_WRITE{0x10};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_FLUSH_BUFFERS{0x20};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_SHUTDOWN{0x40};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_DEVICE_CONTROL{0x80};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_QUERY_VOLUME_INFORMATION{0x100};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_SET_VOLUME_INFORMATION{0x200};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_QUERY_INFORMATION{0x400};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_SET_INFORMATION{0x800};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_DIRECTORY_CONTROL{0x1000};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_LOCK_CONTROL{0x2000};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_QUERY_SECURITY{0x4000};
inline constexpr IoCode1 IoCode1::RDPDR_IRP_MJ_SET_SECURITY{0x8000};
inline constexpr IoCode1 IoCode1::REQUIRED{0x3FFF};

struct ExtendedPdu : core::Flags<ExtendedPdu, std::uint32_t> {
  using Flags::Flags;
  static const ExtendedPdu RDPDR_DEVICE_REMOVE_PDUS, RDPDR_CLIENT_DISPLAY_NAME_PDU, RDPDR_USER_LOGGEDON_PDU;
  std::string debug() const;
};
inline constexpr ExtendedPdu ExtendedPdu::RDPDR_DEVICE_REMOVE_PDUS{0x1};
inline constexpr ExtendedPdu ExtendedPdu::RDPDR_CLIENT_DISPLAY_NAME_PDU{0x2};
inline constexpr ExtendedPdu ExtendedPdu::RDPDR_USER_LOGGEDON_PDU{0x4};

struct ExtraFlags1 : core::Flags<ExtraFlags1, std::uint32_t> {
  using Flags::Flags;
  static const ExtraFlags1 ENABLE_ASYNCIO;
  std::string debug() const;
};
inline constexpr ExtraFlags1 ExtraFlags1::ENABLE_ASYNCIO{0x1};

// The body of the general capability: 32 bytes for version 1, 36 (with SpecialTypeDeviceCap) for
// version 2. `version` is the header's and is not written by the set itself.
struct GeneralCapabilitySet {
  std::uint32_t version = 2;
  std::uint32_t os_type = 0;
  std::uint32_t os_version = 0;
  std::uint16_t protocol_major_version = 1;
  std::uint16_t protocol_minor_version = 0;
  IoCode1 io_code_1;
  std::uint32_t io_code_2 = 0;
  ExtendedPdu extended_pdu;
  ExtraFlags1 extra_flags_1;
  std::uint32_t extra_flags_2 = 0;
  std::uint32_t special_type_device_cap = 0;

  std::size_t body_size() const { return version == 2 ? 36 : 32; }
  std::string debug() const;
  bool operator==(const GeneralCapabilitySet&) const = default;
};

// The capability data: the general set, or one of the four capabilities without a body.
struct PrinterCapability {
  bool operator==(const PrinterCapability&) const = default;
};
struct PortCapability {
  bool operator==(const PortCapability&) const = default;
};
struct DriveCapability {
  bool operator==(const DriveCapability&) const = default;
};
struct SmartcardCapability {
  bool operator==(const SmartcardCapability&) const = default;
};
using RdpdrCapabilityData =
    std::variant<GeneralCapabilitySet, PrinterCapability, PortCapability, DriveCapability, SmartcardCapability>;

struct CapabilityMessage {
  CapabilityHeader header;
  RdpdrCapabilityData capability_data;

  // The capabilities the channel builds: general version 2 with length 44, the others length 8.
  static CapabilityMessage general(const GeneralCapabilitySet& set);
  static CapabilityMessage empty(CapabilityType type, std::uint32_t version);

  // Bytes written: 8, 40 or 44.
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const CapabilityMessage&) const = default;
};

enum class CoreCapabilityKind { ServerCoreCapabilityRequest, ClientCoreCapabilityResponse };

struct CoreCapability {
  std::vector<CapabilityMessage> capabilities;
  CoreCapabilityKind kind = CoreCapabilityKind::ClientCoreCapabilityResponse;

  // The packet id chooses the kind (InvalidField "CoreCapability::decode" / "PacketId" for any other
  // than 0x4350 and 0x5350). Then NotEnoughBytes with the kind's name (4), for a capability header
  // ("tessel_rdpdr::pdu::efs::CapabilityHeader::decode", 8) or a general body
  // ("tessel_rdpdr::pdu::efs::GeneralCapabilitySet::decode", 32 or 36); InvalidField "try_from" /
  // "CapabilityType" for a type outside 1 to 5, "GeneralCapabilitySet::decode" / "Version" for a
  // general version other than 1 and 2, "CapabilityMessage::decode" / "CapabilityLength" when the
  // length does not match the type and version. Any failure aborts the whole list.
  static core::DecodeResult<CoreCapability> decode(std::uint16_t packet_id, core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const;
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const CoreCapability&) const = default;
};

// The capability list a client announces.
struct Capabilities {
  std::vector<CapabilityMessage> list;
  bool operator==(const Capabilities&) const = default;
};

enum class MajorFunction : std::uint32_t {
  Create = 0x00,
  Close = 0x02,
  Read = 0x03,
  Write = 0x04,
  QueryInformation = 0x05,
  SetInformation = 0x06,
  FlushBuffers = 0x09,
  QueryVolumeInformation = 0x0A,
  SetVolumeInformation = 0x0B,
  DirectoryControl = 0x0C,
  DeviceControl = 0x0E,
  LockControl = 0x11,
  QuerySecurity = 0x14,
  SetSecurity = 0x15,
};

// InvalidField "try_from" / "MajorFunction" / "unsupported value" for a value not in the table.
core::DecodeResult<MajorFunction> major_function_try_from(std::uint32_t value, std::size_t offset);
const char* major_function_name(MajorFunction major);

// Any value; two are named.
struct MinorFunction {
  static constexpr std::uint32_t IRP_MN_QUERY_DIRECTORY = 1;
  static constexpr std::uint32_t IRP_MN_NOTIFY_CHANGE_DIRECTORY = 2;

  std::uint32_t value = 0;
  std::string debug() const;
  bool operator==(const MinorFunction&) const = default;
};

// DR_DEVICE_IOREQUEST: 20 bytes after the shared header.
struct DeviceIoRequest {
  static constexpr std::size_t kSize = 20;

  std::uint32_t device_id = 0;
  std::uint32_t file_id = 0;
  std::uint32_t completion_id = 0;
  MajorFunction major_function = MajorFunction::Create;
  MinorFunction minor_function;

  // NotEnoughBytes "DR_DEVICE_IOREQUEST" (20); the MajorFunction error of `major_function_try_from`.
  static core::DecodeResult<DeviceIoRequest> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DR_DEVICE_IOREQUEST"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const DeviceIoRequest&) const = default;
};

// A status code: named values and any other.
struct NtStatus {
  static const NtStatus STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW, STATUS_NO_MORE_FILES, STATUS_UNSUCCESSFUL,
      STATUS_NOT_IMPLEMENTED, STATUS_INVALID_HANDLE, STATUS_INVALID_PARAMETER, STATUS_NO_SUCH_FILE,
      STATUS_INVALID_DEVICE_REQUEST, STATUS_END_OF_FILE, STATUS_ACCESS_DENIED, STATUS_BUFFER_TOO_SMALL,
      STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_NAME_COLLISION,
      STATUS_OBJECT_PATH_NOT_FOUND, STATUS_SHARING_VIOLATION, STATUS_LOCK_NOT_GRANTED, STATUS_DELETE_PENDING,
      STATUS_PRIVILEGE_NOT_HELD, STATUS_DISK_FULL, STATUS_MEDIA_WRITE_PROTECTED, STATUS_FILE_IS_A_DIRECTORY,
      STATUS_NOT_SUPPORTED, STATUS_DIRECTORY_NOT_EMPTY, STATUS_NOT_A_DIRECTORY, STATUS_CANCELLED;

  std::uint32_t value = 0;
  // The name, or "NtStatus(0xC0000099)" for a value without one.
  std::string debug() const;
  bool operator==(const NtStatus&) const = default;
};
inline constexpr NtStatus NtStatus::STATUS_SUCCESS{0x00000000};
inline constexpr NtStatus NtStatus::STATUS_BUFFER_OVERFLOW{0x80000005};
inline constexpr NtStatus NtStatus::STATUS_NO_MORE_FILES{0x80000006};
inline constexpr NtStatus NtStatus::STATUS_UNSUCCESSFUL{0xC0000001};
inline constexpr NtStatus NtStatus::STATUS_NOT_IMPLEMENTED{0xC0000002};
inline constexpr NtStatus NtStatus::STATUS_INVALID_HANDLE{0xC0000008};
inline constexpr NtStatus NtStatus::STATUS_INVALID_PARAMETER{0xC000000D};
inline constexpr NtStatus NtStatus::STATUS_NO_SUCH_FILE{0xC000000F};
inline constexpr NtStatus NtStatus::STATUS_INVALID_DEVICE_REQUEST{0xC0000010};
inline constexpr NtStatus NtStatus::STATUS_END_OF_FILE{0xC0000011};
inline constexpr NtStatus NtStatus::STATUS_ACCESS_DENIED{0xC0000022};
inline constexpr NtStatus NtStatus::STATUS_BUFFER_TOO_SMALL{0xC0000023};
inline constexpr NtStatus NtStatus::STATUS_OBJECT_NAME_INVALID{0xC0000033};
inline constexpr NtStatus NtStatus::STATUS_OBJECT_NAME_NOT_FOUND{0xC0000034};
inline constexpr NtStatus NtStatus::STATUS_OBJECT_NAME_COLLISION{0xC0000035};
inline constexpr NtStatus NtStatus::STATUS_OBJECT_PATH_NOT_FOUND{0xC000003A};
inline constexpr NtStatus NtStatus::STATUS_SHARING_VIOLATION{0xC0000043};
inline constexpr NtStatus NtStatus::STATUS_LOCK_NOT_GRANTED{0xC0000055};
inline constexpr NtStatus NtStatus::STATUS_DELETE_PENDING{0xC0000056};
inline constexpr NtStatus NtStatus::STATUS_PRIVILEGE_NOT_HELD{0xC0000061};
inline constexpr NtStatus NtStatus::STATUS_DISK_FULL{0xC000007F};
inline constexpr NtStatus NtStatus::STATUS_MEDIA_WRITE_PROTECTED{0xC00000A2};
inline constexpr NtStatus NtStatus::STATUS_FILE_IS_A_DIRECTORY{0xC00000BA};
inline constexpr NtStatus NtStatus::STATUS_NOT_SUPPORTED{0xC00000BB};
inline constexpr NtStatus NtStatus::STATUS_DIRECTORY_NOT_EMPTY{0xC0000101};
inline constexpr NtStatus NtStatus::STATUS_NOT_A_DIRECTORY{0xC0000103};
inline constexpr NtStatus NtStatus::STATUS_CANCELLED{0xC0000120};

// DR_DEVICE_IOCOMPLETION header: 12 bytes after the shared header.
struct DeviceIoResponse {
  static constexpr std::size_t kSize = 12;

  std::uint32_t device_id = 0;
  std::uint32_t completion_id = 0;
  NtStatus io_status;

  // The completion for a request: its device and completion ids.
  static DeviceIoResponse for_request(const DeviceIoRequest& req, NtStatus status) {
    return {req.device_id, req.completion_id, status};
  }

  // NotEnoughBytes "tessel_rdpdr::pdu::efs::DeviceIoResponse::encode" (12).
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const DeviceIoResponse&) const = default;
};

}  // namespace tessel::rdpdr
