// MCS domain PDUs.
#include "tessel/pdu/mcs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessel/core/core.hpp"
#include "tessel/pdu/test_support.hpp"

namespace tessel::pdu {
namespace {

using V = std::vector<std::uint8_t>;

// Wraps a body in its X.224 data frame and returns the bytes. A failed encode is recorded as a
// test failure and gives an empty vector, so the caller's comparison still runs without touching a
// missing value.
template <class T>
V frame_of(T body) {
  auto r = core::encode_vec(X224<T>{std::move(body)});
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : V{};
}

// Builds the seven header bytes by hand, so decoder tests do not depend on the encoder. The length
// counts the whole frame: a 2-byte body gives 9. Just its low byte is filled in, so the body may
// have at most 248 bytes, and a test that appends data afterwards must set byte 3 again.
V data_frame(V mcs) {
  V out{0x03, 0x00, 0x00, std::uint8_t(7 + mcs.size()), 0x02, 0xF0, 0x80};
  out.insert(out.end(), mcs.begin(), mcs.end());
  return out;
}

TEST(Mcs, GoldenClientRequests) {
  EXPECT_EQ(frame_of(ErectDomainPdu{0, 0}), testing::example("4.1.5-client-mcs-erect-domain-request.hex"));
  EXPECT_EQ(frame_of(ChannelJoinRequest{1007, 1003}),
            testing::example("4.1.8.2.1-client-channel-join-request-1003-io.hex"));
  EXPECT_EQ(frame_of(ChannelJoinRequest{1007, 1006}),
            testing::example("4.1.8.5.1-client-channel-join-request-1006-rdpsnd.hex"));
  // The request has no fields, so the frame is the 7-byte header and one choice byte: 0x28 is
  // index 10 shifted left by two.
  EXPECT_EQ(frame_of(AttachUserRequest{}), (V{0x03, 0x00, 0x00, 0x08, 0x02, 0xF0, 0x80, 0x28}));

  // Client requests also decode back as messages.
  for (const char* name :
       {"4.1.5-client-mcs-erect-domain-request.hex", "4.1.8.2.1-client-channel-join-request-1003-io.hex"}) {
    const V bytes = testing::example(name);
    auto msg = core::decode<X224<McsMessage>>(bytes);
    ASSERT_TRUE(msg) << msg.error().to_string();
    // Encoding the decoded variant again must give the same bytes, which shows that no field was
    // lost or put into another alternative.
    EXPECT_EQ(frame_of(msg->body), bytes);
  }
}

TEST(Mcs, GoldenServerConfirms) {
  const V attach = testing::example("4.1.7-server-mcs-attach-user-confirm.hex");
  auto a = core::decode<X224<AttachUserConfirm>>(attach);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, (AttachUserConfirm{0, 1007}));
  EXPECT_EQ(frame_of(a->body), attach);

