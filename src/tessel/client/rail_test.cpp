/*
 * Drives `RailClient` through its public calls, with server orders encoded to bytes and replies
 * decoded again, so the tests compare whole orders by value. `handshaken` gives a client past the
 * handshake but not yet released; tests that need launches sent at once call
 * `release_queued_after_handshake` themselves. The cases cover the launch life cycle, result
 * matching, the queue limits, desktop size changes, and which server orders yield an event, an
 * error or neither.
 */
#include "tessel/client/rail.hpp"

#include <gtest/gtest.h>

#include "tessel/core/decode.hpp"
#include "tessel/core/encode.hpp"

namespace tessel::client {
namespace {

using rail::RailPdu;
using Kind = rail::ClientSystemParameter::Kind;

// The order must be encodable, since the result is dereferenced without a check.
std::vector<std::uint8_t> bytes_of(const RailPdu& pdu) { return *core::encode_vec(pdu); }

// The orders of the messages, checking the SHOW_PROTOCOL flag of each.
std::vector<RailPdu> orders(const std::vector<svc::SvcMessage>& messages) {
  std::vector<RailPdu> out;
  for (const auto& m : messages) {
    EXPECT_TRUE(m.flags.contains(svc::ChannelFlags::SHOW_PROTOCOL));
    // Encoding and decoding again also proves that each message the client built is well formed on
    // the wire.
    auto bytes = m.encode_unframed_pdu();
    EXPECT_TRUE(bytes);
    auto pdu = core::decode<RailPdu>(*bytes);
    EXPECT_TRUE(pdu);
    out.push_back(*pdu);
  }
  return out;
}

// Gives the bare text of an Other error, which tests compare exactly; other kinds fall back to
// their full rendering.
std::string description(const pdu::PduError& e) {
  const auto* other = std::get_if<pdu::PduErrorKind::Other>(&e.kind().value);
  return other ? other->description : e.to_string();
}

RailPdu sysparam(Kind kind, rail::ClientSystemParameter::Value v) { return rail::ClientSystemParameter{kind, v}; }

ExecutePdu launch(std::string exe, std::uint16_t flags = 0) { return ExecutePdu{flags, std::move(exe), "", ""}; }

// The handshake event is taken out, so the event queue starts empty and tests can count events
// from zero. Requests are still held at this point.
RailClient handshaken(std::uint16_t w = 1024, std::uint16_t h = 768) {
  RailClient client(0x1DB0, w, h);
  EXPECT_TRUE(client.process(bytes_of(rail::HandshakePdu{0x1234})));
  client.take_events();
  return client;
}

TEST(RailClient, LaunchHeldUntilHandshakeAndReleaseThenResultEvent) {
  RailClient client(0x1DB0, 1920, 1080);
  EXPECT_EQ(client.channel_name().as_str(), "rail");
  EXPECT_EQ(client.channel_options().bits, 0x80200000u);
  auto queued = client.queue_execute(launch("||notepad"));
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->empty());
  // This early call must leave the launch queued and must not count as the one release, or the
  // release further down would send nothing.
  EXPECT_TRUE(client.release_queued_after_handshake().messages.empty());  // before the handshake

  auto reply = client.process(bytes_of(rail::HandshakePdu{0x4567}));
  ASSERT_TRUE(reply);
  const rail::Rectangle desktop{0, 0, 1920, 1080};
  // The position matters as well as the content: the client's own handshake comes first, then its
  // status, the two size orders and the four switches.
  const std::vector<RailPdu> expected = {
      rail::HandshakePdu{0x1DB0},
      rail::ClientStatusPdu{0x284},
      sysparam(Kind::DisplayChange, desktop),
      sysparam(Kind::WorkArea, desktop),
      sysparam(Kind::DragFullWindows, false),
      sysparam(Kind::KeyboardCues, false),
      sysparam(Kind::KeyboardPref, false),
      sysparam(Kind::MouseButtonSwap, false),
  };
  EXPECT_EQ(orders(*reply), expected);
  auto events = client.take_events();
  ASSERT_EQ(events.size(), 1u);
  // A plain handshake has no flags; 8 is the number of messages in the reply and 1 the launch
  // still held.
  EXPECT_EQ(std::get<RailEvent::Handshake>(events[0].value), (RailEvent::Handshake{std::nullopt, 8, 1}));

  auto release = client.release_queued_after_handshake();
  EXPECT_TRUE(release.errors.empty());
  EXPECT_EQ(orders(release.messages), std::vector<RailPdu>{launch("||notepad")});
  events = client.take_events();
  ASSERT_EQ(events.size(), 1u);
  // One launch was held, so one is reported as released.
  EXPECT_EQ(std::get<RailEvent::PostHandshakeQueueReleased>(events[0].value).released_execute_count, 1u);
  EXPECT_TRUE(client.release_queued_after_handshake().messages.empty());  // only once

