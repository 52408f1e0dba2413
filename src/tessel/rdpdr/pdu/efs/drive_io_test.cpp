/*
 * Checks the drive and printer request decoders and the response encoders against literal wire
 * bytes. On the request side, hex text goes through body(), which lays out a 32-byte fixed part
 * and a tail, and then through decode(), which returns the result with the number of bytes left
 * unread. Refusals are compared as the text describe() gives for the error. On the response side,
 * values are wrapped in an RdpdrPdu, encoded by encode() and compared with the expected hex. The
 * tests share no mutable state; each builds its own buffers and cursors.
 */
#include "tessel/rdpdr/pdu/efs/drive_io.hpp"

#include <gtest/gtest.h>

#include "tessel/core/encode.hpp"
#include "tessel/rdpdr/pdu/pdu.hpp"
#include "tessel/rdpdr/pdu/testing.hpp"

namespace tessel::rdpdr {
namespace {

using testing::describe;
using testing::hex;

// The 1 and the 9 reappear in the responses as device id and completion id, so a response made
// from this header has the same completion bytes as one built from {1, 9, status}. The 7 does not
// appear in any expected output.
DeviceIoRequest header(MajorFunction major, std::uint32_t minor = 0) { return {1, 7, 9, major, MinorFunction{minor}}; }

// Returns hex text, not bytes. The space after each pair lets a caller append more hex directly,
// as in zeros(28) + "06 00 00 00".
std::string zeros(std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += "00 ";
  return out;
}

// A request body with its fixed part padded with zeros to 32 bytes, then the tail.
std::vector<std::uint8_t> body(const std::string& fixed, const std::string& tail = "") {
  auto bytes = hex(fixed);
  // Puts the tail at offset 32 whatever the length of the fixed text. It would also cut a fixed
  // part longer than 32 bytes without notice; zeros(28) plus four bytes fills it exactly.
  bytes.resize(32, 0);
  const auto rest = hex(tail);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

// A decoded request and the count of bytes its decoder left in the cursor, which shows how far it
// read.
struct Decoded {
  core::DecodeResult<ServerDriveIoRequest> request;
  std::size_t left;
};

// Callers mostly pass a temporary buffer that is gone once their statement ends, while the
// returned request is inspected afterwards. This works because decoded requests own their bytes
// and do not point into the message.
Decoded decode(MajorFunction major, std::uint32_t minor, const std::vector<std::uint8_t>& bytes) {
  core::ReadCursor cursor(bytes);
  auto request = ServerDriveIoRequest::decode(header(major, minor), cursor);
  return {std::move(request), cursor.remaining()};
}

// Each case breaks one rule and expects one exact error. A fixed part that is cut short reports
// its own size, and a variable part reports the length announced on the wire, not the total size
// of the message.
TEST(DriveIoRequestTest, DecodeErrors) {
  struct Case {
    const char* what;
    MajorFunction major;
    std::uint32_t minor;
    std::vector<std::uint8_t> bytes;
    // The text from describe(): "context / field / reason" for a refused value, "context needs N"
    // for missing bytes.
    const char* error;
  };
  // Padding must be skipped before a variable part is measured. The set security case announces
  // 0x14 = 20 bytes and 24 padding bytes follow its two fields, yet it has to fail with "needs
  // 20", because nothing comes after offset 32. The same holds for the write case: 5 bytes
  // announced, 2 in the tail. For locks the need is 16 x count: 2 locks need 32 bytes but 16 are
  // there, and 0x10000001 locks need 4294967312.
  const Case cases[] = {
      {"set volume information", MajorFunction::SetVolumeInformation, 0, body(""),
       "ServerDriveIoRequest::decode / MajorFunction / unsupported value"},
      {"directory control, minor 0", MajorFunction::DirectoryControl, 0, body(""),
       "ServerDriveIoRequest::decode / MinorFunction / invalid value"},
      {"notify with 31 bytes", MajorFunction::DirectoryControl, 2, hex(zeros(31)),
       "tessel_rdpdr::pdu::efs::ServerDriveNotifyChangeDirectoryRequest::decode needs 32"},
      {"query directory, class 37", MajorFunction::DirectoryControl, 1, body("25 00 00 00"),
       "ServerDriveQueryDirectoryRequest::decode / file_info_class_lvl / received invalid level"},
      {"query directory, path beyond the message", MajorFunction::DirectoryControl, 1,
       body("01 00 00 00 01 0A 00 00 00", "61 00"),
       "tessel_rdpdr::pdu::efs::ServerDriveQueryDirectoryRequest::decode needs 10"},
      {"query volume, class 2", MajorFunction::QueryVolumeInformation, 0, body("02 00 00 00"),
       "ServerDriveQueryVolumeInformationRequest::decode / fs_info_class_lvl / received invalid level"},
      {"set information, class 22", MajorFunction::SetInformation, 0, body("16 00 00 00"),
       "ServerDriveSetInformationRequest::decode / file_information_class_level / received invalid level"},
      {"create, path beyond the message", MajorFunction::Create, 0, body(zeros(28) + "08 00 00 00", "61 00"),
       "DeviceCreateRequest needs 8"},
      {"create, fixed part cut", MajorFunction::Create, 0, hex(zeros(31)), "DeviceCreateRequest needs 32"},
      {"read, fixed part cut", MajorFunction::Read, 0, hex(zeros(12)),
       "tessel_rdpdr::pdu::efs::DeviceReadRequest::decode needs 32"},
      {"write, data beyond the message", MajorFunction::Write, 0, body("05 00 00 00", "01 02"),
       "tessel_rdpdr::pdu::efs::DeviceWriteRequest::decode needs 5"},
      {"query information, buffer beyond the message", MajorFunction::QueryInformation, 0,
       body("04 00 00 00 04 00 00 00"), "ServerDriveQueryInformationRequest needs 4"},
      {"lock, operation 1", MajorFunction::LockControl, 0, body("01 00 00 00"),
       "LockOperation::try_from / value / invalid lock operation"},
      {"lock, 2 locks and 16 bytes", MajorFunction::LockControl, 0,
       body("02 00 00 00 00 00 00 00 02 00 00 00", zeros(16)),
       "tessel_rdpdr::pdu::efs::ServerDriveLockControlRequest::decode needs 32"},
      // 16 x 0x10000001 wraps to 16 in 32 bits and would pass with one lock's bytes.
      {"lock count that wraps in 32 bits", MajorFunction::LockControl, 0,
       body("02 00 00 00 00 00 00 00 01 00 00 10", zeros(16)),
       "tessel_rdpdr::pdu::efs::ServerDriveLockControlRequest::decode needs 4294967312"},
      {"query security, cut", MajorFunction::QuerySecurity, 0, hex("01 00"), "ServerDriveQuerySecurityRequest needs 4"},
      {"set security, descriptor beyond the message", MajorFunction::SetSecurity, 0, body("04 00 00 00 14 00 00 00"),
       "ServerDriveSetSecurityRequest needs 20"},
      {"device control, cut", MajorFunction::DeviceControl, 0, hex(zeros(20)), "DeviceControlRequest needs 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = decode(c.major, c.minor, c.bytes);
    // Must come before error() is read, since error() on a result that holds a value is undefined.
    // ASSERT also leaves the whole test, so the cases after a wrongly accepted one do not run.
    ASSERT_FALSE(d.request.has_value());
    EXPECT_EQ(describe(d.request.error()), c.error);
  }
}

// Covers accepted requests. Where the unread count is checked, it tells bytes the decoder consumed
// from bytes it leaves to its caller.
TEST(DriveIoRequestTest, DecodesEachRequest) {
  {
    // Close and flush read nothing: the padding stays for the caller.
    auto close = decode(MajorFunction::Close, 0, hex(zeros(32)));
    ASSERT_TRUE(close.request.has_value());
    EXPECT_TRUE(std::holds_alternative<DeviceCloseRequest>(close.request->value));
    EXPECT_EQ(close.left, 32u);
    auto flush = decode(MajorFunction::FlushBuffers, 0, hex(zeros(32)));
    ASSERT_TRUE(flush.request.has_value());
    EXPECT_TRUE(std::holds_alternative<DeviceFlushBuffersRequest>(flush.request->value));
    EXPECT_EQ(flush.left, 32u);
  }
  {
    // Without InitialQuery the path bytes are consumed and ignored.
    auto d = decode(MajorFunction::DirectoryControl, 1, body("03 00 00 00 00 0A 00 00 00", zeros(10)));
    ASSERT_TRUE(d.request.has_value());
    // The announced 0x0A = 10 path bytes are read past even though they are not used, so the
    // cursor ends at the end of the message.
    EXPECT_EQ(d.left, 0u);
    EXPECT_EQ(std::get<ServerDriveQueryDirectoryRequest>(d.request->value).path, "");
    auto first =
        decode(MajorFunction::DirectoryControl, 1, body("0C 00 00 00 01 08 00 00 00", "64 00 69 00 72 00 00 00"));
    ASSERT_TRUE(first.request.has_value());
    const auto& query = std::get<ServerDriveQueryDirectoryRequest>(first.request->value);
    // The 8 path bytes are four UTF-16 units, "dir" and a NUL; the trailing NUL is dropped, so
    // holds_nul() is false below.
    EXPECT_EQ(query.path, "dir");
    EXPECT_EQ(query.file_info_class_lvl.value, 12u);
    EXPECT_FALSE(query.holds_nul());
  }
  {
    auto info = decode(MajorFunction::QueryInformation, 0, body("25 00 00 00 02 00 00 00", "AA BB"));
    ASSERT_TRUE(info.request.has_value());
    // 0x25 = 37 is accepted here, while DecodeErrors expects query directory to refuse the same
    // class. Which levels are valid therefore depends on the request, not only on the level type.
    EXPECT_EQ(std::get<ServerDriveQueryInformationRequest>(info.request->value).file_info_class_lvl.value, 37u);
    // The two buffer bytes announced by the length field are consumed, although the decoded
    // request has no member to hold them.
    EXPECT_EQ(info.left, 0u);
  }
  {
    // The path length is the last field of the fixed part, at offset 28. Its 6 bytes hold 'a' and
    // two NULs, so this shows that more than one trailing NUL is removed.
    auto create = decode(MajorFunction::Create, 0, body(zeros(28) + "06 00 00 00", "61 00 00 00 00 00"));
    ASSERT_TRUE(create.request.has_value());
    EXPECT_EQ(std::get<DeviceCreateRequest>(create.request->value).path, "a");
  }
  {
    auto lock = decode(MajorFunction::LockControl, 0,
                       body("03 00 00 00 FE FF FF FF 01 00 00 00", "10 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00"));
    ASSERT_TRUE(lock.request.has_value());
    const auto& r = std::get<ServerDriveLockControlRequest>(lock.request->value);
    EXPECT_EQ(r.operation, LockOperation::Exclusive);
    // The wire field is 0xFFFFFFFE, with every bit but the lowest set. A plain test for non-zero
    // would give true here.
    EXPECT_FALSE(r.wait);
    ASSERT_EQ(r.locks.size(), 1u);
    // The length comes first on the wire and the offset second; the two values differ so that a
    // swap would show.
    EXPECT_EQ(r.locks[0], (RdpLockInfo{0x10, 0x20}));
  }
  {
    auto write = decode(MajorFunction::Write, 0, body("03 00 00 00 00 01 00 00 00 00 00 00", "01 02 03"));
    ASSERT_TRUE(write.request.has_value());
    const auto& r = std::get<DeviceWriteRequest>(write.request->value);
    EXPECT_EQ(r.offset, 0x100u);
    EXPECT_EQ(r.write_data, hex("01 02 03"));
    // The debug text must not spell out the written bytes.
    EXPECT_EQ(write.request->debug().find("01 02"), std::string::npos);
  }
  {
    // Device control: only the fixed part; the input buffer is the caller's.
    const auto bytes = body("00 01 00 00 02 00 00 00 34 12 09 00", "AB CD");
    // The input length field says 2, but this path leaves those two bytes unread, so whoever
    // decodes a device control through ServerDriveIoRequest has to take the buffer from the cursor
    // itself.
    auto control = decode(MajorFunction::DeviceControl, 0, bytes);
    ASSERT_TRUE(control.request.has_value());
    EXPECT_EQ(control.left, 2u);
    // A second cursor starts over at the same bytes, now for the decoder that also takes the input
    // buffer.
    core::ReadCursor cursor(bytes);
    auto with_input =
        DecodedDeviceControlRequest::decode_with_input_buffer(header(MajorFunction::DeviceControl), cursor);
    ASSERT_TRUE(with_input.has_value());
    EXPECT_EQ(with_input->request.io_control_code.value, 0x91234u);
    EXPECT_EQ(with_input->request.output_buffer_length, 0x100u);
    EXPECT_EQ(with_input->input_buffer, hex("AB CD"));
    EXPECT_TRUE(cursor.is_empty());
    const auto cut = body("00 00 00 00 03 00 00 00", "AB CD");
    // The fixed part is complete, but it announces 3 input bytes and 2 follow. The error names the
    // missing buffer length, 3, and not the 32 of the fixed part.
    core::ReadCursor cut_cursor(cut);
    auto short_input =
        DecodedDeviceControlRequest::decode_with_input_buffer(header(MajorFunction::DeviceControl), cut_cursor);
    ASSERT_FALSE(short_input.has_value());
    EXPECT_EQ(describe(short_input.error()), "DeviceControlRequest needs 3");
  }
}

// A path with U+0000 inside is kept whole and says so; only trailing NULs go. Cut at the NUL, the
// path a check sees ("a") would differ from the one the server meant ("a<NUL>b").
TEST(DriveIoRequestTest, InnerNulIsKeptAndMarked) {
  // The explicit length is needed: built from the literal alone, the string would end at the first
  // NUL and hold just "a".
  const std::string a_nul_b("a\0b", 3);
  // 8 path bytes: 'a', NUL, 'b', NUL. The last NUL is removed and the one in the middle stays,
  // which leaves three characters.
  auto create = decode(MajorFunction::Create, 0, body(zeros(28) + "08 00 00 00", "61 00 00 00 62 00 00 00"));
  ASSERT_TRUE(create.request.has_value());
  const auto& c = std::get<DeviceCreateRequest>(create.request->value);
  EXPECT_EQ(c.path, a_nul_b);
  EXPECT_TRUE(c.holds_nul());

  auto query =
      decode(MajorFunction::DirectoryControl, 1, body("01 00 00 00 01 08 00 00 00", "61 00 00 00 62 00 00 00"));
  ASSERT_TRUE(query.request.has_value());
  const auto& q = std::get<ServerDriveQueryDirectoryRequest>(query.request->value);
  EXPECT_EQ(q.path, a_nul_b);
  EXPECT_TRUE(q.holds_nul());
  // The debug form gives paths by length only, so this marker is what tells a reader of the log
  // that the path has a NUL inside.
  EXPECT_NE(query.request->debug().find("holds NUL"), std::string::npos);

  // The buffer length 0x0E = 14 is 6 bytes ahead of the name plus the 8 name bytes. The rename
  // target follows the same rule as the paths above: trailing NULs go, inner ones stay.
  auto rename = decode(MajorFunction::SetInformation, 0,
                       body("0A 00 00 00 0E 00 00 00", "00 00 08 00 00 00 61 00 00 00 62 00 00 00"));
  ASSERT_TRUE(rename.request.has_value());
  const auto& set = std::get<ServerDriveSetInformationRequest>(rename.request->value);
  const auto& r = std::get<FileRenameInformation>(set.set_buffer.value);
  EXPECT_EQ(r.file_name, a_nul_b);
  EXPECT_TRUE(r.holds_nul());
}

TEST(DriveIoRequestTest, PrinterRequests) {
  const auto write_body = body("02 00 00 00", "68 69");
  core::ReadCursor cursor(write_body);
  auto write = PrinterIoRequest::decode(header(MajorFunction::Write), cursor);
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(std::get<DeviceWriteRequest>(write->value).write_data, hex("68 69"));
  // The header comes back unchanged from the decoded variant, so a reply can still be matched to
  // its request.
  EXPECT_EQ(write->into_device_io_request(), header(MajorFunction::Write));

  const auto read_body = body("");
  core::ReadCursor read_cursor(read_body);
  // The body is a full 32 bytes, so the refusal comes from the major function and not from a lack
  // of data.
  auto read = PrinterIoRequest::decode(header(MajorFunction::Read), read_cursor);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(describe(read.error()), "PrinterIoRequest::decode / MajorFunction / unsupported value");
}

// A control code type that refuses a value makes the request fail with the refusal as cause.
struct EvenCode {
  std::uint32_t value = 0;
  // try_from and debug are what the IoCtlCode concept asks for. There is no operator==, so the
  // defaulted comparison of DeviceControlRequest<EvenCode> is deleted; a test that compared such
  // requests would need one here.
  static std::expected<EvenCode, tessel::error::IntConversionError> try_from(std::uint32_t v) {
    if (v % 2) return std::unexpected(tessel::error::IntConversionError{});
    return EvenCode{v};
  }
  std::string debug() const { return std::to_string(value); }
};

TEST(DriveIoRequestTest, DeviceControlWithACheckedCode) {
  const auto bytes = body("00 00 00 00 00 00 00 00 03 00 00 00");
  core::ReadCursor cursor(bytes);
  // The code is read at offset 8, after the two length fields, and is 3. It is odd, so try_from
  // refuses it.
  auto r = DeviceControlRequest<EvenCode>::decode(header(MajorFunction::DeviceControl), cursor);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(describe(r.error()), "DeviceControlRequest / IoCtlCode / invalid IoCtlCode");
  // The message text does not mention the conversion error; it is reachable only through source().
  EXPECT_NE(r.error().source(), nullptr);
}

// Also checks that size() agrees with the number of bytes written, for each response passed
// through here. It uses EXPECT because ASSERT works only in functions returning void; on failure
// an empty vector is returned, and the caller's comparison then fails as well.
std::vector<std::uint8_t> encode(RdpdrPdu pdu) {
  auto bytes = core::encode_vec(pdu);
  EXPECT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes.value_or(std::vector<std::uint8_t>{}).size(), pdu.size());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

// The smallest output for a device control response. size() has to match what encode() writes,
// since the expected output length is 2; 0xBEEF goes out in little-endian order as EF BE.
struct TwoBytes final : core::DynEncode {
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const override {
    cursor.write_u16(0xBEEF);
    return {};
  }
  const char* name() const override { return "TwoBytes"; }
  std::size_t size() const override { return 2; }
};

// Responses with the shared header, completion fields 01 00 00 00 / 09 00 00 00 / status.
TEST(DriveIoResponseTest, Encodings) {
  const DeviceIoResponse ok{1, 9, NtStatus::STATUS_SUCCESS};
  const char* io = "72 44 43 49 01 00 00 00 09 00 00 00 00 00 00 00";
  FileRenameInformation rename_to_b{Boolean{true}, "b"};
  // Built from the request, because the reply repeats a length derived from it: 6 bytes plus 4 for
  // "b" and its NUL in UTF-16 gives 10, or 0A 00 00 00. For set security below it is the
  // descriptor's 3 bytes.
  auto set_info = ClientDriveSetInformationResponse::make(
      ServerDriveSetInformationRequest{header(MajorFunction::SetInformation), FileInformationClass{rename_to_b}},
      NtStatus::STATUS_SUCCESS);
  ASSERT_TRUE(set_info.has_value());
  auto set_security = ClientDriveSetSecurityResponse::make(
      ServerDriveSetSecurityRequest{header(MajorFunction::SetSecurity), SecurityInformation(4), hex("01 02 03")},
      NtStatus::STATUS_SUCCESS);
  ASSERT_TRUE(set_security.has_value());

  struct Case {
    const char* what;
    RdpdrPdu pdu;
    std::string tail;  // after the completion
  };
  // Variable parts carry a 32-bit little-endian length first: the end-of-file value is 64 bits
  // wide, hence 08 00 00 00 and eight bytes, and the volume device information is two 32-bit
  // fields, again 8. The dereferences of set_info and set_security rely on the ASSERTs above.
  const Case cases[] = {
      {"create", {DeviceCreateResponse{ok, 5, Information::FILE_OPENED}}, "05 00 00 00 01"},
      {"close: four zero bytes", {DeviceCloseResponse{ok}}, "00 00 00 00"},
      {"read", {DeviceReadResponse{ok, hex("AA BB")}}, "02 00 00 00 AA BB"},
      {"write: one zero byte", {DeviceWriteResponse{ok, 3}}, "03 00 00 00 00"},
      {"flush: the completion alone", {DeviceFlushBuffersResponse{ok}}, ""},
      {"lock: five zero bytes", {ClientDriveLockControlResponse{ok}}, "00 00 00 00 00"},
      {"query directory without buffer: a padding byte",
       {ClientDriveQueryDirectoryResponse{ok, std::nullopt}},
       "00 00 00 00 00"},
      {"query information without buffer: no padding",
       {ClientDriveQueryInformationResponse{ok, std::nullopt}},
       "00 00 00 00"},
      {"query information, end of file",
       {ClientDriveQueryInformationResponse{ok, FileInformationClass{FileEndOfFileInformation{2}}}},
       "08 00 00 00 02 00 00 00 00 00 00 00"},
      {"query volume, device",
       {ClientDriveQueryVolumeInformationResponse{
           ok, FileSystemInformationClass{FileFsDeviceInformation{7, Characteristics(0x20)}}}},
       "08 00 00 00 07 00 00 00 20 00 00 00"},
      {"query security without descriptor", {ClientDriveQuerySecurityResponse{ok, std::nullopt}}, "00 00 00 00"},
      {"query security", {ClientDriveQuerySecurityResponse{ok, hex("01 02")}}, "02 00 00 00 01 02"},
      {"notify", {ClientDriveNotifyChangeDirectoryResponse{ok, hex("05")}}, "01 00 00 00 05"},
      // The rename class's size (6 + 'b' with NUL), whatever Length the server sent.
      {"set information after a rename", {*set_info}, "0A 00 00 00"},
      {"set security", {*set_security}, "03 00 00 00"},
      {"device control without output", {DeviceControlResponse{ok, nullptr}}, "00 00 00 00"},
      {"device control with output", {DeviceControlResponse{ok, std::make_shared<TwoBytes>()}}, "02 00 00 00 EF BE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The io text is 16 bytes: 4 of shared header and 12 of completion. With the empty flush tail
    // only the separating space is added, so exactly those 16 are expected.
    EXPECT_EQ(encode(c.pdu), hex(std::string(io) + " " + c.tail));
  }
}

// These call the response's own encode, without the 4-byte shared header that the PDU adds. Each
// buffer is one byte too small: lock needs 12 + 5 = 17, read needs 12 + 4 for the length + 1 data
// byte = 17, and flush needs the 12 of the completion alone.
TEST(DriveIoResponseTest, EncodeChecksTheRoom) {
  const DeviceIoResponse ok{1, 9, NtStatus::STATUS_SUCCESS};
  std::vector<std::uint8_t> buf(16);
  core::WriteCursor lock(buf);
  EXPECT_EQ(describe(ClientDriveLockControlResponse{ok}.encode(lock).error()),
            "tessel_rdpdr::pdu::efs::ClientDriveLockControlResponse::encode needs 17");
  core::WriteCursor read(buf);
  EXPECT_EQ(describe(DeviceReadResponse{ok, hex("01")}.encode(read).error()),
            "tessel_rdpdr::pdu::efs::DeviceReadResponse::encode needs 17");
  std::vector<std::uint8_t> small(11);
  core::WriteCursor flush(small);
  EXPECT_EQ(describe(DeviceFlushBuffersResponse{ok}.encode(flush).error()),
            "tessel_rdpdr::pdu::efs::DeviceIoResponse::encode needs 12");
}

TEST(DriveIoResponseTest, FlagDebugForms) {
  // The value 3 equals FILE_OVERWRITTEN, but the debug form works bit by bit and prints it as 1 |
  // 2. In the same way 0 has no bits to name and prints as 0x0, not as FILE_SUPERSEDED.
  EXPECT_EQ(Information(3).debug(), "Information(FILE_OPENED | FILE_CREATED)");
  EXPECT_EQ(Information(0).debug(), "Information(0x0)");
  EXPECT_EQ(DesiredAccess(0x20).debug(), "DesiredAccess(FILE_TRAVERSE)");
  // 0x80000081 splits into 0x1, 0x80 and 0x80000000, listed from the lowest bit up.
  EXPECT_EQ(DesiredAccess(0x80000081).debug(),
            "DesiredAccess(FILE_READ_DATA_OR_FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | GENERIC_READ)");
  // 0x1, 0x40 and 0x400 have names; the remaining bit 0x40000000 has none and is kept as hex at
  // the end, so no set bit is lost from the text.
  EXPECT_EQ(CreateOptions(0x40000441).debug(),
            "CreateOptions(FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE | FILE_OPEN_REMOTE_INSTANCE | 0x40000000)");
  EXPECT_EQ(DeviceReadResponse({1, 9, NtStatus{0xC0000099}}, hex("01 02 03")).debug(),
            "DeviceReadResponse { device_io_reply: DeviceIoResponse { device_id: 1, completion_id: 9, io_status: "
            "NtStatus(0xC0000099) }, read_data: <3 bytes> }");
}

}  // namespace
}  // namespace tessel::rdpdr
