/*
 * Reads, writes and describes the PDUs of the dynamic channel protocol. A server or client family
 * decoder reads the one-byte header, picks the record by its command and hands the header on,
 * since its two small codes give the widths of the channel ID and of the total length that follow.
 * Each record checks that the cursor has room before it reads or writes fixed fields, and the
 * first failure is returned to the caller. Decoded channel data is a view of the input, so it must
 * be turned into an owned copy to outlive that input. Encoders take the widths from the stored
 * header, which therefore has to suit the values.
 */
#include "tessel/dvc/pdu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "tessel/core/int.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::dvc {

using core::DecodeError;
using core::EncodeError;
using core::fail;

namespace {

// The room for the fixed integer fields, checked before any of them is read; an invalid width
// code counts as 0 here and fails when its field is read.
core::DecodeResult<void> require_fields(const char* context, const core::ReadCursor& cursor, std::size_t width) {
  return core::require_remaining(context, cursor, width);
}

// Soft-Sync PDUs have no channel ID or length sized by the header, so both codes must be 0: 0x80
// passes, 0x84 (sp 1) fails. `offset` is the place of the header byte, already consumed by then.
core::DecodeResult<void> expect_zero_cb_id_and_sp(const char* context, Header header, std::size_t offset) {
  if (header.cb_id.code != 0 || header.sp != 0)
    return fail(core::invalid_field_err<DecodeError>(context, "Header", "cbId and Sp must be zero", offset));
  return {};
}

// Prints the size alone, so channel contents stay out of debug text.
std::string bytes_debug(const DataBytes& data) { return fmt::format("[{} bytes]", data.size()); }

template <class T>
std::string ids_debug(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    // Decided at compile time: integers have no `debug()`, so the other branch must not be
    // compiled for them.
    if constexpr (std::is_integral_v<T>) {
      out += std::to_string(values[i]);
    } else {
      out += values[i].debug();
    }
  }
  return out + "]";
}

