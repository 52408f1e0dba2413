// MCS Connect Initial and Connect Response, and the preconnection blob.
#include "tessel/pdu/mcs_connect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/core.hpp"
#include "tessel/pdu/pcb.hpp"
#include "tessel/pdu/test_support.hpp"
#include "tessel/pdu/x224.hpp"

namespace tessel::pdu {
namespace {

using V = std::vector<std::uint8_t>;

// The third argument is a count, not an end position. Nothing is bounds checked, so at + n must
// stay within the vector.
V slice(const V& v, std::size_t at, std::size_t n) { return V(v.begin() + at, v.begin() + at + n); }

// Client blocks of an exact (even) size: core and security take 144 bytes, the network block
// 8 + 12 per channel, and small blocks or core tail fields make up the rest.
ClientGccBlocks blocks_of_size(std::size_t target) {
  ClientGccBlocks blocks;
  // 152 is the 144 fixed bytes plus the 8-byte network block header. A smaller target would wrap
  // this unsigned subtraction.
  const std::size_t rest = target - 152;
  std::size_t n = rest / 12, r = rest % 12;
  // The fillers are two blocks of 8 bytes and two fields of 2, which can't make 6. One channel is
  // given back so that 18 = 8 + 8 + 2 can. A target of 65522 takes this path: 65370 is 5447 * 12 +
  // 6, which becomes 5446 channels and 18 bytes.
  if (r == 6) --n, r += 12;
  blocks.network = ClientNetworkData{std::vector<ChannelDef>(n)};
  if (r >= 16) blocks.multi_transport_channel = MultiTransportChannelData{}, r -= 8;
  if (r >= 8) blocks.message_channel = ClientMessageChannelData{}, r -= 8;
  // r isn't reduced between these two lines: 2 sets the colour depth only, 4 sets both fields at 2
  // bytes each.
  if (r >= 2) blocks.core.optional_data.post_beta2_color_depth = ColorDepth::Bpp24;
  if (r >= 4) blocks.core.optional_data.client_product_id = 1;
  // Catches a change in any block's size, which would otherwise shift the limits tested below
  // without notice.
  EXPECT_EQ(blocks.size(), target);
  return blocks;
}

TEST(DomainParameters, Encodings) {
  // BER integers are signed, so a value whose top bit is set gets a leading zero: 65535 is 00 FF
  // FF, while 1056 in the next case is plain 04 20.
  EXPECT_EQ(*core::encode_vec(DomainParameters::target()),
            (V{0x30, 0x1A, 0x02, 0x01, 0x22, 0x02, 0x01, 0x02, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01,
               0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x03, 0x00, 0xFF, 0xFF, 0x02, 0x01, 0x02}));
  EXPECT_EQ(*core::encode_vec(DomainParameters::min()),
            (V{0x30, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01,
               0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x02, 0x04, 0x20, 0x02, 0x01, 0x02}));
  EXPECT_EQ(*core::encode_vec(DomainParameters::max()),
            (V{0x30, 0x20, 0x02, 0x03, 0x00, 0xFF, 0xFF, 0x02, 0x03, 0x00, 0xFC, 0x17, 0x02, 0x03, 0x00, 0xFF, 0xFF,
               0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x03, 0x00, 0xFF, 0xFF, 0x02, 0x01, 0x02}));
  for (const DomainParameters& p : {DomainParameters::target(), DomainParameters::min(), DomainParameters::max()})
    EXPECT_EQ(*core::decode<DomainParameters>(*core::encode_vec(p)), p);
}

// The example's connect-initial writes its integers in the shortest two's-complement form; they read the same.
TEST(ConnectInitial, ExampleParametersDecode) {
  const V dump = testing::example("4.1.3-client-mcs-connect-initial-gcc-create-request.partial.hex");
  // Skips 21 bytes: 7 of TPKT and X.224 headers, 5 of application tag and length, two 3-byte
  // selectors and the 3-byte flag. The three decodes below then share the cursor, so their order
  // matters.
  core::ReadCursor c(core::Bytes(dump).subspan(7 + 5 + 3 + 3 + 3));
  DomainParameters target = DomainParameters::target();
  EXPECT_EQ(*DomainParameters::decode(c), target);
  EXPECT_EQ(*DomainParameters::decode(c), DomainParameters::min());
  auto max = DomainParameters::decode(c);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->max_user_ids, 64535u);
  // Offset 0x69 is where the third parameter set ends: 21 + 27 + 27 + 30 = 105. The sets are
  // shorter than ours because values such as 65535 have no leading zero there. An octet string
  // header for 0x133 bytes follows.
  EXPECT_EQ(slice(dump, 0x69, 4), (V{0x04, 0x82, 0x01, 0x33}));
}

TEST(ConnectInitial, EncodingAndLimits) {
  ClientGccBlocks blocks;
  blocks.network = ClientNetworkData{std::vector<ChannelDef>(10)};
  auto initial = ConnectInitial::with_gcc_blocks(blocks);
  ASSERT_TRUE(initial);
  auto bytes = core::encode_vec(*initial);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), initial->size());
  EXPECT_EQ(slice(*bytes, 0, 3), (V{0x7F, 0x65, 0x82}));
  // The outer header is 5 bytes, 7F 65 82 and a two-byte big-endian length, and that length counts
  // everything after it.
  EXPECT_EQ(std::size_t((*bytes)[3] << 8 | (*bytes)[4]), bytes->size() - 5);
  // Two one-byte selectors, each holding 01, then the upward flag as BER TRUE (FF).
  EXPECT_EQ(slice(*bytes, 5, 9), (V{0x04, 0x01, 0x01, 0x04, 0x01, 0x01, 0x01, 0x01, 0xFF}));
  // The conference create request follows the octet string header at the end.
  const std::size_t request = initial->conference_create_request.size();
  EXPECT_EQ(slice(*bytes, bytes->size() - request, 7), (V{0x00, 0x05, 0x00, 0x14, 0x7C, 0x00, 0x01}));

  // Blocks that large only fit the size checks with more channel definitions than the network
  // block may carry, so the largest accepted size fails later, at that block.
  struct Case {
    std::size_t blocks;
    const char* field;
  };
  // The sizes sit on both sides of the 16-bit content length: 65410 still fits and gets as far as
  // the network block, while 65412, the next even size, already fails the length check.
  const Case cases[] = {{65410, "channelCount"},
                        {65412, "field_buffer_ber_length"},
                        {65512, "field_buffer_ber_length"},
                        {65522, "field_buffer_ber_length"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.blocks);
    auto ci = ConnectInitial::with_gcc_blocks(blocks_of_size(k.blocks));
    // Building succeeds for all of these; the refusal comes from encode.
    ASSERT_TRUE(ci);
    auto out = core::encode_vec(*ci);
    ASSERT_FALSE(out);
    EXPECT_STREQ(out.error().kind().get<core::InvalidField>()->field, k.field);
  }
  // 65522 was still accepted above, so the limit inside the conference create request lies between
  // that and 65524.
  auto too_big = ConnectInitial::with_gcc_blocks(blocks_of_size(65524));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_string(),
            "[tessel_pdu::gcc::conference_create::ConferenceCreateRequest::new] invalid `gcc_blocks`: "
            "gcc_blocks.size() + CONFERENCE_REQUEST_CONNECT_PDU_SIZE > u16::MAX");
}

