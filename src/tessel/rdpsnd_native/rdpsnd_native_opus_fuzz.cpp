// Arbitrary Opus packets through the playback back end's decode step and into its ring buffer:
// the first byte picks the channel count and rate, then each packet is a length byte and the bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tessel/rdpsnd_native/playback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  static constexpr std::uint32_t kRates[] = {8000, 12000, 16000, 24000, 48000};
  const std::uint16_t channels = (data[0] & 1) != 0 ? 2 : 1;
  const std::uint32_t rate = kRates[(data[0] >> 1) % 5];
  auto decoder = tessel::rdpsnd_native::OpusPacketDecoder::create(rate, channels);
  if (!decoder) {
    __builtin_trap();
  }
  tessel::rdpsnd_native::ByteRing ring(4096);
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    const std::size_t len = std::min<std::size_t>(rest[0], rest.size() - 1);
    const auto packet = rest.subspan(1, len);
    rest = rest.subspan(1 + len);
    if (auto pcm = decoder->decode(packet)) {
      if (pcm->size() % (2u * channels) != 0) {
        __builtin_trap();
      }
      ring.push(*pcm);
      std::uint8_t out[1024];
      while (ring.pop(out) > 0) {
      }
    }
  }
  return 0;
}
