// The slow-path processor: dispatch by channel, concatenated share-control PDUs, the share-data
// PDUs it answers or hands on, and the message channel.
#include "tessel/session/x224.hpp"

#include <gtest/gtest.h>

#include "tessel/pdu/rdp/headers.hpp"
#include "tessel/session/test_support.hpp"

namespace tessel::session::x224 {
namespace {

using namespace testing;
using Out = ProcessorOutput;

// The IDs differ from each other and from the initiator 1002 used below, so the initiator found in
// an answer tells which path built it.
constexpr std::uint16_t kUser = 1007, kIo = 1003, kMessage = 1008, kClip = 1005;

// A static channel that answers every message with two bytes.
class EchoChannel final : public svc::SvcProcessor {
 public:
  std::string fmt() const override { return "echo"; }
  svc::ChannelName channel_name() const override { return svc::ChannelName("echo"); }
  pdu::PduResult<std::vector<svc::SvcMessage>> process(core::Bytes) override {
    std::vector<svc::SvcMessage> out;
    out.emplace_back(core::LegacyBytes{{0xAB, 0xCD}});
    return out;
  }
};

// The handler is inserted first and then tied to kClip through its type. Frames are looked up by
// channel ID, so without the second step they would not reach it.
Processor make_processor() {
  svc::StaticChannelSet channels;
  channels.insert(std::make_unique<EchoChannel>());
  channels.attach_channel_id_by_key(typeid(EchoChannel), kClip);
  return Processor(std::move(channels), kUser, kIo, kMessage, 0x10000);
}

// Falls back to the full error text for other kinds, so a failed comparison shows what really went
// wrong.
std::string reason_of(const SessionError& e) {
  const auto* r = e.kind().get<SessionErrorKind::Reason>();
  return r ? r->text : e.to_string();
}

// The body is one 32-bit code, which with the 18 header bytes makes a PDU of 22 bytes.
Bytes error_info(std::uint32_t code) {
  Bytes b;
  put_u32(b, code);
  return share_data(47, b);
}

// A monitor count of 1 is followed by five 32-bit values, the third being the right edge, 1023.
// That is 24 bytes of body and 42 with the headers.
Bytes monitor_layout() {
  Bytes b;
  put_u32(b, 1);
  for (std::uint32_t v : {0u, 0u, 1023u, 767u, 1u}) put_u32(b, v);
  return share_data(55, b);
}

// Both PDUs travel in one indication, so the outputs must come back in the order of the PDUs.
TEST(SlowPathProcessor, ConcatenatedShareControlPdus) {
  Processor p = make_processor();
  const Bytes first = error_info(0x0000000B), second = monitor_layout();
  ASSERT_EQ(first.size() + second.size(), 22u + 42u);
  auto both = p.process(indication(1002, kIo, cat({first, second})), nullptr);
  ASSERT_TRUE(both) << error::report(both.error());
  ASSERT_EQ(both->size(), 2u);
  EXPECT_TRUE(both->at(0).get<Out::Disconnect>());
  ASSERT_TRUE(both->at(1).get<Out::MonitorLayout>());
  EXPECT_EQ(both->at(1).get<Out::MonitorLayout>()->monitors.at(0).right, 1023);

  Bytes zero_second = second;
  // The first two bytes are the PDU's total length. A zero there, after a valid first PDU, must be
  // an error and not an endless loop.
  zero_second[0] = zero_second[1] = 0;
  auto bad_length = p.process(indication(1002, kIo, cat({first, zero_second})), nullptr);
  ASSERT_FALSE(bad_length);
  EXPECT_EQ(reason_of(bad_length.error()), "invalid concatenated Share Control PDU length: 0");

  // After the first 22 bytes a single byte remains, too few for the two-byte length.
  auto extra_byte = p.process(indication(1002, kIo, cat({first, Bytes{0}})), nullptr);
  ASSERT_FALSE(extra_byte);
  EXPECT_EQ(reason_of(extra_byte.error()), "truncated Share Control PDU length");
}

TEST(SlowPathProcessor, ShareDataPdus) {
  Processor p = make_processor();
  auto none = p.process(indication(1002, kIo, error_info(0)), nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Two outputs are expected: the ultimatum frame to send, then the disconnect.
  auto denied = p.process(indication(1002, kIo, share_data(37, {})), nullptr);
  ASSERT_TRUE(denied);
  ASSERT_EQ(denied->size(), 2u);
  auto ultimatum = core::decode<pdu::X224<pdu::McsMessage>>(denied->at(0).get<Out::ResponseFrame>()->bytes);
  ASSERT_TRUE(ultimatum);
  EXPECT_EQ(std::get<pdu::DisconnectProviderUltimatum>(ultimatum->body.value).reason,
            pdu::DisconnectReason::UserRequested);
  EXPECT_EQ(denied->at(1), (Out{Out::Disconnect{{pdu::DisconnectReason::UserRequested}}}));

  pdu::LogonInfoExtended extended;
  // The flag and the optional field are set together, so that the encoded PDU both announces the
  // cookie and carries it.
  extended.present_fields_flags = pdu::LogonExFlags::AUTO_RECONNECT_COOKIE;
  extended.auto_reconnect = pdu::ServerAutoReconnect{42, {}};
  extended.auto_reconnect->random_bits[0] = 7;
  auto save = core::encode_vec(pdu::SaveSessionInfoPdu{pdu::InfoType::LogonExtended, {extended}});
  ASSERT_TRUE(save);
  auto logon = p.process(indication(1002, kIo, share_data(38, *save)), nullptr);
  ASSERT_TRUE(logon) << error::report(logon.error());
  ASSERT_EQ(logon->size(), 2u);
  EXPECT_EQ(logon->at(0), (Out{Out::LogonNotice{false}}));
  EXPECT_EQ(logon->at(1).get<Out::ServerAutoReconnect>()->logon_id, 42u);
  EXPECT_EQ(logon->at(1).get<Out::ServerAutoReconnect>()->random_bits[0], 7);
  // A default PDU is not of the extended type, so a single notice with logon set to true is
  // expected.
  auto plain = core::encode_vec(pdu::SaveSessionInfoPdu{});
  auto notify = p.process(indication(1002, kIo, share_data(38, *plain)), nullptr);
  ASSERT_TRUE(notify);
  EXPECT_EQ(*notify, (std::vector<Out>{Out{Out::LogonNotice{true}}}));

  auto arc_failed = p.process(indication(1002, kIo, share_data(50, {0, 0, 0, 0})), nullptr);
  ASSERT_TRUE(arc_failed);
  EXPECT_EQ(*arc_failed, (std::vector<Out>{Out{Out::AutoReconnectFailed{}}}));
  // Each body breaks one half of the check: the first has the right size but a byte that is not
  // zero, the second is all zeros but eight bytes long.
  for (const Bytes& body : {Bytes{1, 0, 0, 0}, Bytes(8, 0)}) {
    auto invalid = p.process(indication(1002, kIo, share_data(50, body)), nullptr);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(reason_of(invalid.error()), "invalid auto-reconnect status PDU");
  }

  // The decoder knows this type by name, but the processor has no branch for it, so it ends in the
  // default case with an error.
  auto ime = p.process(indication(1002, kIo, share_data(45, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0})), nullptr);
  ASSERT_FALSE(ime);
  EXPECT_EQ(reason_of(ime.error()), "unhandled PDU: \"Set Keyboard IME Status PDU\"");

  auto update = p.process(indication(1002, kIo, share_data(2, {3, 0})), nullptr);
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, (std::vector<Out>{Out{Out::SlowPathGraphics{{3, 0}}}}));
  // The same body as above, now with compression flags and no decompressor: it must be refused,
  // not passed on as if it were plain.
  auto compressed = p.process(indication(1002, kIo, share_data(2, {3, 0}, 0x21)), nullptr);
  ASSERT_FALSE(compressed);
  EXPECT_EQ(reason_of(compressed.error()), "received compressed share data without a decompressor");
  // Compressed with the flushed flag only: handed through the decompressor unchanged.
  bulk::BulkCompressor bulk(pdu::CompressionType::K64);
  // The flags are not zero, so this body takes the decompressor path, and a null pointer here
  // would give the error tested above.
  auto flushed = p.process(indication(1002, kIo, share_data(27, {1, 0, 0, 0}, 0x81)), &bulk);
  ASSERT_TRUE(flushed) << error::report(flushed.error());
  EXPECT_EQ(*flushed, (std::vector<Out>{Out{Out::SlowPathPointer{{1, 0, 0, 0}}}}));
}

TEST(SlowPathProcessor, ChannelsAndDisconnect) {
  Processor p = make_processor();
  // Channel 1010 is neither the I/O nor the message channel, and no static channel is attached to
  // it.
  auto unknown = p.process(indication(1002, 1010, {1, 2}), nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(reason_of(unknown.error()), "unexpected channel received: ID 1010");

  // A complete channel message; the answer goes out under the indication's initiator.
  Bytes chunk;
  // The length counts only the two payload bytes, not the eight bytes of length and flags before
  // them.
  put_u32(chunk, 2);
  put_u32(chunk, 0x3);  // first | last
  chunk.insert(chunk.end(), {9, 9});
  auto answered = p.process(indication(1002, kClip, chunk), nullptr);
  ASSERT_TRUE(answered) << error::report(answered.error());
  ASSERT_EQ(answered->size(), 1u);
  auto request = core::decode<pdu::X224<pdu::SendDataRequest>>(answered->front().get<Out::ResponseFrame>()->bytes);
  ASSERT_TRUE(request);
  // The initiator is the 1002 of the incoming frame, not kUser, which the auto-detect answer uses.
  EXPECT_EQ(request->body.initiator_id, 1002);
  EXPECT_EQ(request->body.channel_id, kClip);

  auto ultimatum =
      core::encode_vec(pdu::X224<pdu::DisconnectProviderUltimatum>{{pdu::DisconnectReason::ProviderInitiated}});
  // This frame is not an indication, so it is recognised only by the second decode in
  // process_into.
  auto disconnect = p.process(*ultimatum, nullptr);
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(*disconnect, (std::vector<Out>{Out{Out::Disconnect{{pdu::DisconnectReason::ProviderInitiated}}}}));

  // Four bytes are a bare TPKT header with nothing behind it, so both decodes fail and an error is
  // returned.
  EXPECT_FALSE(p.process(Bytes{3, 0, 0, 4}, nullptr));
}

TEST(SlowPathProcessor, MessageChannel) {
  Processor p = make_processor();
  // Builds a ten-byte request: four bytes of security header, then length, type, the sequence
  // number 77 and the request type. The 6 counts the bytes from itself to the end.
  auto rtt = [](std::uint16_t flags) {
    Bytes b;
    put_u16(b, flags);
    put_u16(b, 0);
    b.insert(b.end(), {6, 0});  // headerLength, headerTypeId
    put_u16(b, 77);
    put_u16(b, 0x1001);
    return b;
  };
  // Bit 4 is masked off, so 0x1010 is still taken as an auto-detect request.
  auto answered = p.process(indication(1002, kMessage, rtt(0x1010)), nullptr);
  ASSERT_TRUE(answered) << error::report(answered.error());
  ASSERT_EQ(answered->size(), 1u);
  auto request = core::decode<pdu::X224<pdu::SendDataRequest>>(answered->front().get<Out::ResponseFrame>()->bytes);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body.initiator_id, kUser);
  EXPECT_EQ(request->body.channel_id, kMessage);
  const core::Bytes rsp = request->body.user_data.bytes();
  ASSERT_EQ(rsp.size(), 10u);
  // The response flags come first. The sequence number sits at offset 6, after the four-byte
  // security header and the length and type bytes.
  EXPECT_EQ(rsp[0] | (rsp[1] << 8), 0x2000);
  EXPECT_EQ(rsp[6] | (rsp[7] << 8), 77);

  // Bit 3 is not masked, so the flags match no known PDU. The frame is accepted without an output.
  auto ignored = p.process(indication(1002, kMessage, rtt(0x1008)), nullptr);
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(ignored->empty());

  // This processor has no message channel, so the call fails before the response is encoded, and a
  // default response is enough.
  EXPECT_EQ(
      reason_of(
          Processor(svc::StaticChannelSet{}, kUser, kIo, std::nullopt, 1).encode_multitransport_response({}).error()),
      "no message channel negotiated");
}

}  // namespace
}  // namespace tessel::session::x224
