/*
 * Converts the opening messages of RDP device redirection, and the headers of its I/O requests and
 * replies, between wire bytes and structs, and renders them as debug text. Decoders check that a
 * fixed part is present, read its fields in wire order through a shared cursor, and stop at the
 * first error. Encoders check the room for the whole message before the first write, so a short
 * buffer is left untouched. Capability lists are handled by two local helpers that CoreCapability
 * calls once per entry. Sizes are computed from the data held, and the room checks depend on them
 * matching what is written.
 */
#include "tessel/rdpdr/pdu/efs/initialization.hpp"

#include <array>

#include "tessel/core/int.hpp"
#include "tessel/core/overloaded.hpp"
#include "tessel/rdpdr/pdu/text.hpp"

namespace tessel::rdpdr {

using core::DecodeError;
using core::EncodeError;
using core::ReadCursor;
using core::WriteCursor;

namespace {

std::string dec(std::uint64_t v) { return std::to_string(v); }

// The last entry is not a bit of its own: 0x3FFF is the union of the first fourteen entries, 0x1
// to 0x2000. The two security bits, 0x4000 and 0x8000, lie outside it.
constexpr std::array<FlagName, 17> kIoCode1Names{{
    {0x1, "RDPDR_IRP_MJ_CREATE"},
    {0x2, "RDPDR_IRP_MJ_CLEANUP"},
    {0x4, "RDPDR_IRP_MJ_CLOSE"},
    {0x8, "RDPDR_IRP_MJ_READ"},
    {0x10, "RDPDR_IRP_MJ_WRITE"},
    {0x20, "RDPDR_IRP_MJ_FLUSH_BUFFERS"},
    {0x40, "RDPDR_IRP_MJ_SHUTDOWN"},
    {0x80, "RDPDR_IRP_MJ_DEVICE_CONTROL"},
    {0x100, "RDPDR_IRP_MJ_QUERY_VOLUME_INFORMATION"},
    {0x200, "RDPDR_IRP_MJ_SET_VOLUME_INFORMATION"},
    {0x400, "RDPDR_IRP_MJ_QUERY_INFORMATION"},
    {0x800, "RDPDR_IRP_MJ_SET_INFORMATION"},
    {0x1000, "RDPDR_IRP_MJ_DIRECTORY_CONTROL"},
    {0x2000, "RDPDR_IRP_MJ_LOCK_CONTROL"},
    {0x4000, "RDPDR_IRP_MJ_QUERY_SECURITY"},
    {0x8000, "RDPDR_IRP_MJ_SET_SECURITY"},
    {0x3FFF, "REQUIRED"},
}};

constexpr std::array<FlagName, 3> kExtendedPduNames{{
    {0x1, "RDPDR_DEVICE_REMOVE_PDUS"},
    {0x2, "RDPDR_CLIENT_DISPLAY_NAME_PDU"},
    {0x4, "RDPDR_USER_LOGGEDON_PDU"},
}};

constexpr std::array<FlagName, 1> kExtraFlags1Names{{{0x1, "ENABLE_ASYNCIO"}}};

// The final return serves only a value outside the enumerators, which a cast could produce. The
// decoder range-checks the type before casting, so it does not pass one on.
const char* capability_type_name(CapabilityType type) {
  switch (type) {
    case CapabilityType::General:
      return "General";
    case CapabilityType::Printer:
      return "Printer";
    case CapabilityType::Port:
      return "Port";
    case CapabilityType::Drive:
      return "Drive";
    case CapabilityType::Smartcard:
      return "Smartcard";
  }
  return "?";
}

// Reads one header and the body it announces. Type, version and length are settled before any body
// byte is read, and a failure ends the whole list because the start of the next entry would be
// unknown.
core::DecodeResult<CapabilityMessage> decode_capability(ReadCursor& cursor) {
  TESSEL_TRY(
      core::require_remaining("tessel_rdpdr::pdu::efs::CapabilityHeader::decode", cursor, CapabilityHeader::kSize));
  // Start of the entry. The type, version and length errors below all report this offset, not that
  // of the field concerned.
  const std::size_t at = cursor.pos();
  const std::uint16_t raw_type = cursor.read_u16();
  // The enumerators cover 1 to 5 without gaps, so this range test is enough to make the cast below
  // yield a named type.
  if (raw_type < 1 || raw_type > 5)
    return core::fail(core::invalid_field_err<DecodeError>("try_from", "CapabilityType", "invalid value", at));
  CapabilityMessage cap;
  cap.header.cap_type = static_cast<CapabilityType>(raw_type);
  cap.header.length = cursor.read_u16();
  cap.header.version = cursor.read_u32();

  // Stays 0 for the four types other than General, whose entries consist of the header alone.
  // Their version is stored without being checked.
  std::size_t body = 0;
  if (cap.header.cap_type == CapabilityType::General) {
    if (cap.header.version != 1 && cap.header.version != 2)
      return core::fail(
          core::invalid_field_err<DecodeError>("GeneralCapabilitySet::decode", "Version", "invalid value", at));
    // Version 1 has six 32-bit fields before and after two 16-bit ones that share four bytes, plus
    // one more 32-bit field: 32 bytes in all. Version 2 adds a last 32-bit field, giving 36.
    body = cap.header.version == 2 ? 36 : 32;
  }
  // The length counts the header, so it must be exactly 44 for General version 2, 40 for version 1
  // and 8 for the other types. A longer entry is refused, not skipped over.
  if (cap.header.length != body + CapabilityHeader::kSize)
    return core::fail(core::invalid_field_err<DecodeError>("CapabilityMessage::decode", "CapabilityLength",
                                                           "does not match the capability type and version", at));

  switch (cap.header.cap_type) {
    case CapabilityType::General: {
      // The length field has only been compared with the expected size so far. This check makes
      // sure the bytes are really there before the unchecked reads that follow.
      TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::GeneralCapabilitySet::decode", cursor, body));
      GeneralCapabilitySet set;
      set.version = cap.header.version;
      set.os_type = cursor.read_u32();
      set.os_version = cursor.read_u32();
      set.protocol_major_version = cursor.read_u16();
      set.protocol_minor_version = cursor.read_u16();
      set.io_code_1 = IoCode1(cursor.read_u32());
      set.io_code_2 = cursor.read_u32();
      set.extended_pdu = ExtendedPdu(cursor.read_u32());
      set.extra_flags_1 = ExtraFlags1(cursor.read_u32());
      set.extra_flags_2 = cursor.read_u32();
      // Version 1 ends before this field. Reading it anyway would consume the first four bytes of
      // the next capability.
      set.special_type_device_cap = set.version == 2 ? cursor.read_u32() : 0;
      cap.capability_data = set;
      break;
    }
    case CapabilityType::Printer:
      cap.capability_data = PrinterCapability{};
      break;
    case CapabilityType::Port:
      cap.capability_data = PortCapability{};
      break;
    case CapabilityType::Drive:
      cap.capability_data = DriveCapability{};
      break;
    case CapabilityType::Smartcard:
      cap.capability_data = SmartcardCapability{};
      break;
  }
  return cap;
}

// Writes the header as stored and does not recompute it. The header's length and version must
// therefore agree with the data, as they do when the message comes from CapabilityMessage::general
// or CapabilityMessage::empty; otherwise the receiver would misjudge where the entry ends.
core::EncodeResult<void> encode_capability(const CapabilityMessage& cap, WriteCursor& cursor) {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::CapabilityMessage::encode", cursor, cap.size()));
  cursor.write_u16(static_cast<std::uint16_t>(cap.header.cap_type));
  cursor.write_u16(cap.header.length);
  cursor.write_u32(cap.header.version);
  if (const auto* set = std::get_if<GeneralCapabilitySet>(&cap.capability_data)) {
    TESSEL_TRY(
        core::require_remaining("tessel_rdpdr::pdu::efs::GeneralCapabilitySet::encode", cursor, set->body_size()));
    cursor.write_u32(set->os_type);
    cursor.write_u32(set->os_version);
    cursor.write_u16(set->protocol_major_version);
    cursor.write_u16(set->protocol_minor_version);
    cursor.write_u32(set->io_code_1.bits);
    cursor.write_u32(set->io_code_2);
    cursor.write_u32(set->extended_pdu.bits);
    cursor.write_u32(set->extra_flags_1.bits);
    cursor.write_u32(set->extra_flags_2);
    // Governed by the version in the set, not the one in the header. The condition has to agree
    // with body_size(), since the room check above relies on that figure.
    if (set->version == 2) cursor.write_u32(set->special_type_device_cap);
  }
  return {};
}

}  // namespace

// ---- VersionAndIdPdu

core::DecodeResult<VersionAndIdPdu> VersionAndIdPdu::decode(ReadCursor& cursor, VersionAndIdPduKind kind) {
  // The three messages share one layout and the kind is not among the fields read here, so the
  // caller has to supply it. It is set before the size check because name() uses it to label the
  // error.
  VersionAndIdPdu pdu;
  pdu.kind = kind;
  TESSEL_TRY(core::require_remaining(pdu.name(), cursor, kSize));
  pdu.version_major = cursor.read_u16();
  pdu.version_minor = cursor.read_u16();
  pdu.client_id = cursor.read_u32();
  return pdu;
}

core::EncodeResult<void> VersionAndIdPdu::encode(WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining(name(), cursor, kSize));
  cursor.write_u16(version_major);
  cursor.write_u16(version_minor);
  cursor.write_u32(client_id);
  return {};
}