const char* caps_version_name(CapsVersion v) {
  switch (v) {
    case CapsVersion::V1:
      return "V1";
    case CapsVersion::V2:
      return "V2";
    case CapsVersion::V3:
      return "V3";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// `offset` is where the field began; the caller notes it before reading, because the cursor has
// moved on by the time the value is judged. The range check has to come before the cast, which
// accepts any number.
core::DecodeResult<CapsVersion> caps_version_from_u16(std::uint16_t value, std::size_t offset) {
  if (value < 1 || value > 3)
    return fail(
        core::invalid_field_err<DecodeError>("CapsVersion::try_from", "CapsVersion", "invalid version", offset));
  return static_cast<CapsVersion>(value);
}

}  // namespace

// ---- fields ----

core::DecodeResult<std::uint32_t> FieldType::decode_val(core::ReadCursor& cursor) const {
  static constexpr const char* kCtx = "FieldType::decode_val";
  // `Header::decode` lets code 3 through, so it is refused here, when a field of that width is
  // read. A PDU that makes no use of the code, such as Data with its sp, decodes whatever the code
  // is.
  if (code > 2)
    return fail(core::invalid_field_err<DecodeError>(kCtx, "FieldType", "invalid field type", cursor.pos()));
  TESSEL_TRY(core::require_remaining(kCtx, cursor, width()));
  switch (code) {
    case 0:
      return cursor.read_u8();
    case 1:
      return cursor.read_u16();
    // Code 2, as anything higher was refused above.
    default:
      return cursor.read_u32();
  }
}

core::EncodeResult<void> FieldType::encode_val(std::uint32_t value, core::WriteCursor& cursor) const {
  static constexpr const char* kCtx = "FieldType::encode_val";
  if (code > 2)
    return fail(core::invalid_field_err<EncodeError>(kCtx, "FieldType", "invalid field type", cursor.pos()));
  // A value too large for the width is an error and is not truncated: channel 300 with code 0
  // fails, with code 1 it is written as 2C 01. Code 2 takes any 32-bit value.
  if ((code == 0 && value > 0xFF) || (code == 1 && value > 0xFFFF))
    return fail(core::invalid_field_err_with_source<EncodeError>(kCtx, "FieldType::encode", "too many elements",
                                                                 cursor.pos(), error::IntConversionError{}));
  TESSEL_TRY(core::require_remaining(kCtx, cursor, width()));
  switch (code) {
    case 0:
      cursor.write_u8(static_cast<std::uint8_t>(value));
      break;
    case 1:
      cursor.write_u16(static_cast<std::uint16_t>(value));
      break;
    default:
      cursor.write_u32(value);
  }
  return {};
}

std::string FieldType::debug() const { return fmt::format("FieldType({})", code); }

// These names also appear in the errors of the family decoders. There is no default case, so
// compilers that check enum switches can report a command added without a name.
const char* cmd_name(Cmd cmd) {
  switch (cmd) {
    case Cmd::Create:
      return "Create";
    case Cmd::DataFirst:
      return "DataFirst";
    case Cmd::Data:
      return "Data";
    case Cmd::Close:
      return "Close";
    case Cmd::Capability:
      return "Capability";
    case Cmd::DataFirstCompressed:
      return "DataFirstCompressed";
    case Cmd::DataCompressed:
      return "DataCompressed";
    case Cmd::SoftSyncRequest:
      return "SoftSyncRequest";
    case Cmd::SoftSyncResponse:
      return "SoftSyncResponse";
  }
  return "?";
}

// A header's top four bits can hold 0 to 15, and only 1 to 9 are commands. The error has no offset
// because this function sees the value and not the cursor.
core::DecodeResult<Cmd> cmd_from_u8(std::uint8_t value) {
  if (value < 1 || value > 9)
    return fail(core::invalid_field_err<DecodeError>("Cmd::try_from", "Cmd", "invalid cmd", std::nullopt));
  return static_cast<Cmd>(value);
}

core::DecodeResult<Header> Header::decode(core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("Header::decode", cursor, kSize));
  const std::uint8_t byte = cursor.read_u8();
  const Cmd cmd = TESSEL_TRY(cmd_from_u8(byte >> 4));
  // For 0x25 the command is 2 (DataFirst), sp is 1 and the ID code is 1: a two-byte channel ID,
  // then a two-byte length.
  return Header{FieldType{static_cast<std::uint8_t>(byte & 3)}, static_cast<std::uint8_t>((byte >> 2) & 3), cmd};
}

std::string Header::debug() const {
  return fmt::format("Header {{ cb_id: {}, sp: {}, cmd: {} }}", cb_id.debug(), sp, cmd_name(cmd));
}

std::string SoftSyncTunnelType::debug() const { return fmt::format("SoftSyncTunnelType({})", value); }

// ---- payloads ----

DataBytes DataBytes::shared(std::shared_ptr<const std::vector<std::uint8_t>> buffer, std::size_t offset,
                            std::size_t length) {
  // The view has to be taken before `buffer` is moved from. It stays valid afterwards because the
  // move hands over the pointer and leaves the bytes in place. `buffer` must not be null, and the
  // range must lie within it, as neither is checked here.
  const core::Bytes view = core::Bytes(*buffer).subspan(offset, length);
  return DataBytes(view, std::move(buffer));
}

DataBytes DataBytes::owned(std::vector<std::uint8_t> bytes) {
  auto buffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Read before the call below: the order in which arguments are evaluated is unspecified, so
  // `buffer->size()` beside the move could find a null pointer.
  const std::size_t n = buffer->size();
  return shared(std::move(buffer), 0, n);
}

DataBytes DataBytes::into_owned() && {
  // Data that already shares ownership of its buffer is passed on without a copy; a borrowed view
  // is the one case that copies.
  if (!is_borrowed()) return std::move(*this);
  return owned(std::vector<std::uint8_t>(view_.begin(), view_.end()));
}

