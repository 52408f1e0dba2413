// Channel messages into the graphics pipeline client with the real H.264 decoder: each message is
// a 2-byte little-endian length and that many bytes (ZGFX-framed), the last one takes the rest.
//
// Making an OpenH264 decoder costs more than most inputs take to run, so it is made when an input
// first reaches it: inputs without an AVC420 bitmap run without one, and each input that has one
// still starts from a fresh decoder.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessel/egfx/client.hpp"
#include "tessel/egfx/openh264.hpp"

namespace {

using namespace tessel::egfx;

struct Handler : GraphicsPipelineHandler {
  std::vector<CapabilitySet> capabilities() override { return {}; }
};

class OnFirstUse final : public H264Decoder {
 public:
  std::expected<DecodedFrame, DecoderError> decode(tessel::core::Bytes bitstream) override {
    if (auto made = make(); !made) return std::unexpected(std::move(made.error()));
    return made_->decode(bitstream);
  }
  std::expected<DecodedFrame, DecoderError> decode_part(tessel::core::Bytes bitstream,
                                                        const ChoosePart& choose) override {
    if (auto made = make(); !made) return std::unexpected(std::move(made.error()));
    return made_->decode_part(bitstream, choose);
  }
  void reset() override {
    if (made_) made_->reset();
  }

 private:
  std::expected<void, DecoderError> make() {
    if (made_) return {};
    auto created = OpenH264Decoder::create();
    if (!created) return std::unexpected(std::move(created.error()));
    made_ = std::move(*created);
    return {};
  }
  std::unique_ptr<OpenH264Decoder> made_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  spdlog::set_level(spdlog::level::off);
  GraphicsPipelineClient client(std::make_unique<Handler>(), std::make_unique<OnFirstUse>());
  (void)client.start(1);
  std::span<const std::uint8_t> in(data, size);
  std::vector<tessel::egfx::OutputUpdate> updates;
  while (!in.empty()) {
    std::size_t n = in.size();
    if (in.size() >= 2) {
      n = std::min<std::size_t>(in[0] | std::size_t{in[1]} << 8, in.size() - 2);
      in = in.subspan(2);
    }
    (void)client.process(1, in.first(n));
    in = in.subspan(n);
    client.drain_output(updates);
  }
  return 0;
}