// Also serves as the error context in decode and encode, so changing a string changes the reported
// errors. The return after the switch covers a kind outside the enumerators.
const char* VersionAndIdPdu::name() const {
  switch (kind) {
    case VersionAndIdPduKind::ServerAnnounceRequest:
      return "DR_CORE_SERVER_ANNOUNCE_REQ";
    case VersionAndIdPduKind::ClientAnnounceReply:
      return "DR_CORE_CLIENT_ANNOUNCE_RSP";
    case VersionAndIdPduKind::ServerClientIdConfirm:
      return "DR_CORE_SERVER_CLIENTID_CONFIRM";
  }
  return "DR_CORE_SERVER_ANNOUNCE_REQ";
}

std::string VersionAndIdPdu::debug() const {
  const char* k = kind == VersionAndIdPduKind::ServerAnnounceRequest ? "ServerAnnounceRequest"
                  : kind == VersionAndIdPduKind::ClientAnnounceReply ? "ClientAnnounceReply"
                                                                     : "ServerClientIdConfirm";
  return "VersionAndIdPdu { version_major: " + dec(version_major) + ", version_minor: " + dec(version_minor) +
         ", client_id: " + dec(client_id) + ", kind: " + k + " }";
}

// ---- ClientNameRequest

namespace {
// Length of the name on the wire, including its terminator: two bytes for Unicode, one otherwise.
// "PC" gives 4 + 2 = 6 or 2 + 1 = 3. Both encode() and size() use it, which keeps the length field
// and the reported size in step.
std::size_t encoded_computer_name_len(const ClientNameRequest& r) {
  return r.unicode_flag == ClientNameRequestUnicodeFlag::Unicode ? utf16_byte_len(r.computer_name) + 2
                                                                 : r.computer_name.size() + 1;
}
}  // namespace