// Compares contents, so a borrowed view equals an owned copy of the same bytes. Different lengths
// compare unequal.
bool operator==(const DataBytes& a, const DataBytes& b) {
  return std::equal(a.view_.begin(), a.view_.end(), b.view_.begin(), b.view_.end());
}

// ---- capabilities ----

core::DecodeResult<CapabilitiesRequestPdu> CapabilitiesRequestPdu::decode(Header header, core::ReadCursor& cursor) {
  static constexpr const char* kCtx = "CapabilitiesRequestPdu::decode";
  // One pad byte and the two-byte version.
  TESSEL_TRY(core::require_remaining(kCtx, cursor, 3));
  cursor.advance(1);  // pad, any value
  // Noted before the read, so that an invalid version is reported at the start of its field.
  const std::size_t at = cursor.pos();
  CapabilitiesRequestPdu pdu{header, TESSEL_TRY(caps_version_from_u16(cursor.read_u16(), at)), {}};
  // Versions 2 and 3 go on with four 16-bit charges, 8 bytes in all. For V1 nothing more is read
  // and the charges stay zero.
  if (pdu.version != CapsVersion::V1) {
    TESSEL_TRY(core::require_remaining(kCtx, cursor, 8));
    for (auto& charge : pdu.charges) charge = cursor.read_u16();
  }
  return pdu;
}

std::string CapabilitiesRequestPdu::debug() const {
  if (version == CapsVersion::V1) return fmt::format("CapabilitiesRequestPdu::V1 {{ header: {} }}", header.debug());
  return fmt::format("CapabilitiesRequestPdu::{} {{ header: {}, charges: [{}, {}, {}, {}] }}",
                     caps_version_name(version), header.debug(), charges[0], charges[1], charges[2], charges[3]);
}

core::DecodeResult<CapabilitiesResponsePdu> CapabilitiesResponsePdu::decode(Header header, core::ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("CapabilitiesResponsePdu::decode", cursor, 3));
  // The pad byte is skipped unchecked, as in the request.
  cursor.advance(1);
  const std::size_t at = cursor.pos();
  return CapabilitiesResponsePdu{header, TESSEL_TRY(caps_version_from_u16(cursor.read_u16(), at))};
}

core::EncodeResult<void> CapabilitiesResponsePdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("CapabilitiesResponsePdu::encode", cursor, size()));
  cursor.write_u8(header.to_byte());
  cursor.write_u8(0);
  // The enumerators have the protocol's own numbers, so the cast gives the value to send.
  cursor.write_u16(static_cast<std::uint16_t>(version));
  return {};
}

std::string CapabilitiesResponsePdu::debug() const {
  return fmt::format("CapabilitiesResponsePdu {{ header: {}, version: {} }}", header.debug(),
                     caps_version_name(version));
}

// ---- create ----

core::DecodeResult<CreateRequestPdu> CreateRequestPdu::decode(Header header, core::ReadCursor& cursor) {
  // Covers the channel ID alone; the name has no fixed size and is read separately.
  TESSEL_TRY(require_fields("CreateRequestPdu::decode", cursor, header.cb_id.width()));
  CreateRequestPdu pdu{header, TESSEL_TRY(header.cb_id.decode_val(cursor)), {}};
  // Has to follow the channel ID, because the name starts where the cursor then stands.
  pdu.channel_name = TESSEL_TRY(pdu::read_string_from_cursor(cursor, pdu::StringEncoding::Utf8, true));
  return pdu;
}

std::string CreateRequestPdu::debug() const {
  return fmt::format("CreateRequestPdu {{ header: {}, channel_id: {}, channel_name: \"{}\" }}", header.debug(),
                     channel_id, channel_name);
}

