/*
 * Builds, reads and writes the records that announce devices, withdraw them and carry the server's
 * verdict on an announcement. Drives and printers are turned into announce headers whose short
 * name and device data are derived from the configured names; the list records then carry these
 * headers on the wire. Decoding checks the remaining bytes before each read and never trusts a
 * count for memory. Encoding checks the room for the whole record first and then writes without
 * further checks.
 */
#include "tessel/rdpdr/pdu/efs/devices.hpp"

#include <algorithm>

#include "tessel/core/int.hpp"
#include "tessel/rdpdr/pdu/text.hpp"

namespace tessel::rdpdr {

using core::DecodeError;
using core::EncodeError;
using core::ReadCursor;
using core::WriteCursor;

namespace {

// The fixed width of the name field. The encoder puts at most 7 bytes of name in it, so a NUL
// always ends it; the decoder reads all 8.
constexpr std::size_t kDosNameBytes = 8;

// The colon is left out because drive_dos_name treats it separately, as the end of the name.
bool dos_name_char(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-' ||
         c == '.' || c == '_';
}

// Takes the leading run of permitted characters, at most 7, and stops at the first other one; a
// colon is kept but ends the name. "C:\data" gives "C:", "My Docs (1)" gives "My Docs", and a name
// that starts with a Cyrillic letter gives "DRIVE".
std::string drive_dos_name(std::string_view name) {
  std::string out;
  std::size_t taken = 0;
  for_each_scalar(name, [&](char32_t c) {
    // Tested before the colon, so the result never exceeds 7 bytes: "Backups:" becomes "Backups".
    if (taken == 7) return false;
    if (c == ':') {
      out += ':';
      return false;
    }
    if (!dos_name_char(c)) return false;
    out += static_cast<char>(c);
    ++taken;
    return true;
  });
  return out.empty() ? std::string("DRIVE") : out;
}

// One byte per character: printable ASCII as is, Cyrillic as in code page 1251, the rest '_'.
std::uint8_t cp1251_byte(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return static_cast<std::uint8_t>(c);
  // The range maps onto 0xC0 to 0xFF in one piece: 0x410 - 0x350 = 0xC0 and 0x44F - 0x350 = 0xFF.
  // The two letters below lie outside it and need their own lines.
  if (c >= 0x410 && c <= 0x44F) return static_cast<std::uint8_t>(c - 0x350);
  if (c == 0x401) return 0xA8;
  if (c == 0x451) return 0xB8;
  return '_';
}

std::string dec(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// Accepts only the listed values, so the cast always yields a named enumerator; 0x3 or 0x10 is an
// error. The offset is passed in so that the error can name the position of the field.
core::DecodeResult<DeviceType> device_type_try_from(std::uint32_t value, std::size_t offset) {
  switch (value) {
    case 0x1:
    case 0x2:
    case 0x4:
    case 0x8:
    case 0x20:
      return static_cast<DeviceType>(value);
    default:
      return core::fail(core::invalid_field_err<DecodeError>("try_from", "DeviceType", "invalid value", offset));
  }
}

const char* device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::Serial:
      return "Serial";
    case DeviceType::Parallel:
      return "Parallel";
    case DeviceType::Print:
      return "Print";
    case DeviceType::Filesystem:
      return "Filesystem";
    case DeviceType::Smartcard:
      return "Smartcard";
  }
  // Reached only by a value outside the enumeration. With no default case, compilers can warn when
  // a new type lacks a name.
  return "?";
}

// The buffer gets its final size first, since the cursor writes into it and cannot grow it. "AB"
// becomes 41 00 42 00 00 00: four bytes of text and two of terminator.
std::vector<std::uint8_t> utf16le_with_nul(std::string_view text) {
  std::vector<std::uint8_t> out(utf16_byte_len(text) + 2);
  WriteCursor cursor(out);
  write_utf16(cursor, text);
  cursor.write_u16(0);
  return out;
}

// The name travels twice: shortened as the DOS name, and in full as device data with one byte per
// character and a closing NUL. A name of six Cyrillic letters gives the DOS name "DRIVE" and 7
// bytes of data.
DeviceAnnounceHeader DeviceAnnounceHeader::new_drive(std::uint32_t device_id, std::string_view name) {
  DeviceAnnounceHeader h;
  h.device_type = DeviceType::Filesystem;
  h.device_id = device_id;
  h.preferred_dos_name.value = drive_dos_name(name);
  for_each_scalar(name, [&](char32_t c) {
    h.device_data.push_back(cp1251_byte(c));
    return true;
  });
  h.device_data.push_back(0);
  return h;
}

DeviceAnnounceHeader DeviceAnnounceHeader::new_printer_with_driver_and_network(std::uint32_t device_id,
                                                                               std::string_view printer_name,
                                                                               std::string_view driver_name,
                                                                               bool network) {
  const std::vector<std::uint8_t> driver = utf16le_with_nul(driver_name);
  const std::vector<std::uint8_t> printer = utf16le_with_nul(printer_name);
  DeviceAnnounceHeader h;
  h.device_type = DeviceType::Print;
  h.device_id = device_id;
  h.preferred_dos_name.value = "PRN1";
  // 24 bytes for the six 32-bit fields, then the two names. Driver "D" and printer "P" take 4
  // bytes each with their terminators, 32 in total. The resize must precede the cursor, which
  // points into this storage.
  h.device_data.resize(24 + driver.size() + printer.size());
  WriteCursor cursor(h.device_data);
  cursor.write_u32(network ? 0x2 | 0x4 : 0x2);  // default printer, network printer
  cursor.write_u32(0);                          // CodePage
  cursor.write_u32(0);                          // PnPNameLen
  // Both lengths are in bytes and include the terminator. The names must follow in the same order
  // as their lengths, driver first.
  cursor.write_u32(static_cast<std::uint32_t>(driver.size()));
  cursor.write_u32(static_cast<std::uint32_t>(printer.size()));
  cursor.write_u32(0);  // CachedFieldsLen
  cursor.write_slice(driver);
  cursor.write_slice(printer);
  return h;
}

// Gives only the size of the device data, which keeps log lines short whatever the length of the
// names.
std::string DeviceAnnounceHeader::debug() const {
  return std::string("DeviceAnnounceHeader { device_type: ") + device_type_name(device_type) +
         ", device_id: " + dec(device_id) + ", preferred_dos_name: \"" + preferred_dos_name.value +
         "\", device_data: <" + dec(device_data.size()) + " bytes> }";
}

void Devices::add_smartcard(std::uint32_t device_id) {
  list.push_back(DeviceAnnounceHeader{DeviceType::Smartcard, device_id, PreferredDosName{"SCARD"}, {}});
}

// Removes the first entry with this id and keeps the order of the others. Returns false, with the
// list unchanged, when the id is not there.
bool Devices::remove_device(std::uint32_t device_id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.device_id == device_id; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

ClientDeviceListAnnounce ClientDeviceListAnnounce::new_drive(std::uint32_t device_id, std::string_view name) {
  return {{DeviceAnnounceHeader::new_drive(device_id, name)}};
}

core::DecodeResult<ClientDeviceListAnnounce> ClientDeviceListAnnounce::decode(ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("DR_CORE_DEVICELIST_ANNOUNCE_REQ", cursor, 4));
  const std::uint32_t count = cursor.read_u32();
  ClientDeviceListAnnounce pdu;
  // No reserve from the count: every announcement needs its 20 bytes, checked one by one.
  for (std::uint32_t k = 0; k < count; ++k) {
    // Type, id, the 8-byte name and the data length: 4 + 4 + 8 + 4 = 20 bytes.
    TESSEL_TRY(core::require_remaining("DeviceAnnounceHeader", cursor, 20));
    DeviceAnnounceHeader h;
    // Taken before the read moves the cursor, so an invalid type is reported at its own position.
    const std::size_t at = cursor.pos();
    h.device_type = TESSEL_TRY(device_type_try_from(cursor.read_u32(), at));
    h.device_id = cursor.read_u32();
    const std::size_t name_at = cursor.pos();
    h.preferred_dos_name.value = TESSEL_TRY(utf8_strict(cursor.read_slice(kDosNameBytes), name_at));
    const std::uint32_t len = cursor.read_u32();
    // The length comes from the message, so it is checked before the slice is taken and before
    // anything is allocated for it.
    TESSEL_TRY(core::require_remaining("DeviceAnnounceHeader", cursor, len));
    core::Bytes data = cursor.read_slice(len);
    // The bytes are copied, so the record does not depend on the input buffer afterwards.
    h.device_data.assign(data.begin(), data.end());
    pdu.device_list.push_back(std::move(h));
  }
  return pdu;
}

core::EncodeResult<void> ClientDeviceListAnnounce::encode(WriteCursor& cursor) const {
  // One check covers the whole record, so size() must stay in step with what the loop below
  // writes.
  TESSEL_TRY(core::require_remaining(name(), cursor, size()));
  // The count field has 32 bits; a larger list is an error rather than a count cut short.
  auto count = core::try_narrow<std::uint32_t>(device_list.size());
  if (!count)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(
        "ClientDeviceListAnnounce", "DeviceCount", "too many elements", cursor.pos(), count.error()));
  cursor.write_u32(*count);
  for (const DeviceAnnounceHeader& h : device_list) {
    auto len = core::try_narrow<std::uint32_t>(h.device_data.size());
    if (!len)
      return core::fail(core::invalid_field_err_with_source<EncodeError>(
          "DeviceAnnounceHeader", "DeviceDataLength", "too many elements", cursor.pos(), len.error()));
    cursor.write_u32(static_cast<std::uint32_t>(h.device_type));
    cursor.write_u32(h.device_id);
    // The stored name cut to 7 bytes and NUL-padded to 8; a cut inside a multi-byte character
    // only shortens what the server shows.
    const std::size_t n = std::min<std::size_t>(h.preferred_dos_name.value.size(), kDosNameBytes - 1);
    cursor.write_slice(core::Bytes(reinterpret_cast<const std::uint8_t*>(h.preferred_dos_name.value.data()), n));
    // Fills the field up to 8 bytes: "SCARD" gets three zeros, a 7-byte name one.
    cursor.write_zeros(kDosNameBytes - n);
    cursor.write_u32(*len);
    cursor.write_slice(h.device_data);
  }
  return {};
}

