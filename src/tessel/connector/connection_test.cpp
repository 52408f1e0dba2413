// The client connector against a scripted server that sends what a real server sends, in order.
#include "tessel/connector/connection.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <set>

#include "tessel/connector/test_license_server.hpp"
#include "tessel/pdu/rdp/server_license/license_pdu.hpp"

namespace tessel::connector {
namespace {

using namespace testing;
namespace cs = client_state;
namespace caps = pdu::capability_sets;

// These ids must agree between the scripted PDUs and the final checks. 1007 serves twice: as the
// initiator of the client's requests and as one of the channels whose join is confirmed.
constexpr std::uint16_t kIo = 1003;
constexpr std::uint16_t kUser = 1007;
constexpr std::uint16_t kMessage = 1008;
// Carried by the server's share PDUs and expected back in the last five client frames.
constexpr std::uint32_t kShareId = 0x000103EA;
constexpr std::uint32_t kSoftSync = 0x200;

// CredSSP, static channels and multitransport stay unset here, so each test turns on only what its
// own script answers.
Config base_config() {
  Config config;
  config.desktop_size = {1024, 768};
  config.enable_tls = true;
  config.credentials.value = UsernamePassword{"alice", "s3cret"};
  config.client_name = "orvex-test";
  config.client_build = 2600;
  config.enable_audio_playback = true;
  return config;
}

SocketAddress client_addr() { return SocketAddress::v4({192, 0, 2, 7}, 50000); }

// An empty list is accepted: the second test sends one to see which values the connector keeps
// when the server states none.
pdu::ServerDemandActive demand_active(std::vector<pdu::CapabilitySet> sets) {
  return pdu::ServerDemandActive{pdu::DemandActive{"RDP", std::move(sets)}};
}

// The values differ from what the client has on its own, so the result shows where each came from:
// 1280x720 here against 1024x768 in base_config, and chunks of 8000 against the 1600 seen when no
// set is sent.
std::vector<pdu::CapabilitySet> server_sets() {
  caps::General general;
  general.refresh_rect_support = true;
  general.suppress_output_support = true;
  caps::Bitmap bitmap;
  bitmap.pref_bits_per_pix = 32;
  bitmap.desktop_width = 1280;
  bitmap.desktop_height = 720;
  caps::Input input;
  input.input_flags = caps::InputFlags(0x0035);
  return {
      {general},
      {bitmap},
      {input},
      {caps::VirtualChannel{caps::VirtualChannelFlags::NO_COMPRESSION, 8000}},
      {caps::MultifragmentUpdate{65535}},
  };
}

// Drives a connector like the drivers do: the caller's hand-offs, then the hint decides whether the
// next step reads a server PDU. Returns the names of the states seen and every client frame.
struct Walk {
  // Recorded once per pass of the loop, so a state that needs several steps appears several times.
  std::vector<std::string> states;
  // One entry per frame, not per step; tests index into it by position.
  std::vector<V> client_frames;
  // Set only when a step fails. A drive that stops because the script ran dry leaves it empty and
  // reports a test failure instead.
  std::optional<ConnectorError> error;
};

// The next server PDU, made from what the client has sent so far.
using Producer = std::function<V(const std::vector<V>& client_frames)>;

// Wraps frames that don't depend on the client. Each producer owns its frame, ignores its argument
// and returns a copy.
std::deque<Producer> fixed(std::deque<V> frames) {
  std::deque<Producer> out;
  for (V& f : frames) out.push_back([f = std::move(f)](const std::vector<V>&) { return f; });
  return out;
}

// Runs until a terminal state, a failed step, an exhausted script or 200 passes, the last so that
// a connector that stops advancing can't hang the test. The second argument goes to
// complete_multitransport as the caller's answer; by default it is an abort code.
Walk drive(ClientConnector& connector, std::deque<Producer> server,
           std::optional<std::uint32_t> multitransport_answer = pdu::MultitransportResponsePdu::kEAbort) {
  Walk walk;
  for (int guard = 0; guard < 200 && !connector.state().is_terminal(); ++guard) {
    walk.states.emplace_back(connector.state().name());
    core::WriteBuf out;
    ConnectorResult<Written> written = Written::nothing();
    // The TLS and CredSSP hand-offs are only acknowledged, with no real handshake. They write no
    // frame and read no server PDU, so the pass ends here and the next one looks at the new state.
    if (connector.should_perform_security_upgrade()) {
      connector.mark_security_upgrade_as_done();
      continue;
    }
    if (connector.should_perform_credssp()) {
      connector.mark_credssp_as_done();
      continue;
    }
    // Tested before the hint because this state waits for the caller's answer, not for a server
    // PDU or a plain step.
    if (connector.connector_state().is<cs::MultitransportPending>()) {
      written = connector.complete_multitransport(multitransport_answer, out);
    } else if (connector.next_pdu_hint() != nullptr) {
      // Stops before front() would be called on an empty deque.
      if (server.empty()) {
        ADD_FAILURE() << "the server has nothing more to send in " << connector.state().name();
        break;
      }
      // The frame is built only now, when the client frames it may depend on exist, and the
      // producer is popped after its call has finished.
      V frame = server.front()(walk.client_frames);
      server.pop_front();
      // The hint must recognise the PDU and measure it in full, since a real driver uses that
      // length to cut the PDU out of the byte stream.
      auto match = connector.next_pdu_hint()->find_size(frame);
      EXPECT_TRUE(match && *match && (*match)->matched && (*match)->length == frame.size());
      written = connector.step(frame, 1000, out);
    } else {
      written = connector.step_no_input(out);
    }
    if (!written) {
      walk.error = std::move(written).error();
      break;
    }
    // A step that wrote nothing has no size, which must go with an empty buffer. The buffer is new
    // on each pass, so its filled length belongs to this step alone.
    EXPECT_EQ(written->size().value_or(0), out.filled_len());
    // One step may write several frames, so the buffer is split to keep the positions in
    // client_frames exact.
    for (V& frame : split_frames(out.filled())) walk.client_frames.push_back(std::move(frame));
  }
  // The loop ends on a terminal state before recording it, so "Connected" gets into the list only
  // here.
  walk.states.emplace_back(connector.state().name());
  // Leftover PDUs mean the connector finished or failed earlier than the script expects.
  EXPECT_TRUE(server.empty()) << server.size() << " server PDUs left unread";
  return walk;
}

// Everything a server sends from the Connection Confirm to the Font Map, with the full licensing
// exchange.
std::deque<Producer> full_server_script(const LicenseServer& licensing) {
  std::deque<V> s;
  s.push_back(connection_confirm(0x01, 0x08));  // EXTENDED_CLIENT_DATA_SUPPORTED, HYBRID_EX
  // The two static channel ids are listed in the order in which the test registers its channels.
  s.push_back(connect_response(server_blocks({1004, 1005}, kMessage, kSoftSync | 0x1)));
  s.push_back(attach_user_confirm(kUser));
  // Five confirms for five join requests: the I/O channel, two static channels, the user channel
  // and the message channel.
  for (std::uint16_t id : {1003, 1004, 1005, 1007, 1008}) s.push_back(channel_join_confirm(kUser, id));
  s.push_back(indication(kServerUserId, kMessage, autodetect_request(7, 0x1001)));
  s.push_back(license(kIo, licensing.license_request()));
  std::deque<Producer> out = fixed(std::move(s));

  // The keys depend on the client's random and its encrypted premaster secret, known only once the
  // client has answered the license request. Both later licensing PDUs therefore derive them when
  // they are due, from the same frame.
  auto client_keys = [&licensing](const std::vector<V>& frames) {
    // The client's new license request is its frame after the RTT response.
    const pdu::SendDataRequest request = read_request(frames.at(11));
    core::ReadCursor c(request.user_data.bytes());
    const pdu::LicensePdu answer = *pdu::LicensePdu::decode(c);
    const auto& new_license = *answer.get<pdu::ClientNewLicenseRequest>();
    return licensing.keys(new_license.client_random, new_license.encrypted_premaster_secret);
  };
  out.push_back([&licensing, client_keys](const std::vector<V>& frames) {
    return license(kIo, licensing.platform_challenge(client_keys(frames)));
  });
  out.push_back([&licensing, client_keys](const std::vector<V>& frames) {
    return license(kIo, licensing.new_license(client_keys(frames), {1, 2, 3}));
  });

  // The deque was moved from above; clearing it gives it a known empty state before reuse.
  s.clear();
  s.push_back(indication(kServerUserId, kMessage, multitransport_request(0x42)));
  // Arrives ahead of the Demand Active and must be passed over: the 19 client frames counted by
  // the test include no reply to it.
  s.push_back(share_control(kIo, kShareId, pdu::ServerDeactivateAll{}));
  s.push_back(share_control(kIo, kShareId, demand_active(server_sets())));
  s.push_back(share_data(kIo, kShareId, pdu::ShareDataPdu::synchronize(kUser)));
  s.push_back(share_data(kIo, kShareId, pdu::ShareDataPdu::control({pdu::ControlAction::Cooperate, 0, 0})));
  s.push_back(share_data(kIo, kShareId, pdu::ShareDataPdu::control({pdu::ControlAction::GrantedControl, kUser, 1002})));
  // Monitor edges are inclusive, so 0 to 1279 and 0 to 719 describe the same 1280x720 desktop as
  // the bitmap set.
  s.push_back(share_data(
      kIo, kShareId,
      pdu::ShareDataPdu{pdu::ShareDataPduType::MonitorLayoutPdu, false,
                        pdu::MonitorLayoutPdu{{pdu::Monitor{0, 0, 1279, 719, pdu::MonitorFlags::PRIMARY}}}}));
  s.push_back(share_data(kIo, kShareId, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map())));
  for (Producer& p : fixed(std::move(s))) out.push_back(std::move(p));
  return out;
}

TEST(ClientConnector, WalksEveryStateToConnectedAgainstTheScriptedServer) {
  Config config = base_config();
  config.enable_credssp = true;
  config.multitransport_flags = pdu::MultiTransportFlags(kSoftSync | 0x1);
  ClientConnector connector = ClientConnector(config, client_addr())
                                  .with_static_channel(std::make_unique<NumberedChannel<1>>("rdpsnd"))
                                  .with_static_channel(std::make_unique<NumberedChannel<2>>("cliprdr"));
  const LicenseServer licensing;
  // The empty answer replaces the default abort code; the response checked below then ends in four
  // zero bytes.
  Walk walk = drive(connector, full_server_script(licensing), std::nullopt);
  ASSERT_FALSE(walk.error) << report(*walk.error);

  // The set drops order and repeats, so this proves that each listed state was visited, not when.
  const std::set<std::string> seen(walk.states.begin(), walk.states.end());
  for (const char* state :
       {"ConnectionInitiationSendRequest", "ConnectionInitiationWaitResponse", "EnhancedSecurityUpgrade", "Credssp",
        "BasicSettingsExchangeSendInitial", "BasicSettingsExchangeWaitResponse", "ChannelConnection",
        "SecureSettingsExchange", "ConnectTimeAutoDetection", "LicensingExchange", "MultitransportBootstrapping",
        "MultitransportPending", "CapabilitiesExchange", "ConnectionFinalization", "Connected"})
    EXPECT_TRUE(seen.contains(state)) << state;

  // Request, Connect Initial, Erect Domain, Attach User, five joins, Client Info, RTT response, the
  // two licensing answers, the Soft-Sync answer, Confirm Active and the four finalization PDUs.
  ASSERT_EQ(walk.client_frames.size(), 19u);
  // The value is little-endian, so its four bytes end the frame as 0B 00 00 00.
  EXPECT_EQ(walk.client_frames[0].back(), 0x00);  // requestedProtocols 0x0000000B, high byte last
  EXPECT_EQ(walk.client_frames[0][walk.client_frames[0].size() - 4], 0x0B);
  // Frames 0 to 3 precede the joins and the five joins take 4 to 8, which puts Client Info at 9,
  // the RTT response at 10, licensing at 11 and 12, and the Soft-Sync answer at 13.
  const pdu::SendDataRequest client_info = read_request(walk.client_frames[9]);
  EXPECT_EQ(client_info.initiator_id, kUser);
  EXPECT_EQ(client_info.channel_id, kIo);
  const pdu::SendDataRequest rtt = read_request(walk.client_frames[10]);
  EXPECT_EQ(rtt.channel_id, kMessage);
  // The bytes 07 00 repeat the 7 given to autodetect_request in the script.
  EXPECT_EQ(user_data(rtt), (V{0x00, 0x20, 0x00, 0x00, 0x06, 0x01, 0x07, 0x00, 0x00, 0x00}));
  const pdu::SendDataRequest answer = read_request(walk.client_frames[13]);
  EXPECT_EQ(answer.channel_id, kMessage);
  // The request id 0x42 comes back as 42 00 00 00.
  EXPECT_EQ(user_data(answer), (V{0x04, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  for (std::size_t i = 14; i < 19; ++i) {
    const pdu::SendDataRequest r = read_request(walk.client_frames[i]);
    EXPECT_EQ(r.initiator_id, kUser);
    EXPECT_EQ(r.channel_id, kIo);
    // The share decoder takes a server indication, so the client's request is rewrapped as one. It
    // borrows the bytes of r, which lives until the end of the pass.
    pdu::SendDataIndication as_indication{r.initiator_id, r.channel_id,
                                          pdu::MaybeOwnedBytes::borrowed(r.user_data.bytes())};
    auto decoded = pdu::decode_share_control(as_indication);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->share_id, kShareId);
  }

  // This refers into the connector's own state, which the extra step at the end replaces, so it
  // must be read before that step.
  const ConnectionResult& result = connector.connector_state().get<cs::Connected>()->result;
  EXPECT_EQ(result.io_channel_id, kIo);
  EXPECT_EQ(result.user_channel_id, kUser);
  EXPECT_EQ(result.message_channel_id, kMessage);
  EXPECT_EQ(result.share_id, kShareId);
  EXPECT_EQ(result.desktop_size, (DesktopSize{1280, 720}));
  EXPECT_EQ(result.input_flags.bits, 0x0035);
  EXPECT_TRUE(result.refresh_rect_support);
  EXPECT_TRUE(result.suppress_output_support);
  EXPECT_EQ(result.static_channels.maximum_chunk_size(), 8000u);
  // Ids follow registration order: the first channel gets 1004, the second 1005.
  EXPECT_EQ(result.static_channels.get_channel_id_by_type<NumberedChannel<1>>(), 1004);
  EXPECT_EQ(result.static_channels.get_channel_id_by_type<NumberedChannel<2>>(), 1005);
  ASSERT_TRUE(result.monitor_layout);
  EXPECT_EQ(result.monitor_layout->monitors.size(), 1u);
  EXPECT_TRUE(result.activation_factory.multitransport_soft_sync);
  // The channels now belong to the result, and the connector keeps none.
  EXPECT_EQ(connector.static_channels().size(), 0u);

  // A connected connector takes no more steps.
  core::WriteBuf out;
  // The refused step still changes the state: it leaves "Consumed", which is not terminal, so a
  // loop testing is_terminal must stop at "Connected".
  auto again = connector.step_no_input(out);
  ASSERT_FALSE(again);
  EXPECT_STREQ(again.error().context(), "already connected");
  EXPECT_STREQ(connector.state().name(), "Consumed");
  EXPECT_FALSE(connector.state().is_terminal());
}

TEST(ClientConnector, AServerWithoutExtrasNeedsNoRoundTripForAutoDetectionOrMultitransport) {
  Config config = base_config();
  config.monitor_layout = pdu::ClientMonitorData{{pdu::Monitor{0, 0, 1023, 767, pdu::MonitorFlags::PRIMARY}}};
  // Set on the client side only. The server offers no message channel or multitransport here, so
  // soft sync must be off in the result.
  config.multitransport_flags = pdu::MultiTransportFlags(kSoftSync);
  std::deque<V> s;
  s.push_back(connection_confirm(0x00, 0x01));
  // No join confirms follow, and the frame count below has no joins: the client goes from Attach
  // User straight to Client Info.
  s.push_back(connect_response(server_blocks({}, {}, {}, 0x8)));
  s.push_back(attach_user_confirm(kUser));
  // This single PDU completes licensing, without keys or a client reply.
  s.push_back(license(kIo, licensing_error(pdu::LicenseErrorCode::StatusValidClient)));
  s.push_back(share_control(kIo, kShareId, demand_active({})));
  // The Font Map alone finishes finalization; the synchronize and control PDUs of the full script
  // are not required.
  s.push_back(share_data(kIo, kShareId, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map())));
  ClientConnector connector(config, client_addr());
  Walk walk = drive(connector, fixed(std::move(s)));
  ASSERT_FALSE(walk.error) << report(*walk.error);
  // Request, Connect Initial, Erect Domain, Attach User, Client Info, Confirm Active, four finalization.
  EXPECT_EQ(walk.client_frames.size(), 10u);
  const auto& result = connector.connector_state().get<cs::Connected>()->result;
  EXPECT_EQ(result.desktop_size, (DesktopSize{1024, 768}));
  EXPECT_EQ(result.static_channels.maximum_chunk_size(), 1600u);
  // The layout in the config is what the client asks for; the result holds one only if the server
  // sends a Monitor Layout PDU.
  EXPECT_FALSE(result.monitor_layout);
  EXPECT_FALSE(result.activation_factory.multitransport_soft_sync);
  EXPECT_EQ(result.message_channel_id, std::nullopt);
}

}  // namespace
}  // namespace tessel::connector
