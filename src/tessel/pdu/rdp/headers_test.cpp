// Share control and share data headers, their one-step helpers and the finalization bodies.
#include "tessel/pdu/rdp/headers.hpp"

#include <gtest/gtest.h>

#include "tessel/core/core.hpp"
#include "tessel/pdu/pdu.hpp"
#include "tessel/pdu/test_support.hpp"

namespace tessel::pdu {
namespace {

using V = std::vector<std::uint8_t>;

// The field name shows which check refused the input, so tests can tell apart failures that share
// one context.
const core::InvalidField* invalid(const core::DecodeError& e) { return e.kind().get<core::InvalidField>(); }

// The indication borrows `data`, so the vector must outlive it. A temporary passed inside a decode
// call lasts until that full expression ends, and the results read afterwards own their bytes.
SendDataIndication indication(const V& data) { return SendDataIndication{1002, 1003, MaybeOwnedBytes::borrowed(data)}; }

// A share control header for a Data PDU around `body` with the given pduType2 and compressedType.
V data_pdu(std::uint8_t type2, const V& body, std::uint8_t compressed_type = 0, int length_delta = 0) {
  // 18 header bytes: total length (filled in below), type 0x17, source 1002, share id 0x103EA,
  // then pad, priority 0 and the share data fields. Priority is at index 11, which a later test
  // patches directly.
  V out = {0, 0, 0x17, 0x00, 0xEA, 0x03, 0xEA, 0x03, 0x01, 0x00, 0x00, 0x01, 0, 0, type2, compressed_type, 0, 0};
  out.insert(out.end(), body.begin(), body.end());
  // The delta changes only the claimed length, not the bytes present: a 4-byte body with -4 claims
  // 18 out of 22. A negative delta wraps in unsigned arithmetic and still gives the right sum.
  std::size_t total = out.size() + length_delta;
  out[0] = static_cast<std::uint8_t>(total);
  out[1] = static_cast<std::uint8_t>(total >> 8);
  return out;
}

// Runs recorded protocol examples through the complete path, so the offsets are checked against
// bytes that data_pdu() did not build.
TEST(ShareHeaders, DecryptedProtocolExamplesDecode) {
  V sync = testing::example("4.1.19-server-synchronize-decrypted.hex");
  auto m = decode_share_data(indication(sync));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->share_id, 0x103EAu);
  EXPECT_EQ(m->pdu_source, 1002);
  ASSERT_TRUE(m->pdu.get<SynchronizePdu>());
  EXPECT_EQ(m->pdu.get<SynchronizePdu>()->target_user_id, 0x4463);

  V shutdown = testing::example("4.2.1-client-shutdown-request-decrypted.hex");
  auto s = decode_share_data(indication(shutdown));
  ASSERT_TRUE(s) << s.error().to_string();
  // A shutdown request has no body, so the type is all there is to check.
  EXPECT_EQ(s->pdu.type, ShareDataPduType::ShutdownRequest);
}

// Compares whole frames, not just bodies, so a wrong length or id in any layer fails the test.
TEST(ShareHeaders, ClientPdusEncodeExactly) {
  struct Case {
    ShareDataPdu pdu;
    V body;
  };
  const Case cases[] = {
      {ShareDataPdu::synchronize(1002), {0x01, 0x00, 0xEA, 0x03}},
      {ShareDataPdu::control(ControlPdu{ControlAction::Cooperate, 0, 0}), {0x04, 0, 0, 0, 0, 0, 0, 0}},
      {ShareDataPdu::control(ControlPdu{ControlAction::RequestControl, 0, 0}), {0x01, 0, 0, 0, 0, 0, 0, 0}},
      {ShareDataPdu::font_list(FontPdu{0, 0, SequenceFlags::FIRST | SequenceFlags::LAST, 0x32}),
       {0, 0, 0, 0, 0x03, 0x00, 0x32, 0x00}},
      {ShareDataPdu::shutdown_request(), {}},
  };
  for (const Case& k : cases) {
    core::WriteBuf buf;
    ASSERT_TRUE(encode_share_data(1007, 1003, 0x103EA, k.pdu, buf));
    // 10 control bytes plus 8 data header bytes. Totals here stay at 26 or less, so a single
    // length byte with a zero high byte is enough.
    const std::size_t total = 18 + k.body.size();
    // Share headers are little-endian, so user 1007 appears as EF 03, whereas the channel in the
    // outer MCS layer is big-endian, 03 EB. The byte after the priority is uncompressedLength,
    // which counts the body alone.
    V share = {static_cast<std::uint8_t>(total), 0, 0x17, 0x00, 0xEF, 0x03, 0xEA, 0x03, 0x01, 0x00,
               0x00, 0x02, static_cast<std::uint8_t>(k.body.size()), 0x00, static_cast<std::uint8_t>(k.pdu.type),
               0x00, 0x00, 0x00};
    share.insert(share.end(), k.body.begin(), k.body.end());
    // TPKT, X.224 data, Send Data Request from user 1007 (0x03EF - 1001 = 6) on channel 1003.
    V expected = {0x03, 0x00, 0x00, static_cast<std::uint8_t>(14 + share.size()), 0x02, 0xF0, 0x80,
                  0x64, 0x00, 0x06, 0x03, 0xEB, 0x70, static_cast<std::uint8_t>(share.size())};
    expected.insert(expected.end(), share.begin(), share.end());
    EXPECT_EQ(V(buf.filled().begin(), buf.filled().end()), expected) << k.pdu.describe();
  }
}

// Covers the short forms of Deactivate All that must be accepted, then the order of the type and
// version checks.
TEST(ShareHeaders, ControlHeaderChecks) {
  // Six bytes only: share id 0, and type 6 yields a Deactivate All.
  auto short_header = core::decode<ShareControlHeader>(V{6, 0, 0x16, 0x00, 0xEA, 0x03});
  ASSERT_TRUE(short_header);
  EXPECT_EQ(short_header->share_id, 0u);
  EXPECT_TRUE(std::holds_alternative<ServerDeactivateAll>(short_header->share_control_pdu));

  EXPECT_TRUE(core::decode<ShareControlHeader>(V{12, 0, 0x16, 0, 1, 0, 1, 0, 0, 0, 0, 0}));  // descriptor length only
  // The descriptor claims 5 bytes and only 3 follow; the error has to report the claimed 5.
  auto cut = core::decode<ShareControlHeader>(V{15, 0, 0x16, 0, 1, 0, 1, 0, 0, 0, 5, 0, 1, 2, 3});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind().get<core::NotEnoughBytes>()->expected, 5u);