V capture_connect_response(const std::string& name) {
  const V stream = testing::read_file(std::string(ORVEX_TEST_DATA_DIR) + "/captures/" + name);
  // The connection confirm takes the first 19 bytes of the server's stream.
  core::ReadCursor c(core::Bytes(stream).subspan(19));  // after the connection confirm
  auto frame = X224<X224Data>::decode(c);
  // ASSERT_TRUE can't be used here, since it needs a function returning void.
  EXPECT_TRUE(frame);
  auto data = frame->body.data.bytes();
  // Returns a copy, because the stream buffer is local and is gone after the return.
  return V(data.begin(), data.end());
}

TEST(ConnectResponse, DecodesCapturedResponses) {
  struct Case {
    const char* capture;
    std::vector<std::uint16_t> ids;
    std::optional<std::uint16_t> message_channel;
  };
  const Case cases[] = {
      {"shadow-rdp-bpp16.server.bin", {1004, 1005, 1006, 1007}, 1008},
      {"xrdp-tls-login-bpp32.server.bin", {1004, 1005, 1006}, std::nullopt},
      {"xrdp-tls-user-bpp16.server.bin", {1004, 1005, 1006}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.capture);
    const V data = capture_connect_response(k.capture);
    auto response = core::decode<ConnectResponse>(data);
    ASSERT_TRUE(response) << error::report(response.error());
    EXPECT_EQ(response->result, 0);
    const ServerGccBlocks& blocks = response->conference_create_response.gcc_blocks();
    EXPECT_EQ(blocks.network.io_channel, 1003);
    EXPECT_EQ(blocks.network.channel_ids, k.ids);
    // Both branches must have the type std::optional, so a missing block compares equal to
    // nullopt.
    EXPECT_EQ(blocks.message_channel ? std::optional(blocks.message_channel->mcs_message_channel_id) : std::nullopt,
              k.message_channel);
    // User ids start at the MCS base of 1001.
    EXPECT_GE(response->conference_create_response.user_id(), 1001);
    EXPECT_EQ(response->domain_parameters.max_mcs_pdu_size, 0xFFF8u);
  }
}

