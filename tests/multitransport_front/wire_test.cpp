// The front's records: against real servers' bytes from the captures, the protocol's fixed
// layouts, and the client's decoders (which the front must satisfy without sharing their code).
#include "wire.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tessel/core/encode.hpp"
#include "tessel/dvc/pdu.hpp"
#include "tessel/pdu/mcs_connect.hpp"
#include "tessel/pdu/rdp/multitransport.hpp"
#include "tessel/pdu/rdp/session_info.hpp"

namespace orvex::mt_front {
namespace {

Bytes read_file(const std::string& name) {
  std::ifstream in(std::string(ORVEX_TEST_DATA_DIR) + "/captures/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<Bytes> frames_of(const Bytes& stream) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (at < stream.size()) {
    auto n = frame_length(View(stream).subspan(at));
    if (!n || *n == 0 || at + *n > stream.size()) {
      ADD_FAILURE() << "unframed bytes at " << at;
      break;
    }
    out.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                     stream.begin() + static_cast<std::ptrdiff_t>(at + *n));
    at += *n;
  }
  return out;
}

// The MCS PDUs of a capture direction, in order (TPKT frames with an X.224 data TPDU only).
std::vector<Bytes> mcs_pdus(const std::string& name) {
  std::vector<Bytes> out;
  for (const auto& frame : frames_of(read_file(name)))
    if (auto payload = x224_payload(frame)) out.emplace_back(payload->begin(), payload->end());
  return out;
}

std::uint16_t le16(const Bytes& v, std::size_t at) { return static_cast<std::uint16_t>(v[at] | (v[at + 1] << 8)); }

TEST(FrontWire, JoinConfirmsEqualARealServersAndSendDataRoundTrips) {
  // xrdp confirms each join the client asks for; the front's confirm must be byte for byte the same.
  const auto server = mcs_pdus("xrdp-tls-login-bpp32.server.bin");
  const auto client = mcs_pdus("xrdp-tls-login-bpp32.client.bin");
  std::optional<std::uint16_t> user;
  for (const auto& pdu : server)
    if (!user) user = mcs::read_attach_user_confirm(pdu);
  ASSERT_TRUE(user);
  std::vector<Bytes> confirms;
  for (const auto& pdu : server)
    if (mcs::pdu_type(pdu) == mcs::kChannelJoinConfirm) confirms.push_back(pdu);
  std::vector<mcs::JoinRequest> joins;
  for (const auto& pdu : client)
    if (auto join = mcs::read_join_request(pdu)) joins.push_back(*join);
  ASSERT_EQ(joins.size(), confirms.size());
  ASSERT_GE(joins.size(), 2u);
  for (std::size_t i = 0; i < joins.size(); ++i) {
    EXPECT_EQ(joins[i].user_id, *user);
    EXPECT_EQ(mcs::join_confirm(joins[i].user_id, joins[i].channel_id), confirms[i]) << "join " << i;
  }

  // Every send data PDU of both directions reads back from the front's encoding; long ones are
  // byte for byte the peers' (short lengths may be written in either PER form).
  std::size_t long_ones = 0;
  for (const auto* stream : {&server, &client})
    for (const auto& pdu : *stream)
      if (auto data = mcs::read_send_data(pdu)) {
        const Bytes encoded = mcs::send_data(data->indication, data->user_id, data->channel_id, data->data);
        auto again = mcs::read_send_data(encoded);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->indication, data->indication);
        EXPECT_EQ(again->user_id, data->user_id);
        EXPECT_EQ(again->channel_id, data->channel_id);
        EXPECT_TRUE(std::ranges::equal(again->data, data->data));
        if (data->data.size() > 127) {
          ++long_ones;
          EXPECT_EQ(encoded, pdu);
        }
      }
  EXPECT_GT(long_ones, 0u);
}