core::DecodeResult<ClientNameRequest> ClientNameRequest::decode(ReadCursor& cursor) {
  // The 12 bytes are the flag, the code page and the name length, 32 bits each. The name is
  // checked separately once its length is known.
  TESSEL_TRY(core::require_remaining("DR_CORE_CLIENT_NAME_REQ", cursor, 12));
  const std::size_t at = cursor.pos();
  const std::uint32_t flag = cursor.read_u32();
  // Only 0 and 1 are accepted. The flag decides how the name bytes are converted, so an unknown
  // value cannot be carried further.
  if (flag > 1)
    return core::fail(
        core::invalid_field_err<DecodeError>("try_from", "ClientNameRequestUnicodeFlag", "invalid value", at));
  cursor.advance(4);  // CodePage
  const std::uint32_t len = cursor.read_u32();
  // The length comes from the peer and counts bytes, not characters. It must fit in what remains
  // before the slice is taken.
  TESSEL_TRY(core::require_remaining("DR_CORE_CLIENT_NAME_REQ", cursor, len));
  // Taken before the slice moves the cursor, so that the conversion is given the position where
  // the name begins.
  const std::size_t name_at = cursor.pos();
  core::Bytes bytes = cursor.read_slice(len);
  ClientNameRequest r;
  r.unicode_flag = static_cast<ClientNameRequestUnicodeFlag>(flag);
  r.computer_name = r.unicode_flag == ClientNameRequestUnicodeFlag::Unicode ? TESSEL_TRY(utf16_strict(bytes, name_at))
                                                                            : TESSEL_TRY(utf8_strict(bytes, name_at));
  return r;
}