  for (auto [name, channel] : {std::pair{"4.1.8.1.2-server-channel-join-confirm-1007-user.hex", 1007},
                               std::pair{"4.1.8.5.2-server-channel-join-confirm-1006-rdpsnd.hex", 1006}}) {
    const V bytes = testing::example(name);
    auto c = core::decode<X224<McsMessage>>(bytes);
    ASSERT_TRUE(c);
    // The confirm carries the channel twice, as the id asked for and the id joined. Both are equal
    // in these examples.
    EXPECT_EQ(std::get<ChannelJoinConfirm>(c->body.value),
              (ChannelJoinConfirm{0, 1007, std::uint16_t(channel), std::uint16_t(channel)}));
    EXPECT_EQ(frame_of(c->body), bytes);
  }
}

TEST(Mcs, SendDataRequestEncoding) {
  V ten(10, 0xAB);
  V small = frame_of(SendDataRequest{1002, 1003, MaybeOwnedBytes::borrowed(ten)});
  // Skips the 7 header bytes. User ids travel as an offset from 1001, so initiator 1002 becomes 00
  // 01, while channel 1003 is written in full as 03 EB. The final 0x0A is the one-byte length.
  EXPECT_EQ(V(small.begin() + 7, small.begin() + 14), (V{0x64, 0x00, 0x01, 0x03, 0xEB, 0x70, 0x0A}));
  EXPECT_EQ(small.size(), 7u + 7u + 10u);

  V big(200, 1);
  V large = frame_of(SendDataRequest{1002, 1003, MaybeOwnedBytes::borrowed(big)});
  // From 128 upwards the length needs two bytes with the top bit set as a marker: 200 is 0xC8, so
  // 80 C8. It sits at 13, after 7 header bytes and 6 bytes of choice, ids and flags, and makes the
  // fixed part 8 bytes instead of 7.
  EXPECT_EQ(V(large.begin() + 13, large.begin() + 15), (V{0x80, 0xC8}));
  EXPECT_EQ(large.size(), 7u + 8u + 200u);

  // Through a buffer, with the user data given as a record.
  core::WriteBuf buf;
  auto n = encode_send_data_request(1002, 1003, core::LegacyBytes{ten}, buf);
  ASSERT_TRUE(n);
  // Both ways of sending must give identical bytes, whether the user data comes ready made or is
  // encoded from a record.
  EXPECT_EQ(V(buf.filled().begin(), buf.filled().end()), small);

  // The initiator is below the smallest user id.
  V out(64);
  core::WriteCursor w(out);
  // Subtracting the base of 1001 from 1000 would underflow. The offset is 8 because the 7 header
  // bytes and the choice byte are already written when the initiator is reached. The short text
  // ends at "PER", and the report adds the underflow that caused it.
  auto e = X224<SendDataRequest>{SendDataRequest{1000, 1003, {}}}.encode(w);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "[SendDataRequest] invalid `initiator` at offset 8: PER");
  EXPECT_EQ(error::report(e.error()), "[SendDataRequest] invalid `initiator` at offset 8: PER, caused by: underflow");

  // Lengths beyond the two-byte PER form are refused rather than written wrongly.
  V huge(0x8000);
  V room(0x8100);
  core::WriteCursor wh(room);
  // The buffer is larger than the payload, so lack of room cannot be the reason for the failure. A
  // length of 0x8000 collides with the marker bit of the two-byte form and would read back as 0.
  // The body is encoded without its X.224 frame, so no outer length is involved.
  auto h = SendDataRequest{1002, 1003, MaybeOwnedBytes::borrowed(huge)}.mcs_body_encode(wh);
  ASSERT_FALSE(h);
  EXPECT_STREQ(h.error().context(), "tessel_pdu::mcs::SendDataRequest::mcs_body_encode");
  EXPECT_STREQ(h.error().kind().get<core::InvalidField>()->field, "user-data-length");
}

TEST(Mcs, SendDataIndicationDecode) {
  // The TPDU leaves room for 30 data bytes; the length says 20: the 20 are taken.
  V frame = data_frame({0x68, 0x00, 0x01, 0x03, 0xEB, 0x70, 20});
  for (int i = 0; i < 30; ++i) frame.push_back(std::uint8_t(i));
  // The helper wrote the length before the data was appended. It is now 7 + 7 + 30 = 44.
  frame[3] = std::uint8_t(frame.size());
  auto ok = decode_send_data_indication(frame);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->initiator_id, 1002);
  EXPECT_EQ(ok->channel_id, 1003);
  ASSERT_EQ(ok->user_data.size(), 20u);
  // The appended bytes count up from 0, so a 19 at index 19 proves that the data starts right
  // after the length byte.
  EXPECT_EQ(ok->user_data.bytes()[19], 19);
  // The result borrows from the frame instead of copying, so the frame must outlive it.
  EXPECT_FALSE(ok->user_data.is_owned());

  // Room for only 10.
  V tight = data_frame({0x68, 0x00, 0x01, 0x03, 0xEB, 0x70, 20});
  tight.resize(tight.size() + 10);
  // The frame is consistent in itself at 24 bytes. The fault lies in the inner length, which
  // claims 20 bytes where 10 follow.
  tight[3] = std::uint8_t(tight.size());
  auto e = decode_send_data_indication(tight);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(),
            "[SendDataIndication] invalid `userDataLength`: inconsistent with user data size advertised in TPDU");

  // 0x20 is choice index 8, the disconnect ultimatum. It has its own text, so a server that ends
  // the session can be told from one that sends some other message, as in the next check.
  EXPECT_EQ(decode_send_data_indication(data_frame({0x20, 0x80})).error().to_string(),
            "[decode_send_data_indication] other (received disconnect provider ultimatum)");
  EXPECT_EQ(
      decode_send_data_indication(testing::example("4.1.7-server-mcs-attach-user-confirm.hex")).error().to_string(),
      "[decode_send_data_indication] other (unexpected MCS message)");

  // A real indication from the protocol examples.
  auto sync = decode_send_data_indication(testing::example("4.1.19-server-synchronize.hex"));
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->user_data.size(), 0x22u);
}

