// The client tunnel: its Create Request, the server's answer in each form, the data that follows,
// and the PDUs each state refuses without changing anything.
#include "tessel/rdpemt/tunnel.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tessel/core/encode.hpp"

namespace tessel::rdpemt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The cookie comes first here and the id second, the reverse of TunnelCreateRequest.
const TunnelRequest kRequest{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0xCAFE};

// These helpers build the server's bytes with the encoder, going through TunnelPdu as the tunnel's
// own decoding does.
Bytes wire(const TunnelPdu& pdu) { return core::encode_vec(pdu).value(); }
Bytes response(std::uint32_t hr) { return wire({TunnelCreateResponse{hr}}); }
Bytes data(Bytes payload) { return wire({TunnelData{{}, std::move(payload)}}); }

TEST(RdpemtTunnel, QueuesItsCreateRequest) {
  RdpemtTunnel tunnel = RdpemtTunnel::client(kRequest);
  EXPECT_EQ(tunnel.state(), RdpemtTunnel::State::AwaitingResponse);
  // Polling removes the PDU, so the second poll below finds nothing and the request goes out once.
  // Creation alone yields no event.
  auto pdu = tunnel.poll_pdu();
  ASSERT_TRUE(pdu);
  EXPECT_EQ(*pdu, wire({TunnelCreateRequest{0xCAFE, kRequest.security_cookie}}));
  EXPECT_EQ(pdu->size(), 28u);
  EXPECT_FALSE(tunnel.poll_pdu());
  EXPECT_FALSE(tunnel.poll_event());
}