  struct Case {
    std::uint8_t type;
    const char* field;
  };
  // 0x27 has a good type but version 0x20, 0x15 has the unknown type 5, and 0x1A is type 10 with a
  // valid version, so each reaches a different check.
  for (const Case& k : {Case{0x27, "pdu_version"}, Case{0x15, "pdu_type"}, Case{0x1A, "share_type"}}) {
    auto r = core::decode<ShareControlHeader>(V{10, 0, k.type, 0, 1, 0, 1, 0, 0, 0});
    ASSERT_FALSE(r);
    EXPECT_STREQ(invalid(r.error())->field, k.field);
  }
}

// Walks through the comparison of claimed and decoded length, then the refusals of single header
// fields.
TEST(ShareHeaders, DataHeaderChecksAndLengths) {
  // Claims 18 bytes with no body, the one case where a total below the decoded size is allowed for
  // a Font Map.
  auto font_map = decode_share_data(indication(data_pdu(40, {})));
  ASSERT_TRUE(font_map);
  EXPECT_EQ(*font_map->pdu.get<FontPdu>(), FontPdu::default_font_map());

  V padded = data_pdu(36, {0xAA, 0xBB, 0xCC, 0xDD}, 0, 0);  // shutdown: the 4 bytes are padding
  auto p = core::decode<ShareControlHeader>(padded);
  ASSERT_TRUE(p);
  // Claims 18 while headers and body decode to 22, so the total is too small by the whole body.
  V too_long = data_pdu(31, {1, 0, 2, 0}, 0, -4);
  auto short_total = core::decode<ShareControlHeader>(too_long);
  ASSERT_FALSE(short_total);
  EXPECT_EQ(*short_total.error().kind().get<core::NotEnoughBytes>(), (core::NotEnoughBytes{18, 22, std::nullopt}));
  // Claims 26 with 22 present: the 4 bytes of padding are promised but missing.
  V missing_padding = data_pdu(31, {1, 0, 2, 0}, 0, 4);
  EXPECT_EQ(core::decode<ShareControlHeader>(missing_padding).error().kind().get<core::NotEnoughBytes>()->expected, 4u);

  // Flag 0x10 keeps the three bytes unparsed, and the indication's temporary is gone by the time
  // they are compared, so this also relies on the body being a copy.
  auto compressed = decode_share_data(indication(data_pdu(2, {9, 8, 7}, 0x10)));
  ASSERT_TRUE(compressed);
  EXPECT_TRUE(compressed->pdu.compressed);
  EXPECT_EQ(*compressed->pdu.bytes(), (V{9, 8, 7}));
  EXPECT_EQ(compressed->compression_flags.bits, 0x10);
  // No flag bits, only compression type 4, so the refusal comes from the type nibble.
  EXPECT_STREQ(invalid(decode_share_data(indication(data_pdu(2, {}, 0x04))).error())->field, "compressionType");

  V priority = data_pdu(36, {});
  // 4 is valid and 3 is not, since the priorities skip that value.
  priority[11] = 4;
  EXPECT_TRUE(decode_share_data(indication(priority)));
  priority[11] = 3;
  EXPECT_STREQ(invalid(decode_share_data(indication(priority)).error())->field, "streamPriority");
  EXPECT_STREQ(invalid(decode_share_data(indication(data_pdu(3, {}))).error())->field, "pduType");

  // A decompressed body decodes with its type.
  auto body = ShareDataPdu::decode_with_type(V{0x01, 0x00, 0x05, 0x00}, ShareDataPduType::Synchronize);
  EXPECT_EQ(body->get<SynchronizePdu>()->target_user_id, 5);
}