  // Flags 0 and the name repeat those of the launch, which is what pairs the result with it.
  const ExecuteResultPdu result{0, rail::ExecuteResult::Ok, 0, "||notepad"};
  ASSERT_TRUE(client.process(bytes_of(result)));
  events = client.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ExecuteResultPdu>(events[0].value), result);
  EXPECT_EQ(client.pending_execute_count(), 0u);
}

TEST(RailClient, ExecuteResultsMatchByFlagsAndExactText) {
  RailClient client = handshaken();
  // Nothing is held yet, but the release is still needed: without it the launches below would be
  // queued and never become pending.
  client.release_queued_after_handshake();
  client.take_events();
  ASSERT_TRUE(client.queue_execute(launch("calc", 0)));
  ASSERT_TRUE(client.queue_execute(launch("calc", 0)));
  ASSERT_TRUE(client.queue_execute(launch("calc", 0x4)));

  // The rows run in order against shared state. The pending count goes 3, 3, 2, 1, 0, 0: two
  // misses, the launch with flags 0x4, the two equal launches, then a miss because none is left.
  struct Row {
    ExecuteResultPdu result;
    bool matches;
  } rows[] = {
      {{0, rail::ExecuteResult::Ok, 0, "CALC"}, false},             // letter case differs
      {{0x1, rail::ExecuteResult::Ok, 0, "calc"}, false},           // flags differ
      {{0x4, rail::ExecuteResult::FileNotFound, 2, "calc"}, true},  // result code plays no part
      {{0, rail::ExecuteResult::Ok, 1, "calc"}, true},              // oldest first
      {{0, rail::ExecuteResult::Ok, 2, "calc"}, true},
      {{0, rail::ExecuteResult::Ok, 3, "calc"}, false},  // nothing left
  };
  std::size_t pending = 3;
  for (const auto& row : rows) {
    auto r = client.process(bytes_of(row.result));
    EXPECT_EQ(bool(r), row.matches) << row.result.executable;
    if (!r) {
      EXPECT_EQ(description(r.error()), "received unmatched RAIL execute result");
    }
    // An unmatched result must leave the pending launches untouched.
    if (row.matches) --pending;
    EXPECT_EQ(client.pending_execute_count(), pending);
  }
}