// The sign of the HRESULT alone decides the state, and a rejection passes the code on unchanged.
TEST(RdpemtTunnel, ResponseSettlesTheTunnel) {
  struct Case {
    std::uint32_t hr;
    RdpemtTunnel::State state;
    TunnelEvent event;
  };
  const Case cases[] = {
      {0x00000000, RdpemtTunnel::State::Established, {TunnelEvent::Established{}}},
      // Positive HRESULTs are successes too.
      {0x00000001, RdpemtTunnel::State::Established, {TunnelEvent::Established{}}},
      {0x80070005, RdpemtTunnel::State::Rejected, {TunnelEvent::Rejected{0x80070005}}},
      {0x80004005, RdpemtTunnel::State::Rejected, {TunnelEvent::Rejected{0x80004005}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hr);
    // Each case needs a new tunnel, because a settled one refuses a second response.
    RdpemtTunnel tunnel = RdpemtTunnel::client(kRequest);
    ASSERT_TRUE(tunnel.handle_pdu(response(c.hr)));
    EXPECT_EQ(tunnel.state(), c.state);
    // An empty optional never equals an event, so this checks both that one is there and what it
    // holds.
    EXPECT_EQ(tunnel.poll_event(), c.event);
    EXPECT_FALSE(tunnel.poll_event());
  }
}

TEST(RdpemtTunnel, EstablishedTunnelDeliversDataInOrder) {
  RdpemtTunnel tunnel = RdpemtTunnel::client(kRequest);
  ASSERT_TRUE(tunnel.handle_pdu(response(0)));
  // Takes the Established event first; left in the queue, it would come out ahead of the data.
  ASSERT_EQ(tunnel.poll_event(), TunnelEvent{TunnelEvent::Established{}});
  const Bytes with_sub_header = wire({TunnelData{{TunnelSubHeader{1, {9}}}, {7, 7}}});
  // Three PDUs are handled before any event is polled, so the queue has to keep them apart and in
  // order. Sub-headers travel with their payload, and an empty payload still gives an event of its
  // own.
  ASSERT_TRUE(tunnel.handle_pdu(data({1, 2, 3})));
  ASSERT_TRUE(tunnel.handle_pdu(with_sub_header));
  ASSERT_TRUE(tunnel.handle_pdu(data({})));
  EXPECT_EQ(tunnel.poll_event(), (TunnelEvent{TunnelEvent::Data{{{}, {1, 2, 3}}}}));
  EXPECT_EQ(tunnel.poll_event(), (TunnelEvent{TunnelEvent::Data{{{TunnelSubHeader{1, {9}}}, {7, 7}}}}));
  EXPECT_EQ(tunnel.poll_event(), (TunnelEvent{TunnelEvent::Data{}}));
  EXPECT_FALSE(tunnel.poll_event());
}

// Covers each state with PDUs of the wrong kind, and two of them with bytes that do not decode.
// The error context tells the two failures apart.
TEST(RdpemtTunnel, RefusedPdusChangeNothing) {
  const Bytes request = wire({TunnelCreateRequest{1, {}}});
  struct Case {
    const char* name;
    std::uint32_t settle_with;  // 0xFFFF'FFFF: stay awaiting
    Bytes pdu;
    const char* text;
  };
  // As an HRESULT this value would be -1, a rejection, so the table cannot use it as a real
  // response code.
  constexpr std::uint32_t kAwait = 0xFFFFFFFF;
  const Case cases[] = {
      {"data before the response", kAwait, data({1}),
       "[handle tunnel PDU] tunnel is in the wrong state for this operation"},
      {"a request while awaiting", kAwait, request,
       "[handle tunnel PDU] tunnel is in the wrong state for this operation"},
      {"undecodable while awaiting", kAwait, {0x03, 0, 0, 4}, "[decode error] decode error"},
      {"a second response", 0, response(0), "[handle tunnel PDU] tunnel is in the wrong state for this operation"},
      {"a request once established", 0, request, "[handle tunnel PDU] tunnel is in the wrong state for this operation"},
      {"undecodable once established", 0, {0x12, 0, 0, 4}, "[decode error] decode error"},
      {"data after a rejection", 0x80004005, data({1}),
       "[handle tunnel PDU] tunnel is in the wrong state for this operation"},
      {"a response after a rejection", 0x80004005, response(0),
       "[handle tunnel PDU] tunnel is in the wrong state for this operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RdpemtTunnel tunnel = RdpemtTunnel::client(kRequest);
    // Brings the tunnel into the wanted state and drains the settling event, so that an event
    // found later could only come from the refused PDU.
    if (c.settle_with != kAwait) {
      ASSERT_TRUE(tunnel.handle_pdu(response(c.settle_with)));
      ASSERT_TRUE(tunnel.poll_event());
    }
    const RdpemtTunnel::State before = tunnel.state();
    auto result = tunnel.handle_pdu(c.pdu);
    ASSERT_FALSE(result);
    // The text covers the outer error only; the cause of a decode error is not part of it.
    EXPECT_EQ(result.error().to_string(), c.text);
    EXPECT_EQ(tunnel.state(), before);
    EXPECT_FALSE(tunnel.poll_event());
    // The Create Request was never polled in this test, so it must still be queued, even after a
    // rejection.
    EXPECT_TRUE(tunnel.poll_pdu()) << "the queued request is still there";
  }
}

TEST(RdpemtTunnel, DataBeforeTheResponseLeavesTheResponseAcceptable) {
  RdpemtTunnel tunnel = RdpemtTunnel::client(kRequest);
  // An early Data PDU is refused and not kept for later: after the response the first event is
  // Established, and the next Data event holds 3, not 1, 2.
  auto early = tunnel.handle_pdu(data({1, 2}));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().kind().is<RdpemtErrorKind::InvalidState>());
  ASSERT_TRUE(tunnel.handle_pdu(response(0)));
  EXPECT_EQ(tunnel.poll_event(), TunnelEvent{TunnelEvent::Established{}});
  ASSERT_TRUE(tunnel.handle_pdu(data({3})));
  EXPECT_EQ(tunnel.poll_event(), (TunnelEvent{TunnelEvent::Data{{{}, {3}}}}));
}

TEST(RdpemtTunnel, DecodeErrorCarriesTheRecordError) {
  RdpemtTunnel tunnel = RdpemtTunnel::client(kRequest);
  // 0x12 is action 2 with flags 1, so the header decoder fails on its first byte.
  auto result = tunnel.handle_pdu(Bytes{0x12, 0, 0, 4});
  ASSERT_FALSE(result);
  // The report follows the cause chain, so the record's name, field and offset stay visible behind
  // the tunnel's general message.
  EXPECT_EQ(tessel::error::report(result.error()),
            "[decode error] decode error, caused by: [RDP_TUNNEL_HEADER] invalid `Flags` at offset 0: flags must be zero");
}

}  // namespace
}  // namespace tessel::rdpemt
