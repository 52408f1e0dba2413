// Device announcements: what the client redirects (drives, printers, smart cards), the list
// announce and remove records, and the server's reply to each announced device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::rdpdr {

enum class DeviceType : std::uint32_t { Serial = 0x1, Parallel = 0x2, Print = 0x4, Filesystem = 0x8, Smartcard = 0x20 };

// InvalidField "try_from" / "DeviceType" / "invalid value" for a value not in the enumeration.
core::DecodeResult<DeviceType> device_type_try_from(std::uint32_t value, std::size_t offset);
const char* device_type_name(DeviceType type);

// The short name a device shows: at most 7 characters on the wire, NUL-padded to 8 bytes.
struct PreferredDosName {
  std::string value;
  bool operator==(const PreferredDosName&) const = default;
};

// DEVICE_ANNOUNCE: a 20-byte fixed part and the device data.
struct DeviceAnnounceHeader {
  DeviceType device_type = DeviceType::Filesystem;
  std::uint32_t device_id = 0;
  PreferredDosName preferred_dos_name;
  std::vector<std::uint8_t> device_data;

  // A drive: the DOS name is the name's leading run of letters, digits, space, '-', '.', '_' (at
  // most 7 characters, a ':' copied and ending it), or "DRIVE" when that is empty; the device data
  // is the whole name in code page 1251 (Cyrillic letters, other characters as '_') with a NUL.
  static DeviceAnnounceHeader new_drive(std::uint32_t device_id, std::string_view name);
  // The default printer "PRN1" with the driver and printer names in its device data.
  static DeviceAnnounceHeader new_printer_with_driver_and_network(std::uint32_t device_id,
                                                                  std::string_view printer_name,
                                                                  std::string_view driver_name, bool network);

  std::size_t size() const { return 20 + device_data.size(); }
  // Shows the device data's length only.
  std::string debug() const;
  bool operator==(const DeviceAnnounceHeader&) const = default;
};

// The devices a client announces, in the order they were added.
struct Devices {
  std::vector<DeviceAnnounceHeader> list;

  void add_smartcard(std::uint32_t device_id);
  // Removes the first device with that id; false when there is none.
  bool remove_device(std::uint32_t device_id);
  bool operator==(const Devices&) const = default;
};

// DR_CORE_DEVICELIST_ANNOUNCE_REQ.
struct ClientDeviceListAnnounce {
  std::vector<DeviceAnnounceHeader> device_list;

  // One drive added while connected.
  static ClientDeviceListAnnounce new_drive(std::uint32_t device_id, std::string_view name);

  // NotEnoughBytes "DR_CORE_DEVICELIST_ANNOUNCE_REQ" (4) for the count, "DeviceAnnounceHeader" (20,
  // or DeviceDataLength) for an announcement; the DeviceType error; the text error of a DOS name
  // that is not UTF-8.
  static core::DecodeResult<ClientDeviceListAnnounce> decode(core::ReadCursor& cursor);
  // InvalidField "ClientDeviceListAnnounce" / "DeviceCount" or "DeviceAnnounceHeader" /
  // "DeviceDataLength" ("too many elements") when a count does not fit 32 bits.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DR_CORE_DEVICELIST_ANNOUNCE_REQ"; }
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const ClientDeviceListAnnounce&) const = default;
};

// DR_DEVICELIST_REMOVE.
struct ClientDeviceListRemove {
  std::vector<std::uint32_t> device_list;

  // NotEnoughBytes "DR_DEVICELIST_REMOVE" (4) for the count or any id.
  static core::DecodeResult<ClientDeviceListRemove> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DR_DEVICELIST_REMOVE"; }
  std::size_t size() const { return 4 + 4 * device_list.size(); }
  std::string debug() const;
  bool operator==(const ClientDeviceListRemove&) const = default;
};

// DR_CORE_DEVICE_ANNOUNCE_RSP: the server's answer to one announced device (0 is success).
struct ServerDeviceAnnounceResponse {
  std::uint32_t device_id = 0;
  std::uint32_t result_code = 0;

  // NotEnoughBytes "DR_CORE_DEVICE_ANNOUNCE_RSP" (8).
  static core::DecodeResult<ServerDeviceAnnounceResponse> decode(core::ReadCursor& cursor);
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "DR_CORE_DEVICE_ANNOUNCE_RSP"; }
  std::size_t size() const { return 8; }
  std::string debug() const;
  bool operator==(const ServerDeviceAnnounceResponse&) const = default;
};

// The text as UTF-16LE followed by two zero bytes.
std::vector<std::uint8_t> utf16le_with_nul(std::string_view text);

}  // namespace tessel::rdpdr