TEST(RailClient, Bounds) {
  {
    RailClient client(1, 800, 600);
    rail::ActivatePdu activate{7, true};
    // No handshake has taken place, so every request is held and the 129th meets the limit.
    for (std::size_t i = 0; i < RailClient::kMaxQueuedPdus; ++i) ASSERT_TRUE(client.queue_input({activate})) << i;
    auto r = client.queue_input({activate});
    ASSERT_FALSE(r);
    EXPECT_EQ(description(r.error()), "queued RAIL PDUs");
  }
  {
    RailClient client(1, 800, 600);
    // Held launches count towards the limit of 64 although none has been sent.
    for (std::size_t i = 0; i < RailClient::kMaxExecutes; ++i) ASSERT_TRUE(client.queue_execute(launch("a"))) << i;
    auto r = client.queue_execute(launch("a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(description(r.error()), "RAIL execute requests");
    // This is the 65th of 128 slots, so the launch limit does not block it.
    ASSERT_TRUE(client.queue_input({rail::ActivatePdu{1, false}}));  // input still fits
  }
  {
    // 256 events wait: the next event-producing order fails until they are taken.
    RailClient client = handshaken();
    const auto zorder = bytes_of(rail::ZOrderSyncPdu{5});
    for (std::size_t i = 0; i < RailClient::kMaxEvents; ++i) ASSERT_TRUE(client.process(zorder));
    auto r = client.process(zorder);
    ASSERT_FALSE(r);
    EXPECT_EQ(description(r.error()), "queued RAIL events");
    // Exactly 256 come out, as the refused event was not stored; taking them makes room for the
    // next order.
    EXPECT_EQ(client.take_events().size(), RailClient::kMaxEvents);
    EXPECT_TRUE(client.process(zorder));
  }
}

TEST(RailClient, ReleaseKeepsBuiltMessagesWhenTheEventCannotBeQueued) {
  RailClient client(1, 800, 600);
  // Window input sits between two launches so that the release order can be checked across both
  // kinds.
  ASSERT_TRUE(client.queue_execute(launch("a")));
  ASSERT_TRUE(client.queue_input({rail::ActivatePdu{1, true}}));
  ASSERT_TRUE(client.queue_execute(launch("b")));
  ASSERT_TRUE(client.process(bytes_of(rail::HandshakePdu{1})));
  const auto zorder = bytes_of(rail::ZOrderSyncPdu{5});
  // Fills the event queue: the handshake event and 255 of these orders make 256, and the next one
  // fails and ends the loop.
  while (client.process(zorder)) {
  }
  auto release = client.release_queued_after_handshake();
  EXPECT_EQ(orders(release.messages), (std::vector<RailPdu>{launch("a"), rail::ActivatePdu{1, true}, launch("b")}));
  // The one error belongs to the release event; all three requests were sent.
  ASSERT_EQ(release.errors.size(), 1u);
  EXPECT_EQ(description(release.errors[0]), "queued RAIL events");
  EXPECT_EQ(client.queued_count(), 0u);
  // The two launches are tracked although the event was lost, so their results can still be
  // matched.
  EXPECT_EQ(client.pending_execute_count(), 2u);
  EXPECT_TRUE(client.desktop_synchronized());
}

TEST(RailClient, InputAfterReleaseIsSentAtOnce) {
  RailClient client = handshaken();
  // The handshake alone does not open the way: without a release the input is held.
  ASSERT_TRUE(client.queue_input({rail::SystemCommandPdu{3, rail::SystemCommand::Close}}));
  EXPECT_EQ(client.queued_count(), 1u);
  client.release_queued_after_handshake();
  auto now = client.queue_input({rail::GetApplicationIdRequestPdu{3}});
  ASSERT_TRUE(now);
  EXPECT_EQ(orders(*now), std::vector<RailPdu>{rail::GetApplicationIdRequestPdu{3}});
  // Validation also runs on the direct path after the release, and its failure is an Encode error,
  // unlike the Other errors of the limits.
  auto bad = client.queue_execute(launch(""));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().kind().is<pdu::PduErrorKind::Encode>());
}

TEST(RailClient, DesktopSizeBeforeAndAfterHandshake) {
  RailClient client(1, 800, 600);
  // There is nothing to send yet, but the size must replace 800 by 600 in the handshake reply.
  EXPECT_TRUE(client.update_desktop_size(1920, 1080).empty());
  auto reply = client.process(bytes_of(rail::HandshakeExPdu{1, 0x7}));
  ASSERT_TRUE(reply);
  const rail::Rectangle r{0, 0, 1920, 1080};
  // Index 2 follows the client's handshake and status orders.
  EXPECT_EQ(orders(*reply)[2], sysparam(Kind::DisplayChange, r));
  // The extended handshake is accepted like the plain one, and its flags reach the event.
  EXPECT_EQ(std::get<RailEvent::Handshake>(client.take_events()[0].value).handshake_ex_flags, 7u);

  auto after = client.update_desktop_size(2560, 1440);
  const rail::Rectangle big{0, 0, 2560, 1440};
  EXPECT_EQ(orders(after), (std::vector<RailPdu>{sysparam(Kind::DisplayChange, big), sysparam(Kind::WorkArea, big)}));
}

TEST(RailClient, ServerOrders) {
  RailClient fresh(1, 800, 600);
  // A valid order that comes too early is refused without changing the state.
  auto early = fresh.process(bytes_of(rail::ZOrderSyncPdu{1}));
  ASSERT_FALSE(early);
  EXPECT_EQ(description(early.error()), "received RAIL PDU before server handshake");
  EXPECT_EQ(fresh.state(), RailState::WaitingForHandshake);
  // The client is still waiting for its handshake, yet the error is Decode, because decoding
  // precedes the state check.
  auto garbage = fresh.process(std::vector<std::uint8_t>{7, 0, 4, 0});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().kind().is<pdu::PduErrorKind::Decode>());

  RailClient client = handshaken();
  // All rows use one client, so a refused order must also leave it able to handle the next.
  struct Row {
    RailPdu order;
    const char* error;  // nullptr: accepted
    bool event;
  } rows[] = {
      {rail::HandshakePdu{1}, "received duplicate RAIL server handshake", false},
      {rail::MinMaxInfoPdu{}, nullptr, false},
      {rail::LocalMoveSizePdu{}, nullptr, false},
      {rail::TaskbarInfoPdu{}, nullptr, false},
      {rail::ServerSystemParametersPdu{rail::ServerSystemParameter::ScreenSaverActive, true}, nullptr, true},
      {rail::CloakPdu{4, true}, nullptr, true},
      {rail::GetApplicationIdResponseExPdu{4, "app", 99, "a.exe"}, nullptr, true},
      {rail::ActivatePdu{1, true}, "received client-originated RAIL PDU from server", false},
      {sysparam(Kind::DragFullWindows, true), "received client-originated RAIL PDU from server", false},
  };
  for (const auto& row : rows) {
    auto r = client.process(bytes_of(row.order));
    if (row.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(description(r.error()), row.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->empty());
    }
    // Taking the events in each round empties the queue, so the count belongs to this row alone.
    EXPECT_EQ(client.take_events().size(), row.event ? 1u : 0u) << row.order.order_name();
  }
}

TEST(RailClient, UndefinedClientStatusBitsFailTheHandshakeReplyEncoding) {
  // The constructor keeps the bit as given, and `process` still succeeds; the failure appears when
  // the message is encoded.
  RailClient client(1, 800, 600, 0x800);
  auto reply = client.process(bytes_of(rail::HandshakePdu{1}));
  ASSERT_TRUE(reply);
  // Index 1 is the client status order, the one that carries the flags.
  auto encoded = (*reply)[1].encode_unframed_pdu();
  ASSERT_FALSE(encoded);
  EXPECT_EQ(std::string(encoded.error().kind().get<core::InvalidField>()->reason), "contains undefined flag bits");
}

}  // namespace
}  // namespace tessel::client