core::DecodeResult<CreateResponsePdu> CreateResponsePdu::decode(Header header, core::ReadCursor& cursor) {
  static constexpr const char* kCtx = "CreateResponsePdu::decode";
  // Checks the ID and the four-byte status together, which is why `read_u32` below needs no check
  // of its own. With ID code 3 the width counts as 0, and `decode_val` then reports the invalid
  // code.
  TESSEL_TRY(core::require_remaining(kCtx, cursor, header.cb_id.width() + 4));
  CreateResponsePdu pdu{header, TESSEL_TRY(header.cb_id.decode_val(cursor)), {}};
  pdu.creation_status = CreationStatus{cursor.read_u32()};
  return pdu;
}

core::EncodeResult<void> CreateResponsePdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("CreateResponsePdu::encode", cursor, size()));
  cursor.write_u8(header.to_byte());
  // The ID must fit the width in the stored header, or this fails with the header byte already
  // written; a caller has to discard the output of a failed encode.
  TESSEL_TRY(header.cb_id.encode_val(channel_id, cursor));
  cursor.write_u32(creation_status.value);
  return {};
}

std::string CreateResponsePdu::debug() const {
  return fmt::format("CreateResponsePdu {{ header: {}, channel_id: {}, creation_status: 0x{:08X} }}", header.debug(),
                     channel_id, creation_status.value);
}

// ---- data ----

core::DecodeResult<DataFirstPdu> DataFirstPdu::decode(Header header, core::ReadCursor& cursor) {
  // In a DataFirst, sp is a width code like the one for the channel ID: 0, 1 and 2 mean a length
  // of one, two and four bytes.
  const FieldType length_type{header.sp};
  TESSEL_TRY(require_fields("DataFirstPdu::decode", cursor, header.cb_id.width() + length_type.width()));
  DataFirstPdu pdu{header, TESSEL_TRY(header.cb_id.decode_val(cursor)), 0, {}};
  // The size of the whole message, not of this chunk. It is not compared with the data here;
  // `CompleteData` does that while it collects.
  pdu.length = TESSEL_TRY(length_type.decode_val(cursor));
  // Everything left in the input is taken as data, so the cursor must span exactly one PDU. The
  // view points into that input; `into_owned` makes a copy for longer use.
  pdu.data = DataBytes::borrowed(cursor.read_remaining());
  return pdu;
}

core::EncodeResult<void> DataFirstPdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("DataFirstPdu::encode", cursor, size()));
  cursor.write_u8(header.to_byte());
  TESSEL_TRY(header.cb_id.encode_val(channel_id, cursor));
  // The length must fit the width that sp names: 3181 needs code 1 or 2. With channel 300 and both
  // codes 1, the bytes before the data are 25 2C 01 6D 0C.
  TESSEL_TRY(FieldType{header.sp}.encode_val(length, cursor));
  cursor.write_slice(data.bytes());
  return {};
}

std::string DataFirstPdu::debug() const {
  return fmt::format("DataFirstPdu {{ header: {}, channel_id: {}, length: {}, data: {} }}", header.debug(), channel_id,
                     length, bytes_debug(data));
}

core::DecodeResult<DataPdu> DataPdu::decode(Header header, core::ReadCursor& cursor) {
  // A Data PDU has no length field, so sp is neither used nor checked.
  TESSEL_TRY(require_fields("DataPdu::decode", cursor, header.cb_id.width()));
  DataPdu pdu{header, TESSEL_TRY(header.cb_id.decode_val(cursor)), {}};
  // Borrowed from the input, as for a DataFirst; a PDU with no bytes after the ID gives empty
  // data.
  pdu.data = DataBytes::borrowed(cursor.read_remaining());
  return pdu;
}

core::EncodeResult<void> DataPdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("DataPdu::encode", cursor, size()));
  cursor.write_u8(header.to_byte());
  TESSEL_TRY(header.cb_id.encode_val(channel_id, cursor));
  cursor.write_slice(data.bytes());
  return {};
}

std::string DataPdu::debug() const {
  return fmt::format("DataPdu {{ header: {}, channel_id: {}, data: {} }}", header.debug(), channel_id,
                     bytes_debug(data));
}

