// The remote applications channel's client as a session drives it: the server's orders arrive one
// after another (each cut from the input by the length in its header), and between them the host
// asks for launches and window input, releases what it held, changes the desktop size and takes the
// events, as the first input byte says. The client must answer every order with messages that
// encode, or an error, and keep its queues within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessel/client/rail.hpp"

namespace {

using namespace tessel;

// Whether every message handed out must encode: not with flags that the client keeps as given.
bool must_encode = true;

void check(const std::vector<svc::SvcMessage>& messages) {
  if (!must_encode) return;
  for (const auto& m : messages) {
    if (!m.encode_unframed_pdu()) std::abort();
  }
}

void check_bounds(const client::RailClient& rail) {
  if (rail.queued_count() > client::RailClient::kMaxQueuedPdus) std::abort();
  if (rail.pending_execute_count() > client::RailClient::kMaxExecutes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Bit 0: a launch before the handshake; 1: window input before it; 2: release after every
  // order; 3: a desktop size change after every order; 4: a launch after every order; 5: take the
  // events after every order; 6: the client's own status flags carry an undefined bit (its
  // handshake reply then cannot encode).
  const std::uint8_t plan = data[0];
  core::Bytes stream(data + 1, size - 1);
  must_encode = (plan & 0x40) == 0;
  client::RailClient rail(0x1DB0, 1024, 768, (plan & 0x40) ? std::optional<std::uint32_t>(0x80000000u) : std::nullopt);

  if (plan & 0x01) (void)rail.queue_execute(client::ExecutePdu{0x0008, "||notepad", "C:\\", "a.txt"});
  if (plan & 0x02) (void)rail.queue_input(client::RailWindowInput{rail::ActivatePdu{7, true}});

  std::uint16_t width = 1024;
  for (int guard = 0; guard < 4096 && !stream.empty(); ++guard) {
    std::size_t length = stream.size();
    if (stream.size() >= 4) {
      const std::size_t declared = static_cast<std::size_t>(stream[2]) | (static_cast<std::size_t>(stream[3]) << 8);
      if (declared >= 4 && declared <= stream.size()) length = declared;
    }
    const core::Bytes order = stream.first(length);
    stream = stream.subspan(length);
    if (auto reply = rail.process(order)) check(*reply);
    check_bounds(rail);

    if (plan & 0x04) check(rail.release_queued_after_handshake().messages);
    if (plan & 0x08) {
      width = static_cast<std::uint16_t>(width == 1024 ? 1920 : 1024);
      check(rail.update_desktop_size(width, 768));
    }
    if (plan & 0x10) {
      if (auto sent = rail.queue_execute(client::ExecutePdu{0, "calc", "", ""})) check(*sent);
      if (auto sent = rail.queue_input(client::RailWindowInput{rail::GetApplicationIdRequestPdu{7}})) check(*sent);
    }
    if (plan & 0x20) (void)rail.take_events();
    check_bounds(rail);
  }
  return 0;
}