TEST(FrontWire, FramesAndX224DataRoundTrip) {
  const Bytes payload{0x68, 0x00, 0x01, 0x03, 0xEB, 0x70, 0x00};
  const Bytes frame = x224_data(payload);
  EXPECT_EQ(frame, (Bytes{0x03, 0x00, 0x00, 0x0E, 0x02, 0xF0, 0x80, 0x68, 0x00, 0x01, 0x03, 0xEB, 0x70, 0x00}));
  EXPECT_EQ(frame_length(frame), frame.size());
  ASSERT_TRUE(x224_payload(frame));
  EXPECT_TRUE(std::ranges::equal(*x224_payload(frame), payload));

  struct Case {
    Bytes head;
    std::optional<std::size_t> length;
  };
  for (const auto& c : std::vector<Case>{{{0x03}, std::nullopt},
                                         {{0x03, 0x00, 0x01}, std::nullopt},
                                         {{0x03, 0x00, 0x00, 0x02}, 0},  // shorter than its own header
                                         {{0x00, 0x05}, 5},
                                         {{0x00, 0x81}, std::nullopt},
                                         {{0x00, 0x81, 0x02}, 0x102}})
    EXPECT_EQ(frame_length(c.head), c.length);
}

TEST(FrontWire, ConnectResponseGainsMultitransportAndAMessageChannelTheClientReads) {
  struct Case {
    const char* capture;
    std::optional<std::uint16_t> server_message_channel;
  };
  // xrdp sends no message channel (the front adds one); the shadow server sends 1008 (kept).
  for (const auto& c : {Case{"xrdp-tls-login-bpp32", std::nullopt}, Case{"shadow-rdp-bpp32", 1008}}) {
    SCOPED_TRACE(c.capture);
    const auto server = mcs_pdus(std::string(c.capture) + ".server.bin");
    const auto client = mcs_pdus(std::string(c.capture) + ".client.bin");
    ASSERT_FALSE(server.empty());
    ASSERT_FALSE(client.empty());
    const Bytes& response = server[0];
    auto blocks = gcc::read_blocks(response);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(gcc::message_channel(*blocks), c.server_message_channel);
    auto channels = gcc::server_channels(*blocks);
    ASSERT_TRUE(channels);
    EXPECT_EQ(channels->io_channel, 1003);
    auto client_blocks = gcc::read_blocks(client[0]);
    ASSERT_TRUE(client_blocks);
    const auto names = gcc::client_channel_names(*client_blocks);
    EXPECT_EQ(names.size(), channels->channel_ids.size());
    EXPECT_NE(std::find(names.begin(), names.end(), "cliprdr"), names.end()) << ::testing::PrintToString(names);

    // Unchanged blocks re-encode to what the client reads as the same response.
    auto same = gcc::replace_blocks(response, *blocks);
    ASSERT_TRUE(same);
    tessel::core::ReadCursor original_cursor(response), same_cursor(*same);
    auto original = tessel::pdu::ConnectResponse::decode(original_cursor);
    auto reencoded = tessel::pdu::ConnectResponse::decode(same_cursor);
    ASSERT_TRUE(original && reencoded);
    EXPECT_EQ(reencoded->conference_create_response.gcc_blocks(), original->conference_create_response.gcc_blocks());
    EXPECT_EQ(reencoded->conference_create_response.user_id(), original->conference_create_response.user_id());

    auto changed = gcc::replace_blocks(response, gcc::with_multitransport(*blocks, 0x201, 1010));
    ASSERT_TRUE(changed);
    tessel::core::ReadCursor cursor(*changed);
    auto decoded = tessel::pdu::ConnectResponse::decode(cursor);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    const auto& gcc_blocks = decoded->conference_create_response.gcc_blocks();
    ASSERT_TRUE(gcc_blocks.multi_transport_channel);
    EXPECT_EQ(gcc_blocks.multi_transport_channel->flags.bits, 0x201u);
    ASSERT_TRUE(gcc_blocks.message_channel);
    EXPECT_EQ(gcc_blocks.message_channel->mcs_message_channel_id, c.server_message_channel.value_or(1010));
    EXPECT_EQ(gcc_blocks.network.io_channel, 1003);
    EXPECT_EQ(gcc_blocks.network.channel_ids.size(), channels->channel_ids.size());
    // Asked again, nothing doubles: one multitransport block replaces the other.
    auto again = gcc::with_multitransport(*gcc::read_blocks(*changed), 0x1, 1010);
    EXPECT_EQ(std::count_if(again.begin(), again.end(),
                            [](const gcc::Block& b) { return b.type == gcc::kServerMultitransport; }),
              1);
    EXPECT_EQ(std::count_if(again.begin(), again.end(),
                            [](const gcc::Block& b) { return b.type == gcc::kServerMessageChannel; }),
              1);
  }
}