// ---- close ----

core::DecodeResult<ClosePdu> ClosePdu::decode(Header header, core::ReadCursor& cursor) {
  TESSEL_TRY(require_fields("ClosePdu::decode", cursor, header.cb_id.width()));
  // The channel ID is the whole body. Both directions use this record, so it has an encoder as
  // well.
  return ClosePdu{header, TESSEL_TRY(header.cb_id.decode_val(cursor))};
}

core::EncodeResult<void> ClosePdu::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("ClosePdu::encode", cursor, size()));
  cursor.write_u8(header.to_byte());
  TESSEL_TRY(header.cb_id.encode_val(channel_id, cursor));
  return {};
}

std::string ClosePdu::debug() const {
  return fmt::format("ClosePdu {{ header: {}, channel_id: {} }}", header.debug(), channel_id);
}

// ---- soft-sync ----

core::DecodeResult<SoftSyncChannelList> SoftSyncChannelList::decode(core::ReadCursor& cursor) {
  static constexpr const char* kCtx = "SoftSyncChannelList::decode";
  // Four bytes of tunnel type and two of count.
  TESSEL_TRY(core::require_remaining(kCtx, cursor, 6));
  SoftSyncChannelList list{SoftSyncTunnelType{cursor.read_u32()}, {}};
  const std::size_t count = cursor.read_u16();
  // Checked before the resize, so the list allocated is no larger than the input can fill. The
  // count has 16 bits, so the product is at most 262140 and cannot overflow.
  TESSEL_TRY(core::require_remaining(kCtx, cursor, 4 * count));
  list.channel_ids.resize(count);
  for (auto& id : list.channel_ids) id = cursor.read_u32();
  return list;
}

std::string SoftSyncChannelList::debug() const {
  return fmt::format("SoftSyncChannelList {{ tunnel_type: {}, channel_ids: {} }}", tunnel_type.debug(),
                     ids_debug(channel_ids));
}

core::DecodeResult<SoftSyncRequestPdu> SoftSyncRequestPdu::decode(Header header, core::ReadCursor& cursor) {
  static constexpr const char* kCtx = "SoftSyncRequestPdu::decode";
  // The header byte was consumed just before this call, hence the offset one back.
  TESSEL_TRY(expect_zero_cb_id_and_sp(kCtx, header, cursor.pos() - 1));
  // Pad 1, Length 4, Flags 2 and NumberOfTunnels 2; the reads up to the tunnel count rely on this
  // check.
  TESSEL_TRY(core::require_remaining(kCtx, cursor, 9));
  const std::size_t pad_at = cursor.pos();
  if (cursor.read_u8() != 0) return fail(core::invalid_field_err<DecodeError>(kCtx, "Pad", "must be zero", pad_at));
  const std::size_t length_at = cursor.pos();
  // Taken before Length is read, because Length counts its own four bytes. One tunnel with one
  // channel gives 4 + 2 + 2 + 10 = 18.
  const std::size_t after_pad = cursor.remaining();
  if (cursor.read_u32() != after_pad)
    return fail(core::invalid_field_err<DecodeError>(kCtx, "Length", "does not match the bytes following the pad field",
                                                     length_at));
  const std::size_t flags_at = cursor.pos();
  // Tests this one flag; other bits may be set and are ignored.
  if ((cursor.read_u16() & kTcpFlushed) == 0)
    return fail(core::invalid_field_err<DecodeError>(kCtx, "Flags", "SOFT_SYNC_TCP_FLUSHED must be set", flags_at));
  const std::size_t count_at = cursor.pos();
  const std::size_t tunnels = cursor.read_u16();
  // A channel list takes at least 6 bytes, so a count that passes here also bounds the `reserve`
  // below by the size of the input.
  if (tunnels > cursor.remaining() / 6)
    return fail(
        core::invalid_field_err<DecodeError>(kCtx, "NumberOfTunnels", "does not fit in the remaining bytes", count_at));

  SoftSyncRequestPdu pdu;
  pdu.channel_lists.reserve(tunnels);
  // Both sets span the whole request: a tunnel type may have one list, and a channel may be
  // assigned once across all lists.
  std::set<SoftSyncTunnelType> types;
  std::set<std::uint32_t> ids;
  for (std::size_t i = 0; i < tunnels; ++i) {
    const std::size_t list_at = cursor.pos();
    SoftSyncChannelList list = TESSEL_TRY(SoftSyncChannelList::decode(cursor));
    if (!types.insert(list.tunnel_type).second)
      return fail(
          core::invalid_field_err<DecodeError>(kCtx, "TunnelType", "appears in more than one channel list", list_at));
    // An ID repeated within one list is refused as well. The offset reported is where the list's
    // IDs begin, after its 6 fixed bytes, and not that of the repeated ID.
    for (std::uint32_t id : list.channel_ids)
      if (!ids.insert(id).second)
        return fail(core::invalid_field_err<DecodeError>(
            kCtx, "ListOfDVCIds", "channel ID appears in more than one channel list", list_at + 6));
    pdu.channel_lists.push_back(std::move(list));
  }
  // Length matched the bytes present, but the lists may still end early, for instance when the
  // tunnel count is too small. Such a rest is refused.
  if (!cursor.is_empty())
    return fail(core::invalid_field_err<DecodeError>(kCtx, "Length", "contains trailing bytes", cursor.pos()));
  return pdu;
}