core::EncodeResult<void> ClientNameRequest::encode(WriteCursor& cursor) const {
  const std::size_t len = encoded_computer_name_len(*this);
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::ClientNameRequest::encode", cursor, 12 + len));
  // Narrowed before the first write, so a name too long for the 32-bit length field fails without
  // leaving a partial message.
  auto len32 = core::try_narrow<std::uint32_t>(len);
  if (!len32)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(
        "tessel_rdpdr::pdu::efs::ClientNameRequest::encode", "encoded computer name length", "too many elements",
        cursor.pos(), len32.error()));
  cursor.write_u32(static_cast<std::uint32_t>(unicode_flag));
  cursor.write_u32(0);  // CodePage
  cursor.write_u32(*len32);
  // Each branch writes a terminator of its own width, which the length above already includes. The
  // non-Unicode branch copies the stored bytes unchanged.
  if (unicode_flag == ClientNameRequestUnicodeFlag::Unicode) {
    write_utf16(cursor, computer_name);
    cursor.write_u16(0);
  } else {
    cursor.write_slice(core::Bytes(reinterpret_cast<const std::uint8_t*>(computer_name.data()), computer_name.size()));
    cursor.write_u8(0);
  }
  return {};
}

std::size_t ClientNameRequest::size() const { return 12 + encoded_computer_name_len(*this); }

// Puts the computer name into the text in full and without escaping, so a quote in the name
// appears as it is.
std::string ClientNameRequest::debug() const {
  return std::string("ClientNameRequest { unicode_flag: ") +
         (unicode_flag == ClientNameRequestUnicodeFlag::Unicode ? "Unicode" : "Ascii") + ", computer_name: \"" +
         computer_name + "\" }";
}

// ---- capabilities

std::string IoCode1::debug() const { return flags_debug("IoCode1", bits, kIoCode1Names); }
std::string ExtendedPdu::debug() const { return flags_debug("ExtendedPdu", bits, kExtendedPduNames); }
std::string ExtraFlags1::debug() const { return flags_debug("ExtraFlags1", bits, kExtraFlags1Names); }

std::string CapabilityHeader::debug() const {
  return std::string("CapabilityHeader { cap_type: ") + capability_type_name(cap_type) + ", length: " + dec(length) +
         ", version: " + dec(version) + " }";
}

std::string GeneralCapabilitySet::debug() const {
  return "GeneralCapabilitySet { version: " + dec(version) + ", os_type: " + dec(os_type) +
         ", os_version: " + dec(os_version) + ", protocol_major_version: " + dec(protocol_major_version) +
         ", protocol_minor_version: " + dec(protocol_minor_version) + ", io_code_1: " + io_code_1.debug() +
         ", io_code_2: " + dec(io_code_2) + ", extended_pdu: " + extended_pdu.debug() +
         ", extra_flags_1: " + extra_flags_1.debug() + ", extra_flags_2: " + dec(extra_flags_2) +
         ", special_type_device_cap: " + dec(special_type_device_cap) + " }";
}

