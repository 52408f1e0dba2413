// The audio input channel over a sequence of server messages, with the capture side's packets in
// between. Input: one byte choosing the back end's formats, then steps, each a control byte and a
// message preceded by its length (u16, little-endian; the rest of the input when it says more).
// The control byte, before the message:
//   bit 0: start the channel again once it was closed (the dynamic channel client starts a
//          processor once per opening);   bit 1: close it;
//   bit 2: the back end refuses open;    bit 3: the back end refuses format changes;
//   bit 4: every sink handed out so far delivers a packet of the open's size.
// Replies must encode; packets leave only through the sink of the capture that is still running.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tessel/rdpeai/client.hpp"

namespace {

using namespace tessel;
using namespace tessel::rdpeai;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Shared {
  std::vector<PacketSink> sinks;
  std::size_t last_sink_open = 0;  // index + 1 of the sink of the running capture, 0 for none
  bool refuse_open = false;
  bool refuse_format = false;
  std::size_t packet_size = 0;
  std::size_t sent = 0;
};

class FakeCapture final : public RdpeaiCaptureHandler {
 public:
  FakeCapture(Shared& s, std::uint8_t choice) : s_(s) {
    const AudioFormat all[] = {
        {rdpsnd::WaveFormat::PCM, 1, 44100, 88200, 2, 16, std::nullopt},
        {rdpsnd::WaveFormat::PCM, 2, 44100, 176400, 4, 16, std::nullopt},
        {rdpsnd::WaveFormat::PCM, 2, 48000, 192000, 4, 16, std::nullopt},
        {rdpsnd::WaveFormat::PCM, 1, 16000, 32000, 2, 16, std::nullopt},
    };
    for (std::size_t i = 0; i < 4; ++i)
      if (choice & (1u << i)) formats_.push_back(all[i]);
  }
  std::span<const AudioFormat> supported_formats() const override { return formats_; }
  std::uint32_t open(const AudioFormat&, const AudioFormat&, std::size_t packet_size, PacketSink sink) override {
    require(packet_size >= 2 && packet_size <= 192000);
    if (s_.refuse_open) return 0x80004005;  // a refusing back end lets go of the sink
    s_.sinks.push_back(std::move(sink));
    s_.packet_size = packet_size;
    s_.last_sink_open = s_.sinks.size();
    return 0;
  }
  bool set_format(const AudioFormat&, std::size_t) override { return !s_.refuse_format; }
  void close() override { s_.last_sink_open = 0; }

 private:
  Shared& s_;
  std::vector<AudioFormat> formats_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  spdlog::set_level(spdlog::level::off);
  if (size == 0) return 0;
  Shared s;
  RdpeaiClient client(std::make_unique<FakeCapture>(s, data[0]),
                      [&s](std::uint32_t, std::vector<svc::SvcMessage> messages) -> pdu::PduResult<void> {
                        require(messages.size() >= 2);  // long packets are split into DataFirst and Data
                        for (const auto& m : messages) require(m.encode_unframed_pdu().has_value());
                        ++s.sent;
                        return {};
                      });
  client.start(1);
  core::Bytes stream(data + 1, size - 1);
  while (!stream.empty()) {
    const std::uint8_t control = stream[0];
    stream = stream.subspan(1);
    std::size_t length = stream.size();
    if (stream.size() >= 2) {
      const std::size_t declared = stream[0] | (static_cast<std::size_t>(stream[1]) << 8);
      stream = stream.subspan(2);
      length = declared <= stream.size() ? declared : stream.size();
    }
    const core::Bytes message = stream.first(length);
    stream = stream.subspan(length);

    if ((control & 0x01) && !client.channel_id()) client.start(2);
    if (control & 0x02) client.close(2);
    s.refuse_open = (control & 0x04) != 0;
    s.refuse_format = (control & 0x08) != 0;
    if (control & 0x10) {
      for (std::size_t i = 0; i < s.sinks.size(); ++i) {
        const std::size_t before = s.sent;
        s.sinks[i](std::vector<std::uint8_t>(s.packet_size, 0x11));
        // Only the sink of the capture the back end still runs sends.
        require((s.sent != before) == (i + 1 == s.last_sink_open));
      }
    }
    // A closed channel gets no messages until it is started again.
    if (!client.channel_id()) continue;
    auto result = client.process(1, message);
    if (!result) continue;
    for (const auto& m : *result) {
      std::vector<std::uint8_t> out(m->size());
      core::WriteCursor c(out);
      require(m->encode(c).has_value() && c.pos() == out.size());
    }
    if (client.state() == RdpeaiState::Opened) require(client.open_packet_size().has_value());
  }
  return 0;
}