std::string SoftSyncRequestPdu::debug() const {
  return fmt::format("SoftSyncRequestPdu {{ channel_lists: {} }}", ids_debug(channel_lists));
}

core::DecodeResult<SoftSyncResponsePdu> SoftSyncResponsePdu::decode(Header header, core::ReadCursor& cursor) {
  static constexpr const char* kCtx = "SoftSyncResponsePdu::decode";
  TESSEL_TRY(expect_zero_cb_id_and_sp(kCtx, header, cursor.pos() - 1));
  // One pad byte and the four-byte count.
  TESSEL_TRY(core::require_remaining(kCtx, cursor, 5));
  const std::size_t pad_at = cursor.pos();
  if (cursor.read_u8() != 0) return fail(core::invalid_field_err<DecodeError>(kCtx, "Pad", "must be zero", pad_at));
  const std::size_t count_at = cursor.pos();
  const std::size_t count = cursor.read_u32();
  // Dividing the remaining bytes avoids `count * 4`, which could overflow where `size_t` has 32
  // bits. It also keeps the `reserve` below within what the input can hold.
  if (count > cursor.remaining() / 4)
    return fail(
        core::invalid_field_err<DecodeError>(kCtx, "NumberOfTunnels", "does not fit in the remaining bytes", count_at));
  SoftSyncResponsePdu pdu;
  pdu.tunnels_to_switch.reserve(count);
  std::set<SoftSyncTunnelType> seen;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = cursor.pos();
    const SoftSyncTunnelType type{cursor.read_u32()};
    // Each tunnel type may be named once; the offset points at the second occurrence.
    if (!seen.insert(type).second)
      return fail(
          core::invalid_field_err<DecodeError>(kCtx, "TunnelsToSwitch", "contains a duplicate tunnel type", at));
    pdu.tunnels_to_switch.push_back(type);
  }
  // The count must use up the input exactly: a count of 1 with 8 bytes left fails here, with 4 it
  // passes.
  if (!cursor.is_empty())
    return fail(
        core::invalid_field_err<DecodeError>(kCtx, "NumberOfTunnels", "does not match the remaining bytes", count_at));
  return pdu;
}

