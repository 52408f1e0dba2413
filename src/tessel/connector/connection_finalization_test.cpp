/*
 * Exercises the finalization sequence on its own, from the four client PDUs to the server's Font
 * Map. step_final() runs one step and returns its result with the bytes written, sent() decodes a
 * client frame, and data(), control() and monitors() build server frames. waiting() performs the
 * four sends, so the tests of server behaviour start at WaitForResponse. They cover tolerated PDUs
 * in different orders, PDUs that end the sequence with an error, and compressed data with and
 * without a decompressor.
 */
#include "tessel/connector/connection_finalization.hpp"

#include <gtest/gtest.h>

#include "tessel/connector/test_server.hpp"

namespace tessel::connector {
namespace {

using namespace testing;
using S = ConnectionFinalizationState;

constexpr std::uint16_t kIo = 1003;
constexpr std::uint16_t kUser = 1007;
constexpr std::uint32_t kShareId = 0x000103EA;

// The buffer is local, so the written bytes are copied into the result. Input defaults to empty
// because the send states do not read it.
StepOutput step_final(ConnectionFinalizationSequence& seq, const V& input = {}) {
  core::WriteBuf buf;
  auto written = seq.step(input, std::nullopt, buf);
  auto f = buf.filled();
  return StepOutput{std::move(written), V(f.begin(), f.end())};
}

// The share-data PDU of a client frame, checked for its framing.
pdu::ShareDataPdu sent(const V& frame) {
  const pdu::SendDataRequest request = read_request(frame);
  EXPECT_EQ(request.initiator_id, kUser);
  EXPECT_EQ(request.channel_id, kIo);
  // The decoder takes an indication, not the client's Send Data Request. The bytes are borrowed
  // from request, which therefore has to stay alive while message is decoded.
  pdu::SendDataIndication as_indication{request.initiator_id, request.channel_id,
                                        pdu::MaybeOwnedBytes::borrowed(request.user_data.bytes())};
  auto message = pdu::decode_share_data(as_indication);
  EXPECT_TRUE(message) << message.error().to_string();
  if (!message) return {};
  EXPECT_EQ(message->share_id, kShareId);
  EXPECT_EQ(message->pdu_source, kUser);
  return std::move(message->pdu);
}

V data(pdu::ShareDataPdu pdu) { return share_data(kIo, kShareId, std::move(pdu)); }
V control(pdu::ControlAction action, std::uint16_t grant, std::uint32_t id) {
  return data(pdu::ShareDataPdu::control({action, grant, id}));
}
// Only the right edge varies, which is enough to tell two layouts apart: 1023 for the first one
// sent, 1279 for the second.
V monitors(std::int32_t right) {
  return data({pdu::ShareDataPduType::MonitorLayoutPdu, false,
               pdu::MonitorLayoutPdu{{pdu::Monitor{0, 0, right, 767, pdu::MonitorFlags::PRIMARY}}}});
}
const V kFontMap = data(pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map()));

// Hands back a sequence that has sent its four PDUs and now depends on server input. It uses
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
ConnectionFinalizationSequence waiting() {
  ConnectionFinalizationSequence seq(kIo, kUser, kShareId);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(step_final(seq).written);
  EXPECT_EQ(seq.state(), S::WaitForResponse);
  return seq;
}

TEST(ConnectionFinalization, SendsTheFourClientPdus) {
  ConnectionFinalizationSequence seq(kIo, kUser, kShareId);
  const auto sync = sent(step_final(seq).bytes);
  EXPECT_EQ(sync.get<pdu::SynchronizePdu>()->target_user_id, kUser);
  // Both Control PDUs carry zero ids, so the action is what distinguishes them and proves their
  // order.
  EXPECT_EQ(*sent(step_final(seq).bytes).get<pdu::ControlPdu>(),
            (pdu::ControlPdu{pdu::ControlAction::Cooperate, 0, 0}));
  EXPECT_EQ(*sent(step_final(seq).bytes).get<pdu::ControlPdu>(),
            (pdu::ControlPdu{pdu::ControlAction::RequestControl, 0, 0}));
  const auto fonts = sent(step_final(seq).bytes);
  EXPECT_EQ(fonts.type, pdu::ShareDataPduType::FontList);
  // 0x3 is the FIRST and LAST flags together: the font list fits in a single PDU.
  EXPECT_EQ(*fonts.get<pdu::FontPdu>(), (pdu::FontPdu{0, 0, pdu::SequenceFlags(0x3), 4}));
  EXPECT_EQ(seq.state(), S::WaitForResponse);
}

TEST(ConnectionFinalization, ServerPdusInAnyOrderUntilTheFontMap) {
  // The first order is a regular server, whose 1002 equals kServerChannelId (0x03EA). The second
  // sends nothing but the Font Map, which is enough to finish.
  const std::vector<std::vector<V>> orders = {
      {data(pdu::ShareDataPdu::synchronize(kUser)), control(pdu::ControlAction::Cooperate, 0, 0),
       control(pdu::ControlAction::GrantedControl, kUser, 1002), kFontMap},
      {kFontMap},
      // Wrong grant and control ids are only warned about; the last monitor layout wins.
      {control(pdu::ControlAction::GrantedControl, 1, 2), control(pdu::ControlAction::Cooperate, 5, 6), monitors(1023),
       monitors(1279), data(set_error_info(0)), kFontMap},
  };
  for (const auto& order : orders) {
    ConnectionFinalizationSequence seq = waiting();
    for (const V& input : order) {
      auto out = step_final(seq, input);
      ASSERT_TRUE(out.written) << report(out.written.error());
      EXPECT_TRUE(out.written->is_nothing());
    }
    EXPECT_EQ(seq.state(), S::Finished);
    // Only the third order has six inputs, so its length identifies the one that carries monitor
    // layouts.
    if (order.size() == 6) {
      ASSERT_TRUE(seq.monitor_layout());
      EXPECT_EQ(seq.monitor_layout()->at(0).right, 1279);
    } else {
      EXPECT_FALSE(seq.monitor_layout());
    }
    // A finished sequence refuses even another Font Map.
    EXPECT_STREQ(step_final(seq, kFontMap).written.error().context(), "finalization already finished");
  }
}

TEST(ConnectionFinalization, UnexpectedServerPdusFail) {
  pdu::SaveSessionInfoPdu save;
  save.info_type = pdu::InfoType::PlainNotify;
  save.info_data = pdu::SaveSessionInfoData{pdu::SaveSessionInfoData::PlainNotify{}};
  // The cases fail at different points: a share-data type that finalization does not handle, a
  // control action other than Cooperate or Granted Control, a non-zero error code, and a
  // share-control PDU that cannot be decoded as share data.
  const std::pair<V, std::string> cases[] = {
      {data({pdu::ShareDataPduType::SaveSessionInfo, false, save}), "[unexpected server message] general error"},
      {control(pdu::ControlAction::Detach, 0, 0), "[unexpected control action] general error"},
      {data(set_error_info(0x00000001)),
       "[ServerSetErrorInfo] reason: server returned error info: [Protocol independent error] "},
      {share_control(kIo, kShareId, pdu::ServerDeactivateAll{}), "[decode error] decode error"},
  };
  for (const auto& [input, error] : cases) {
    ConnectionFinalizationSequence seq = waiting();
    auto out = step_final(seq, input);
    ASSERT_FALSE(out.written);
    EXPECT_EQ(report(out.written.error()).rfind(error, 0), 0u) << report(out.written.error());
    // The Font Map would have completed a waiting sequence; here it shows that the earlier failure
    // cannot be recovered from.
    EXPECT_STREQ(step_final(seq, kFontMap).written.error().context(),
                 "connection finalization sequence state is consumed (this is a bug)");
  }
}

// A reactivation's finalization may come bulk-compressed (xrdp does so): with the session's
// decompressor the compressed Font Map ends it, without one it is refused.
TEST(ConnectionFinalization, CompressedPdusGoThroughTheSessionsDecompressor) {
  // Just the encoded Font Map fields without a share-data header, which is the form a decompressor
  // has to return.
  const V font_map_body = [] {
    V body(pdu::FontPdu::default_font_map().size());
    core::WriteCursor c(body);
    EXPECT_TRUE(pdu::FontPdu::default_font_map().encode(c));
    return body;
  }();
  // Encoded as a Synchronize, then marked as a compressed Font Map: the header's pduType2 and
  // compressedType precede compressedLength (2 bytes) and the 4-byte body, which stands for the
  // compressed bytes.
  V frame = data(pdu::ShareDataPdu::synchronize(0xc3c2));
  const V compressed_body(frame.end() - 4, frame.end());
  // Counted from the end: 4 bytes of body, 2 of compressedLength, then compressedType at size - 7
  // and pduType2 at size - 8.
  frame[frame.size() - 8] = static_cast<std::uint8_t>(pdu::ShareDataPduType::FontMap);
  frame[frame.size() - 7] = 0x21;  // COMPRESSED | 64K
  ConnectionFinalizationSequence without = waiting();
  EXPECT_FALSE(step_final(without, frame).written);

  ConnectionFinalizationSequence with = waiting();
  std::vector<std::pair<V, std::uint8_t>> calls;
  // Stands in for the session's decompressor: it records its arguments and returns a ready Font
  // Map body whatever the input, so the test needs no really compressed data.
  with.set_decompressor([&](core::Bytes bytes, std::uint8_t compression) -> ConnectorResult<V> {
    calls.emplace_back(V(bytes.begin(), bytes.end()), compression);
    return font_map_body;
  });
  EXPECT_TRUE(step_final(with, frame).written);
  EXPECT_EQ(with.state(), S::Finished);
  ASSERT_EQ(calls.size(), 1u);
  // The decompressor must receive the 4 body bytes alone, without header bytes.
  EXPECT_EQ(calls[0].first, compressed_body);
  EXPECT_EQ(calls[0].second, 0x21);  // COMPRESSED | 64K

  // A body that does not decode as its type fails the step.
  ConnectionFinalizationSequence broken = waiting();
  // Decompression itself succeeds here, so the failure comes from decoding the single byte as a
  // Font Map.
  broken.set_decompressor([](core::Bytes, std::uint8_t) -> ConnectorResult<V> { return V{0x01}; });
  EXPECT_FALSE(step_final(broken, frame).written);
}

}  // namespace
}  // namespace tessel::connector
