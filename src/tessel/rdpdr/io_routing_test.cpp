/*
 * Checks where a device request ends up: at the back end, in an answer made by the router, in an
 * error, or nowhere. The body builders produce the bytes after the request header, and
 * RoutingChannel supplies a channel with accepted, refused and unanswered devices side by side.
 * Each table row sends one message through a fresh channel and compares both what was sent and
 * which back-end calls were recorded. Two further tests pin the exact printer write limit and the
 * bytes of the unsupported answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessel/rdpdr/pdu/testing.hpp"
#include "tessel/rdpdr/rdpdr.hpp"
#include "tessel/rdpdr/test_channel.hpp"

namespace tessel::rdpdr {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

// Device ids of the routing channel.
constexpr std::uint32_t kDrive = 3, kPendingDrive = 2, kRefusedDrive = 4, kPrinter = 6, kSmartcard = 0;

// Appends the value lowest byte first: 0x01000001 becomes 01 00 00 01.
void u32(V& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
void zeros(V& v, std::size_t n) { v.insert(v.end(), n, 0); }
// Adds no terminator, so a path ends in NUL only if the view holds one. NULs inside the view are
// kept.
V utf16(std::u16string_view text) {
  V out;
  for (char16_t ch : text) {
    out.push_back(static_cast<std::uint8_t>(ch));
    out.push_back(static_cast<std::uint8_t>(ch >> 8));
  }
  return out;
}

// The fixed fields take 32 bytes, with the path length at offset 28, where the printer route peeks
// at it. The length counts bytes, not characters: a path of three UTF-16 units gives 6.
V create_body(const V& path) {
  V b;
  u32(b, 0x80);  // DesiredAccess
  zeros(b, 8);   // AllocationSize
  u32(b, 0);     // FileAttributes
  u32(b, 7);     // SharedAccess
  u32(b, 1);     // CreateDisposition
  u32(b, 0);     // CreateOptions
  u32(b, static_cast<std::uint32_t>(path.size()));
  b.insert(b.end(), path.begin(), path.end());
  return b;
}
// A read of 4 bytes: the length, an 8-byte offset and 20 bytes of padding, 32 in all.
V read_body() {
  V b;
  u32(b, 4);
  zeros(b, 8 + 20);
  return b;
}
// The stated length and the data really appended are separate, so a test can announce an oversized
// write without building its data.
V write_body(std::uint32_t length, std::size_t data) {
  V b;
  u32(b, length);
  zeros(b, 8 + 20 + data);
  return b;
}
// Output length 0, input length, code, 20 bytes of padding, then the input. With 3 input bytes the
// body is 12 + 20 + 3 = 35 bytes long.
V control_body(std::uint32_t code, std::size_t input) {
  V b;
  u32(b, 0);
  u32(b, static_cast<std::uint32_t>(input));
  u32(b, code);
  zeros(b, 20 + input);
  return b;
}
// 4 + 1 + 4 + 23 bytes make the fixed part 32 bytes long; the path follows it.
V query_directory_body(const V& path) {
  V b;
  u32(b, 3);  // FileBothDirectoryInformation
  b.push_back(1);
  u32(b, static_cast<std::uint32_t>(path.size()));
  zeros(b, 23);
  b.insert(b.end(), path.begin(), path.end());
  return b;
}
V rename_body(const V& name) {
  V b;
  u32(b, 10);  // FileRenameInformation
  // The buffer length covers the two single-byte fields, the 4-byte name length and the name. For
  // the 6-byte name used below it is 12.
  u32(b, static_cast<std::uint32_t>(6 + name.size()));
  zeros(b, 24);
  b.push_back(0);  // ReplaceIfExists
  b.push_back(0);  // RootDirectory
  u32(b, static_cast<std::uint32_t>(name.size()));
  b.insert(b.end(), name.begin(), name.end());
  return b;
}
// Takes the body by value, so the builder's result is extended without touching other cases.
V plus(V v, std::size_t extra) {
  zeros(v, extra);
  return v;
}
// The body must not be empty, as pop_back on an empty vector is undefined.
V one_short(V v) {
  v.pop_back();
  return v;
}

// Drive 3 and the printer accepted, drive 2 unanswered, drive 4 refused, the smart card unanswered.
struct RoutingChannel {
  // Must stay declared before the channel: members are built in order and destroyed in reverse, so
  // the list exists for as long as the back end that records into it.
  Lines calls;
  Rdpdr rdpdr{std::make_unique<RecordingBackend>(calls), "WORKSTATION"};

  RoutingChannel() {
    rdpdr.with_drives(std::vector<RdpdrDrive>{{"Home", kDrive}, {"Two", kPendingDrive}, {"Four", kRefusedDrive}})
        .with_printer_driver_and_network(kPrinter, "Printer", "Driver", false)
        .with_smartcard(kSmartcard);
    // The announce responses follow the logon, once the devices have been announced. Result 0
    // accepts a device and 0xC0000001 refuses drive 4. Drive 2 and the smart card get no response
    // on purpose.
    for (const V& m : {server_announce(0x000C, 1),
                       capability_request({CapabilityType::Drive, CapabilityType::Printer, CapabilityType::Smartcard}),
                       client_id_confirm(0x000C, 1), user_logged_on(), announce_response(kDrive, 0),
                       announce_response(kPrinter, 0), announce_response(kRefusedDrive, 0xC0000001)})
      EXPECT_TRUE(rdpdr.process(m).has_value());
    // Forgets what the handshake recorded, so that a test sees only the calls its own message
    // causes.
    calls.clear();
  }
};

TEST(RdpdrRouting, RoutesByDeviceTypeAndAcknowledgement) {
  // The length is given because a view made from the bare literal would stop at the first NUL and
  // hold only "a".
  const V nul_path = utf16(std::u16string_view(u"a\0b", 3));
  struct Case {
    const char* name;
    V message;
    Lines sent;
    Lines calls;
  };
  // An empty sent list with a recorded call means the request reached the back end, which answered
  // nothing. When both lists are empty, the router dropped the request. A completion line starts
  // with the device id and has the status third; an error shows up as a line of its own in sent.
  const std::vector<Case> cases = {
      {"unknown device", io_request(99, MajorFunction::Create, create_body({})), {}, {}},
      {"drive before acknowledgement", io_request(kPendingDrive, MajorFunction::Read, read_body()), {}, {}},
      {"refused drive", io_request(kRefusedDrive, MajorFunction::Read, read_body()), {}, {}},
      {"published create example",
       testing::protocol_example("4.12-server-create-drive-request.hex"),
       {},
       {"drive(Create)"}},
      {"drive read", io_request(kDrive, MajorFunction::Read, read_body()), {}, {"drive(Read)"}},
      {"drive close", io_request(kDrive, MajorFunction::Close, V(32)), {}, {"drive(Close)"}},
      {"drive close cut short",
       io_request(kDrive, MajorFunction::Close, V(31)),
       {"error: received truncated filesystem close IRP"},
       {}},
      {"drive read with a byte more",
       io_request(kDrive, MajorFunction::Read, plus(read_body(), 1)),
       {"error: received filesystem IRP with trailing RDPDR data"},
       {}},
      {"drive close with a byte more",
       io_request(kDrive, MajorFunction::Close, V(33)),
       {"error: received filesystem IRP with trailing RDPDR data"},
       {}},
      {"drive read cut short", io_request(kDrive, MajorFunction::Read, one_short(read_body())), {"error: decode"}, {}},
      {"drive device control",
       io_request(kDrive, MajorFunction::DeviceControl, control_body(0x90000, 3)),
       {},
       {"drive_control(input=3)"}},
      {"drive device control with a byte more",
       io_request(kDrive, MajorFunction::DeviceControl, plus(control_body(0x90000, 3), 1)),
       {"error: received filesystem device-control IRP with trailing RDPDR data"},
       {}},
      // A path with a NUL inside never reaches the back end.
      {"create of a path holding NUL",
       io_request(kDrive, MajorFunction::Create, create_body(nul_path)),
       {"completion(3, 9, 0xc0000033, 21)"},
       {}},
      {"listing of a path holding NUL",
       io_request(kDrive, MajorFunction::DirectoryControl, query_directory_body(nul_path), 1),
       {"completion(3, 9, 0xc0000033, 21)"},
       {}},
      {"rename to a name holding NUL",
       io_request(kDrive, MajorFunction::SetInformation, rename_body(nul_path)),
       {"completion(3, 9, 0xc0000033, 20)"},
       {}},
      {"create with a trailing NUL only",
       io_request(kDrive, MajorFunction::Create, create_body(utf16(std::u16string_view(u"ab\0", 3)))),
       {},
       {"drive(Create)"}},
      {"printer create with a path",
       io_request(kPrinter, MajorFunction::Create, create_body(utf16(u"x\0"))),
       {"completion(6, 9, 0xc000000d, 21)"},
       {}},
      {"printer create", io_request(kPrinter, MajorFunction::Create, create_body({})), {}, {"printer(Create)"}},
      {"printer close", io_request(kPrinter, MajorFunction::Close, V(32)), {}, {"printer(Close)"}},
      {"printer close cut short",
       io_request(kPrinter, MajorFunction::Close, V(31)),
       {"error: received truncated printer close IRP"},
       {}},
      {"printer create with a byte more",
       io_request(kPrinter, MajorFunction::Create, plus(create_body({}), 1)),
       {"error: received printer IRP with trailing RDPDR data"},
       {}},
      {"printer write", io_request(kPrinter, MajorFunction::Write, write_body(5, 5)), {}, {"printer(Write)"}},
      {"printer write over 16 MiB, data not read",
       io_request(kPrinter, MajorFunction::Write, write_body(0x01000001, 0)),
       {},
       {"reject_printer_write"}},
      {"printer read",
       io_request(kPrinter, MajorFunction::Read, read_body()),
       {"completion(6, 9, 0xc00000bb, 20)"},
       {}},
      {"printer query information",
       io_request(kPrinter, MajorFunction::QueryInformation, V{}),
       {"completion(6, 9, 0xc00000bb, 20)"},
       {}},
      {"printer device control",
       io_request(kPrinter, MajorFunction::DeviceControl, control_body(0x90000, 2)),
       {"completion(6, 9, 0x00000000, 20)"},
       {}},
      {"printer device control with a byte more",
       io_request(kPrinter, MajorFunction::DeviceControl, plus(control_body(0x90000, 2), 1)),
       {"error: received printer device-control IRP with trailing RDPDR data"},
       {}},
      // Smart-card calls go on although the server never answered the smart card's announcement.
      {"smart-card call",
       io_request(kSmartcard, MajorFunction::DeviceControl, control_body(0x900E0, 4)),
       {},
       {"scard(AccessStartedEvent)"}},
      {"smart-card call of an unknown code",
       io_request(kSmartcard, MajorFunction::DeviceControl, control_body(0x90001, 4)),
       {"error: decode"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new channel for every row, so that a request that fails cannot affect the next one.
    RoutingChannel ch;
    EXPECT_EQ(describe(ch.rdpdr.process(c.message)), c.sent);
    EXPECT_EQ(ch.calls, c.calls);
  }
}

// The largest write still served. Unlike the rejected case, all the data has to be present,
// because this one is decoded in full.
TEST(RdpdrRouting, PrinterWriteOfExactlySixteenMebibytesIsServed) {
  RoutingChannel ch;
  EXPECT_THAT(
      describe(ch.rdpdr.process(io_request(kPrinter, MajorFunction::Write, write_body(0x01000000, 0x01000000)))),
      IsEmpty());
  EXPECT_THAT(ch.calls, ElementsAre("printer(Write)"));
}

TEST(RdpdrRouting, UnsupportedPrinterAnswerIsACloseResponseWithPadding) {
  auto bytes = Rdpdr::unsupported_printer_io_response(6, 0x11).encode_unframed_pdu();
  ASSERT_TRUE(bytes.has_value());
  // After the first four bytes come device id 6, completion id 0x11, the status 0xC00000BB and
  // four zero bytes, each number lowest byte first: 20 bytes in all.
  EXPECT_EQ(*bytes, testing::hex("72 44 43 49 06 00 00 00 11 00 00 00 bb 00 00 c0 00 00 00 00"));
}

}  // namespace
}  // namespace tessel::rdpdr