// Derives the header from the set, so length and version cannot disagree with the body. With a
// 36-byte version 2 body the length is 44, the value decode_capability expects.
CapabilityMessage CapabilityMessage::general(const GeneralCapabilitySet& set) {
  return {CapabilityHeader{CapabilityType::General, static_cast<std::uint16_t>(8 + set.body_size()), set.version}, set};
}

// Builds an entry that is only a header, hence the length of 8. The printer value is a starting
// point that the switch replaces with the alternative for the type.
CapabilityMessage CapabilityMessage::empty(CapabilityType type, std::uint32_t version) {
  CapabilityMessage cap{CapabilityHeader{type, 8, version}, PrinterCapability{}};
  switch (type) {
    case CapabilityType::Printer:
      cap.capability_data = PrinterCapability{};
      break;
    case CapabilityType::Port:
      cap.capability_data = PortCapability{};
      break;
    case CapabilityType::Drive:
      cap.capability_data = DriveCapability{};
      break;
    case CapabilityType::Smartcard:
      cap.capability_data = SmartcardCapability{};
      break;
    case CapabilityType::General:
      // General always has a body, so the header-only entry is replaced as a whole. The version
      // argument is dropped here and the version of a default set is used instead.
      cap = general(GeneralCapabilitySet{});
      break;
  }
  return cap;
}

// Works from the data held and ignores header.length, so the room check in encode_capability
// matches the bytes that are written.
std::size_t CapabilityMessage::size() const {
  if (const auto* set = std::get_if<GeneralCapabilitySet>(&capability_data)) return 8 + set->body_size();
  return 8;
}

std::string CapabilityMessage::debug() const {
  std::string data = std::visit(core::Overloaded{
                                    [](const GeneralCapabilitySet& s) { return "General(" + s.debug() + ")"; },
                                    [](const PrinterCapability&) { return std::string("Printer"); },
                                    [](const PortCapability&) { return std::string("Port"); },
                                    [](const DriveCapability&) { return std::string("Drive"); },
                                    [](const SmartcardCapability&) { return std::string("Smartcard"); },
                                },
                                capability_data);
  return "CapabilityMessage { header: " + header.debug() + ", capability_data: " + data + " }";
}

// The packet id is not read here; the caller passes it, and it alone tells a request from a
// response. The kind is set before the first size check because name() depends on it.
core::DecodeResult<CoreCapability> CoreCapability::decode(std::uint16_t packet_id, ReadCursor& cursor) {
  CoreCapability pdu;
  if (packet_id == 0x4350) {
    pdu.kind = CoreCapabilityKind::ClientCoreCapabilityResponse;
  } else if (packet_id == 0x5350) {
    pdu.kind = CoreCapabilityKind::ServerCoreCapabilityRequest;
  } else {
    return core::fail(
        core::invalid_field_err<DecodeError>("CoreCapability::decode", "PacketId", "invalid value", cursor.pos()));
  }
  TESSEL_TRY(core::require_remaining(pdu.name(), cursor, 4));
  const std::uint16_t count = cursor.read_u16();
  cursor.advance(2);  // padding
  // No reserve from the count: each entry needs at least 8 bytes, which the decoder checks.
  for (std::uint16_t k = 0; k < count; ++k) pdu.capabilities.push_back(TESSEL_TRY(decode_capability(cursor)));
  return pdu;
}

core::EncodeResult<void> CoreCapability::encode(WriteCursor& cursor) const {
  // Covers the count, the padding and every entry together, so the checks made for single entries
  // later do not run short halfway through the list.
  TESSEL_TRY(core::require_remaining(name(), cursor, size()));
  // The count field has 16 bits, so 65535 entries is the limit. The check comes before any write.
  auto count = core::try_narrow<std::uint16_t>(capabilities.size());
  if (!count)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(
        "CoreCapability", "numCapabilities", "too many elements", cursor.pos(), count.error()));
  cursor.write_u16(*count);
  cursor.write_u16(0);
  for (const CapabilityMessage& cap : capabilities) TESSEL_TRY(encode_capability(cap, cursor));
  return {};
}