std::size_t ClientDeviceListAnnounce::size() const {
  std::size_t n = 4;
  for (const DeviceAnnounceHeader& h : device_list) n += h.size();
  return n;
}

std::string ClientDeviceListAnnounce::debug() const {
  std::string out = "ClientDeviceListAnnounce { device_list: [";
  for (std::size_t k = 0; k < device_list.size(); ++k) {
    if (k) out += ", ";
    out += device_list[k].debug();
  }
  return out + "] }";
}

core::DecodeResult<ClientDeviceListRemove> ClientDeviceListRemove::decode(ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("DR_DEVICELIST_REMOVE", cursor, 4));
  const std::uint32_t count = cursor.read_u32();
  ClientDeviceListRemove pdu;
  // As above, nothing is reserved from the count. A count larger than the ids present fails at the
  // first missing one.
  for (std::uint32_t k = 0; k < count; ++k) {
    TESSEL_TRY(core::require_remaining("DR_DEVICELIST_REMOVE", cursor, 4));
    pdu.device_list.push_back(cursor.read_u32());
  }
  return pdu;
}

core::EncodeResult<void> ClientDeviceListRemove::encode(WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining(name(), cursor, size()));
  auto count = core::try_narrow<std::uint32_t>(device_list.size());
  if (!count)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(
        "ClientDeviceListRemove", "DeviceCount", "too many elements", cursor.pos(), count.error()));
  cursor.write_u32(*count);
  // Ids are written in list order after the count, so two devices take 4 + 2 * 4 = 12 bytes.
  for (std::uint32_t id : device_list) cursor.write_u32(id);
  return {};
}

std::string ClientDeviceListRemove::debug() const {
  std::string out = "ClientDeviceListRemove { device_list: [";
  for (std::size_t k = 0; k < device_list.size(); ++k) {
    if (k) out += ", ";
    out += dec(device_list[k]);
  }
  return out + "] }";
}

// Any result code is decoded without judging it; a refusal is not a decode error.
core::DecodeResult<ServerDeviceAnnounceResponse> ServerDeviceAnnounceResponse::decode(ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("DR_CORE_DEVICE_ANNOUNCE_RSP", cursor, 8));
  ServerDeviceAnnounceResponse r;
  r.device_id = cursor.read_u32();
  r.result_code = cursor.read_u32();
  return r;
}

core::EncodeResult<void> ServerDeviceAnnounceResponse::encode(WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::ServerDeviceAnnounceResponse::encode", cursor, 8));
  cursor.write_u32(device_id);
  cursor.write_u32(result_code);
  return {};
}

// The result code is printed in decimal, so a refusal with 0xC0000001 appears as 3221225473.
std::string ServerDeviceAnnounceResponse::debug() const {
  return "ServerDeviceAnnounceResponse { device_id: " + dec(device_id) + ", result_code: " + dec(result_code) + " }";
}

}  // namespace tessel::rdpdr
