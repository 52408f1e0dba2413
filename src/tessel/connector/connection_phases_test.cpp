// The connector's phases one at a time: initiation, basic settings, Client Info, auto-detection
// and multitransport.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <utility>

#include "tessel/connector/connection.hpp"
#include "tessel/connector/test_license_server.hpp"
#include "tessel/connector/test_server.hpp"

namespace tessel::connector {
namespace {

using namespace testing;
namespace cs = client_state;

// These ids fit together: the user (1007) and message (1008) channels follow the static channel
// ids 1004 to 1006 used below, so one test can expect the joins to cover 1003 to 1008 without a
// gap.
constexpr std::uint16_t kIo = 1003;
constexpr std::uint16_t kUser = 1007;
constexpr std::uint16_t kMessage = 1008;

// TLS is the only security protocol switched on, which matches the default selected protocol 0x01
// in at_basic_settings. A test that asks this configuration for HYBRID is refused.
Config tls_config() {
  Config config;
  config.desktop_size = {1024, 768};
  config.enable_tls = true;
  config.credentials.value = UsernamePassword{"alice", "s3cret"};
  return config;
}

SocketAddress v4_addr() { return SocketAddress::v4({192, 0, 2, 7}, 50000); }

// Empty input is for the states that send without waiting for the server. The arrival time, in
// milliseconds, matters only to the bandwidth measurement, so other tests leave it out.
StepOutput step_connector(ClientConnector& c, const V& input = {}, std::optional<std::uint64_t> arrival = {}) {
  return step(c, input, arrival);
}

// The connector after the Connection Confirm and the upgrade, before the Connect Initial.
ClientConnector at_basic_settings(Config config, std::uint8_t response_flags = 0x01, std::uint32_t selected = 0x01) {
  // The first step writes the Connection Request and the second consumes the confirm. The defaults
  // stand for a server that supports the extended client blocks (flag 0x01) and selected TLS
  // (0x01).
  ClientConnector c(std::move(config), v4_addr());
  EXPECT_TRUE(step_connector(c).written);
  auto confirmed = step_connector(c, connection_confirm(response_flags, selected));
  EXPECT_TRUE(confirmed.written) << report(confirmed.written.error());
  // After the confirm the connector waits for its caller, not for a PDU. Each outstanding upgrade
  // has to be marked as done before the next step can send the Connect Initial; no real handshake
  // takes place here.
  if (c.should_perform_security_upgrade()) c.mark_security_upgrade_as_done();
  if (c.should_perform_credssp()) c.mark_credssp_as_done();
  return c;
}

// The connector waiting for its first PDU after the Client Info.
ClientConnector at_auto_detection(Config config, std::optional<std::uint16_t> message_channel,
                                  std::optional<std::uint32_t> server_multitransport = {}) {
  // The configuration is moved into the connector, so anything the test wants to check later, such
  // as a licence cache, must be shared with it through a pointer.
  ClientConnector c = at_basic_settings(std::move(config));
  EXPECT_TRUE(step_connector(c).written);
  // The 0x8 in the server blocks lets the connector leave out the channel joins. With it, the step
  // after the attach user confirm already writes the Client Info; without it, as in
  // ServerChannelIdsPairWithTheRegisteredChannels, that step writes the joins.
  EXPECT_TRUE(
      step_connector(c, connect_response(server_blocks({}, message_channel, server_multitransport, 0x8))).written);
  // Two sends in a row, the MCS erect domain and attach user requests. The server answers only the
  // second, with the confirm fed in next.
  step_connector(c);
  step_connector(c);
  EXPECT_TRUE(step_connector(c, attach_user_confirm(kUser)).written);
  EXPECT_TRUE(step_connector(c).written);  // Client Info
  return c;
}

// The GCC client blocks of a Connect Initial frame, by type.
std::map<std::uint16_t, V> client_blocks(const V& frame) {
  // "Duca" is the H.221 key that comes just before the client's user data in the GCC conference
  // create request, so searching for it avoids parsing the MCS and GCC layers around it.
  const V key{'D', 'u', 'c', 'a'};
  auto it = std::search(frame.begin(), frame.end(), key.begin(), key.end());
  EXPECT_NE(it, frame.end());
  std::size_t pos = static_cast<std::size_t>(it - frame.begin()) + 4;
  // The length of the user data follows the key in PER form: one byte below 0x80, two bytes when
  // the top bit is set. Its value is skipped, as the blocks run to the end of the frame.
  pos += (frame[pos] & 0x80) ? 2 : 1;
  std::map<std::uint16_t, V> out;
  // Each round needs a whole 4-byte header, the type and the length, both little-endian. For
  // example 01 C0 EA 00 is type 0xC001 with 234 bytes.
  while (pos + 4 <= frame.size()) {
    const std::uint16_t type = static_cast<std::uint16_t>(frame[pos] | frame[pos + 1] << 8);
    // This length counts the 4 header bytes too, so adding it to the start of one block gives the
    // start of the next.
    const std::size_t len = static_cast<std::size_t>(frame[pos + 2] | frame[pos + 3] << 8);
    // The copy keeps the header, so the offsets used by the tests count from the start of the
    // block: the first field after the header is at 4. A repeated type would replace the earlier
    // block.
    out[type] =
        V(frame.begin() + static_cast<std::ptrdiff_t>(pos), frame.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
  }
  // The lengths must add up to exactly the end of the frame; a wrong length in one block shows
  // here even when no test looks at that block.
  EXPECT_EQ(pos, frame.size());
  return out;
}

// Little-endian. at() throws on a short buffer, so a truncated PDU fails the test instead of
// reading past its end. The result is 32 bits wide so that u32_at can shift the upper half: 34 12
// 78 56 reads as 0x1234 | 0x5678 << 16 = 0x56781234.
std::uint32_t u16_at(const V& v, std::size_t at) { return static_cast<std::uint32_t>(v.at(at) | v.at(at + 1) << 8); }
std::uint32_t u32_at(const V& v, std::size_t at) { return u16_at(v, at) | u16_at(v, at + 2) << 16; }

// Each case sends one Connection Request and checks its two variable parts: the routing text in
// the middle and the protocol bits at the end.
TEST(ConnectionInitiation, RequestedProtocolsAndNegotiationData) {
  struct Case {
    const char* name;
    bool tls, credssp, standard;
    Credentials credentials;
    std::optional<pdu::NegoRequestData> request_data;
    std::optional<std::string> load_balance;
    // Bits of the negotiation request: 0x01 is SSL, 0x02 HYBRID and 0x08 HYBRID_EX. CredSSP asks
    // for both hybrid bits (0x0A), TLS adds 0x01 to make 0x0B, and standard security has no bit of
    // its own.
    std::uint32_t protocols;
    std::string line;  // the text before the negotiation request
  };
  const Credentials alice{UsernamePassword{"alice", ""}};
  // The rows also fix which text wins. Load balance info replaces the request data and is sent as
  // it is, request data replaces the user name cookie, and with an empty user name or a smart card
  // no text is sent at all.
  const Case cases[] = {
      {"tls and credssp", true, true, false, alice, {}, {}, 0x0B, "Cookie: mstshash=alice\r\n"},
      {"credssp", false, true, true, alice, {}, {}, 0x0A, "Cookie: mstshash=alice\r\n"},
      {"tls", true, false, true, alice, {}, {}, 0x01, "Cookie: mstshash=alice\r\n"},
      {"standard", false, false, true, alice, {}, {}, 0x00, "Cookie: mstshash=alice\r\n"},
      {"smart card", true, false, false, Credentials{SmartCard{"1234", {}}}, {}, {}, 0x01, ""},
      {"empty user", true, false, false, Credentials{UsernamePassword{"", "x"}}, {}, {}, 0x01, ""},
      {"request data",
       true,
       false,
       false,
       alice,
       pdu::RoutingToken{"tsv://1.2"},
       {},
       0x01,
       "Cookie: msts=tsv://1.2\r\n"},
      {"load balance", true, false, false, alice, pdu::Cookie{"ignored"}, "lb-token", 0x01, "lb-token\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The security switches are all assigned from the case, so no row depends on the defaults of
    // Config.
    Config config;
    config.enable_tls = c.tls;
    config.enable_credssp = c.credssp;
    config.enable_standard_rdp_security = c.standard;
    config.credentials = c.credentials;
    config.request_data = c.request_data;
    ClientConnector connector(config, v4_addr());
    // with_load_balance_info is called on an rvalue, so the connector is moved through the call
    // and assigned back.
    if (c.load_balance) connector = std::move(connector).with_load_balance_info(*c.load_balance);
    // A null hint means that there is nothing to read yet: the client speaks first. Once the
    // request is out, the hint is set because the confirm is expected.
    EXPECT_EQ(connector.next_pdu_hint(), nullptr);
    auto out = step_connector(connector);
    ASSERT_TRUE(out.written) << report(out.written.error());
    const V& f = out.bytes;
    // The first 11 bytes are the TPKT header (4) and the fixed part of the X.224 Connection
    // Request (7). The last 8 are the negotiation request, whose final 4 bytes hold the protocols.
    EXPECT_EQ(std::string(f.begin() + 11, f.end() - 8), c.line);
    EXPECT_EQ(u32_at(f, f.size() - 4), c.protocols);
    EXPECT_NE(connector.next_pdu_hint(), nullptr);
  }

  // With a default configuration no protocol is enabled, and the very first step fails. The failed
  // step also uses up the state, so a second step reports the consumed state instead of trying
  // again.
  Config none;
  ClientConnector refused(none, v4_addr());
  auto out = step_connector(refused);
  ASSERT_FALSE(out.written);
  EXPECT_EQ(report(out.written.error()), "[Initiation] reason: standard RDP security is not supported");
  EXPECT_STREQ(step_connector(refused).written.error().context(),
               "connector sequence state is consumed (this is a bug)");
}

// Feeds a connector that has sent its request one confirm, or one negotiation failure, and checks
// whether the answer fits what was offered.
TEST(ConnectionInitiation, ConfirmChecks) {
  struct Case {
    const char* name;
    // Standard security is enabled in every row; this switch only turns TLS off. So "standard for
    // tls" shows that a client that offered SSL refuses a fall back to standard security even
    // though its configuration allows it.
    bool standard_only;
    // Matters only once standard security is selected: an empty password is accepted there, while
    // "pw" is refused, because it would travel unencrypted.
    std::string password;
    V confirm;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"hybrid for ssl", false, "", connection_confirm(0, 0x02),
       "[Initiation] reason: client advertised SSL, but server selected HYBRID"},
      {"standard for tls", false, "", connection_confirm(0, 0x00),
       "[Initiation] reason: client advertised SSL, but server selected STANDARD_RDP_SECURITY"},
      {"standard for standard", true, "", connection_confirm(0, 0x00), ""},
      {"password in the clear", true, "pw", connection_confirm(0, 0x00),
       "[Initiation] reason: the server selected standard RDP security without encryption; refusing to send the "
       "password in the clear"},
      {"failure 5", false, "", negotiation_failure(5),
       "[negotiation failure] negotiation failure: server requires Enhanced RDP Security with CredSSP, caused by: "
       "server requires Enhanced RDP Security with CredSSP"},
      {"failure 2", false, "", negotiation_failure(2),
       "[negotiation failure] negotiation failure: server only supports Standard RDP Security, caused by: server "
       "only supports Standard RDP Security"},
      {"failure 9", false, "", negotiation_failure(9),
       "[negotiation failure] negotiation failure: unknown negotiation failure (code: 0x00000009), caused by: unknown "
       "negotiation failure (code: 0x00000009)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.enable_tls = !c.standard_only;
    config.enable_standard_rdp_security = true;
    config.credentials.value = UsernamePassword{"alice", c.password};
    ClientConnector connector(config, v4_addr());
    step_connector(connector);
    auto out = step_connector(connector, c.confirm);
    // The accepted row uses standard security, yet the connector still asks for the upgrade step.
    // The caller has to mark it as done in this case too before the state becomes
    // BasicSettingsExchangeSendInitial.
    if (c.error.empty()) {
      ASSERT_TRUE(out.written) << report(out.written.error());
      EXPECT_TRUE(out.bytes.empty());
      EXPECT_TRUE(connector.should_perform_security_upgrade());
      EXPECT_EQ(connector.next_pdu_hint(), nullptr);
      connector.mark_security_upgrade_as_done();
      EXPECT_STREQ(connector.state().name(), "BasicSettingsExchangeSendInitial");
    } else {
      ASSERT_FALSE(out.written);
      EXPECT_EQ(report(out.written.error()), c.error);
    }
  }
}

// Unlike a failed step, a refused initiate_with_security_protocol leaves the state as it was. The
// same connector can therefore go on with SSL after HYBRID was turned down.
TEST(ConnectionInitiation, ExplicitProtocols) {
  Config config = tls_config();
  ClientConnector connector(config, v4_addr());
  core::WriteBuf out;
  auto refused = connector.initiate_with_security_protocol(pdu::SecurityProtocol::HYBRID, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind().get<ConnectorErrorKind::Reason>()->text,
            "requested security protocols HYBRID are not enabled by connector configuration");
  EXPECT_STREQ(connector.state().name(), "ConnectionInitiationSendRequest");
  ASSERT_TRUE(connector.initiate_with_security_protocol(pdu::SecurityProtocol::SSL, out));
  // The request is already out, so a second start is refused, and the connector keeps waiting for
  // the response to the first one.
  auto late = connector.initiate_with_security_protocol(pdu::SecurityProtocol::SSL, out);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind().get<ConnectorErrorKind::Reason>()->text, "connection initiation has already started");
  EXPECT_STREQ(connector.state().name(), "ConnectionInitiationWaitResponse");
}

// Sends the Connect Initial for several configurations and reads the fields of the core data block
// (0xC001) at their fixed offsets, then checks which optional blocks came along.
TEST(BasicSettings, ClientCoreDataAndBlocks) {
  struct Case {
    const char* name;
    // Without a value the bitmap configuration stays unset, and the expected core data is a high
    // colour depth of 24 with early flag 0x0002 added. An explicit 24 gives the same depth without
    // that flag.
    std::optional<std::uint32_t> depth;
    std::uint8_t response_flags;
    DesktopSize size;
    std::uint32_t scale;
    std::uint16_t high_depth;
    // The rows differ in two bits. 0x08EB loses 0x0002 when a depth is configured (0x08E9), and
    // 0x0040 as well when the server did not announce extended client data (0x08A9).
    std::uint16_t early_flags;
    // 0 for landscape and 90 for portrait. Only a width greater than the height counts as
    // landscape, so the square 1000 by 1000 desktop expects 90.
    std::uint16_t orientation;
    // The rows sit on both sides of the valid desktop scale range: 100 and 500 expect a device
    // scale of 100, while 99 and 501 expect 0. The desktop scale itself is sent as configured in
    // all four.
    std::uint32_t device_scale;
  };
  const Case cases[] = {
      {"defaults, extended", std::nullopt, 0x01, {1024, 768}, 100, 24, 0x08EB, 0, 100},
      {"16 bpp", 16, 0x01, {768, 1024}, 500, 16, 0x08E9, 90, 100},
      {"not extended", 24, 0x00, {1000, 1000}, 99, 24, 0x08A9, 90, 0},
      {"15 bpp", 15, 0x00, {1024, 768}, 501, 15, 0x08A9, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = tls_config();
    if (c.depth) config.bitmap = BitmapConfig{false, *c.depth, {}};
    config.desktop_size = c.size;
    config.desktop_scale_factor = c.scale;
    // The monitor layout and the multitransport flags are set in every row, so when their blocks
    // are absent the cause is the server's response flag and not the configuration.
    config.monitor_layout = pdu::ClientMonitorData{{pdu::Monitor{0, 0, 1023, 767, pdu::MonitorFlags::PRIMARY}}};
    config.multitransport_flags = pdu::MultiTransportFlags(0x200);
    ClientConnector connector = at_basic_settings(config, c.response_flags);
    auto out = step_connector(connector);
    ASSERT_TRUE(out.written) << report(out.written.error());
    const auto blocks = client_blocks(out.bytes);
    const V& core = blocks.at(0xC001);
    EXPECT_EQ(u16_at(core, 140), c.high_depth);
    EXPECT_EQ(u16_at(core, 142), 0x000F);
    EXPECT_EQ(u16_at(core, 144), c.early_flags);
    EXPECT_EQ(u32_at(core, 212), 0x01u);  // serverSelectedProtocol
    EXPECT_EQ(u16_at(core, 224), c.orientation);
    EXPECT_EQ(u32_at(core, 226), c.scale);
    EXPECT_EQ(u32_at(core, 230), c.device_scale);
    const bool extended = c.response_flags != 0;
    // 0xC005 carries the monitors, 0xC006 asks for the message channel and 0xC00A holds the
    // multitransport flags. A server that did not announce extended client data gets none of the
    // three.
    EXPECT_EQ(blocks.contains(0xC005), extended);
    EXPECT_EQ(blocks.contains(0xC006), extended);
    EXPECT_EQ(blocks.contains(0xC00A), extended);
    EXPECT_FALSE(blocks.contains(0xC003));  // no static channel: no network block at all
    // The security block is always present, but offers no encryption method, since the connection
    // relies on TLS.
    EXPECT_EQ(u32_at(blocks.at(0xC002), 4), 0u);
  }

  // The depth is checked when the GCC blocks are built, not when the connector is created. An
  // unsupported 8 bpp therefore passes the whole initiation and fails only on this step.
  Config eight = tls_config();
  eight.bitmap = BitmapConfig{false, 8, {}};
  ClientConnector connector = at_basic_settings(eight);
  auto out = step_connector(connector);
  ASSERT_FALSE(out.written);
  EXPECT_EQ(report(out.written.error()), "[create gcc blocks] reason: unsupported color depth: 8");
}

TEST(BasicSettings, ConnectResponseChecks) {
  ServerBlocks refused = server_blocks({1004});
  refused.result = 4;  // rt-parameters-unacceptable
  ServerBlocks encrypting = server_blocks({1004});
  // A non-zero encryption level asks for standard RDP encryption, which the connector cannot
  // provide, so it stops here.
  encrypting.encryption_level = 1;
  struct Case {
    const char* name;
    V response;
    // Empty stands for input that does not parse as a Connect Response. Only the context "decode
    // error" is compared then, not the full report.
    std::string error;
  };
  const Case cases[] = {
      {"refused", connect_response(refused),
       "[ConnectResponse] reason: the server refused the MCS connection (result 4)"},
      {"encryption", connect_response(encrypting), "[can't satisfy server security settings] general error"},
      {"not a response", attach_user_confirm(kUser), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConnector connector = at_basic_settings(tls_config());
    step_connector(connector);
    auto out = step_connector(connector, c.response);
    ASSERT_FALSE(out.written);
    if (c.error.empty())
      EXPECT_STREQ(out.written.error().context(), "decode error");
    else
      EXPECT_EQ(report(out.written.error()), c.error);
  }
}

TEST(BasicSettings, ServerChannelIdsPairWithTheRegisteredChannels) {
  // Two channels registered, three ids from the server: the third is joined but belongs to none.
  ClientConnector connector = at_basic_settings(tls_config());
  connector.attach_static_channel(std::make_unique<NumberedChannel<1>>("rdpsnd"));
  connector.attach_static_channel(std::make_unique<NumberedChannel<2>>("cliprdr"));
  connector.attach_static_channel(std::make_unique<NumberedChannel<3>>("rdpsnd"));  // same name: dropped
  // The duplicate name is judged on the name alone: NumberedChannel<3> is a type of its own and is
  // still dropped.
  EXPECT_EQ(connector.static_channels().size(), 2u);
  auto initial = step_connector(connector);
  ASSERT_TRUE(initial.written);
  const V network = client_blocks(initial.bytes).at(0xC003);
  // The channel count follows the 4-byte header of the network block, so the server is told about
  // two channels, not three.
  EXPECT_EQ(u32_at(network, 4), 2u);
  ASSERT_TRUE(step_connector(connector, connect_response(server_blocks({1004, 1005, 1006}, kMessage))).written);
  // Ids are given out in order of registration: the first channel gets 1004 and the second 1005.
  EXPECT_EQ(connector.static_channels().get_channel_id_by_type<NumberedChannel<1>>(), 1004);
  EXPECT_EQ(connector.static_channels().get_channel_id_by_type<NumberedChannel<2>>(), 1005);
  step_connector(connector);
  step_connector(connector);
  step_connector(connector, attach_user_confirm(kUser));
  // These server blocks lack the 0x8 flag, so all joins go out together in one step: the user
  // channel, the I/O channel, the three static ids and the message channel, six frames in all.
  auto joins = step_connector(connector);
  ASSERT_TRUE(joins.written);
  EXPECT_EQ(split_frames(joins.bytes).size(), 6u);  // 1003 to 1008
}

TEST(StaticChannels, AtMost31TypesAreRegistered) {
  ClientConnector connector(tls_config(), v4_addr());
  // Channels are told apart by their C++ type, so 32 of them need 32 types. The index sequence
  // creates them at compile time, and the fold registers them from 0 to 31 in order.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // The array is static so that the pointers from c_str() stay valid after the lambda has
    // returned.
    static const std::array<std::string, sizeof...(I)> names{("ch" + std::to_string(I))...};
    (connector.attach_static_channel(std::make_unique<NumberedChannel<static_cast<int>(I)>>(names[I].c_str())), ...);
  }
  (std::make_index_sequence<32>{});
  EXPECT_EQ(connector.static_channels().size(), 31u);
  // The 32nd type is the one left out, and without any error: the caller only notices that it is
  // not in the set.
  EXPECT_FALSE(connector.static_channels().get_by_type_id(typeid(NumberedChannel<31>)));
  // A type already present is still replaced.
  connector.attach_static_channel(std::make_unique<NumberedChannel<0>>("ch0"));
  EXPECT_EQ(connector.static_channels().size(), 31u);
}

// The Client Info PDU: flags at offset 8 of the user data, then the lengths of the texts.
struct ClientInfoView {
  std::uint32_t flags;
  // Lengths in bytes of UTF-16 text without the terminator, so "alice" counts 10 and "s3cret" 12.
  std::uint16_t user_len, password_len, shell_len, dir_len;
  std::uint16_t address_family;
  std::string address;
};

ClientInfoView view_client_info(const V& frame) {
  // The data starts with the 4-byte security header and the 4-byte code page, which puts the flags
  // at offset 8, the five lengths from 12 to 21 and the first text at 22.
  const V data = user_data(read_request(frame));
  ClientInfoView v{};
  v.flags = u32_at(data, 8);
  const std::uint16_t domain_len = static_cast<std::uint16_t>(u16_at(data, 12));
  v.user_len = static_cast<std::uint16_t>(u16_at(data, 14));
  v.password_len = static_cast<std::uint16_t>(u16_at(data, 16));
  v.shell_len = static_cast<std::uint16_t>(u16_at(data, 18));
  v.dir_len = static_cast<std::uint16_t>(u16_at(data, 20));
  // The lengths leave out the terminating zero unit that follows each text.
  std::size_t pos = 22 + domain_len + v.user_len + v.password_len + v.shell_len + v.dir_len + 10;
  // The extended info starts here. With no domain, "alice", "s3cret", "shell" and "dir", that is
  // 22 + 0 + 10 + 12 + 10 + 6 + 10 = 70, where the last 10 are five terminators of 2 bytes.
  v.address_family = static_cast<std::uint16_t>(u16_at(data, pos));
  const std::size_t address_len = u16_at(data, pos + 2);
  for (std::size_t i = 0; i + 2 < address_len; i += 2) v.address.push_back(static_cast<char>(data.at(pos + 4 + i)));
  return v;
}

TEST(SecureSettings, ClientInfoFlagsCredentialsAndAddress) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    SocketAddress addr;
    // 0x430173 is the fixed set of flags. No audio adds 0x80000 and a smart card 0x40000; the last
    // row spells out its additions, with the compression type in the bits from 9 up.
    std::uint32_t flags;
    std::uint16_t user_len, password_len, shell_len;
    std::uint16_t family;
    std::string address;
  };
  const auto v6 = SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3389);
  const Case cases[] = {
      {"defaults", [](Config&) {}, v4_addr(), 0x430173, 10, 12, 10, 2, "192.0.2.7"},
      {"no audio", [](Config& c) { c.enable_audio_playback = false; }, v4_addr(), 0x4B0173, 10, 12, 10, 2, "192.0.2.7"},
      {"smart card",
       [](Config& c) {
         // A smart card has no user name here, and its PIN travels in the password field: "12345"
         // gives a length of 10.
         c.credentials.value = SmartCard{"12345", {}};
       },
       v6, 0x470173, 0, 10, 10, 23, "2001:db8::1"},
      {"remote app, autologon, capture, compression",
       [](Config& c) {
         // Remote application mode also drops the shell and the working directory, so the expected
         // shell length is 0 although the configuration names one.
         c.remote_application_mode = true;
         c.autologon = true;
         c.enable_audio_capture = true;
         c.compression_type = pdu::CompressionType::K64;
       },
       v4_addr(), 0x430173 | 0x8 | 0x8000 | 0x200000 | 0x80 | (1u << 9), 10, 12, 0, 2, "192.0.2.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = tls_config();
    config.alternate_shell = "shell";
    config.work_dir = "dir";
    config.credentials.value = UsernamePassword{"alice", "s3cret"};
    // Runs after the common values are set, so that a row can override any of them.
    c.set(config);
    // The steps are written out instead of using at_auto_detection because the client address
    // varies and the output of the last step is needed, which that helper throws away.
    ClientConnector connector(config, c.addr);
    step_connector(connector);
    step_connector(connector, connection_confirm(0, 1));
    connector.mark_security_upgrade_as_done();
    step_connector(connector);
    step_connector(connector, connect_response(server_blocks({}, {}, {}, 0x8)));
    step_connector(connector);
    step_connector(connector);
    step_connector(connector, attach_user_confirm(kUser));
    auto out = step_connector(connector);
    ASSERT_TRUE(out.written) << report(out.written.error());
    const ClientInfoView v = view_client_info(out.bytes);
    EXPECT_EQ(v.flags, c.flags);
    EXPECT_EQ(v.user_len, c.user_len);
    EXPECT_EQ(v.password_len, c.password_len);
    EXPECT_EQ(v.shell_len, c.shell_len);
    EXPECT_EQ(v.address_family, c.family);
    EXPECT_EQ(v.address, c.address);
  }
}

// Auto-detection requests can only come on the message channel. Without one the state needs no
// input: an empty step writes nothing and moves on to licensing, which then waits for a PDU.
TEST(AutoDetection, WithoutAMessageChannelTheLicensingPduIsReadInLicensing) {
  ClientConnector connector = at_auto_detection(tls_config(), std::nullopt);
  EXPECT_EQ(connector.next_pdu_hint(), nullptr);
  auto out = step_connector(connector);
  ASSERT_TRUE(out.written);
  EXPECT_TRUE(out.written->is_nothing());
  EXPECT_STREQ(connector.state().name(), "LicensingExchange");
  EXPECT_NE(connector.next_pdu_hint(), nullptr);
}

// Licensing consults the licence cache the configuration holds, also when the connector was built
// from a copy of that configuration (as every later connection to the host is).
TEST(Licensing, ACopiedConfigurationConsultsTheSameLicenseCache) {
  // Records each scope it is asked about and reports no stored licence, so the exchange carries on
  // as it would for a new client.
  struct AskedScopes final : LicenseCache {
    std::vector<std::string> scopes;
    std::string debug() const override { return "AskedScopes"; }
    ConnectorResult<std::optional<std::vector<std::uint8_t>>> get_license(
        const pdu::LicenseInformation& info) override {
      scopes.push_back(info.scope);
      return std::nullopt;
    }
    ConnectorResult<void> store_license(const pdu::LicenseInformation&) override { return {}; }
  };
  auto cache = std::make_shared<AskedScopes>();
  Config config = tls_config();
  config.license_cache = cache;
  // Copying Config copies the shared pointer and not the cache, so the scope asked for through the
  // copy turns up in the original object.
  const Config copy = config;
  ClientConnector connector = at_auto_detection(copy, std::nullopt);
  ASSERT_TRUE(step_connector(connector).written);
  ASSERT_STREQ(connector.state().name(), "LicensingExchange");

  const LicenseServer server;
  auto answered = step_connector(connector, license(kIo, server.license_request({"scope.a"})));
  ASSERT_TRUE(answered.written) << report(answered.written.error());
  EXPECT_EQ(cache->scopes, std::vector<std::string>{"scope.a"});
}

// Three PDUs in turn: a valid request is answered, a malformed one is ignored, and the first PDU
// outside the message channel ends the phase.
TEST(AutoDetection, RequestsOnTheMessageChannelAreAnsweredUntilLicensingBegins) {
  ClientConnector connector = at_auto_detection(tls_config(), kMessage);
  auto rtt = step_connector(connector, indication(1002, kMessage, autodetect_request(7, 0x0001)), 10);
  ASSERT_TRUE(rtt.written);
  // The security header carries flag 0x2000, then come the header length 6, the response type 1,
  // the sequence number 7 echoed from the request, and the response type 0.
  EXPECT_EQ(user_data(read_request(rtt.bytes)), (V{0x00, 0x20, 0x00, 0x00, 0x06, 0x01, 0x07, 0x00, 0x00, 0x00}));
  auto malformed = step_connector(connector, indication(1002, kMessage, V{0x00, 0x10, 0x00}), 11);
  ASSERT_TRUE(malformed.written);
  EXPECT_TRUE(malformed.written->is_nothing());
  EXPECT_STREQ(connector.state().name(), "ConnectTimeAutoDetection");
  // One PDU drives two phases: it ends auto-detection and, as it says that the client is valid,
  // also completes licensing, so the connector is already in MultitransportBootstrapping.
  auto licensing =
      step_connector(connector, license(kIo, licensing_error(pdu::LicenseErrorCode::StatusValidClient)), 12);
  ASSERT_TRUE(licensing.written) << report(licensing.written.error());
  EXPECT_STREQ(connector.state().name(), "MultitransportBootstrapping");
}

TEST(AutoDetection, ConnectTimeBandwidthMeasurement) {
  struct Event {
    V request;
    std::optional<std::uint64_t> at;
  };
  const V payload(100, 0xAB);
  struct Case {
    const char* name;
    std::vector<Event> events;
    // No value means that the client must not answer at all.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> result;  // time delta, byte count
  };
  // "measured" gives 1250 - 1000 = 250 ms and 2 * (100 + 8) = 216 bytes. With no time on the stop,
  // the collected bytes are dropped and 1 ms with 0 bytes is reported. At equal times the delta is
  // raised from 0 to 1, and the stop's own payload counts 10 + 8 = 18.
  const Case cases[] = {
      {"measured",
       {{autodetect_request(1, 0x1014), 1000},
        {autodetect_request(2, 0x0002, payload), 1100},
        {autodetect_request(3, 0x0002, payload), 1200},
        {autodetect_request(4, 0x002B, V{}), 1250}},
       std::pair{250u, 216u}},
      {"stop without time",
       {{autodetect_request(1, 0x1014), 1000},
        {autodetect_request(2, 0x0002, payload), 1100},
        {autodetect_request(3, 0x0002, payload), 1200},
        {autodetect_request(4, 0x002B, V{}), std::nullopt}},
       std::pair{1u, 0u}},
      {"same time",
       {{autodetect_request(1, 0x1014), 1000}, {autodetect_request(4, 0x002B, V(10, 1)), 1000}},
       std::pair{1u, 18u}},
      {"other stop type", {{autodetect_request(1, 0x1014), 1000}, {autodetect_request(4, 0x0429), 1250}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConnector connector = at_auto_detection(tls_config(), kMessage);
    StepOutput last{Written::nothing(), {}};
    for (const Event& e : c.events) {
      // Only the output of the last event is kept, which is the answer to the stop request; the
      // start and payload requests are not answered.
      last = step_connector(connector, indication(1002, kMessage, e.request), e.at);
      ASSERT_TRUE(last.written);
    }
    if (!c.result) {
      EXPECT_TRUE(last.bytes.empty());
      continue;
    }
    const V data = user_data(read_request(last.bytes));
    // 4 bytes of security header, 6 of response header and two 32-bit values: the time delta at 10
    // and the byte count at 14.
    ASSERT_EQ(data.size(), 18u);
    EXPECT_EQ(u16_at(data, 8), 3u);  // connect-time results
    EXPECT_EQ(u32_at(data, 10), c.result->first);
    EXPECT_EQ(u32_at(data, 14), c.result->second);
  }
}

// The connector in MultitransportBootstrapping after a valid-client licensing end.
ClientConnector at_multitransport(bool client_soft_sync, bool server_soft_sync, std::optional<std::uint16_t> message) {
  Config config = tls_config();
  // 0x200 is the soft-sync flag. It takes effect only when both the client and the server send it,
  // which is why the two sides have separate parameters.
  if (client_soft_sync) config.multitransport_flags = pdu::MultiTransportFlags(0x200);
  ClientConnector connector =
      at_auto_detection(config, message, server_soft_sync ? std::optional<std::uint32_t>(0x200) : std::nullopt);
  const V valid = license(kIo, licensing_error(pdu::LicenseErrorCode::StatusValidClient));
  // With a message channel, auto-detection itself reads the licensing PDU. Without one, an empty
  // step has to move the connector into LicensingExchange first.
  if (message) {
    EXPECT_TRUE(step_connector(connector, valid).written);
  } else {
    step_connector(connector);
    EXPECT_TRUE(step_connector(connector, valid).written);
  }
  EXPECT_STREQ(connector.state().name(), "MultitransportBootstrapping");
  return connector;
}

TEST(Multitransport, AnswersByTheNegotiatedMode) {
  struct Case {
    const char* name;
    bool soft_sync;
    // The HRESULT that the caller passes in, and below it the one expected on the wire. With
    // soft-sync an answer is always sent, so a missing value goes out as 0 (success); without
    // soft-sync a missing value sends nothing.
    std::optional<std::uint32_t> answer;
    std::optional<std::uint32_t> written_hresult;
  };
  const Case cases[] = {
      {"no answer, no soft-sync", false, std::nullopt, std::nullopt},
      {"soft-sync accepted", true, std::nullopt, 0u},
      {"declined", false, 0x80004004u, 0x80004004u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConnector connector = at_multitransport(c.soft_sync, c.soft_sync, kMessage);
    ASSERT_TRUE(step_connector(connector, indication(1002, kMessage, multitransport_request(9))).written);
    EXPECT_STREQ(connector.state().name(), "MultitransportPending");
    EXPECT_EQ(connector.connector_state().get<cs::MultitransportPending>()->soft_sync, c.soft_sync);
    // No hint while pending: the connector waits for its caller to finish or refuse the side
    // transport, not for the server.
    EXPECT_EQ(connector.next_pdu_hint(), nullptr);
    core::WriteBuf out;
    auto written = connector.complete_multitransport(c.answer, out);
    ASSERT_TRUE(written) << report(written.error());
    if (c.written_hresult) {
      const V data = user_data(read_request(split_frames(out.filled()).at(0)));
      // After the 4-byte security header come the request id, which must match the request, and
      // the HRESULT.
      EXPECT_EQ(u32_at(data, 4), 9u);
      EXPECT_EQ(u32_at(data, 8), *c.written_hresult);
    } else {
      EXPECT_TRUE(written->is_nothing());
    }
    EXPECT_STREQ(connector.state().name(), "MultitransportBootstrapping");
    // The call above has already left the pending state, so one request cannot be answered twice.
    auto outside = connector.complete_multitransport(std::nullopt, out);
    ASSERT_FALSE(outside);
    EXPECT_EQ(report(outside.error()),
              "[MultitransportPending] reason: complete_multitransport called outside MultitransportPending state");
  }
}

TEST(Multitransport, RefusalsOfTheServer) {
  ClientConnector third = at_multitransport(false, false, kMessage);
  core::WriteBuf out;
  // Two requests are allowed. The count has to survive the trip through MultitransportPending and
  // back, otherwise the third would be accepted.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(step_connector(third, indication(1002, kMessage, multitransport_request(i))).written);
    ASSERT_TRUE(third.complete_multitransport(std::nullopt, out));
  }
  auto refused = step_connector(third, indication(1002, kMessage, multitransport_request(3)));
  ASSERT_FALSE(refused.written);
  EXPECT_EQ(report(refused.written.error()),
            "[MultitransportBootstrapping] reason: server sent more than 2 multitransport requests (MS-RDPBCGR "
            "2.2.15.1 caps the count at 2)");

  // With no message channel the I/O channel is the only one expected in this state, so 1010 is an
  // error and not silently skipped.
  ClientConnector other = at_multitransport(false, false, std::nullopt);
  auto stray = step_connector(other, indication(1002, 1010, V{1, 2, 3}));
  ASSERT_FALSE(stray.written);
  EXPECT_EQ(report(stray.written.error()),
            "[MultitransportBootstrapping] reason: PDU on unexpected channel 1010 (message channel is not negotiated, "
            "I/O channel is 1003)");

  // Pending: only complete_multitransport moves on.
  ClientConnector pending = at_multitransport(false, false, kMessage);
  step_connector(pending, indication(1002, kMessage, multitransport_request(1)));
  auto stepped = step_connector(pending);
  ASSERT_FALSE(stepped.written);
  EXPECT_STREQ(stepped.written.error().context(),
               "multitransport pending: call complete_multitransport() or skip_multitransport()");
}

}  // namespace
}  // namespace tessel::connector