const char* CoreCapability::name() const {
  return kind == CoreCapabilityKind::ServerCoreCapabilityRequest ? "DR_CORE_CAPABILITY_REQ" : "DR_CORE_CAPABILITY_RSP";
}

std::size_t CoreCapability::size() const {
  // The count and the padding, two bytes each.
  std::size_t n = 4;
  for (const CapabilityMessage& cap : capabilities) n += cap.size();
  return n;
}

std::string CoreCapability::debug() const {
  std::string out = "CoreCapability { capabilities: [";
  for (std::size_t k = 0; k < capabilities.size(); ++k) {
    if (k) out += ", ";
    out += capabilities[k].debug();
  }
  out += std::string("], kind: ") +
         (kind == CoreCapabilityKind::ServerCoreCapabilityRequest ? "ServerCoreCapabilityRequest"
                                                                  : "ClientCoreCapabilityResponse") +
         " }";
  return out;
}

// ---- I/O request and completion headers

core::DecodeResult<MajorFunction> major_function_try_from(std::uint32_t value, std::size_t offset) {
  switch (value) {
    case 0x00:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0x11:
    case 0x14:
    case 0x15:
      return static_cast<MajorFunction>(value);
    default:
      return core::fail(core::invalid_field_err<DecodeError>("try_from", "MajorFunction", "unsupported value", offset));
  }
}

// Has no default label, so a compiler that warns about unhandled enumerators can point at a
// missing one. The question mark is for a value outside the enumeration.
const char* major_function_name(MajorFunction major) {
  switch (major) {
    case MajorFunction::Create:
      return "Create";
    case MajorFunction::Close:
      return "Close";
    case MajorFunction::Read:
      return "Read";
    case MajorFunction::Write:
      return "Write";
    case MajorFunction::QueryInformation:
      return "QueryInformation";
    case MajorFunction::SetInformation:
      return "SetInformation";
    case MajorFunction::FlushBuffers:
      return "FlushBuffers";
    case MajorFunction::QueryVolumeInformation:
      return "QueryVolumeInformation";
    case MajorFunction::SetVolumeInformation:
      return "SetVolumeInformation";
    case MajorFunction::DirectoryControl:
      return "DirectoryControl";
    case MajorFunction::DeviceControl:
      return "DeviceControl";
    case MajorFunction::LockControl:
      return "LockControl";
    case MajorFunction::QuerySecurity:
      return "QuerySecurity";
    case MajorFunction::SetSecurity:
      return "SetSecurity";
  }
  return "?";
}

// Minor codes are not validated on decode, so a value without a name is shown in hexadecimal
// instead of being treated as an error.
std::string MinorFunction::debug() const {
  if (value == IRP_MN_QUERY_DIRECTORY) return "IRP_MN_QUERY_DIRECTORY";
  if (value == IRP_MN_NOTIFY_CHANGE_DIRECTORY) return "IRP_MN_NOTIFY_CHANGE_DIRECTORY";
  return "MinorFunction(" + hex_u32_upper(value) + ")";
}

// Reads only the common header of a request. The cursor is left just behind it, where data
// specific to the major function would follow.
core::DecodeResult<DeviceIoRequest> DeviceIoRequest::decode(ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("DR_DEVICE_IOREQUEST", cursor, kSize));
  DeviceIoRequest r;
  r.device_id = cursor.read_u32();
  r.file_id = cursor.read_u32();
  r.completion_id = cursor.read_u32();
  // Remembers where the major function starts, since reading it moves the cursor on. An
  // unsupported code is then reported at its own position, 12 bytes into the header.
  const std::size_t at = cursor.pos();
  r.major_function = TESSEL_TRY(major_function_try_from(cursor.read_u32(), at));
  r.minor_function.value = cursor.read_u32();
  return r;
}

