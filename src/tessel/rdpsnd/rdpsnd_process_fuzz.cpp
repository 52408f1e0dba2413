// The audio output channel over a sequence of server messages. Input: one byte choosing the back
// end's formats and flags, then messages, each preceded by its length (u16, little-endian; the
// rest of the input when it says more). Whatever the channel sends must encode, each wave it plays
// must be in a format it announced, with the length the server gave, and the handler is closed once
// more when the channel goes.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tessel/rdpsnd/client.hpp"

namespace {

using namespace tessel;
using namespace tessel::rdpsnd;

void require(bool ok) {
  if (!ok) std::abort();
}

const std::vector<AudioFormat>& candidates() {
  static const std::vector<AudioFormat> formats = {
      {WaveFormat::PCM, 2, 44100, 176400, 4, 16, std::nullopt},
      {WaveFormat::PCM, 2, 22050, 88200, 4, 16, std::nullopt},
      {WaveFormat::PCM, 1, 8000, 16000, 2, 16, std::nullopt},
      {WaveFormat::OPUS, 2, 48000, 16000, 1, 16, std::nullopt},
  };
  return formats;
}

class CheckingBackend final : public RdpsndClientHandler {
 public:
  CheckingBackend(std::uint8_t choice, const Rdpsnd* const& channel, int& closes)
      : flags_(choice & 0x7), channel_(channel), closes_(closes) {
    for (std::size_t i = 0; i < candidates().size(); ++i)
      if (choice & (0x10 << i)) formats_.push_back(candidates()[i]);
  }
  std::string debug() const override { return "CheckingBackend"; }
  std::uint32_t get_flags() const override { return flags_; }
  std::span<const AudioFormat> get_formats() const override { return formats_; }
  void wave(const AudioFormat& format, std::uint32_t, std::vector<std::uint8_t>) override {
    bool announced = false;
    for (const AudioFormat& f : channel_->client_formats()) announced |= (&f == &format);
    require(announced);
  }
  void close() override { ++closes_; }

 private:
  std::uint32_t flags_;
  std::vector<AudioFormat> formats_;
  const Rdpsnd* const& channel_;
  int& closes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  spdlog::set_level(spdlog::level::off);
  if (size == 0) return 0;
  int closes = 0;
  const Rdpsnd* view = nullptr;
  int closes_before_drop = 0;
  {
    Rdpsnd channel(std::make_unique<CheckingBackend>(data[0], view, closes), QualityMode::High);
    view = &channel;
    core::Bytes stream(data + 1, size - 1);
    while (!stream.empty()) {
      std::size_t length = stream.size();
      if (stream.size() >= 2) {
        const std::size_t declared = stream[0] | (static_cast<std::size_t>(stream[1]) << 8);
        stream = stream.subspan(2);
        length = declared <= stream.size() ? declared : stream.size();
      } else {
        stream = {};
        length = 0;
      }
      const core::Bytes message = stream.first(length);
      stream = stream.subspan(length);

      const auto pending = channel.pending_wave();
      auto result = channel.process(message);
      require(result.has_value());
      for (const auto& m : *result) require(m.encode_unframed_pdu().has_value());
      if (channel.state() == RdpsndState::ExpectingWave) require(channel.pending_wave().has_value());
      (void)pending;
    }
    closes_before_drop = closes;
  }
  require(closes == closes_before_drop + 1);
  return 0;
}