TEST(ShareHeaders, IoChannelRouting) {
  // Bit 0x02 in the first byte and zeros in the third and fourth satisfy the multitransport probe;
  // the body is then filled up with zeros to 28 bytes.
  V mt = {0x02, 0x00, 0x00, 0x00, 5, 0, 0, 0, 1, 0, 0, 0};
  mt.resize(28, 0);
  auto r = decode_io_channel(indication(mt));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<MultitransportRequestPdu>(*r));

  // Looks like a multitransport request but is too short: reported as a share control failure.
  auto bad = decode_io_channel(indication(V{0x02, 0x00, 0x00, 0x00, 1, 2}));
  ASSERT_FALSE(bad);
  EXPECT_STREQ(bad.error().context(), "tessel_pdu::rdp::headers::ShareControlHeader::decode");

  auto error_info = decode_io_channel(indication(data_pdu(47, {3, 0, 0, 0})));
  ASSERT_TRUE(error_info);
  const auto& data = std::get<ShareDataMessage>(*error_info);
  // Wraps the decoded body in a header again, because decode_io_channel strips it and the
  // describing function takes a share control PDU.
  ShareControlPdu wrapped = ShareDataHeader{data.pdu, StreamPriority::Medium, {}, CompressionType::K8};
  EXPECT_EQ(describe_unexpected_share_control_pdu(wrapped),
            "Data PDU wrapping Server Set Error Info PDU ([Protocol independent error] The idle session limit timer "
            "on the server has elapsed)");

  // 13 bytes: the 10-byte header, descriptor length 1 and a single zero byte, the same form that
  // encoding produces.
  auto deactivate = decode_io_channel(indication(V{13, 0, 0x16, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0}));
  EXPECT_TRUE(std::holds_alternative<ServerDeactivateAll>(*deactivate));
}

TEST(ShareHeaders, EncodeRefusals) {
  // 64 bytes is more than either PDU needs, so neither refusal can come from lack of room.
  std::vector<std::uint8_t> out(64);
  core::WriteCursor c(out);
  ShareDataPdu pointer{ShareDataPduType::Pointer, false, V{1, 2}};
  auto r = pointer.encode(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "[tessel_pdu::rdp::headers::ShareDataPdu::encode] other (Encoding not implemented)");
  // The flag causes the refusal, not K64: ShareDataHeader::encode tests only compression_flags.
  ShareDataHeader flagged{ShareDataPdu::shutdown_request(), StreamPriority::Medium, CompressionFlags::COMPRESSED,
                          CompressionType::K64};
  core::WriteCursor c2(out);
  EXPECT_NE(flagged.encode(c2).error().to_string().find("Compression is not implemented"), std::string::npos);
}