TEST(Mcs, DecodeErrors) {
  struct Case {
    const char* what;
    V mcs;
    std::string text;
  };
  // Offsets count from the start of the frame, so the MCS body begins at 7. In the first case the
  // choice, result, initiator and requested id fill bytes 7 to 12, and the announced channel id is
  // missing at 13. In the second, 0xFC17 is 64535, and adding 1001 gives 65536, one more than 16
  // bits hold. The reason is split over two bytes: the low bits 10 of 0x22 and the top bit of 0x80
  // form 101, or 5. Index 2, from 0x08, matches no known message.
  const Case cases[] = {
      {"join confirm without channel id",
       {0x3E, 0x00, 0x00, 0x06, 0x03, 0xEF},
       "[ChannelJoinConfirm] invalid `channelId` at offset 13: PER"},
      {"join confirm initiator overflow",
       {0x3E, 0x00, 0xFC, 0x17, 0x03, 0xEF, 0x03, 0xEF},
       "[ChannelJoinConfirm] invalid `initiator` at offset 11: PER"},
      {"reason 5", {0x22, 0x80}, "[DisconnectProviderUltimatum] invalid `reason` at offset 9: unknown variant"},
      {"empty body", {}, "[McsMessage] other ()"},
      {"unknown index",
       {0x08},
       "[McsMessage] invalid `domain-mcspdu` at offset 7: unexpected application tag for CHOICE"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = core::decode<X224<McsMessage>>(data_frame(k.mcs));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), k.text);
  }

  // A record decoder given another record's frame.
  auto wrong =
      core::decode<X224<AttachUserConfirm>>(testing::example("4.1.8.1.2-server-channel-join-confirm-1007-user.hex"));
  ASSERT_FALSE(wrong);
  // The number in the text is the choice index found, not the raw byte: a join confirm starts with
  // 0x3E, and 0x3E shifted right by two is 15. Likewise 0x28 gives the 10 below.
  EXPECT_EQ(wrong.error().to_string(), "[AttachUserConfirm] invalid message type (15)");
  auto ultimatum = core::decode<X224<DisconnectProviderUltimatum>>(data_frame({0x28, 0x00}));
  ASSERT_FALSE(ultimatum);
  EXPECT_EQ(ultimatum.error().to_string(), "[DisconnectProviderUltimatum] invalid message type (10)");
}

TEST(Mcs, DisconnectProviderUltimatumReasons) {
  struct Case {
    V bytes;
    DisconnectReason reason;
  };
  // The three reason bits straddle the byte border, two at the end of the first byte and one at
  // the top of the second. So 20 80 is 001 or 1, 21 80 is 011 or 3, and 22 00 is 100 or 4.
  // Encoding again checks the same split in the other direction.
  for (const Case& k :
       {Case{{0x20, 0x80}, DisconnectReason::ProviderInitiated}, Case{{0x21, 0x80}, DisconnectReason::UserRequested},
        Case{{0x22, 0x00}, DisconnectReason::ChannelPurged}}) {
    auto m = core::decode<X224<McsMessage>>(data_frame(k.bytes));
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<DisconnectProviderUltimatum>(m->body.value).reason, k.reason);
    EXPECT_EQ(frame_of(m->body), data_frame(k.bytes));
  }
}

}  // namespace
}  // namespace tessel::pdu
