// Channel messages into the graphics pipeline client with the real H.264 decoder: each message is
// a 2-byte little-endian length and that many bytes (ZGFX-framed), the last one takes the rest.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessel/egfx/client.hpp"
#include "tessel/egfx/openh264.hpp"

namespace {

struct Handler : tessel::egfx::GraphicsPipelineHandler {
  std::vector<tessel::egfx::CapabilitySet> capabilities() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  spdlog::set_level(spdlog::level::off);
  auto h264 = tessel::egfx::OpenH264Decoder::create();
  tessel::egfx::GraphicsPipelineClient client(std::make_unique<Handler>(), h264 ? std::move(*h264) : nullptr);
  (void)client.start(1);
  std::span<const std::uint8_t> in(data, size);
  while (!in.empty()) {
    std::size_t n = in.size();
    if (in.size() >= 2) {
      n = std::min<std::size_t>(in[0] | std::size_t{in[1]} << 8, in.size() - 2);
      in = in.subspan(2);
    }
    (void)client.process(1, in.first(n));
    in = in.subspan(n);
    (void)client.drain_output();
  }
  return 0;
}