core::EncodeResult<void> SoftSyncResponsePdu::validate() const {
  static constexpr const char* kCtx = "SoftSyncResponsePdu::validate";
  // The wire's count field has 32 bits, so a larger list could not be announced correctly.
  if (auto n = core::try_narrow<std::uint32_t>(tunnels_to_switch.size()); !n)
    return fail(core::invalid_field_err_with_source<EncodeError>(kCtx, "NumberOfTunnels", "too many elements",
                                                                 std::nullopt, n.error()));
  // The same rule that `decode` applies, so a list it would refuse is not sent. There is no offset
  // to report, since nothing has been written yet.
  std::set<SoftSyncTunnelType> seen;
  for (const SoftSyncTunnelType& type : tunnels_to_switch)
    if (!seen.insert(type).second)
      return fail(core::invalid_field_err<EncodeError>(kCtx, "TunnelsToSwitch", "contains a duplicate tunnel type",
                                                       std::nullopt));
  return {};
}

core::EncodeResult<void> SoftSyncResponsePdu::encode(core::WriteCursor& cursor) const {
  // Comes first so that an invalid list fails before any byte is written; the narrowing of the
  // count below also depends on it.
  TESSEL_TRY(validate());
  TESSEL_TRY(core::require_remaining("SoftSyncResponsePdu::encode", cursor, size()));
  // Command 9 with both codes 0, the header `decode` insists on. It is written as a constant,
  // since this record encodes no stored header.
  cursor.write_u8(0x90);
  cursor.write_u8(0);
  cursor.write_u32(static_cast<std::uint32_t>(tunnels_to_switch.size()));
  for (const SoftSyncTunnelType& type : tunnels_to_switch) cursor.write_u32(type.value);
  return {};
}

std::string SoftSyncResponsePdu::debug() const {
  return fmt::format("SoftSyncResponsePdu {{ tunnels_to_switch: {} }}", ids_debug(tunnels_to_switch));
}

// ---- families ----

std::uint32_t DrdynvcDataPdu::channel_id() const {
  // Both alternatives, DataFirst and Data, name their fields alike, so one generic lambda serves
  // both; a new alternative must have the same members.
  return std::visit([](const auto& pdu) { return pdu.channel_id; }, value);
}

core::Bytes DrdynvcDataPdu::data() const {
  // Returns a view without copying. It lasts as long as the bytes behind the PDU: the input for
  // borrowed data, the shared buffer for owned data.
  return std::visit([](const auto& pdu) { return pdu.data.bytes(); }, value);
}

core::EncodeResult<void> DrdynvcDataPdu::encode(core::WriteCursor& cursor) const {
  return std::visit([&](const auto& pdu) { return pdu.encode(cursor); }, value);
}

const char* DrdynvcDataPdu::name() const {
  return std::visit([](const auto& pdu) { return pdu.name(); }, value);
}

std::size_t DrdynvcDataPdu::size() const {
  // Includes header and fields as well as data; the encoders check the cursor against this size
  // before they write.
  return std::visit([](const auto& pdu) { return pdu.size(); }, value);
}

std::string DrdynvcDataPdu::debug() const {
  return std::visit([](const auto& pdu) { return pdu.debug(); }, value);
}

DrdynvcDataPdu DrdynvcDataPdu::into_owned() && {
  // Replaces the data in place and leaves the header, ID and length as they are. Needed before a
  // decoded PDU is kept beyond its input; data already owned is not copied again.
  std::visit([](auto& pdu) { pdu.data = std::move(pdu.data).into_owned(); }, value);
  return std::move(*this);
}

