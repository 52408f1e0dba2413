// The dynamic channel PDUs: golden bytes, the decoders' errors and tolerances, the encoders'
// widths and exact bytes.
#include "tessel/dvc/pdu.hpp"

#include <gtest/gtest.h>

#include "tessel/dvc/test_support.hpp"

namespace tessel::dvc {
namespace {

using namespace testing;

// `name` is a bare file name; the directory in front of it comes from a macro that the build has
// to define.
V example(const std::string& name) {
  return pdu::testing::read_hex_file(std::string(ORVEX_TEST_DATA_DIR) + "/protocol-examples/ms-rdpedyc/" + name);
}

// A decoded data payload points into `bytes`, so a test that looks at the payload must keep its
// input in a named variable. Inputs written inline are fine where only ids, names or lists are
// read, since those are held by value.
core::DecodeResult<DrdynvcServerPdu> server(const V& bytes) { return core::decode<DrdynvcServerPdu>(bytes); }

TEST(DvcPdu, DocumentExamplesDecodeAndClientPdusReencode) {
  auto caps = server(example("4.1.1-dvc-capabilities-request-version2.hex"));
  ASSERT_TRUE(caps) << what(caps.error());
  const auto& request = std::get<CapabilitiesRequestPdu>(caps->value);
  EXPECT_EQ(request.version, CapsVersion::V2);
  EXPECT_EQ(request.charges, (std::array<std::uint16_t, 4>{0x3333, 0x1111, 0x0A3D, 0x04A7}));

  auto create = server(example("4.2.1-dvc-create-request.hex"));
  ASSERT_TRUE(create);
  EXPECT_EQ(std::get<CreateRequestPdu>(create->value).channel_id, 3u);
  EXPECT_EQ(std::get<CreateRequestPdu>(create->value).channel_name, "testdvc");

  // The dump is cut short, so only the fields it covers are checked; its `sp` of 1 is ignored.
  const V data_bytes = example("4.3.2-dvc-data-pdu.partial.hex");
  auto data = server(data_bytes);
  ASSERT_TRUE(data);
  const auto& pdu = std::get<DataPdu>(std::get<DrdynvcDataPdu>(data->value).value);
  EXPECT_EQ(pdu.channel_id, 3u);
  // The two bytes left out are the header and the channel id, which takes a single byte here.
  EXPECT_EQ(pdu.data.size(), data_bytes.size() - 2);
  EXPECT_TRUE(pdu.data.is_borrowed());
  // Comparing addresses shows the payload is a view two bytes into the input, where equal contents
  // alone would also pass for a copy.
  EXPECT_EQ(pdu.data.bytes().data(), data_bytes.data() + 2);

  const V close = example("4.4.1-dvc-close.hex");
  EXPECT_EQ(std::get<ClosePdu>(server(close)->value).channel_id, 3u);
  // `make(3)` picks the one-byte id width, so the result is 0x40 0x03: command 4 in the high
  // nibble, width code 0, then the id.
  EXPECT_EQ(encode_bytes(ClosePdu::make(3)), close);

  const V response = example("4.1.2-dvc-capabilities-response.hex");
  EXPECT_EQ(encode_bytes(CapabilitiesResponsePdu::with_version(CapsVersion::V2)), response);
  auto decoded = core::decode<DrdynvcClientPdu>(response);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(encode_bytes(*decoded), response);
}

TEST(DvcPdu, ServerDecoderErrors) {
  // In the expected texts, "received" counts what is left at the failing check, usually after the
  // header byte. For {0x25, 0x03, 0x00, 0x00}, `cb_id` 1 and `sp` 1 ask for a two-byte id and a
  // two-byte Length, 4 together, while 3 bytes remain; the two fields are checked as one block.
  struct Case {
    const char* label;
    V bytes;
    std::string error;
  };
  const V sync_prefix{0x80, 0x00};
  // A Soft-Sync Length counts itself (4), the flags (2), the tunnel count (2) and the lists, so a
  // request without lists has 8. Each list adds 6 bytes plus 4 per channel id: two empty lists
  // give 20. The trailing-bytes row has a Length of 9 that agrees with its input, so it passes the
  // length check and fails only once the announced lists have been read.
  const std::vector<Case> cases = {
      {"empty", {}, "not enough bytes (received 0, expected 1)"},
      {"command 0", {0x00, 0x01}, "Cmd: invalid cmd"},
      {"command 10", {0xA0}, "Cmd: invalid cmd"},
      {"command 15", {0xFF}, "Cmd: invalid cmd"},
      {"DataFirstCompressed", {0x60, 0x01, 0x00}, "Cmd = DataFirstCompressed"},
      {"DataCompressed", {0x70, 0x01, 0x00}, "Cmd = DataCompressed"},
      {"SoftSyncResponse", {0x90, 0, 0, 0, 0, 0}, "Cmd = SoftSyncResponse"},
      {"data with cb_id 3", {0x33, 1, 2, 3, 4, 5}, "FieldType: invalid field type"},
      {"data without its id", {0x31, 0x01}, "not enough bytes (received 1, expected 2)"},
      {"data first without its length", {0x25, 0x03, 0x00, 0x00}, "not enough bytes (received 3, expected 4)"},
      {"close without its id", {0x42, 0x01, 0x00}, "not enough bytes (received 2, expected 4)"},
      {"create with a bad name", {0x10, 0x03, 0xC3, 0x28, 0x00}, "buffer: Failed to decode UTF8 string"},
      {"caps cut short", {0x50, 0x00}, "not enough bytes (received 1, expected 3)"},
      {"caps V2 without charges", {0x50, 0x00, 0x02, 0x00}, "not enough bytes (received 0, expected 8)"},
      {"caps version 4", {0x50, 0x00, 0x04, 0x00}, "CapsVersion: invalid version"},
      {"sync with cb_id", {0x81, 0, 8, 0, 0, 0, 1, 0, 0, 0}, "Header: cbId and Sp must be zero"},
      {"sync with sp", {0x84, 0, 8, 0, 0, 0, 1, 0, 0, 0}, "Header: cbId and Sp must be zero"},
      {"sync cut short", {0x80, 0, 8, 0, 0, 0, 1, 0}, "not enough bytes (received 7, expected 9)"},
      {"sync pad", {0x80, 1, 8, 0, 0, 0, 1, 0, 0, 0}, "Pad: must be zero"},
      {"sync length", {0x80, 0, 9, 0, 0, 0, 1, 0, 0, 0}, "Length: does not match the bytes following the pad field"},
      {"sync not flushed", {0x80, 0, 8, 0, 0, 0, 2, 0, 0, 0}, "Flags: SOFT_SYNC_TCP_FLUSHED must be set"},
      {"sync tunnels", {0x80, 0, 8, 0, 0, 0, 1, 0, 1, 0}, "NumberOfTunnels: does not fit in the remaining bytes"},
      {"sync ids cut short",
       {0x80, 0, 14, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0},
       "not enough bytes (received 0, expected 4)"},
      {"sync tunnel twice",
       {0x80, 0, 20, 0, 0, 0, 1, 0, 2, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
       "TunnelType: appears in more than one channel list"},
      {"sync id under two tunnels",
       {0x80, 0, 28, 0, 0, 0, 1, 0, 2, 0, 1, 0, 0, 0, 1, 0, 5, 0, 0, 0, 3, 0, 0, 0, 1, 0, 5, 0, 0, 0},
       "ListOfDVCIds: channel ID appears in more than one channel list"},
      {"sync id twice in a list",
       {0x80, 0, 22, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 2, 0, 5, 0, 0, 0, 5, 0, 0, 0},
       "ListOfDVCIds: channel ID appears in more than one channel list"},
      {"sync trailing", {0x80, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0xEE}, "Length: contains trailing bytes"},
  };
  for (const Case& c : cases) {
    auto decoded = server(c.bytes);
    // Stops the test here because `error()` is read next and needs a failed result. The label
    // tells apart rows that expect the same text.
    ASSERT_FALSE(decoded) << c.label;
    EXPECT_EQ(what(decoded.error()), c.error) << c.label;
  }
}

TEST(DvcPdu, ServerDecoderTolerances) {
  // `sp` is ignored where it means nothing, and only kept as the priority of a Create.
  const V data_bytes{0x3C, 0x07, 0xAA};
  auto data = server(data_bytes);
  ASSERT_TRUE(data);
  // The decoded payload is borrowed and the expected one is owned, so this also requires equality
  // to ignore who holds the bytes.
  EXPECT_EQ(std::get<DataPdu>(std::get<DrdynvcDataPdu>(data->value).value).data, DataBytes::owned({0xAA}));
  auto priority = server({0x1C, 0x07, 'A', 0x00});
  ASSERT_TRUE(priority);
  EXPECT_EQ(std::get<CreateRequestPdu>(priority->value).header.sp, 3);

  // Names: no terminator takes everything; trailing zeros and bytes after the terminator go.
  EXPECT_EQ(std::get<CreateRequestPdu>(server({0x10, 0x01, 'E', 'C', 'H', 'O'})->value).channel_name, "ECHO");
  EXPECT_EQ(std::get<CreateRequestPdu>(server({0x10, 0x01, 'E', 'C', 'H', 'O', 0, 0, 0})->value).channel_name, "ECHO");
  // Width code 1 reads the id as 0x2C 0x01, low byte first: 0x012C = 300.
  EXPECT_EQ(std::get<CreateRequestPdu>(server({0x11, 0x2C, 0x01, 'A', 0, 'B'})->value).channel_id, 300u);

  // V1 reads no charges and ignores any bytes after its version; the pad may be anything.
  auto v1 = server(cat({0x50, 0xFF, 0x01, 0x00}, V(10, 0x99)));
  ASSERT_TRUE(v1);
  EXPECT_EQ(std::get<CapabilitiesRequestPdu>(v1->value).version, CapsVersion::V1);

  // Flags of 3 has the required bit 0x0001 plus another one, which is tolerated; a request naming
  // no tunnels is valid too.
  auto empty_sync = server({0x80, 0, 8, 0, 0, 0, 0x03, 0, 0, 0});
  ASSERT_TRUE(empty_sync);
  EXPECT_TRUE(std::get<SoftSyncRequestPdu>(empty_sync->value).channel_lists.empty());
  // Length 28 is 8 fixed bytes, 14 for tunnel 1 with two ids and 6 for tunnel 3 with none. The
  // empty list must still show up in the result.
  auto sync = server({0x80, 0, 28, 0, 0, 0, 1, 0, 2, 0, 1, 0, 0, 0, 2, 0, 3, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 0, 0});
  ASSERT_TRUE(sync) << what(sync.error());
  EXPECT_EQ(std::get<SoftSyncRequestPdu>(sync->value).channel_lists,
            (std::vector<SoftSyncChannelList>{{{1}, {3, 5}}, {{3}, {}}}));

  // DataFirst: the Length is read at the width `sp` gives, whatever the data holds.
  const V first_bytes{0x29, 0x34, 0x12, 0x50, 0xC3, 0x00, 0x00, 0x01, 0x02};
  // 0x29 is command 2, `sp` 2 and `cb_id` 1: a two-byte id, then a four-byte Length of 0x0000C350
  // = 50000. Two bytes would have held that value, so a wider field than necessary is accepted.
  auto first = server(first_bytes);
  ASSERT_TRUE(first);
  const auto& df = std::get<DataFirstPdu>(std::get<DrdynvcDataPdu>(first->value).value);
  EXPECT_EQ(df.channel_id, 0x1234u);
  EXPECT_EQ(df.length, 50000u);
  EXPECT_EQ(df.data.size(), 2u);
}

TEST(DvcPdu, EncoderWidthsAndBytes) {
  struct Case {
    std::uint32_t id;
    V close;
  };
  // The ids sit on both sides of each width change: 255 is the last to fit one byte, 65535 the
  // last to fit two.
  const std::vector<Case> cases = {
      {255, {0x40, 0xFF}},
      {256, {0x41, 0x00, 0x01}},
      {300, {0x41, 0x2C, 0x01}},
      {65535, {0x41, 0xFF, 0xFF}},
      {65536, {0x42, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_bytes(ClosePdu::make(c.id)), c.close) << c.id;
    V response = c.close;
    // Swaps command 4 for command 1 and keeps the width bits, so 0x41 becomes 0x11; the id bytes
    // are the same in both PDUs.
    response[0] = static_cast<std::uint8_t>(0x10 | (response[0] & 3));
    response.insert(response.end(), {0x01, 0x00, 0x00, 0xC0});
    EXPECT_EQ(encode_bytes(CreateResponsePdu::make(c.id, CreationStatus::NO_LISTENER)), response) << c.id;
  }
  EXPECT_EQ(encode_bytes(SoftSyncResponsePdu{}), (V{0x90, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_bytes(SoftSyncResponsePdu{{{1}, {2}}}), (V{0x90, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
  // 70000 is 0x00011170, too big for two bytes, so `sp` becomes 2 and the header 0x28. The Length
  // is written as given, although the payload holds one byte.
  EXPECT_EQ(encode_bytes(DataFirstPdu::make(3, 70000, DataBytes::owned({9}))),
            (V{0x28, 0x03, 0x70, 0x11, 0x01, 0x00, 0x09}));
  EXPECT_EQ(encode_bytes(DataPdu::make(70000, DataBytes::owned({7, 8}))), (V{0x32, 0x70, 0x11, 0x01, 0x00, 7, 8}));
}

TEST(DvcPdu, EncoderErrors) {
  V small(3);
  core::WriteCursor cursor(small);
  // The PDU needs 1 + 1 + 4 = 6 bytes. Header and id would fit into the 3 available, so an
  // untouched cursor shows that the full size is checked before the first write.
  auto short_buffer = CreateResponsePdu::make(3, CreationStatus::OK).encode(cursor);
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(what(short_buffer.error()), "not enough bytes (received 3, expected 6)");
  EXPECT_EQ(cursor.pos(), 0u);  // nothing written

  // Built without `make`, which would have chosen two bytes for 300; the encoder must reject the
  // mismatch rather than cut the id down to 0x2C.
  const ClosePdu narrow{Header{FieldType::u8(), 0, Cmd::Close}, 300};
  auto too_wide = core::encode_vec(narrow);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(what(too_wide.error()), "FieldType::encode: too many elements");
  // The width failure keeps its underlying error reachable as the source.
  EXPECT_NE(too_wide.error().source(), nullptr);

  // Width code 3 counts as 0 bytes in `size()`, so the buffer check cannot catch it; the error has
  // to come from writing the field.
  const ClosePdu invalid{Header{FieldType{3}, 0, Cmd::Close}, 1};
  EXPECT_EQ(what(core::encode_vec(invalid).error()), "FieldType: invalid field type");

  auto duplicate = core::encode_vec(SoftSyncResponsePdu{{{1}, {1}}});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(what(duplicate.error()), "TunnelsToSwitch: contains a duplicate tunnel type");
}

TEST(DvcPdu, ClientDecoder) {
  struct Case {
    V bytes;
    std::string error;
  };
  // The client decoder refuses command 8, as the server decoder refuses 9. The tunnel count must
  // match the rest exactly: a count of 2 with 4 bytes left does not fit, and a count of 1 with 8
  // bytes left does not match.
  const std::vector<Case> cases = {
      {{0x60, 0x01}, "Cmd = DataFirstCompressed"},
      {{0x70, 0x01}, "Cmd = DataCompressed"},
      {{0x80, 0, 8, 0, 0, 0, 1, 0, 0, 0}, "Cmd = SoftSyncRequest"},
      {{0x10, 0x03, 0, 0, 0}, "not enough bytes (received 4, expected 5)"},
      {{0x50, 0x00}, "not enough bytes (received 1, expected 3)"},
      {{0x91, 0, 0, 0, 0, 0}, "Header: cbId and Sp must be zero"},
      {{0x90, 0, 0, 0, 0}, "not enough bytes (received 4, expected 5)"},
      {{0x90, 1, 0, 0, 0, 0}, "Pad: must be zero"},
      {{0x90, 0, 2, 0, 0, 0, 1, 0, 0, 0}, "NumberOfTunnels: does not fit in the remaining bytes"},
      {{0x90, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "TunnelsToSwitch: contains a duplicate tunnel type"},
      {{0x90, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "NumberOfTunnels: does not match the remaining bytes"},
  };
  for (const Case& c : cases) {
    auto decoded = core::decode<DrdynvcClientPdu>(c.bytes);
    ASSERT_FALSE(decoded) << c.error;
    EXPECT_EQ(what(decoded.error()), c.error);
  }
  // Each input must come back byte for byte. `bytes` stays alive through the loop body, which the
  // 0x24 row relies on: its payload is still borrowed from there when it is encoded again.
  for (const V& bytes : {V{0x10, 0x03, 0, 0, 0, 0}, V{0x24, 0x03, 0x05, 0x00, 1, 2}, V{0x90, 0, 1, 0, 0, 0, 1, 0, 0, 0},
                         V{0x41, 0x2C, 0x01}}) {
    auto decoded = core::decode<DrdynvcClientPdu>(bytes);
    ASSERT_TRUE(decoded) << what(decoded.error());
    EXPECT_EQ(encode_bytes(*decoded), bytes);
  }
}

}  // namespace
}  // namespace tessel::dvc