// Every share-control PDU on the I/O channel of the captured sessions decodes.
TEST(ShareHeaders, CapturedServerStreamsDecode) {
  // Each capture is a raw server byte stream, which the loop below cuts into frames.
  for (const char* name : {"shadow-rdp-bpp16", "shadow-rdp-rfx", "xrdp-tls-login-bpp32", "xrdp-tls-user-bpp16"}) {
    V stream = testing::read_file(std::string(ORVEX_TEST_DATA_DIR) + "/captures/" + name + ".server.bin");
    ASSERT_FALSE(stream.empty()) << name;
    std::size_t pos = 0, decoded = 0, demand_active = 0;
    while (pos < stream.size()) {
      auto info = find_size(core::Bytes(stream).subspan(pos));
      ASSERT_TRUE(info && *info) << name << " at " << pos;
      core::Bytes frame = core::Bytes(stream).subspan(pos, (*info)->length);
      // Advanced before the filters, so that each `continue` moves on to the next frame. Positions
      // in the later failure message therefore point to the end of the frame.
      pos += (*info)->length;
      if ((*info)->framing != PduFraming::X224) continue;
      auto sdi = decode_send_data_indication(frame);
      if (!sdi || sdi->channel_id != 1003) continue;
      core::Bytes data = sdi->user_data.bytes();
      // Keeps only data that has version 0x10 in pduType and a total length equal to its real
      // size. Security headers share this channel and would otherwise be decoded as share control.
      if (data.size() < 6 || (data[2] & 0xF0) != 0x10 || data[3] != 0 || static_cast<std::size_t>(data[0] | (data[1] << 8)) != data.size())
        continue;  // licensing and other security-header PDUs
      auto m = decode_share_control(*sdi);
      ASSERT_TRUE(m) << name << " at " << pos << ": " << m.error().to_string();
      // Adds 1 when the alternative matches and 0 when it does not.
      demand_active += std::holds_alternative<ServerDemandActive>(m->pdu);
      ++decoded;
    }
    EXPECT_EQ(demand_active, 1u) << name;
    // Guards against the filters skipping nearly everything, which would let the loop pass without
    // testing much.
    EXPECT_GT(decoded, 3u) << name;
  }
}

TEST(Finalization, BodiesDecodeAndRefuse) {
  EXPECT_EQ(core::decode<SynchronizePdu>(V{1, 0, 0xEA, 0x03})->target_user_id, 1002);
  EXPECT_STREQ(invalid(core::decode<SynchronizePdu>(V{2, 0, 0xEA, 0x03}).error())->field, "messageType");
  // The two values just outside the valid range of 1 to 4.
  for (std::uint8_t action : {0, 5})
    EXPECT_STREQ(invalid(core::decode<ControlPdu>(V{action, 0, 0, 0, 0, 0, 0, 0}).error())->field, "action");
  EXPECT_EQ(core::decode<ControlPdu>(V{4, 0, 0, 0, 0, 0, 0, 0})->action, ControlAction::Cooperate);
  EXPECT_EQ(core::decode<FontPdu>(V{0, 0, 0, 0, 3, 0, 4, 0})->flags, SequenceFlags::FIRST | SequenceFlags::LAST);
  // 4 is a bit beyond FIRST and LAST, so unknown flag bits are refused, not ignored.
  EXPECT_STREQ(invalid(core::decode<FontPdu>(V{0, 0, 0, 0, 4, 0, 4, 0}).error())->field, "flags");

  V layout = {64, 0, 0, 0};
  layout.resize(4 + 64 * 20, 0);
  EXPECT_EQ(core::decode<MonitorLayoutPdu>(layout)->monitors.size(), 64u);
  // There is still data for only 64 monitors, yet the error names the count, which shows that the
  // limit is checked before the length.
  layout[0] = 65;
  EXPECT_STREQ(invalid(core::decode<MonitorLayoutPdu>(layout).error())->field, "nMonitors");
  V two = {2, 0, 0, 0};
  // 30 bytes hold one monitor of 20 and half of the next. The expected 20 shows that space is
  // checked per monitor, not for all 40 bytes at once.
  two.resize(4 + 30, 0);
  auto cut = core::decode<MonitorLayoutPdu>(two);
  EXPECT_EQ(cut.error().kind().get<core::NotEnoughBytes>()->expected, 20u);

  EXPECT_FALSE(core::decode<SuppressOutputPdu>(V{0, 0, 0, 0})->desktop_rect);
  EXPECT_STREQ(invalid(core::decode<SuppressOutputPdu>(V{2, 0, 0, 0}).error())->field, "allowDisplayUpdates");
  // A value of 1 promises a rectangle, so stopping after 4 bytes is a length error, unlike the
  // same length with 0.
  EXPECT_TRUE(core::decode<SuppressOutputPdu>(V{1, 0, 0, 0}).error().kind().is<core::NotEnoughBytes>());
  SuppressOutputPdu with_rect{InclusiveRectangle{{0, 0, 1023, 767}}};
  EXPECT_EQ(*core::encode_vec(with_rect), (V{1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0xFF, 0x02}));

  EXPECT_TRUE(core::decode<RefreshRectanglePdu>(V{0, 0, 0, 0})->areas_to_refresh.empty());
  // 256 is one more than an 8-bit area count can hold, so encoding must fail instead of writing a
  // count of 0.
  RefreshRectanglePdu many{std::vector<InclusiveRectangle>(256)};
  auto r = core::encode_vec(many);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().kind().get<core::InvalidField>()->field, "nAreas");
}

}  // namespace
}  // namespace tessel::pdu