TEST(ConnectResponse, ResultAndIntegerLimits) {
  const V data = capture_connect_response("xrdp-tls-user-bpp16.server.bin");
  // 7F 66 63, then the result 0A 01 00.
  V failed = data;
  // Index 5 is the value byte of the enumerated result, after the 3-byte header and 0A 01.
  failed[5] = 0x01;
  auto r = core::decode<ConnectResponse>(failed);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 1);

  // calledConnectId widened to eight bytes above 32 bits.
  V wide(data.begin(), data.begin() + 6);
  const V id{0x02, 0x08, 0x01, 0, 0, 0, 0, 0, 0, 0};
  wide.insert(wide.end(), id.begin(), id.end());
  wide.insert(wide.end(), data.begin() + 9, data.end());
  auto e = core::decode<ConnectResponse>(wide);
  ASSERT_FALSE(e);
  EXPECT_EQ(*e.error().kind().get<core::InvalidField>(),
            (core::InvalidField{"called_connect_id", "out of range integral type conversion", 6}));

  // The seventh integer holds 2^56. The six before it are in range, so the error must name
  // max_mcs_pdu_size.
  V params{0x30, 0x21, 0x02, 0x01, 0x22, 0x02, 0x01, 0x02, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00,
           0x02, 0x01, 0x01, 0x02, 0x08, 0x01, 0,    0,    0,    0,    0,    0,    0,    0x02, 0x01, 0x02};
  auto p = core::decode<DomainParameters>(params);
  ASSERT_FALSE(p);
  EXPECT_STREQ(p.error().kind().get<core::InvalidField>()->field, "max_mcs_pdu_size");
}

TEST(ConferenceCreateResponse, Refusals) {
  const V data = capture_connect_response("xrdp-tls-user-bpp16.server.bin");
  // The conference create response starts after the octet string header (04 3F).
  const std::size_t at = 39;
  // Stops the test if the capture's layout changes, since the patch offsets below would then hit
  // other bytes.
  ASSERT_EQ(slice(data, at - 2, 3), (V{0x04, 0x3F, 0x00}));
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    const char* reason;
  };
  const Case cases[] = {
      {at + 17, 'X', "Got invalid H221NonStandard server-to-client key"},
      {at + 12, 0x02, "Got unexpected ConferenceCreateResponse tag"},
      {at + 13, 0x01, "Got invalid ConferenceCreateResponse result"},
      {at + 8, 0x15, "Got invalid ConnectGCCPDU choice (expected ConferenceCreateResponse)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reason);
    // Each case patches a fresh copy, so only one field is wrong and the reason can be matched
    // exactly.
    V bad = data;
    bad[k.offset] = k.value;
    auto r = core::decode<ConnectResponse>(bad);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().kind().get<core::InvalidField>()->reason, k.reason);
  }
  // Node id 0x0001 is user 1002.
  V node = data;
  // The node id is big-endian at offsets 9 and 10 of the response, and the base of 1001 is added
  // to it.
  node[at + 9] = 0x00;
  node[at + 10] = 0x01;
  EXPECT_EQ(core::decode<ConnectResponse>(node)->conference_create_response.user_id(), 1002);
}

TEST(PreconnectionBlob, Encodings) {
  // The initialisers are payload, version, id. Without a payload the blob is 16 bytes of
  // little-endian words: total size, a zero word, version and id.
  EXPECT_EQ(*core::encode_vec(PreconnectionBlob{std::nullopt, 1, 7}),
            (V{0x10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0}));
  const V v2 = *core::encode_vec(PreconnectionBlob{"abcd", 2, 0});
  // 16 fixed bytes, a 2-byte count and five UTF-16 units: four letters and the terminator, which
  // the count includes.
  EXPECT_EQ(v2.size(), 28u);
  EXPECT_EQ(slice(v2, 0, 4), (V{0x1C, 0, 0, 0}));
  EXPECT_EQ(slice(v2, 16, 12), (V{5, 0, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 0, 0}));
  const V astral = *core::encode_vec(PreconnectionBlob{"\U0001F600", 2, 0});
  // The character lies outside the BMP and becomes a surrogate pair, so the count is 3 with the
  // terminator and the size is 16 + 2 + 6 = 24.
  EXPECT_EQ(astral.size(), 24u);
  EXPECT_EQ(astral[16], 3);
  // An empty payload differs from none: it still writes a count of 1 and the terminator, giving 20
  // bytes (0x14).
  EXPECT_EQ(*core::encode_vec(PreconnectionBlob{"", 2, 0}),
            (V{0x14, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));

  V out(64);
  core::WriteCursor c(out);
  // Version 1 has no place for a payload. The refusal has to come before any write, which the
  // cursor position of 0 confirms.
  auto e = PreconnectionBlob{"vm", 1, 0}.encode(c);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "[PreconnectionBlob] invalid `version` at offset 0: there is no string payload in Preconnection PDU V1");
  EXPECT_EQ(c.pos(), 0u);
}

}  // namespace
}  // namespace tessel::pdu
