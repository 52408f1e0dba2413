/*
 * Feeds hand-built server PDUs to the activation sequence and checks the Confirm Active it writes,
 * the state it stores and the errors it returns. demand() wraps capability sets in a Server Demand
 * Active, step() passes the frame in, and confirm_active() decodes the client's answer so that its
 * sets can be compared. The tests run from the order and content of the sets, through the channel
 * chunk size and the PDUs tolerated before a Demand Active, to the RemoteApp rules and a full run
 * up to the Font Map. Error cases take a new sequence per case, since a failed step leaves its
 * sequence unusable.
 */
#include "tessel/connector/connection_activation.hpp"

#include <gtest/gtest.h>

#include "tessel/connector/test_server.hpp"

namespace tessel::connector {
namespace {

using namespace testing;
namespace as = connection_activation_state;
namespace caps = pdu::capability_sets;

constexpr std::uint16_t kIo = 1003;
constexpr std::uint16_t kUser = 1007;
constexpr std::uint32_t kShareId = 0x000103EA;

// Passing no bitmap leaves the sequence to its own colour depth and drawing flags. The 1024x768
// set here is the size the assertions expect back when the server sends no Bitmap set.
Config config_with(std::optional<BitmapConfig> bitmap = std::nullopt) {
  Config config;
  config.desktop_size = {1024, 768};
  config.bitmap = std::move(bitmap);
  return config;
}

V demand(std::vector<pdu::CapabilitySet> sets) {
  return share_control(kIo, kShareId, pdu::ServerDemandActive{pdu::DemandActive{"RDP", std::move(sets)}});
}

// The Confirm Active the sequence wrote.
pdu::ClientConfirmActive confirm_active(const V& bytes) {
  const pdu::SendDataRequest request = read_request(bytes);
  EXPECT_EQ(request.initiator_id, kUser);
  EXPECT_EQ(request.channel_id, kIo);
  // The client's frame is a Send Data Request while the share-control decoder takes an indication,
  // so ids and payload are rewrapped. The payload is only borrowed, so request has to outlive the
  // decoding.
  pdu::SendDataIndication as_indication{request.initiator_id, request.channel_id,
                                        pdu::MaybeOwnedBytes::borrowed(request.user_data.bytes())};
  auto message = pdu::decode_share_control(as_indication);
  // gtest evaluates the streamed text on failure only, so error() is not touched when decoding
  // succeeded. ASSERT macros need a function returning void, hence EXPECT here and an explicit
  // return before message is dereferenced.
  EXPECT_TRUE(message) << message.error().to_string();
  if (!message) return {};
  EXPECT_EQ(message->share_id, kShareId);
  const auto* confirm = std::get_if<pdu::ClientConfirmActive>(&message->pdu);
  EXPECT_NE(confirm, nullptr);
  return confirm ? *confirm : pdu::ClientConfirmActive{};
}

// Keeps the order of the sets, so comparing the result checks their sequence as well as their
// presence.
std::vector<std::uint16_t> set_types(const pdu::ClientConfirmActive& confirm) {
  std::vector<std::uint16_t> out;
  for (const auto& set : confirm.pdu.capability_sets) out.push_back(set.type());
  return out;
}

pdu::CapabilitySet virtual_channel(std::optional<std::uint32_t> chunk) {
  return {caps::VirtualChannel{caps::VirtualChannelFlags::NO_COMPRESSION, chunk}};
}

TEST(ConnectionActivation, ConfirmActiveSetsFollowTheServerAndTheConfiguration) {
  BitmapConfig codecs{true, 16,
                      caps::BitmapCodecs{{caps::Codec{caps::CodecId::RemoteFx, {caps::CodecProperty::Ignore{}}}}}};
  caps::WindowList window;
  window.support_level = caps::WindowSupportLevel::NotSupported;
  window.num_icon_caches = 3;
  struct Case {
    const char* name;
    std::optional<BitmapConfig> bitmap;
    std::vector<pdu::CapabilitySet> server;
    std::vector<std::uint16_t> types;
  };
  // These twelve types are expected in this order in every case below; what varies goes before or
  // after them. For instance with({26}, fixed, {}) yields 26, 1, 2, 3 and so on, thirteen types in
  // total.
  const std::vector<std::uint16_t> fixed{1, 2, 3, 4, 13, 8, 15, 16, 17, 20, 12, 27};
  auto with = [](std::vector<std::uint16_t> head, const std::vector<std::uint16_t>& mid,
                 std::vector<std::uint16_t> tail) {
    head.insert(head.end(), mid.begin(), mid.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // A multifragment set (26) sent by the server moves to the front; otherwise the client's own
  // follows the fixed types and whatever the codec list added. An empty codec list adds no types,
  // yet its colour depth of 24 still has to show up. An echoed window list (24) goes last.
  const Case cases[] = {
      {"no bitmap config", std::nullopt, {}, with({}, fixed, {26})},
      {"server multifragment first", std::nullopt, {{caps::MultifragmentUpdate{65535}}}, with({26}, fixed, {})},
      {"codecs", codecs, {}, with({}, fixed, {28, 29, 30, 26})},
      {"empty codec list", BitmapConfig{false, 24, {}}, {}, with({}, fixed, {26})},
      {"window list echoed", std::nullopt, {{window}}, with({}, fixed, {26, 24})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionActivationSequence seq(config_with(c.bitmap), kIo, kUser);
    auto out = step(seq, demand(c.server));
    ASSERT_TRUE(out.written) << report(out.written.error());
    const pdu::ClientConfirmActive confirm = confirm_active(out.bytes);
    EXPECT_EQ(confirm.originator_id, 0x03EA);
    EXPECT_EQ(confirm.pdu.source_descriptor, "TESSEL");
    EXPECT_EQ(set_types(confirm), c.types);
    const auto& sets = confirm.pdu.capability_sets;
    if (c.types.front() == 26) {
      EXPECT_EQ(std::get<caps::MultifragmentUpdate>(sets.front().value).max_request_size, 65535u);
    }
    // Bitmap is the second fixed type, so it sits at index 1, or at index 2 when the multifragment
    // set stands in front.
    const auto& bitmap = *std::get_if<caps::Bitmap>(&sets[c.types.front() == 26 ? 2 : 1].value);
    EXPECT_EQ(bitmap.pref_bits_per_pix, c.bitmap ? c.bitmap->color_depth : 32u);
    // Lossy compression adds the bits 0x06 to the base 0x08, which makes 0x0E. The other
    // configurations, including none at all, keep 0x08.
    EXPECT_EQ(bitmap.drawing_flags.bits, c.bitmap && c.bitmap->lossy_compression ? 0x0E : 0x08);
    EXPECT_EQ(bitmap.desktop_width, 1024);  // no Bitmap set from the server
    const auto* state = seq.activation_state().get<as::ConnectionFinalization>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->desktop_size, (DesktopSize{1024, 768}));
    // Echoing the window list does not imply a stored support level: the list sent here says
    // NotSupported, and the state stays without one.
    EXPECT_EQ(state->window_support_level, std::nullopt);
  }
}

TEST(ConnectionActivation, ChunkSizeOfTheVirtualChannelSet) {
  // Sizes from 1600 to 16256 inclusive are taken over. Anything outside falls back to 1600 rather
  // than to the nearest bound, so 16257 gives 1600 and not 16256; an absent size gives 1600 too.
  const std::pair<std::optional<std::uint32_t>, std::size_t> cases[] = {
      {1599, 1600}, {16257, 1600}, {1600, 1600}, {16256, 16256}, {std::nullopt, 1600}};
  for (const auto& [chunk, expected] : cases) {
    ConnectionActivationSequence seq(config_with(), kIo, kUser);
    ASSERT_TRUE(step(seq, demand({virtual_channel(chunk)})).written);
    EXPECT_EQ(seq.activation_state().get<as::ConnectionFinalization>()->static_channel_chunk_size, expected);
  }
}

TEST(ConnectionActivation, SkipsDeactivateAllAndNoErrorButFailsOnOtherPdus) {
  ConnectionActivationSequence seq(config_with(), kIo, kUser);
  // Both frames go to the same sequence, so the second one also proves that skipping the first
  // left it waiting for a Demand Active.
  for (const V& skipped :
       {share_control(kIo, kShareId, pdu::ServerDeactivateAll{}), share_data(kIo, kShareId, set_error_info(0))}) {
    auto out = step(seq, skipped);
    ASSERT_TRUE(out.written) << report(out.written.error());
    EXPECT_TRUE(out.written->is_nothing());
    EXPECT_STREQ(seq.state().name(), "CapabilitiesExchange");
  }

  struct Case {
    V input;
    std::string error;
  };
  const Case cases[] = {
      {share_data(kIo, kShareId, set_error_info(0x00000001)),
       "[ConnectionActivation::CapabilitiesExchange] reason: server ended the session with error info: [Protocol "
       "independent error] "},
      {share_data(kIo, kShareId, pdu::ShareDataPdu::synchronize(kUser)),
       "[ConnectionActivation::CapabilitiesExchange] reason: unexpected Share Control PDU during capabilities "
       "exchange: "
       "got Data PDU wrapping Synchronize PDU (expected Server Demand Active PDU)"},
      {attach_user_confirm(kUser), "[decode error] decode error"},
  };
  for (const Case& c : cases) {
    ConnectionActivationSequence failing(config_with(), kIo, kUser);
    auto out = step(failing, c.input);
    ASSERT_FALSE(out.written);
    // rfind with position 0 matches at the start only, which makes this a prefix test: details
    // that follow the expected text are not pinned down.
    EXPECT_EQ(report(out.written.error()).rfind(c.error, 0), 0u) << report(out.written.error());
    // Repeating the same input yields a different error, because the failed step has already
    // consumed the state.
    EXPECT_STREQ(step(failing, c.input).written.error().context(),
                 "connector sequence state is finalized or consumed (this is a bug)");
  }
}

TEST(ConnectionActivation, RemoteAppRequirements) {
  caps::WindowList window;
  window.support_level = caps::WindowSupportLevel::Supported;
  const pdu::CapabilitySet rail{caps::Rail{caps::RailSupportLevel::SUPPORTED}};
  struct Case {
    std::uint32_t client_level;
    std::vector<pdu::CapabilitySet> server;
    std::string error;
  };
  // Client level 0x00 fails even though the server offers both sets. With 0x01 the server has to
  // send both Rail and a window list, so leaving out either one fails.
  const Case cases[] = {
      {0x00, {rail, {window}}, "client RemoteApp configuration does not support remote programs"},
      {0x01, {rail}, "server does not support required RemoteApp capabilities"},
      {0x01, {{window}}, "server does not support required RemoteApp capabilities"},
      {0x03, {rail, {window}}, ""},
  };
  for (const Case& c : cases) {
    Config config = config_with();
    config.remote_application_mode = true;
    config.rail_support_level = caps::RailSupportLevel(c.client_level);
    ConnectionActivationSequence seq(config, kIo, kUser);
    auto out = step(seq, demand(c.server));
    if (c.error.empty()) {
      ASSERT_TRUE(out.written);
      const auto confirm = confirm_active(out.bytes);
      EXPECT_EQ(set_types(confirm).back(), 24);
      // The window list is last, which puts Rail second from the end. It carries the client's
      // configured level, 0x03.
      EXPECT_EQ(std::get<caps::Rail>(confirm.pdu.capability_sets.end()[-2].value).support_level.bits, 0x03u);
      EXPECT_EQ(seq.activation_state().get<as::ConnectionFinalization>()->window_support_level,
                caps::WindowSupportLevel::Supported);
    } else {
      ASSERT_FALSE(out.written);
      EXPECT_EQ(report(out.written.error()), "[Capabilities Exchange] reason: " + c.error);
    }
  }
}

TEST(ConnectionActivation, FinalizesAndTheFactoryStartsAfresh) {
  Config config = config_with();
  config.enable_server_pointer = true;
  const ConnectionActivationFactory factory{config, kIo, kUser, true};
  ConnectionActivationSequence seq = factory.create();
  EXPECT_EQ(seq.monitor_layout(), std::nullopt);
  ASSERT_TRUE(step(seq, demand({virtual_channel(4000)})).written);
  // The four client PDUs of finalization go out without waiting for the server, hence the null
  // hint and the steps without input.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(seq.next_pdu_hint(), nullptr);
    ASSERT_TRUE(step(seq).written);
  }
  EXPECT_NE(seq.next_pdu_hint(), nullptr);
  ASSERT_TRUE(
      step(seq, share_data(kIo, kShareId, pdu::ShareDataPdu::font_map(pdu::FontPdu::default_font_map()))).written);
  EXPECT_TRUE(seq.state().is_terminal());
  // get() returns a pointer into the state object, so the copy is kept in a local; a pointer taken
  // from the temporary would dangle.
  const auto state = seq.connection_activation_state();
  const auto* finalized = state.get<as::Finalized>();
  ASSERT_NE(finalized, nullptr);
  EXPECT_EQ(finalized->share_id, kShareId);
  EXPECT_EQ(finalized->static_channel_chunk_size, 4000u);
  EXPECT_TRUE(finalized->enable_server_pointer);
  EXPECT_EQ(seq.monitor_layout(), std::nullopt);
  EXPECT_STREQ(step(seq).written.error().context(),
               "connector sequence state is finalized or consumed (this is a bug)");

  // create() builds a sequence from the factory's stored values, so the finished run above has no
  // effect on this one.
  ConnectionActivationSequence again = factory.create();
  EXPECT_STREQ(again.state().name(), "CapabilitiesExchange");
}

}  // namespace
}  // namespace tessel::connector