// Writes the five fields in the order decode reads them. The major function goes out as its
// numeric value, so the enumerators have to keep their wire numbers.
core::EncodeResult<void> DeviceIoRequest::encode(WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::DeviceIoRequest::encode", cursor, kSize));
  cursor.write_u32(device_id);
  cursor.write_u32(file_id);
  cursor.write_u32(completion_id);
  cursor.write_u32(static_cast<std::uint32_t>(major_function));
  cursor.write_u32(minor_function.value);
  return {};
}

std::string DeviceIoRequest::debug() const {
  return "DeviceIoRequest { device_id: " + dec(device_id) + ", file_id: " + dec(file_id) +
         ", completion_id: " + dec(completion_id) + ", major_function: " + major_function_name(major_function) +
         ", minor_function: " + minor_function.debug() + " }";
}

namespace {
// Used for debug text only. The lookup is a linear scan, so the ascending order is for readers and
// a status missing here still prints.
constexpr std::array<FlagName, 27> kNtStatusNames{{
    {0x00000000, "STATUS_SUCCESS"},
    {0x80000005, "STATUS_BUFFER_OVERFLOW"},
    {0x80000006, "STATUS_NO_MORE_FILES"},
    {0xC0000001, "STATUS_UNSUCCESSFUL"},
    {0xC0000002, "STATUS_NOT_IMPLEMENTED"},
    {0xC0000008, "STATUS_INVALID_HANDLE"},
    {0xC000000D, "STATUS_INVALID_PARAMETER"},
    {0xC000000F, "STATUS_NO_SUCH_FILE"},
    {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
    {0xC0000011, "STATUS_END_OF_FILE"},
    {0xC0000022, "STATUS_ACCESS_DENIED"},
    {0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
    {0xC0000033, "STATUS_OBJECT_NAME_INVALID"},
    {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {0xC0000035, "STATUS_OBJECT_NAME_COLLISION"},
    {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {0xC0000043, "STATUS_SHARING_VIOLATION"},
    {0xC0000055, "STATUS_LOCK_NOT_GRANTED"},
    {0xC0000056, "STATUS_DELETE_PENDING"},
    {0xC0000061, "STATUS_PRIVILEGE_NOT_HELD"},
    {0xC000007F, "STATUS_DISK_FULL"},
    {0xC00000A2, "STATUS_MEDIA_WRITE_PROTECTED"},
    {0xC00000BA, "STATUS_FILE_IS_A_DIRECTORY"},
    {0xC00000BB, "STATUS_NOT_SUPPORTED"},
    {0xC0000101, "STATUS_DIRECTORY_NOT_EMPTY"},
    {0xC0000103, "STATUS_NOT_A_DIRECTORY"},
    {0xC0000120, "STATUS_CANCELLED"},
}};
}  // namespace

// Returns the first name whose value matches exactly. Statuses are whole codes and not sets of
// bits, so they are compared for equality and never combined.
std::string NtStatus::debug() const {
  for (const FlagName& n : kNtStatusNames)
    if (n.bits == value) return n.name;
  return "NtStatus(" + hex_u32_upper(value) + ")";
}

// Writes only the header of a reply: device, completion id and status. The completion id should be
// the one from the request, because that is how the server pairs a reply with what it asked. Any
// result data has to be written after this by the caller.
core::EncodeResult<void> DeviceIoResponse::encode(WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::DeviceIoResponse::encode", cursor, kSize));
  cursor.write_u32(device_id);
  cursor.write_u32(completion_id);
  cursor.write_u32(io_status.value);
  return {};
}

std::string DeviceIoResponse::debug() const {
  return "DeviceIoResponse { device_id: " + dec(device_id) + ", completion_id: " + dec(completion_id) +
         ", io_status: " + io_status.debug() + " }";
}

}  // namespace tessel::rdpdr
