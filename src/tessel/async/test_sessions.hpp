// The client configuration of the recorded xrdp sessions: the integration test that records them
// and the tests that replay them must build the same connector, or the server's answers would not
// fit the client's requests.
#pragma once

#include <string>

#include "tessel/connector/connection.hpp"

namespace tessel::async::testing {

inline connector::Config recorded_session_config(std::uint16_t width, std::uint16_t height) {
  connector::Config config;
  config.desktop_size = {width, height};
  config.enable_tls = true;
  config.enable_credssp = false;
  config.credentials.value = connector::UsernamePassword{"", ""};
  config.client_name = "orvex-test";
  config.client_build = 2600;
  config.keyboard_layout = 0x409;
  config.enable_audio_playback = false;
  return config;
}

inline connector::SocketAddress recorded_session_client_addr() {
  return connector::SocketAddress::v4({127, 0, 0, 1}, 50000);
}

// The recorded sessions, checked in under tests/data/recordings/.
struct RecordedSession {
  const char* file;
  std::uint16_t width;
  std::uint16_t height;
};
inline constexpr RecordedSession kRecordedSessions[] = {
    {"xrdp-login-1024x768.rec", 1024, 768},
    {"xrdp-login-1280x720.rec", 1280, 720},
};

}  // namespace tessel::async::testing
