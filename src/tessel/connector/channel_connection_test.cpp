/*
 * Drives a channel connection sequence step by step against prepared server answers and checks the
 * bytes it sends, the user channel id it reaches and the errors it returns. Each test erects the
 * domain and attaches a user first, because the join list is complete only once the server has
 * assigned the user channel id. The joins then go out in one step, and each confirm is fed back in
 * a step of its own. A finished sequence and a failed one both refuse further steps, with
 * different error contexts.
 */
#include "tessel/connector/channel_connection.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tessel/connector/test_server.hpp"

namespace tessel::connector {
namespace {

using namespace testing;
namespace st = channel_connection_state;

// Runs the erect-domain and attach-user steps and answers with `user_id`.
void attach(ChannelConnectionSequence& seq, std::uint16_t user_id) {
  auto erect = step(seq);
  ASSERT_TRUE(erect.written);
  EXPECT_EQ(erect.bytes, x224(pdu::ErectDomainPdu{0, 0}));
  auto attach_request = step(seq);
  ASSERT_TRUE(attach_request.written);
  EXPECT_EQ(attach_request.bytes, x224(pdu::AttachUserRequest{}));
  // A hint is due here because the next step needs a frame from the server; steps that only send
  // have a null hint.
  EXPECT_NE(seq.next_pdu_hint(), nullptr);
  auto confirm = step(seq, attach_user_confirm(user_id));
  ASSERT_TRUE(confirm.written) << report(confirm.written.error());
  EXPECT_TRUE(confirm.written->is_nothing());
}

std::set<std::uint16_t> joined_channels(const V& bytes, std::uint16_t user_id) {
  std::set<std::uint16_t> ids;
  // The joins are written back to back into one buffer, so it has to be cut into frames before
  // decoding.
  for (const V& frame : split_frames(bytes)) {
    core::ReadCursor c(frame);
    auto request = pdu::X224<pdu::ChannelJoinRequest>::decode(c);
    EXPECT_TRUE(request);
    if (!request) continue;
    EXPECT_EQ(request->body.initiator_id, user_id);
    // The set would hide a repeated id, so the insert result is what catches a double join.
    EXPECT_TRUE(ids.insert(request->body.channel_id).second) << "joined twice: " << request->body.channel_id;
  }
  return ids;
}

TEST(ChannelConnection, JoinsEveryChannelInOneStepAndAcceptsConfirmsInAnyOrder) {
  // 1005 is given twice but must be joined once: with I/O channel 1003 and user channel 1007
  // added, four requests are expected.
  auto seq = ChannelConnectionSequence::create(1003, {1004, 1005, 1005});
  attach(seq, 1007);
  EXPECT_EQ(seq.next_pdu_hint(), nullptr);
  auto joins = step(seq);
  ASSERT_TRUE(joins.written);
  EXPECT_EQ(joins.written->size(), joins.bytes.size());
  EXPECT_EQ(joined_channels(joins.bytes, 1007), (std::set<std::uint16_t>{1003, 1004, 1005, 1007}));

  // 1004 is held back, so the sequence must still be waiting after these three confirms.
  for (std::uint16_t id : {1005, 1007, 1003}) {
    auto r = step(seq, channel_join_confirm(1007, id));
    ASSERT_TRUE(r.written) << report(r.written.error());
    EXPECT_TRUE(r.written->is_nothing());
    EXPECT_FALSE(seq.channel_state().is<st::AllJoined>());
  }
  // A confirm with another initiator is only warned about.
  ASSERT_TRUE(step(seq, channel_join_confirm(1099, 1004)).written);
  EXPECT_EQ(seq.user_channel_id(), 1007);

  auto again = step(seq);
  ASSERT_FALSE(again.written);
  EXPECT_STREQ(again.written.error().context(), "all channels are already joined");
}

TEST(ChannelConnection, SkipModeJoinsNothing) {
  auto seq = ChannelConnectionSequence::without_channel_join();
  attach(seq, 1007);
  EXPECT_EQ(seq.user_channel_id(), 1007);
}

TEST(ChannelConnection, RefusalsAndBadConfirmsFailAndConsumeTheSequence) {
  struct Case {
    const char* name;
    V attach;
    V confirm;
    const char* context;
    std::string text;
  };
  // Answers the request for 1004 with channel 1010.
  pdu::ChannelJoinConfirm moved{0, 1007, 1004, 1010};
  const Case cases[] = {
      {"attach refused",
       attach_user_confirm(1007, 1),
       {},
       "AttachUserConfirm",
       "the server refused the MCS Attach User Request (result 1)"},
      {"join refused", attach_user_confirm(1007), channel_join_confirm(1007, 1004, 14), "ChannelJoinConfirm",
       "the server refused to join channel 1004 (result 14)"},
      {"never requested", attach_user_confirm(1007), channel_join_confirm(1007, 1200), "ChannelJoinConfirm",
       "unexpected requested_channel_id in MCS Channel Join Confirm: got 1200, expected one of: {1003, 1004, 1007}"},
      {"other id", attach_user_confirm(1007), x224(moved), "ChannelJoinConfirm",
       "a channel was joined with a different channel ID than requested: requested 1004, got 1010"},
      {"not a confirm", x224(pdu::AttachUserRequest{}), {}, "decode error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seq = ChannelConnectionSequence::create(1003, {1004});
    step(seq);
    step(seq);
    auto r = step(seq, c.attach);
    // An empty confirm marks a case that already fails at the attach step; the others send their
    // joins before the confirm is fed in.
    if (!c.confirm.empty()) {
      ASSERT_TRUE(r.written);
      step(seq);
      r = step(seq, c.confirm);
    }
    ASSERT_FALSE(r.written);
    EXPECT_STREQ(r.written.error().context(), c.context);
    if (!c.text.empty()) {
      EXPECT_EQ(r.written.error().kind().get<ConnectorErrorKind::Reason>()->text, c.text);
    }
    // Whatever the failure was, the next step must report a consumed state instead of resuming.
    auto after = step(seq);
    ASSERT_FALSE(after.written);
    EXPECT_STREQ(after.written.error().context(), "channel connection sequence state is consumed (this is a bug)");
  }
}

TEST(ChannelConnection, AConfirmedChannelCannotBeConfirmedAgain) {
  auto seq = ChannelConnectionSequence::create(1003, {});
  attach(seq, 1007);
  step(seq);
  // This confirm takes 1003 out of the remaining set {1003, 1007}, which is why the error for the
  // repeat lists 1007 alone.
  ASSERT_TRUE(step(seq, channel_join_confirm(1007, 1003)).written);
  auto twice = step(seq, channel_join_confirm(1007, 1003));
  ASSERT_FALSE(twice.written);
  EXPECT_EQ(twice.written.error().kind().get<ConnectorErrorKind::Reason>()->text,
            "unexpected requested_channel_id in MCS Channel Join Confirm: got 1003, expected one of: {1007}");
}

}  // namespace
}  // namespace tessel::connector
