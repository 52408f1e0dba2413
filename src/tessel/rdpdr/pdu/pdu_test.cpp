/*
 * Checks RdpdrPdu against literal byte sequences in both directions, along with its error texts
 * and debug strings. Several tests walk a table of byte cases: hex turns the text into bytes,
 * decode_pdu runs the header and body decoders on one cursor, and describe flattens an error into
 * one comparable line. The encode helper covers the opposite direction. The tests share no state,
 * and SCOPED_TRACE names the case that failed. The last test reads a dump from the test data
 * directory and goes on to decode the drive request behind the I/O header.
 */
#include "tessel/rdpdr/pdu/pdu.hpp"

#include <gtest/gtest.h>

#include "tessel/core/encode.hpp"
#include "tessel/rdpdr/pdu/testing.hpp"

namespace tessel::rdpdr {
namespace {

using testing::describe;
using testing::hex;

// Header and body errors come back through the same result, so a table can mix both. Bytes left
// after the body go unnoticed, because the cursor is dropped here.
core::DecodeResult<RdpdrPdu> decode_pdu(const std::vector<std::uint8_t>& bytes) {
  core::ReadCursor cursor(bytes);
  auto header = SharedHeader::decode(cursor);
  if (!header) return std::unexpected(std::move(header).error());
  return RdpdrPdu::decode_body(*header, cursor);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the empty vector makes the caller's comparison fail as well, instead of reading a missing
// result.
std::vector<std::uint8_t> encode(const RdpdrPdu& pdu) {
  auto bytes = core::encode_vec(pdu);
  EXPECT_TRUE(bytes.has_value()) << pdu.name();
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// Fields not set here keep their defaults, so the expected bytes in the round-trip table also pin
// those defaults, version 2 among them. A changed default shows up there as a byte mismatch.
GeneralCapabilitySet client_general() {
  GeneralCapabilitySet set;
  set.protocol_minor_version = 13;
  set.io_code_1 = IoCode1::REQUIRED;
  set.extended_pdu = ExtendedPdu(7);
  return set;
}

// Client messages encode to these bytes, and the ones the decoder accepts decode back to the same
// value.
TEST(RdpdrPduTest, ClientMessagesRoundTrip) {
  // The decodes flag is false for a message that can be encoded but not read back as the same
  // value. That is the client announce reply, whose packet id 0x4343 is decoded as the server's
  // confirmation.
  struct Case {
    const char* what;
    RdpdrPdu pdu;
    const char* bytes;
    bool decodes;
  };
  // Lengths in the bytes count the terminator: "PC" takes 2 * (2 + 1) = 6 bytes as UTF-16 and 3 as
  // 8-bit text. In the drive announcement the name appears twice, first padded to 8 bytes, then as
  // 5 bytes of device data with its terminator. The printer's data length 0x20 is 24 bytes of
  // fixed fields plus 4 bytes each for the two one-letter names.
  const Case cases[] = {
      {"user logged on", {UserLoggedon{}}, "72 44 4C 55", true},
      {"client announce reply",
       {VersionAndIdPdu{1, 13, 0x12345678, VersionAndIdPduKind::ClientAnnounceReply}},
       "72 44 43 43 01 00 0D 00 78 56 34 12",
       false},
      {"client name, unicode",
       {ClientNameRequest{ClientNameRequestUnicodeFlag::Unicode, "PC"}},
       "72 44 4E 43 01 00 00 00 00 00 00 00 06 00 00 00 50 00 43 00 00 00",
       true},
      {"client name, 8-bit",
       {ClientNameRequest{ClientNameRequestUnicodeFlag::Ascii, "PC"}},
       "72 44 4E 43 00 00 00 00 00 00 00 00 03 00 00 00 50 43 00",
       true},
      {"capability response: general version 2 and drive",
       {CoreCapability{
           {CapabilityMessage::general(client_general()), CapabilityMessage::empty(CapabilityType::Drive, 2)},
           CoreCapabilityKind::ClientCoreCapabilityResponse}},
       "72 44 50 43 02 00 00 00"
       " 01 00 2C 00 02 00 00 00 00 00 00 00 00 00 00 00 01 00 0D 00 FF 3F 00 00 00 00 00 00 07 00 00 00"
       " 00 00 00 00 00 00 00 00 00 00 00 00"
       " 04 00 08 00 02 00 00 00",
       true},
      {"device list remove",
       {ClientDeviceListRemove{{1, 0x64}}},
       "72 44 4D 44 02 00 00 00 01 00 00 00 64 00 00 00",
       true},
      {"device list announce, one drive",
       {ClientDeviceListAnnounce::new_drive(2, "Data")},
       "72 44 41 44 01 00 00 00 08 00 00 00 02 00 00 00 44 61 74 61 00 00 00 00 05 00 00 00 44 61 74 61 00",
       true},
      // Printer records too go out under the core component.
      {"device list announce, printer",
       {ClientDeviceListAnnounce{{DeviceAnnounceHeader::new_printer_with_driver_and_network(5, "P", "D", false)}}},
       "72 44 41 44 01 00 00 00 04 00 00 00 05 00 00 00 50 52 4E 31 00 00 00 00 20 00 00 00"
       " 02 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 04 00 00 00 00 00 00 00 44 00 00 00 50 00 00 00",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto expected = hex(c.bytes);
    // The size is compared with the literal bytes and not with the encoder's output, so a mistake
    // shared by size and encode is still caught.
    EXPECT_EQ(c.pdu.size(), expected.size());
    EXPECT_EQ(encode(c.pdu), expected);
    if (c.decodes) {
      auto decoded = decode_pdu(expected);
      // An ASSERT leaves the whole test, so the cases after a failed one do not run.
      ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
      EXPECT_EQ(*decoded, c.pdu);
    }
  }
}

TEST(RdpdrPduTest, ServerMessagesDecode) {
  // The announcement and the confirmation below have the same body layout; only the packet id
  // decides which kind the decoded value carries.
  auto announce = decode_pdu(hex("72 44 6E 49 01 00 0C 00 02 00 00 00"));
  ASSERT_TRUE(announce.has_value());
  EXPECT_EQ(*announce, (RdpdrPdu{VersionAndIdPdu{1, 12, 2, VersionAndIdPduKind::ServerAnnounceRequest}}));

  auto confirm = decode_pdu(hex("72 44 43 43 01 00 0C 00 03 00 00 00"));
  ASSERT_TRUE(confirm.has_value());
  EXPECT_EQ(*confirm, (RdpdrPdu{VersionAndIdPdu{1, 12, 3, VersionAndIdPduKind::ServerClientIdConfirm}}));

  // The result code is little-endian too: 22 00 00 C0 reads as 0xC0000022.
  auto reply = decode_pdu(hex("72 44 72 64 01 00 00 00 22 00 00 C0"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (RdpdrPdu{ServerDeviceAnnounceResponse{1, 0xC0000022}}));

  // The four header bytes are the complete message, as this packet id has no body.
  EXPECT_EQ(decode_pdu(hex("72 44 4C 55"))->debug(), "RdpdrPdu(UserLoggedon)");
}

TEST(RdpdrPduTest, HeaderAndBodyErrors) {
  struct Case {
    const char* what;
    const char* bytes;
    const char* error;
  };
  // The counts in the expected texts are what the failing step still wanted, not the message size.
  // The short I/O request needs 20 because the shared header has already taken 4 of the 24 bytes.
  // The overlong client name claims 0x40 = 64 bytes while 4 remain. In the surrogate case, 00 D8
  // is the unit 0xD800, a high surrogate with nothing after it.
  const Case cases[] = {
      {"short header", "72 44 6E", "tessel_rdpdr::pdu::SharedHeader::decode needs 4"},
      // The component is checked before the packet id is looked at.
      {"foreign component", "34 12 FF FF", "try_from / Component / invalid value"},
      {"unknown packet id", "72 44 FF FF", "try_from / PacketId / invalid value"},
      {"printer cache data", "52 50 43 50", "RdpdrPdu::decode_body / PacketId / PAKID_PRN_CACHE_DATA (0x5043)"},
      {"printer using XPS", "72 44 43 55", "RdpdrPdu::decode_body / PacketId / PAKID_PRN_USING_XPS (0x5543)"},
      {"I/O completion", "72 44 43 49 00 00 00 00 00 00 00 00 00 00 00 00",
       "RdpdrPdu::decode_body / PacketId / PAKID_CORE_DEVICE_IOCOMPLETION (0x4943)"},
      {"short announce", "72 44 6E 49 01 00 0C 00", "DR_CORE_SERVER_ANNOUNCE_REQ needs 8"},
      {"short device reply", "72 44 72 64 01 00 00 00", "DR_CORE_DEVICE_ANNOUNCE_RSP needs 8"},
      {"short I/O request", "72 44 52 49 01 00 00 00", "DR_DEVICE_IOREQUEST needs 20"},
      {"unknown major function", "72 44 52 49 01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00",
       "try_from / MajorFunction / unsupported value"},
      {"client name flag 2", "72 44 4E 43 02 00 00 00 00 00 00 00 02 00 00 00 00 00",
       "try_from / ClientNameRequestUnicodeFlag / invalid value"},
      {"client name longer than the message", "72 44 4E 43 01 00 00 00 00 00 00 00 40 00 00 00 50 00 00 00",
       "DR_CORE_CLIENT_NAME_REQ needs 64"},
      {"client name with an unpaired surrogate", "72 44 4E 43 01 00 00 00 00 00 00 00 02 00 00 00 00 D8",
       "UTF16 decode / buffer / Failed to decode UTF16 string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_pdu(hex(c.bytes));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(describe(decoded.error()), c.error);
  }
}

// The capability list: each entry's length must match its type and version, and any bad entry
// fails the whole message.
TEST(RdpdrPduTest, CapabilityDecoding) {
  struct Case {
    const char* what;
    const char* capabilities;  // after the count and padding
    std::uint16_t count;
    const char* error;  // empty: decodes
  };
  // Each entry starts with 8 bytes: type, length and version. A drive entry of version 2 is
  // nothing more, so length 12 is refused although the 4 extra bytes are present. General entries
  // add 32 bytes in version 1 (40 in all) and 36 in version 2 (44 in all). The version 3 case
  // supplies only those first 8 bytes, so the version has to be rejected before the body is asked
  // for.
  const Case cases[] = {
      {"drive version 2, length 8", "04 00 08 00 02 00 00 00", 1, ""},
      {"drive with length 12", "04 00 0C 00 02 00 00 00 00 00 00 00", 1,
       "CapabilityMessage::decode / CapabilityLength / does not match the capability type and version"},
      {"general version 1, length 40",
       "01 00 28 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 0C 00 FF FF 00 00 00 00 00 00 07 00 00 00"
       " 00 00 00 00 00 00 00 00",
       1, ""},
      {"general version 3", "01 00 2C 00 03 00 00 00", 1, "GeneralCapabilitySet::decode / Version / invalid value"},
      {"general version 2 cut short", "01 00 2C 00 02 00 00 00 00 00 00 00", 1,
       "tessel_rdpdr::pdu::efs::GeneralCapabilitySet::decode needs 36"},
      {"type 6 after a good one", "04 00 08 00 02 00 00 00 06 00 08 00 01 00 00 00", 2,
       "try_from / CapabilityType / invalid value"},
      {"count beyond the entries", "04 00 08 00 02 00 00 00", 2,
       "tessel_rdpdr::pdu::efs::CapabilityHeader::decode needs 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These bytes are the core component and 0x5350, the server capability request.
    auto bytes = hex("72 44 50 53");
    bytes.push_back(static_cast<std::uint8_t>(c.count));
    // The first zero is the high byte of the 16-bit count and the other two are padding, so a case
    // can give a count of at most 255.
    bytes.insert(bytes.end(), {0, 0, 0});
    const auto caps = hex(c.capabilities);
    bytes.insert(bytes.end(), caps.begin(), caps.end());
    auto decoded = decode_pdu(bytes);
    // An empty error text marks a case that must decode.
    if (*c.error == '\0') {
      ASSERT_TRUE(decoded.has_value()) << describe(decoded.error());
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(describe(decoded.error()), c.error);
    }
  }

  // One general entry of version 1 with length 0x28 = 40. It ends before the field that version 2
  // adds, so the decoder has to supply a value for that field, expected below to be 0.
  auto v1 =
      decode_pdu(hex("72 44 50 53 01 00 00 00 01 00 28 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 0C 00"
                     " FF FF 00 00 00 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00"));
  ASSERT_TRUE(v1.has_value());
  // The references cap and set point into v1, which must outlive them. std::get throws if another
  // alternative is held, which fails the test.
  const auto& cap = std::get<CoreCapability>(v1->value);
  EXPECT_EQ(cap.kind, CoreCapabilityKind::ServerCoreCapabilityRequest);
  const auto& set = std::get<GeneralCapabilitySet>(cap.capabilities.at(0).capability_data);
  EXPECT_EQ(set.version, 1u);
  EXPECT_EQ(set.special_type_device_cap, 0u);
  EXPECT_EQ(set.io_code_1.bits, 0xFFFFu);
  // Re-encoded as version 1: 40 bytes, no SpecialTypeDeviceCap.
  EXPECT_EQ(encode(*v1).size(), 4u + 4u + 40u);
}

// The two buffers separate the two room checks. Three bytes cannot hold the shared header. The
// second buffer has 22 - 1 = 21 bytes: the header takes 4 and leaves 17, one short of the 18 the
// client name needs.
TEST(RdpdrPduTest, EncodeChecksTheRoom) {
  const RdpdrPdu pdu{ClientNameRequest{ClientNameRequestUnicodeFlag::Unicode, "PC"}};
  std::vector<std::uint8_t> small(3);
  core::WriteCursor header_only(small);
  EXPECT_EQ(describe(pdu.encode(header_only).error()), "tessel_rdpdr::pdu::SharedHeader::encode needs 4");
  std::vector<std::uint8_t> short_body(pdu.size() - 1);
  core::WriteCursor cursor(short_body);
  EXPECT_EQ(describe(pdu.encode(cursor).error()), "tessel_rdpdr::pdu::efs::ClientNameRequest::encode needs 18");
}

TEST(RdpdrPduTest, DebugForms) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // Flag sets list the known bits and then any remainder in lowercase hexadecimal without padding:
  // 0x41 is bit 0x1, which has a name, plus 0x40, which has none. Zero still prints as 0x0 so that
  // the parentheses are not empty. Status and minor function codes are single values: a known one
  // prints as its bare name, an unknown one as eight uppercase digits inside the type name.
  const Case cases[] = {
      {ExtendedPdu(5).debug(), "ExtendedPdu(RDPDR_DEVICE_REMOVE_PDUS | RDPDR_USER_LOGGEDON_PDU)"},
      {ExtendedPdu(0).debug(), "ExtendedPdu(0x0)"},
      {ExtendedPdu(0x41).debug(), "ExtendedPdu(RDPDR_DEVICE_REMOVE_PDUS | 0x40)"},
      // The named combination adds nothing once its bits are named one by one.
      {IoCode1(0x2001).debug(), "IoCode1(RDPDR_IRP_MJ_CREATE | RDPDR_IRP_MJ_LOCK_CONTROL)"},
      {ExtraFlags1(0x80000000).debug(), "ExtraFlags1(0x80000000)"},
      {NtStatus{0xC0000099}.debug(), "NtStatus(0xC0000099)"},
      {NtStatus::STATUS_OBJECT_NAME_INVALID.debug(), "STATUS_OBJECT_NAME_INVALID"},
      {MinorFunction{10}.debug(), "MinorFunction(0x0000000A)"},
      {MinorFunction{2}.debug(), "IRP_MN_NOTIFY_CHANGE_DIRECTORY"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The public example of a create request: the header, then the drive request the device type
// calls for, with nothing left over.
TEST(RdpdrPduTest, ExampleCreateRequest) {
  const auto bytes = testing::protocol_example("4.12-server-create-drive-request.hex");
  // protocol_example returns no bytes when the file cannot be opened, so this stops the test
  // before the iterator arithmetic below. The 56 bytes are 4 of shared header, 20 of I/O request
  // header and 32 of create request.
  ASSERT_EQ(bytes.size(), 56u);
  core::ReadCursor cursor(bytes);
  auto header = SharedHeader::decode(cursor);
  ASSERT_TRUE(header.has_value());
  auto pdu = RdpdrPdu::decode_body(*header, cursor);
  ASSERT_TRUE(pdu.has_value());
  const auto& io = std::get<DeviceIoRequest>(pdu->value);
  EXPECT_EQ(io, (DeviceIoRequest{3, 0, 1, MajorFunction::Create, MinorFunction{0}}));
  // The decoded value holds the I/O header only, so encoding it gives back the first 24 bytes and
  // not the create request behind them.
  EXPECT_EQ(encode(*pdu), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 24));

  // Continues on the cursor decode_body has used, which now stands at byte 24. The header is
  // passed along because its major function tells which request follows.
  auto request = ServerDriveIoRequest::decode(io, cursor);
  ASSERT_TRUE(request.has_value()) << describe(request.error());
  EXPECT_TRUE(cursor.is_empty());
  const auto& create = std::get<DeviceCreateRequest>(request->value);
  EXPECT_EQ(create.desired_access, DesiredAccess(0x80));
  EXPECT_EQ(create.shared_access, SharedAccess(7));
  EXPECT_EQ(create.create_disposition.value, CreateDisposition::FILE_OPEN);
  EXPECT_EQ(create.create_options, CreateOptions::FILE_DIRECTORY_FILE);
  EXPECT_EQ(create.path, "");
}

}  // namespace
}  // namespace tessel::rdpdr
