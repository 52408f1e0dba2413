// The H.264 decoder over the OpenH264 library, with its YUV 4:2:0 to RGBA conversion (BT.709,
// full range).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "tessel/egfx/h264.hpp"

class ISVCDecoder;

namespace tessel::egfx {

// Converts a 4:2:0 picture to RGBA rows of `width` × 4 bytes, alpha 255. Chroma planes hold
// (width + 1) / 2 × (height + 1) / 2 samples. Uses AVX2 where the processor has it, else SSE2;
// the scalar form is the reference, with equal results.
void yuv420_to_rgba_scalar(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                           std::size_t uv_stride, std::size_t width, std::size_t height, std::uint8_t* out);
void yuv420_to_rgba_sse2(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                         std::size_t uv_stride, std::size_t width, std::size_t height, std::uint8_t* out);
void yuv420_to_rgba(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                    std::size_t uv_stride, std::size_t width, std::size_t height, std::uint8_t* out);

// Fails with "frame dimensions too large for RGBA allocation" above `OpenH264Decoder::kMaxPixels`.
std::expected<void, DecoderError> check_rgba_size(std::uint64_t width, std::uint64_t height);

class OpenH264Decoder final : public H264Decoder {
 public:
  // Pictures above this many pixels are refused, the limit of a graphics reset.
  static constexpr std::uint64_t kMaxPixels = 0x4000000;

  static std::expected<std::unique_ptr<OpenH264Decoder>, DecoderError> create();
  ~OpenH264Decoder() override;
  OpenH264Decoder(const OpenH264Decoder&) = delete;
  OpenH264Decoder& operator=(const OpenH264Decoder&) = delete;

  std::expected<DecodedFrame, DecoderError> decode(core::Bytes bitstream) override;
  // Converts only the chosen part of the picture.
  std::expected<DecodedFrame, DecoderError> decode_part(core::Bytes bitstream, const ChoosePart& choose) override;
  std::expected<void, DecoderError> decode_part_into(core::Bytes bitstream, const ChoosePart& choose,
                                                     DecodedFrame& frame) override;
  void reset() override;

 private:
  explicit OpenH264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}
  ISVCDecoder* decoder_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace tessel::egfx
