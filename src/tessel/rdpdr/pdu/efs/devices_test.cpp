/*
 * Checks device announcements at the level of wire bytes. It builds drive, printer and smart card
 * announcements, encodes them and compares the result with hex strings, then feeds cut or
 * contradictory messages to the decoders and compares the errors as text. The printer and smart
 * card test also decodes its own output and expects the same list back.
 */
#include "tessel/rdpdr/pdu/efs/devices.hpp"

#include <gtest/gtest.h>

#include "tessel/core/encode.hpp"
#include "tessel/rdpdr/pdu/testing.hpp"

namespace tessel::rdpdr {
namespace {

using testing::describe;
using testing::hex;

TEST(DeviceAnnounceTest, DriveNames) {
  struct Case {
    const char* name;
    const char* dos_name;
    const char* device_data;
  };
  // The DOS name and the device data follow separate rules: the Cyrillic rows fall back to DRIVE
  // yet keep their letters in the data. Replacement goes by character, not by byte, so é, two
  // bytes in UTF-8, gives a single 5F.
  const Case cases[] = {
      {"Documents", "Documen", "44 6F 63 75 6D 65 6E 74 73 00"},
      {"my disk", "my disk", "6D 79 20 64 69 73 6B 00"},
      {"a:b", "a:", "61 3A 62 00"},
      {"_x", "_x", "5F 78 00"},
      {"\xC3\xA9", "DRIVE", "5F 00"},  // é
      {"", "DRIVE", "00"},
      {":", ":", "3A 00"},
      {"ab/cd", "ab", "61 62 2F 63 64 00"},
      {"\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", "DRIVE", "CF E0 EF EA E0 00"},  // Папка
      {"\xD0\x81\xD0\xB6", "DRIVE", "A8 E6 00"},                                   // Ёж
      {"a\tb", "a", "61 5F 62 00"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "DRIVE", "5F 5F 00"},  // 日本
      {"a\x7F", "a", "61 5F 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = DeviceAnnounceHeader::new_drive(3, c.name);
    EXPECT_EQ(h.device_type, DeviceType::Filesystem);
    EXPECT_EQ(h.preferred_dos_name.value, c.dos_name);
    EXPECT_EQ(h.device_data, hex(c.device_data));
  }
}

TEST(DeviceAnnounceTest, PrinterAndSmartcard) {
  const auto network = DeviceAnnounceHeader::new_printer_with_driver_and_network(4, "P", "D", true);
  // A network printer sets bit 0x4 on top of the 0x2 that the local printer below has in the same
  // byte.
  EXPECT_EQ(network.device_data.at(0), 0x6u);
  const auto local = DeviceAnnounceHeader::new_printer_with_driver_and_network(4, "Pr", "Drv", false);
  // Six 32-bit fields take 24 bytes, then come the driver name and the printer name, the reverse
  // of the argument order. The lengths count bytes with the terminator: "Drv" is 3 x 2 + 2 = 8,
  // "Pr" is 2 x 2 + 2 = 6.
  EXPECT_EQ(local.device_data, hex("02 00 00 00 00 00 00 00 00 00 00 00 08 00 00 00 06 00 00 00 00 00 00 00"
                                   " 44 00 72 00 76 00 00 00 50 00 72 00 00 00"));

  Devices devices;
  devices.list.push_back(local);
  devices.add_smartcard(0);
  auto bytes = core::encode_vec(ClientDeviceListAnnounce{devices.list});
  ASSERT_TRUE(bytes.has_value());
  // Printer: "PRN1" and four zero bytes; smart card: "SCARD", three zero bytes, no device data.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin() + 12, bytes->begin() + 20), hex("50 52 4E 31 00 00 00 00"));
  // The device count takes 4 bytes and the printer 20 + 38 = 58, so the card starts at byte 62.
  const std::size_t card = 4 + local.size();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin() + card, bytes->end()),
            hex("20 00 00 00 00 00 00 00 53 43 41 52 44 00 00 00 00 00 00 00"));

  core::ReadCursor cursor(*bytes);
  auto back = ClientDeviceListAnnounce::decode(cursor);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->device_list, devices.list);

  // A failed removal must leave both devices in place.
  EXPECT_FALSE(devices.remove_device(9));
  EXPECT_EQ(devices.list.size(), 2u);
  EXPECT_TRUE(devices.remove_device(4));
  ASSERT_EQ(devices.list.size(), 1u);
  EXPECT_EQ(devices.list[0].device_type, DeviceType::Smartcard);
}

// The stored DOS name is cut to 7 bytes on the wire, even inside a multi-byte character.
TEST(DeviceAnnounceTest, LongDosNameIsCut) {
  // Eight bytes, the last two being é: the cut keeps C3, drops A9 and leaves the eighth wire byte
  // NUL.
  DeviceAnnounceHeader h{DeviceType::Filesystem, 1, PreferredDosName{"abcdef\xC3\xA9"}, {}};
  auto bytes = core::encode_vec(ClientDeviceListAnnounce{{h}});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin() + 12, bytes->begin() + 20), hex("61 62 63 64 65 66 C3 00"));
}

TEST(DeviceAnnounceTest, DecodeErrors) {
  struct Case {
    const char* what;
    const char* bytes;
    const char* error;
  };
  const Case cases[] = {
      {"no count", "01 00 00", "DR_CORE_DEVICELIST_ANNOUNCE_REQ needs 4"},
      {"announcement cut", "01 00 00 00 08 00 00 00 01 00 00 00", "DeviceAnnounceHeader needs 20"},
      {"unknown device type", "01 00 00 00 10 00 00 00 01 00 00 00 41 00 00 00 00 00 00 00 00 00 00 00",
       "try_from / DeviceType / invalid value"},
      // The second device claims 100 bytes with 10 left: the whole list fails.
      {"second device's data beyond the message",
       "02 00 00 00"
       " 08 00 00 00 01 00 00 00 41 00 00 00 00 00 00 00 00 00 00 00"
       " 08 00 00 00 02 00 00 00 42 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "DeviceAnnounceHeader needs 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = hex(c.bytes);
    core::ReadCursor cursor(bytes);
    auto r = ClientDeviceListAnnounce::decode(cursor);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(describe(r.error()), c.error);
  }

  // The count promises two ids but only one follows; the ids are checked one by one, hence 4 and
  // not 8.
  const auto cut_remove = hex("02 00 00 00 01 00 00 00");
  core::ReadCursor cursor(cut_remove);
  auto remove = ClientDeviceListRemove::decode(cursor);
  ASSERT_FALSE(remove.has_value());
  EXPECT_EQ(describe(remove.error()), "DR_DEVICELIST_REMOVE needs 4");

  // One byte short of the response's fixed size.
  std::vector<std::uint8_t> seven(7);
  core::WriteCursor out(seven);
  EXPECT_EQ(describe(ServerDeviceAnnounceResponse{1, 0}.encode(out).error()),
            "tessel_rdpdr::pdu::efs::ServerDeviceAnnounceResponse::encode needs 8");
}

}  // namespace
}  // namespace tessel::rdpdr