core::DecodeResult<DrdynvcServerPdu> DrdynvcServerPdu::decode(core::ReadCursor& cursor) {
  const Header header = TESSEL_TRY(Header::decode(cursor));
  // The direction decides what a command means: Capability and Create are requests here and
  // responses in `DrdynvcClientPdu::decode`.
  switch (header.cmd) {
    case Cmd::Capability:
      return DrdynvcServerPdu{TESSEL_TRY(CapabilitiesRequestPdu::decode(header, cursor))};
    case Cmd::Create:
      return DrdynvcServerPdu{TESSEL_TRY(CreateRequestPdu::decode(header, cursor))};
    case Cmd::DataFirst:
      // Wrapped twice, because DataFirst and Data form a family of their own that both directions
      // share.
      return DrdynvcServerPdu{DrdynvcDataPdu{TESSEL_TRY(DataFirstPdu::decode(header, cursor))}};
    case Cmd::Data:
      return DrdynvcServerPdu{DrdynvcDataPdu{TESSEL_TRY(DataPdu::decode(header, cursor))}};
    case Cmd::Close:
      return DrdynvcServerPdu{TESSEL_TRY(ClosePdu::decode(header, cursor))};
    case Cmd::SoftSyncRequest:
      return DrdynvcServerPdu{TESSEL_TRY(SoftSyncRequestPdu::decode(header, cursor))};
    // Known commands that are not accepted from a server: compressed data is not supported, and a
    // Soft-Sync Response goes from client to server. They are listed in place of a default case
    // and share the error below.
    case Cmd::DataFirstCompressed:
    case Cmd::DataCompressed:
    case Cmd::SoftSyncResponse:
      break;
  }
  // Only the header byte has been read when this is reached, so one back is where the command
  // stands.
  return fail(core::unsupported_value_err<DecodeError>("DrdynvcServerPdu::decode", "Cmd", cmd_name(header.cmd),
                                                       cursor.pos() - 1));
}

std::string DrdynvcServerPdu::debug() const {
  return std::visit([](const auto& pdu) { return pdu.debug(); }, value);
}

// The counterpart for what a client sends. The batch check uses it to read encoded messages back
// before they are accepted.
core::DecodeResult<DrdynvcClientPdu> DrdynvcClientPdu::decode(core::ReadCursor& cursor) {
  const Header header = TESSEL_TRY(Header::decode(cursor));
  switch (header.cmd) {
    case Cmd::Capability:
      return DrdynvcClientPdu{TESSEL_TRY(CapabilitiesResponsePdu::decode(header, cursor))};
    case Cmd::Create:
      return DrdynvcClientPdu{TESSEL_TRY(CreateResponsePdu::decode(header, cursor))};
    case Cmd::DataFirst:
      return DrdynvcClientPdu{DrdynvcDataPdu{TESSEL_TRY(DataFirstPdu::decode(header, cursor))}};
    case Cmd::Data:
      return DrdynvcClientPdu{DrdynvcDataPdu{TESSEL_TRY(DataPdu::decode(header, cursor))}};
    case Cmd::Close:
      return DrdynvcClientPdu{TESSEL_TRY(ClosePdu::decode(header, cursor))};
    case Cmd::SoftSyncResponse:
      return DrdynvcClientPdu{TESSEL_TRY(SoftSyncResponsePdu::decode(header, cursor))};
    // Compressed data is refused in this direction too, and a Soft-Sync Request comes from the
    // server.
    case Cmd::DataFirstCompressed:
    case Cmd::DataCompressed:
    case Cmd::SoftSyncRequest:
      break;
  }
  return fail(core::unsupported_value_err<DecodeError>("DrdynvcClientPdu::decode", "Cmd", cmd_name(header.cmd),
                                                       cursor.pos() - 1));
}

core::EncodeResult<void> DrdynvcClientPdu::encode(core::WriteCursor& cursor) const {
  // Each record writes its own header byte, so nothing is added here.
  return std::visit([&](const auto& pdu) { return pdu.encode(cursor); }, value);
}

const char* DrdynvcClientPdu::name() const {
  return std::visit([](const auto& pdu) { return pdu.name(); }, value);
}

std::size_t DrdynvcClientPdu::size() const {
  return std::visit([](const auto& pdu) { return pdu.size(); }, value);
}

std::string DrdynvcClientPdu::debug() const {
  return std::visit([](const auto& pdu) { return pdu.debug(); }, value);
}

}  // namespace tessel::dvc