TEST(FrontWire, ConnectResponseGrowsPastOneByteLengths) {
  // A response near 128 bytes of blocks: the added blocks push the PER and BER lengths into their
  // two-byte forms, which the client must still read.
  auto response = mcs_pdus("xrdp-tls-login-bpp32.server.bin")[0];
  auto blocks = *gcc::read_blocks(response);
  blocks.push_back({0x0C7F, Bytes(200, 0xAB)});  // unknown to the client, skipped by it
  auto grown = gcc::replace_blocks(response, gcc::with_multitransport(blocks, 0x201, 1010));
  ASSERT_TRUE(grown);
  tessel::core::ReadCursor cursor(*grown);
  auto decoded = tessel::pdu::ConnectResponse::decode(cursor);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_TRUE(decoded->conference_create_response.gcc_blocks().multi_transport_channel);
  EXPECT_EQ(cursor.remaining(), 0u);
}

TEST(FrontWire, MultitransportRequestAndResponse) {
  multitransport::Cookie cookie{};
  for (std::size_t i = 0; i < cookie.size(); ++i) cookie[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Bytes request = multitransport::request(0x01020304, 2, cookie);
  const Bytes golden{0x02, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00, 0xA0, 0xA1,
                     0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  EXPECT_EQ(request, golden);
  tessel::core::ReadCursor cursor(request);
  auto decoded = tessel::pdu::MultitransportRequestPdu::decode(cursor);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->request_id, 0x01020304u);
  EXPECT_EQ(decoded->requested_protocol, tessel::pdu::RequestedProtocol::UdpFecL);
  EXPECT_EQ(decoded->security_cookie, cookie);

  // The client's declined answer as it writes it.
  const Bytes declined{0x04, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x04, 0x40, 0x00, 0x80};
  auto response = multitransport::read_response(declined);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, 0x01020304u);
  EXPECT_EQ(response->hresult, multitransport::kEAbort);
  EXPECT_FALSE(multitransport::read_response(View(declined).first(11)));
  EXPECT_FALSE(multitransport::read_response(request));  // a request is no response
}

