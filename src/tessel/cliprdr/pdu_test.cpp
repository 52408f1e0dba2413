// Clipboard messages: golden bytes of every kind decoded and encoded again, the decoders' error
// tables, the format-list readers, file descriptors and lists, and capability negotiation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/cliprdr/pdu/clipboard_pdu.hpp"
#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"
#include "tessel/pdu/test_support.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::cliprdr {
namespace {

using V = std::vector<std::uint8_t>;
using Flags = ClipboardGeneralCapabilityFlags;

// Loads a message from the hex files in the test data directory, so the cases that use it depend
// on that directory being present.
V example(const std::string& name) {
  return pdu::testing::read_hex_file(std::string(ORVEX_TEST_DATA_DIR) + "/protocol-examples/ms-rdpeclip/" + name);
}

// Writes the low byte first without using the library's cursor, so the expected bytes do not
// depend on the code under test.
void put_u16(V& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(V& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Lays out consecutive 32-bit little-endian fields. It also serves for pairs of 16-bit fields:
// 0x000C0002 gives 02 00 0C 00, which reads as 2 and then 12.
V u32s(std::initializer_list<std::uint32_t> words) {
  V out;
  for (std::uint32_t w : words) put_u32(out, w);
  return out;
}
// Appends one zero UTF-16 unit, so an empty text still gives 2 bytes.
V utf16z(const std::string& text) {
  V out = pdu::to_utf16_bytes(text);
  out.push_back(0);
  out.push_back(0);
  return out;
}
// Takes `a` by value and extends that copy, so the caller's vector stays as it was.
V cat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A message with the given header; dataLen is the body's length unless given.
V message(std::uint16_t type, std::uint16_t flags, const V& body, std::optional<std::uint32_t> data_len = {}) {
  V out;
  put_u16(out, type);
  put_u16(out, flags);
  // An explicit length lets a case announce more or fewer bytes than the body really has.
  put_u32(out, data_len.value_or(static_cast<std::uint32_t>(body.size())));
  return cat(out, body);
}

// Byte data in the result borrows from `bytes`. A temporary argument therefore serves only within
// one full expression; tests that look at the data later keep the message in a named vector.
DecodeResult<ClipboardPdu> decode(const V& bytes) { return core::decode<ClipboardPdu>(bytes); }

// "field: reason" of an invalid field, "not enough bytes (expected N)" or the error's text.
template <class E>
std::string what(const E& e) {
  // The two structured kinds are tried before the general text, so the tables can compare the
  // field and reason, or the expected byte count, without the error's context.
  if (const auto* f = e.kind().template get<core::InvalidField>()) return std::string(f->field) + ": " + f->reason;
  if (const auto* n = e.kind().template get<core::NotEnoughBytes>())
    return "not enough bytes (expected " + std::to_string(n->expected) + ")";
  return e.to_string();
}

// Leaves attributes, write time and size unset, so a test sets just the fields it is about.
FileDescriptor descriptor(std::string name, std::optional<std::string> path = std::nullopt) {
  FileDescriptor fd;
  fd.name = std::move(name);
  fd.relative_path = std::move(path);
  return fd;
}

TEST(ClipboardPdu, GoldenMessagesOfEveryKindRoundTrip) {
  V temp_dir = utf16z("C:\\Temp");
  // The text and its terminator take 16 bytes; the rest of the 520-byte field is zeros, as the
  // encoder would write it.
  temp_dir.resize(520, 0);
  struct Case {
    const char* what;
    V bytes;
    std::string debug;
  };
  // The debug strings check decoded values as well as wording. In the format list, 4 + 2 bytes for
  // the unnamed entry and 4 + 4 for "x" make 14. In the range request the position arrives as low
  // word 0x10 and high word 1, so it reads as 4294967296 + 16 = 4294967312.
  const std::vector<Case> cases{
      {"monitor ready", message(1, 0, {}), "MonitorReady"},
      {"format list, long names", message(2, 0, cat(cat(u32s({13}), utf16z("")), cat(u32s({0xC0FE}), utf16z("x")))),
       "FormatList { ascii_names: false, raw_formats: <14 bytes> }"},
      {"format list response (example)", example("4.5.2-format-list-response.hex"), "FormatListResponse(Ok)"},
      {"format list response, failed", message(3, 2, {}), "FormatListResponse(Fail)"},
      {"format data request (example)", example("4.5.3-format-data-request-file-list.hex"),
       "FormatDataRequest { format: 49273 }"},
      {"format data response, text", message(5, 1, utf16z("hi")),
       "FormatDataResponse { is_error: false, data: <6 bytes> }"},
      {"format data response, failed", message(5, 2, {}), "FormatDataResponse { is_error: true, data: <0 bytes> }"},
      {"temporary directory", message(6, 0, temp_dir), "TemporaryDirectory"},
      {"capabilities (example)", example("4.1.3-client-clipboard-capabilities.hex"),
       "Capabilities { capabilities: [General(GeneralCapabilitySet { version: V2, general_flags: "
       "USE_LONG_FORMAT_NAMES | STREAM_FILECLIP_ENABLED | FILECLIP_NO_FILE_PATHS })] }"},
      {"file contents request, size (example)", example("4.4.3.1-file-contents-request-size.hex"),
       "FileContentsRequest { stream_id: 2, index: 1, flags: SIZE, position: 0, requested_size: 8, data_id: None }"},
      {"file contents request, range with clip data id", message(8, 0, u32s({7, 0, 2, 0x10, 1, 4096, 9})),
       "FileContentsRequest { stream_id: 7, index: 0, flags: RANGE, position: 4294967312, requested_size: 4096, "
       "data_id: Some(9) }"},
      {"file contents response (example)", example("4.4.4.2-file-contents-response-data.hex"),
       "FileContentsResponse { is_error: false, stream_id: 2, data: <44 bytes> }"},
      {"lock", message(10, 0, u32s({8})), "LockClipdata(8)"},
      {"unlock", message(11, 0, u32s({8})), "UnlockClipdata(8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto pdu = decode(c.bytes);
    ASSERT_TRUE(pdu) << what(pdu.error());
    EXPECT_EQ(pdu->debug(), c.debug);
    // The size counts the whole message, with the 2-byte msgType and the 6-byte header.
    EXPECT_EQ(pdu->size(), c.bytes.size());
    auto again = core::encode_vec(*pdu);
    ASSERT_TRUE(again);
    // Byte equality holds because the sample messages use only flags and lengths the encoders
    // themselves produce.
    EXPECT_EQ(*again, c.bytes);
    // An owning copy outlives the message it was decoded from.
    ClipboardPdu owned = [&] {
      // `scratch` is destroyed when the lambda returns. If `into_owned` left a slice borrowed, the
      // encode after it would read freed memory.
      V scratch = c.bytes;
      return std::move(*decode(scratch)).into_owned();
    }();
    EXPECT_EQ(core::encode_vec(owned).value(), c.bytes);
  }

  // Held in a variable because the decoded response still points into these bytes when its text is
  // read.
  const V text_bytes = message(5, 1, utf16z("hi"));
  const auto text = decode(text_bytes);
  EXPECT_EQ(text->get<FormatDataResponse>()->to_unicode_string().value(), "hi");
  const V contents_bytes = example("4.4.4.2-file-contents-response-data.hex");
  const auto contents = decode(contents_bytes);
  const core::Bytes data = contents->get<FileContentsResponse>()->data.bytes();
  EXPECT_EQ(std::string(data.begin(), data.end()), "The quick brown fox jumps over the lazy dog.");
}

TEST(ClipboardPdu, DecodeFailures) {
  struct Case {
    const char* what;
    V bytes;
    std::string error;
  };
  // Each message stops at a different check, and the expected count tells which. The format list
  // announces 6 bytes and has 5, so its 6 is dataLen, not the header size. The capability set cut
  // short has 3 bytes left after the 4-byte count field, one too few for the set's own 4-byte
  // header. The file contents request has a 24-byte body, but a dataLen of 25 calls for the extra
  // id and so for 28 bytes.
  const std::vector<Case> cases{
      {"one byte", {1}, "not enough bytes (expected 2)"},
      {"msgType 0", message(0, 0, {}), "msgType: unknown clipboard PDU type"},
      {"msgType 12", message(12, 0, {}), "msgType: unknown clipboard PDU type"},
      {"header cut short", {1, 0, 0, 0, 0}, "not enough bytes (expected 6)"},
      {"format list response flags 0", message(3, 0, {}), "msgFlags: invalid format list message flags"},
      {"format list response flags 3", message(3, 3, {}), "msgFlags: invalid format list message flags"},
      {"format list shorter than dataLen", message(2, 0, V(5), 6), "not enough bytes (expected 6)"},
      {"format data request without its id", message(4, 0, V(3)), "not enough bytes (expected 4)"},
      {"format data response shorter than dataLen", message(5, 1, V(3), 4), "not enough bytes (expected 4)"},
      {"temporary directory cut short", message(6, 0, V(519)), "not enough bytes (expected 520)"},
      {"capabilities without the count", message(7, 0, V(3)), "not enough bytes (expected 4)"},
      {"capability set cut short", message(7, 0, {1, 0, 0, 0, 1, 0, 12}), "not enough bytes (expected 4)"},
      {"capability set of type 2", message(7, 0, cat({1, 0, 0, 0}, u32s({0x000C0002, 2, 0}))),
       "capabilitySetType: invalid clipboard capability set type"},
      {"general set cut short", message(7, 0, cat({1, 0, 0, 0}, u32s({0x000C0001, 2}))),
       "not enough bytes (expected 8)"},
      {"file contents request, dataLen 25 needs 28", message(8, 0, u32s({1, 0, 2, 0, 0, 4}), 25),
       "not enough bytes (expected 28)"},
      {"file contents response, dataLen 3", message(9, 1, V(3)), "requestedFileContentsData: invalid data size"},
      {"file contents response, dataLen 8 with 6 bytes", message(9, 1, V(6), 8), "not enough bytes (expected 8)"},
      {"lock without its id", message(10, 0, V(2)), "not enough bytes (expected 4)"},
      {"unlock without its id", message(11, 0, {}), "not enough bytes (expected 4)"},
  };
  for (const Case& c : cases) {
    auto pdu = decode(c.bytes);
    ASSERT_FALSE(pdu) << c.what;
    EXPECT_EQ(what(pdu.error()), c.error) << c.what;
  }
}

TEST(ClipboardPdu, HeaderFieldsReadAsTheKindSays) {
  // Monitor Ready ignores its dataLen and leaves what follows unread.
  const V ready = message(1, 0, u32s({0xAABBCCDD}));
  // Decodes through a cursor of its own so that the unread remainder can be measured.
  core::ReadCursor cursor(ready);
  ASSERT_TRUE(ClipboardPdu::decode(cursor));
  EXPECT_EQ(cursor.remaining(), 4u);

  // Format data responses test the fail bit alone, so 0 passes and 3 is an error answer. A format
  // list response rejects both values, as the failure table shows.
  EXPECT_FALSE(decode(message(5, 0, {}))->get<FormatDataResponse>()->is_error);
  EXPECT_TRUE(decode(message(5, 3, {}))->get<FormatDataResponse>()->is_error);
  EXPECT_TRUE(decode(message(2, 4, {}))->get<FormatList>()->ascii_names);

  // A clip data id follows only when dataLen is above 24.
  EXPECT_FALSE(decode(message(8, 0, u32s({1, 0, 1, 0, 0, 8})))->get<FileContentsRequest>()->data_id);
  // The announced length of 25 is enough to make the decoder read the id, although the body holds
  // 28 bytes. The request before it has a dataLen of exactly 24 and gets none.
  EXPECT_EQ(decode(message(8, 0, u32s({1, 0, 1, 0, 0, 8, 5}), 25))->get<FileContentsRequest>()->data_id, 5u);

  // The body is only the 4-byte stream id, the smallest length accepted, and leaves empty data.
  const V empty_bytes = message(9, 1, u32s({3}));
  const auto empty = decode(empty_bytes);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->get<FileContentsResponse>()->data.size(), 0u);
}

TEST(FileContentsRequest, ChecksRunInOrder) {
  constexpr std::uint32_t kSize = 1, kRange = 2;
  struct Case {
    std::int32_t index;
    std::uint32_t flags;
    std::uint64_t position;
    std::uint32_t requested;
    std::string error;  // empty: accepted
  };
  // Several rows break more than one rule, and the expected error shows which check comes first.
  // The first row has both a negative index and both flags, and the index is reported. The third
  // has a wrong size and a wrong position, and the size is reported. The last two rows pass: an
  // unknown bit beside SIZE is tolerated, and a range may ask for 0 bytes at a position above 32
  // bits.
  const std::vector<Case> cases{
      {-1, kSize | kRange, 0, 8, "lindex: file index must be non-negative per MS-RDPECLIP 2.2.5.3"},
      {0, kSize | kRange, 0, 8, "dwFlags: SIZE and RANGE flags are mutually exclusive per MS-RDPECLIP 2.2.5.3"},
      {0, kSize, 10, 4, "cbRequested: SIZE request must have cbRequested=8 per MS-RDPECLIP 2.2.5.3"},
      {0, kSize, 10, 8, "position: SIZE request must have position=0 per MS-RDPECLIP 2.2.5.3"},
      {0, 0x4, 0, 8, "dwFlags: exactly one of SIZE or RANGE must be set"},
      {0, kSize | 0x80, 0, 8, ""},
      {3, kRange, 0xFFFFFFFF00000000, 0, ""},
  };
  for (const Case& c : cases) {
    const FileContentsRequest request{1, c.index, FileContentsFlags(c.flags), c.position, c.requested, std::nullopt};
    // The encoder writes whatever it holds; the decoder checks.
    auto decoded = decode(core::encode_vec(ClipboardPdu(request)).value());
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << what(decoded.error());
      // Comparing the whole request shows that the unknown flag bit 0x80 and the upper half of the
      // position survive the round trip.
      EXPECT_EQ(*decoded->get<FileContentsRequest>(), request);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(what(decoded.error()), c.error);
    }
  }
}

TEST(Capabilities, Downgrade) {
  // This is the client side of the rows that give no override.
  const Capabilities client = Capabilities::new_(ClipboardProtocolVersion::V2, Flags(0x3E));
  struct Case {
    Capabilities server;
    std::optional<GeneralCapabilitySet> client_override;
    GeneralCapabilitySet expected;
  };
  const ClipboardProtocolVersion v3{3}, v4{4};
  // The resulting flags are those both sides set: 0x3E against 0x06 gives 0x06. Equal versions are
  // kept, even the unnamed 3. Differing ones fall to V1, not to the lower number: 3 against 4
  // gives V1. A server without any set counts as V1 with no flags.
  const std::vector<Case> cases{
      {Capabilities::new_(ClipboardProtocolVersion::V2, Flags(0x06)), {}, {ClipboardProtocolVersion::V2, Flags(0x06)}},
      {Capabilities::new_(ClipboardProtocolVersion::V1, Flags(0x06)), {}, {ClipboardProtocolVersion::V1, Flags(0x06)}},
      {Capabilities{}, {}, {ClipboardProtocolVersion::V1, Flags()}},
      {Capabilities::new_(v4, Flags(0x3E)),
       GeneralCapabilitySet{v3, Flags(0x3E)},
       {ClipboardProtocolVersion::V1, Flags(0x3E)}},
      {Capabilities::new_(v3, Flags(0x02)), GeneralCapabilitySet{v3, Flags(0x3E)}, {v3, Flags(0x02)}},
      // Only the first set of each side counts.
      {Capabilities{{CapabilitySet{{ClipboardProtocolVersion::V2, Flags(0x02)}},
                     CapabilitySet{{ClipboardProtocolVersion::V2, Flags(0x3E)}}}},
       {},
       {ClipboardProtocolVersion::V2, Flags(0x02)}},
  };
  for (const Case& c : cases) {
    // `downgrade` changes the object in place, so each case starts from a fresh copy.
    Capabilities own = c.client_override ? Capabilities{{CapabilitySet{*c.client_override}}} : client;
    own.downgrade(c.server);
    // The result is compared as a list with exactly one set, so leftover sets would fail the case.
    EXPECT_EQ(own, Capabilities{{CapabilitySet{c.expected}}}) << own.debug();
  }
  // An empty client list gains a set too: V1 without flags, even though the other side offers V2.
  Capabilities none;
  none.downgrade(client);
  EXPECT_EQ(none, Capabilities::new_(ClipboardProtocolVersion::V1, Flags()));
  // Neither bit of 0x41 has a name, so both stay together in one hexadecimal number. In 0x102 only
  // 0x100 is left over after the named bit is removed.
  EXPECT_EQ(Flags(0x41).debug(), "0x41");
  EXPECT_EQ(Flags(0x12).debug(), "USE_LONG_FORMAT_NAMES | CAN_LOCK_CLIPDATA");
  EXPECT_EQ(Flags(0x102).debug(), "USE_LONG_FORMAT_NAMES | 0x100");
}

TEST(FormatList, LongAndShortNames) {
  // The entries cover a format without a name, one whose 20-character name is too long for a short
  // entry, and one whose name is removed by an empty replacement.
  const std::vector<ClipboardFormat> formats{
      ClipboardFormat{ClipboardFormatId::CF_UNICODETEXT, std::nullopt},
      ClipboardFormat{ClipboardFormatId{0xC0FE}, std::nullopt}.with_name(ClipboardFormatName::file_list()),
      ClipboardFormat{ClipboardFormatId{0xC0FD}, ClipboardFormatName{"old"}}.with_name(ClipboardFormatName{""}),
  };
  EXPECT_FALSE(formats[2].name);

  const FormatList long_list = FormatList::new_unicode(formats, true).value();
  // Unnamed entries take 4 + 2 bytes. The named one takes a 4-byte id and (20 + 1) * 2 = 42 bytes
  // of name.
  EXPECT_EQ(long_list.raw_formats.size(), 6u + 4 + 42 + 6);
  EXPECT_EQ(long_list.get_formats(true).value(), formats);
  // Trailing bytes too few for another entry end the list.
  const core::Bytes long_bytes = long_list.raw_formats.bytes();
  FormatList trailing{false,
                      pdu::MaybeOwnedBytes::owned(cat(V(long_bytes.begin(), long_bytes.end()), V{1, 2, 3, 4, 5}))};
  EXPECT_EQ(trailing.get_formats(true).value().size(), 3u);
  // Five bytes are one short of the smallest entry, so the result is an empty list and not an
  // error.
  const FormatList five{false, pdu::MaybeOwnedBytes::owned(V(5, 1))};
  EXPECT_TRUE(five.get_formats(true).value().empty());

  const FormatList short_list = FormatList::new_unicode(formats, false).value();
  ASSERT_EQ(short_list.raw_formats.size(), 3u * 36);
  // A name longer than its field is cut so that it keeps a terminator and stays in its entry.
  const auto read_back = short_list.get_formats(false).value();
  ASSERT_EQ(read_back.size(), 3u);
  // The field keeps 15 of the 20 characters, which leaves its sixteenth unit for the terminator.
  EXPECT_EQ(read_back[1].name->value, "FileGroupDescri");
  EXPECT_EQ(read_back[2], formats[2]);
  // The second entry starts at 36 and its name at 40, so offsets 70 and 71 are the last unit of
  // the field.
  EXPECT_EQ(short_list.raw_formats.bytes()[36 + 4 + 30], 0);
  EXPECT_EQ(short_list.raw_formats.bytes()[36 + 4 + 31], 0);
  // Two whole entries are 72 bytes; the 73rd byte begins a third, which is dropped.
  V seventy_three(short_list.raw_formats.bytes().begin(), short_list.raw_formats.bytes().begin() + 73);
  const FormatList cut{false, pdu::MaybeOwnedBytes::owned(seventy_three)};
  EXPECT_EQ(cut.get_formats(false).value().size(), 2u);

  // With no formats the body is empty, and the message is just the type and a header with dataLen
  // 0.
  const FormatList none = FormatList::new_unicode({}, true).value();
  EXPECT_EQ(core::encode_vec(ClipboardPdu(none)).value(), message(2, 0, {}));

  // 8-bit names. An unnamed last entry is 5 bytes, too few to be read as one.
  const FormatList ascii = FormatList::new_with_names(formats, true, true).value();
  // With a one-byte terminator, the unnamed entries take 4 + 1 bytes and the long name 20 + 1
  // after its id, 35 in all.
  EXPECT_EQ(ascii.raw_formats.size(), 5u + 4 + 21 + 5);
  // The first unnamed entry is also 5 bytes but is read, because 35 bytes remain at that point.
  // After the second entry only 5 are left and the loop ends.
  EXPECT_EQ(ascii.get_formats(true).value(), std::vector(formats.begin(), formats.begin() + 2));
  // Index 2 is the low byte of msgFlags, just after the 2-byte type, and 4 is the flag for 8-bit
  // names.
  EXPECT_EQ(core::encode_vec(ClipboardPdu(ascii)).value()[2], 4);

  // A name that is not text fails the whole list.
  FormatList bad{false, pdu::MaybeOwnedBytes::owned(cat(u32s({5}), V{0x00, 0xD8, 0, 0}))};
  auto failed = bad.get_formats(true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().kind().is<pdu::PduErrorKind::Decode>());
  EXPECT_EQ(failed.error().to_string(), "[FormatList::get_formats] decode error");
}

TEST(FileDescriptor, WireNameAndFlags) {
  FileDescriptor fd = descriptor("a.txt", "docs\\2024");
  fd.attributes = ClipboardFileAttributes::ARCHIVE;
  fd.last_write_time = 0x01CA55F32C305D08;
  // Larger than 32 bits, so both halves of the size have to reach the wire and come back.
  fd.file_size = 0x1'0000'002C;
  const V bytes = core::encode_vec(PackedFileList{{fd}}).value();
  ASSERT_EQ(bytes.size(), 4u + 592);
  // The flags are the first field after the 4-byte count. 0x4064 is the constant 0x4000 plus 0x64,
  // the bits for the three optional fields set above.
  EXPECT_EQ(V(bytes.begin() + 4, bytes.begin() + 8), u32s({0x4064}));

  core::ReadCursor cursor(bytes);
  const PackedFileList back = PackedFileList::decode(cursor).value();
  ASSERT_EQ(back.files.size(), 1u);
  FileDescriptor expected = fd;
  // Encoding joins the path and the name with a backslash. `PackedFileList::decode` does not split
  // them again, so the path comes back as part of the name.
  expected.name = "docs\\2024\\a.txt";
  expected.relative_path.reset();
  EXPECT_EQ(back.files[0], expected);

  // Flags 0: nothing but the name is taken, whatever the fields hold; 0x4000 is always written.
  V bare = core::encode_vec(PackedFileList{{descriptor("x")}}).value();
  EXPECT_EQ(V(bare.begin() + 4, bare.begin() + 8), u32s({0x4000}));
  V cleared = bytes;
  // Bytes 4 to 7 are the flags. The attributes, time and size keep their values behind them, which
  // shows that the decoder goes by the flags.
  for (int i = 4; i < 8; ++i) cleared[i] = 0;
  core::ReadCursor cleared_cursor(cleared);
  const FileDescriptor plain = PackedFileList::decode(cleared_cursor).value().files[0];
  EXPECT_FALSE(plain.attributes);
  EXPECT_FALSE(plain.last_write_time);
  EXPECT_FALSE(plain.file_size);

  // The name field holds 259 UTF-16 units and the terminator; a character above U+FFFF takes two.
  const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600
  struct Case {
    FileDescriptor fd;
    bool fits;
  };
  // 130 of these characters make 260 UTF-16 units, one more than the field can take beside its
  // terminator.
  std::string pairs;
  for (int i = 0; i < 130; ++i) pairs += astral;
  // Each pair sits on either side of 259 units. A path adds its own length and a separator: 257 +
  // 1 + 1 = 259 fits, while 258 gives 260. Each of the repeated characters is 4 bytes in UTF-8 and
  // 2 units in UTF-16, so 129 of them and an "n" make 258 + 1 = 259.
  const std::vector<Case> cases{
      {descriptor(std::string(259, 'n')), true},          {descriptor(std::string(260, 'n')), false},
      {descriptor(std::string(257, 'n'), "p"), true},     {descriptor(std::string(258, 'n'), "p"), false},
      {descriptor(pairs.substr(0, 129 * 4) + "n"), true}, {descriptor(pairs), false},
  };
  for (const Case& c : cases) {
    // The buffer is exactly one descriptor long, so a failure here comes from the name and not
    // from lack of room.
    V out(592);
    core::WriteCursor w(out);
    auto r = c.fd.encode(w);
    EXPECT_EQ(r.has_value(), c.fits) << c.fd.debug();
    if (!r) {
      EXPECT_EQ(what(r.error()), "cFileName: encoded wire name exceeds NAME_LENGTH (520 bytes)");
    }
  }
  // The name and path appear only as byte counts, while the other fields are printed in full.
  EXPECT_EQ(fd.debug(),
            "FileDescriptor { attributes: Some(ARCHIVE), last_write_time: Some(129010042240261384), file_size: "
            "Some(4294967340), name: <5 bytes>, relative_path: Some(<9 bytes>) }");
}

TEST(FileDescriptor, DocumentExampleFields) {
  // The example's dump stops inside the first descriptor's name field, after the name's
  // terminator: the rest of the field is not needed to read it.
  const V example_bytes = example("4.5.4-format-data-response-file-list.partial.hex");
  // The message header and item count take 8 + 4 bytes, the fields before the name 72, and
  // "File1.txt" with its terminator 20.
  ASSERT_GE(example_bytes.size(), 12u + 72 + 20);
  // The announced length 0x4A4 is 1188 = 4 + 2 * 592, a count and two whole descriptors, which
  // agrees with the item count of 2.
  EXPECT_EQ(V(example_bytes.begin(), example_bytes.begin() + 12), cat(message(5, 1, {}, 0x4A4), u32s({2})));
  V first(example_bytes.begin() + 12, example_bytes.end());
  // The descriptor decoder wants all 592 bytes, so the missing end of the name field is filled
  // with zeros.
  first.resize(FileDescriptor::kSize, 0);
  core::ReadCursor cursor(first);
  const FileDescriptor fd = FileDescriptor::decode(cursor).value();
  EXPECT_EQ(fd.attributes, ClipboardFileAttributes::ARCHIVE);
  EXPECT_EQ(fd.last_write_time, 0x01CA55F32C305D08u);
  EXPECT_EQ(fd.file_size, 44u);
  EXPECT_EQ(fd.name, "File1.txt");
}

TEST(PackedFileList, ItemLimits) {
  // The announced count and the number of descriptors present are set separately, so they can
  // disagree.
  auto list_bytes = [](std::uint32_t count, std::size_t descriptors) {
    V out = u32s({count});
    const V one = core::encode_vec(PackedFileList{{descriptor("f")}}).value();
    out.reserve(4 + descriptors * 592);
    // Skips the 4-byte count of the one-file list and repeats only its descriptor.
    for (std::size_t i = 0; i < descriptors; ++i) out.insert(out.end(), one.begin() + 4, one.end());
    return out;
  };
  auto decode_list = [](const V& bytes) {
    core::ReadCursor cursor(bytes);
    return PackedFileList::decode(cursor);
  };
  EXPECT_EQ(decode_list(list_bytes(100000, 100000)).value().files.size(), 100000u);
  // There are no descriptors behind this count, yet the error is about the limit: the count is
  // checked before the descriptors are read.
  EXPECT_EQ(what(decode_list(list_bytes(100001, 0)).error()), "cItems: file count exceeds maximum of 100000");
  EXPECT_EQ(what(decode_list(list_bytes(3, 2)).error()), "not enough bytes (expected 592)");
  // The count itself is allowed; decoding stops at the second descriptor, for which no bytes are
  // left.
  EXPECT_EQ(what(decode_list(list_bytes(100000, 1)).error()), "not enough bytes (expected 592)");
  EXPECT_EQ(what(decode_list({1, 0}).error()), "not enough bytes (expected 4)");
  // Bytes after the last descriptor are left.
  EXPECT_EQ(decode_list(cat(list_bytes(1, 2), V{9})).value().files.size(), 1u);

  const FormatDataResponse response = FormatDataResponse::new_file_list(PackedFileList{{descriptor("a")}}).value();
  EXPECT_EQ(response.data.size(), 4u + 592);
  EXPECT_EQ(response.to_file_list().value().files.at(0).name, "a");
  // The list encoder's error comes through `new_file_list` unchanged, and no response is made.
  EXPECT_EQ(what(FormatDataResponse::new_file_list(PackedFileList{{descriptor(std::string(300, 'a'))}}).error()),
            "cFileName: encoded wire name exceeds NAME_LENGTH (520 bytes)");
}

TEST(FormatDataResponse, UnicodeText) {
  auto text_of = [](const V& data) {
    return FormatDataResponse{false, pdu::MaybeOwnedBytes::owned(data)}.to_unicode_string();
  };
  // Reading stops at the zero unit, so the odd number of bytes after it does no harm.
  EXPECT_EQ(text_of(cat(utf16z("ab"), {0x41, 0, 0x42})).value(), "ab");
  // With no terminator the text runs to the end, and the lone fifth byte is not half of a
  // character but simply dropped.
  EXPECT_EQ(text_of({0x61, 0, 0x62, 0, 0x63}).value(), "ab");
  EXPECT_EQ(text_of({}).value(), "");
  // The first unit is 0xDC00, a low surrogate with no high one before it, so the text is refused.
  EXPECT_FALSE(text_of({0x00, 0xDC, 0x61, 0}));

  const FormatDataResponse built = FormatDataResponse::new_unicode_string("Привет");
  // Six Cyrillic letters take one unit each: 6 * 2 + 2 = 14 bytes. Their UTF-8 form has 12 bytes,
  // so a size based on the input's length would differ.
  EXPECT_EQ(built.data.size(), 14u);
  EXPECT_EQ(built.to_unicode_string().value(), "Привет");
}

TEST(FileContentsResponse, SizeAnswer) {
  const FileContentsResponse r = FileContentsResponse::new_size_response(7, 258);
  // 258 is 0x0102, so the low byte 2 comes first, followed by 1 and six zeros that fill the 64-bit
  // size.
  EXPECT_EQ(V(r.data.bytes().begin(), r.data.bytes().end()), (V{2, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(core::encode_vec(ClipboardPdu(r)).value(), message(9, 1, cat(u32s({7}), {2, 1, 0, 0, 0, 0, 0, 0})));
  // Type 2, header 6, stream id 4 and the size value 8 make 20 bytes.
  EXPECT_EQ(ClipboardPdu(r).size(), 20u);
}

TEST(ClientTemporaryDirectory, PathFitsItsField) {
  const auto fits = ClientTemporaryDirectory::new_(std::string(259, 't'));
  ASSERT_TRUE(fits);
  // (259 + 1) * 2 = 520, so text and terminator fill the field with no padding.
  EXPECT_EQ(fits->path_bytes.size(), 520u);
  EXPECT_EQ(pdu::decode_string(fits->path_bytes.bytes(), pdu::StringEncoding::Utf16, true).value(),
            std::string(259, 't'));
  const auto too_long = ClientTemporaryDirectory::new_(std::string(260, 't'));
  ASSERT_FALSE(too_long);
  // One more character needs (260 + 1) * 2 = 522 bytes; the count includes the terminator.
  EXPECT_EQ(what(too_long.error()), "not enough bytes (expected 522)");
}

TEST(ClipboardPdu, EncodersCheckTheRoom) {
  const std::vector<ClipboardPdu> pdus{MonitorReady{},
                                       FormatListResponse::Ok,
                                       FormatDataRequest{{13}},
                                       FormatDataResponse::new_unicode_string("x"),
                                       Capabilities::new_(ClipboardProtocolVersion::V2, Flags(2)),
                                       FileContentsResponse::new_size_response(1, 1),
                                       LockClipdata{{1}}};
  for (const ClipboardPdu& pdu : pdus) {
    // One byte is too little for the msgType, and 7 is one short of the type and header together.
    // The last size lacks just the final byte, which for messages without a body is again 7.
    for (std::size_t room : {std::size_t{1}, std::size_t{7}, pdu.size() - 1}) {
      V out(room);
      core::WriteCursor cursor(out);
      EXPECT_FALSE(pdu.encode(cursor)) << pdu.debug() << " in " << room << " bytes";
    }
  }
}

}  // namespace
}  // namespace tessel::cliprdr
