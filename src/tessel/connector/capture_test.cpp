// The server side of captured sessions with real servers, frame by frame through the connector:
// every connection-phase PDU steps a connector to Connected, and the frames of the active session
// that follow decode with the same decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "tessel/connector/connection.hpp"
#include "tessel/connector/test_server.hpp"
#include "tessel/pdu/basic_output/fast_path.hpp"

namespace tessel::connector {
namespace {

using namespace testing;
namespace cs = client_state;

struct Capture {
  const char* name;
  bool tls;
  std::optional<std::uint16_t> message_channel;
  // Licensing PDUs read in the licensing state: with a message channel the first one ends
  // auto-detection and is read there.
  std::size_t licensing_steps;
  friend void PrintTo(const Capture& c, std::ostream* os) { *os << c.name; }
};

class CaptureTest : public ::testing::TestWithParam<Capture> {};

TEST_P(CaptureTest, ServerStreamStepsTheConnectorToConnected) {
  const Capture& capture = GetParam();
  const V stream = read_file(std::string(ORVEX_TEST_DATA_DIR) + "/captures/" + capture.name + ".server.bin");
  const std::vector<V> frames = split_frames(stream);
  ASSERT_GT(frames.size(), 10u);

  Config config;
  config.desktop_size = {1024, 768};
  config.enable_tls = capture.tls;
  config.enable_standard_rdp_security = !capture.tls;
  // Standard security is never encrypted here, so those sessions log on without a password.
  config.credentials.value = UsernamePassword{"orvex", capture.tls ? "test" : ""};
  ClientConnector connector(config, SocketAddress::v4({127, 0, 0, 1}, 40000));

  std::size_t next = 0;
  std::vector<std::string> licensing_states;
  for (int guard = 0; guard < 500 && !connector.state().is_terminal(); ++guard) {
    if (connector.should_perform_security_upgrade()) {
      connector.mark_security_upgrade_as_done();
      continue;
    }
    core::WriteBuf out;
    ConnectorResult<Written> written = Written::nothing();
    if (const pdu::PduHint* hint = connector.next_pdu_hint()) {
      ASSERT_LT(next, frames.size()) << "capture ended in " << connector.state().name();
      auto match = hint->find_size(frames[next]);
      ASSERT_TRUE(match && *match && (*match)->matched) << "frame " << next << " in " << connector.state().name();
      EXPECT_EQ((*match)->length, frames[next].size());
      if (connector.connector_state().is<cs::LicensingExchange>()) licensing_states.emplace_back("licensing");
      written = connector.step(frames[next++], 0, out);
    } else {
      written = connector.step_no_input(out);
    }
    ASSERT_TRUE(written) << "frame " << next << ": " << report(written.error());
  }
  ASSERT_TRUE(connector.state().is_terminal());
  const ConnectionResult& result = connector.connector_state().get<cs::Connected>()->result;
  EXPECT_EQ(result.io_channel_id, 1003);
  EXPECT_EQ(result.desktop_size, (DesktopSize{1024, 768}));
  EXPECT_EQ(result.message_channel_id, capture.message_channel);
  EXPECT_EQ(licensing_states.size(), capture.licensing_steps);

  // The active session: slow-path frames are Send Data Indications (I/O channel PDUs decode as
  // such), fast-path frames have a valid header.
  std::size_t slow = 0;
  std::size_t fast = 0;
  for (; next < frames.size(); ++next) {
    const V& frame = frames[next];
    if (frame[0] == 0x03) {
      auto indication = pdu::decode_send_data_indication(frame);
      ASSERT_TRUE(indication) << "frame " << next << ": " << indication.error().to_string();
      if (indication->channel_id == result.io_channel_id) {
        auto pdu = pdu::decode_io_channel(*indication);
        ASSERT_TRUE(pdu) << "frame " << next << ": " << pdu.error().to_string();
      }
      ++slow;
    } else {
      core::ReadCursor c(frame);
      auto header = pdu::FastPathHeader::decode(c);
      ASSERT_TRUE(header) << "frame " << next << ": " << header.error().to_string();
      ++fast;
    }
  }
  EXPECT_GT(slow + fast, 0u);
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureTest,
                         ::testing::Values(Capture{"shadow-rdp-bpp16", false, 1008, 0},
                                           Capture{"shadow-rdp-bpp32", false, 1008, 0},
                                           Capture{"shadow-rdp-rfx", false, 1008, 0},
                                           Capture{"xrdp-tls-login-bpp32", true, std::nullopt, 2},
                                           Capture{"xrdp-tls-user-bpp16", true, std::nullopt, 2}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tessel::connector