TEST(FrontWire, DynamicChannelCapabilities) {
  EXPECT_EQ(dvc::caps_request_v3(), (Bytes{0x50, 0x00, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(dvc::caps_response(1), (Bytes{0x50, 0x00, 0x01, 0x00}));
  EXPECT_EQ(dvc::caps_version(Bytes{0x50, 0x00, 0x01, 0x00}), 1);
  EXPECT_EQ(dvc::caps_version(Bytes{0x50, 0x00, 0x02, 0x00, 0x33, 0x33, 0x11, 0x11, 0x3D, 0x0A, 0xA7, 0x04}), 2);
  EXPECT_FALSE(dvc::caps_version(Bytes{0x10, 0x00, 0x01, 0x00}));  // a create request
  EXPECT_FALSE(dvc::caps_version(Bytes{0x50, 0x00, 0x01}));

  const Bytes caps = dvc::caps_request_v3();
  const Bytes chunk = svc::chunk(static_cast<std::uint32_t>(caps.size()), svc::kFirst | svc::kLast, caps);
  auto read = svc::read_chunk(chunk);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->total_length, caps.size());
  EXPECT_EQ(read->flags, svc::kFirst | svc::kLast);
  EXPECT_TRUE(std::ranges::equal(read->data, caps));
  EXPECT_EQ(le16(chunk, 0), caps.size());
}

TEST(FrontWire, SoftSyncRequestTheClientReadsAndItsResponse) {
  struct Case {
    const char* name;
    std::vector<dvc::ChannelList> lists;
    Bytes golden;
  };
  const std::vector<Case> cases{
      {"no tunnel", {}, {0x80, 0x00, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {"two channels on the reliable tunnel", {{1, {3, 0x01020304}}}, {0x80, 0x00, 0x16, 0x00, 0x00, 0x00, 0x03, 0x00,
                                                                       0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00,
                                                                       0x03, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes request = dvc::soft_sync_request(dvc::kTcpFlushed | dvc::kChannelListPresent, c.lists);
    EXPECT_EQ(request, c.golden);
    tessel::core::ReadCursor cursor(request);
    auto decoded = tessel::dvc::DrdynvcServerPdu::decode(cursor);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    const auto* soft_sync = std::get_if<tessel::dvc::SoftSyncRequestPdu>(&decoded->value);
    ASSERT_TRUE(soft_sync);
    ASSERT_EQ(soft_sync->channel_lists.size(), c.lists.size());
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      EXPECT_EQ(soft_sync->channel_lists[i].tunnel_type.value, c.lists[i].tunnel_type);
      EXPECT_EQ(soft_sync->channel_lists[i].channel_ids, c.lists[i].channel_ids);
    }
  }

  // The client's answer, moving the reliable tunnel, as the client encodes it.
  auto encoded = tessel::core::encode_vec(tessel::dvc::SoftSyncResponsePdu{{tessel::dvc::SoftSyncTunnelType{1}}});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(dvc::read_soft_sync_response(*encoded), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(dvc::read_soft_sync_response(Bytes{0x90, 0x00, 0x00, 0x00, 0x00, 0x00}), std::vector<std::uint32_t>{});
  for (const Bytes& bad : {Bytes{0x90, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},  // count past the end
                           Bytes{0x90, 0x00, 0x00, 0x00, 0x00}, Bytes{0x50, 0x00, 0x00, 0x00, 0x00, 0x00}})
    EXPECT_FALSE(dvc::read_soft_sync_response(bad));
}

TEST(FrontWire, DvcTrackerFollowsARealSessionsDynamicChannels) {
  // The shadow server opens its dynamic channels over drdynvc; both directions of a real session
  // replayed through the tracker, chunks reassembled, give the channels the client accepted.
  const auto client = mcs_pdus("shadow-rdp-bpp32.client.bin");
  const auto server = mcs_pdus("shadow-rdp-bpp32.server.bin");
  auto client_blocks = gcc::read_blocks(client[0]);
  auto server_blocks = gcc::read_blocks(server[0]);
  ASSERT_TRUE(client_blocks && server_blocks);
  const auto names = gcc::client_channel_names(*client_blocks);
  const auto ids = gcc::server_channels(*server_blocks)->channel_ids;
  std::optional<std::uint16_t> drdynvc;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == "drdynvc") drdynvc = ids[i];
  ASSERT_TRUE(drdynvc);

  // Server and client messages in capture order per direction: the server's creates come before
  // the client's responses, which is all the tracker needs.
  DvcTracker tracker;
  std::size_t server_messages = 0, client_messages = 0;
  for (const auto& pdu : server)
    if (auto data = mcs::read_send_data(pdu); data && data->channel_id == *drdynvc)
      if (auto message = tracker.server_chunk(*svc::read_chunk(data->data)))
        server_messages += tracker.server_message(*message).has_value();
  for (const auto& pdu : client)
    if (auto data = mcs::read_send_data(pdu); data && data->channel_id == *drdynvc)
      if (auto message = tracker.client_chunk(*svc::read_chunk(data->data)))
        client_messages += tracker.client_message(*message).has_value();
  EXPECT_GE(server_messages, 3u);  // capabilities and two creates at least
  EXPECT_GE(client_messages, 3u);
  EXPECT_FALSE(tracker.server_mid_message());
  std::vector<std::string> open;
  for (const auto& [id, name] : tracker.open()) open.push_back(name);
  EXPECT_NE(std::find(open.begin(), open.end(), "Microsoft::Windows::RDS::Graphics"), open.end())
      << ::testing::PrintToString(open);
}

TEST(FrontWire, DvcTrackerReassemblesChunksAndDropsStrayOnes) {
  DvcTracker tracker;
  const Bytes create{0x10, 0x07, 'e', 'c', 'h', 'o', 0x00};
  const Bytes first(create.begin(), create.begin() + 3), rest(create.begin() + 3, create.end());
  EXPECT_FALSE(tracker.server_chunk({7, svc::kFirst, first}));
  EXPECT_TRUE(tracker.server_mid_message());
  auto whole = tracker.server_chunk({7, svc::kLast, rest});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, create);
  EXPECT_EQ(tracker.server_message(*whole)->name, "echo");
  EXPECT_TRUE(tracker.open().empty());  // not open before the client accepts
  ASSERT_TRUE(tracker.client_message(Bytes{0x10, 0x07, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(tracker.name_of(7), "echo");
  // A middle chunk without a first is no message.
  EXPECT_FALSE(tracker.server_chunk({4, svc::kLast, Bytes{0x40, 0x07}}));
  // Data first: the length field (sp 1: two bytes) is not payload.
  auto data_first = dvc::read_message(Bytes{0x24, 0x07, 0x05, 0x00, 'a', 'b'}, true);
  ASSERT_TRUE(data_first);
  EXPECT_EQ(data_first->data.size(), 2u);
  ASSERT_TRUE(tracker.server_message(Bytes{0x40, 0x07}));  // close
  EXPECT_TRUE(tracker.open().empty());
  EXPECT_FALSE(dvc::read_message(Bytes{0x13, 0x07}, true));  // reserved channel id width
}

// A message from the tunnel goes to the server cut into chunks again: each within the chunk
// length, first and last flagged once, and the tracker (which reads them as a server would) gets
// the message back whole.
TEST(FrontWire, ChunksOfAWholeMessageReassemble) {
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  for (const Case c : {Case{1, 1}, Case{1600, 1}, Case{1601, 2}, Case{4000, 3}}) {
    SCOPED_TRACE(c.size);
    Bytes message(c.size);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    const auto pdus = svc::chunks(message);
    ASSERT_EQ(pdus.size(), c.chunks);
    DvcTracker tracker;
    std::optional<Bytes> whole;
    for (std::size_t i = 0; i < pdus.size(); ++i) {
      auto chunk = svc::read_chunk(pdus[i]);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->total_length, c.size);
      EXPECT_LE(chunk->data.size(), 1600u);
      EXPECT_EQ((chunk->flags & svc::kFirst) != 0, i == 0);
      EXPECT_EQ((chunk->flags & svc::kLast) != 0, i + 1 == pdus.size());
      EXPECT_FALSE(whole);
      whole = tracker.client_chunk(*chunk);
      EXPECT_EQ(tracker.client_mid_message(), i + 1 < pdus.size());
    }
    EXPECT_EQ(whole, message);
  }
}

// The auto-reconnect cookie the front gives the client, read by the client's own decoder.
TEST(FrontWire, SaveSessionCookieReadsAsTheClientsLogonInfo) {
  std::array<std::uint8_t, 16> random{};
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Bytes pdu = share::save_session_cookie(0x103EA, 1002, 7, random);
  ASSERT_GE(pdu.size(), 18u);
  EXPECT_EQ(pdu[0] | (pdu[1] << 8), static_cast<int>(pdu.size()));
  EXPECT_EQ(pdu[14], 38);  // Save Session Info
  tessel::core::ReadCursor c(View(pdu).subspan(18));
  auto save = tessel::pdu::SaveSessionInfoPdu::decode(c);
  ASSERT_TRUE(save) << tessel::error::report(save.error());
  EXPECT_EQ(c.remaining(), 0u);
  ASSERT_EQ(save->info_type, tessel::pdu::InfoType::LogonExtended);
  const auto* extended = std::get_if<tessel::pdu::LogonInfoExtended>(&save->info_data.value);
  ASSERT_TRUE(extended);
  ASSERT_TRUE(extended->auto_reconnect);
  EXPECT_EQ(extended->auto_reconnect->logon_id, 7u);
  EXPECT_EQ(extended->auto_reconnect->random_bits, random);
  EXPECT_EQ(share::demand_active_share_id(Bytes{0x10, 0, 0x11, 0, 0xEA, 0x03, 0xEA, 0x03, 0x01, 0x00}), 0x103EAu);
  EXPECT_FALSE(share::demand_active_share_id(pdu));
}

}  // namespace
}  // namespace orvex::mt_front
