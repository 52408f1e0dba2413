// The H.264 decoder over the OpenH264 library, with its YUV 4:2:0 to RGBA conversion (BT.709,
// full range).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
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

  // Decodes a plain grey picture of `width` × `height` and drops it: the library then holds its
  // buffers for pictures of that size, made and cleared, and a stream of that size that starts with
  // its parameter sets, as every stream does, decodes on them. The grey picture's parameter sets
  // carry the highest numbers, where encoders start from zero, so that a stream's pictures never
  // find them in place of their own. A size past the library's limit is not tried.
  std::expected<void, DecoderError> warm(std::uint32_t width, std::uint32_t height);

 private:
  explicit OpenH264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}
  ISVCDecoder* decoder_;
  std::vector<std::uint8_t> scratch_;
};

// OpenH264 made when it is first needed rather than with its owner: making it and the buffers of
// its first picture cost tens of milliseconds and megabytes cleared, while many sessions never send
// an AVC picture. `prepare` makes it on a thread of its own and warms it for the size while the
// server is still encoding its first picture; the first picture then only waits for that thread.
// Without a thread it is made at the first picture. Made, it stays until `reset`.
class DeferredOpenH264Decoder final : public H264Decoder {
 public:
  DeferredOpenH264Decoder();
  // Waits for a warm-up still running.
  ~DeferredOpenH264Decoder() override;
  DeferredOpenH264Decoder(const DeferredOpenH264Decoder&) = delete;
  DeferredOpenH264Decoder& operator=(const DeferredOpenH264Decoder&) = delete;

  std::expected<DecodedFrame, DecoderError> decode(core::Bytes bitstream) override;
  std::expected<DecodedFrame, DecoderError> decode_part(core::Bytes bitstream, const ChoosePart& choose) override;
  std::expected<void, DecoderError> decode_part_into(core::Bytes bitstream, const ChoosePart& choose,
                                                     DecodedFrame& frame) override;
  // Starts making a decoder warmed for the size, unless one is made or being made for it, or one
  // is in use, or a warm-up dropped earlier is still running (one warm-up at a time: resets in quick
  // succession start no more). One made or being made for another size and not used yet is dropped.
  void prepare(std::uint32_t width, std::uint32_t height) override;
  // Drops the decoder once it has decoded a picture, without waiting for a warm-up: one still
  // running is left to end, and what it makes is not used. The next decoder is made by `prepare` or
  // at the next picture. A decoder that has decoded nothing holds no reference picture and stays.
  void reset() override;

  // Whether a decoder is made or being made (for tests).
  bool holds_decoder() const { return decoder_ != nullptr || warming_ != nullptr; }

 private:
  struct Warming;
  std::expected<OpenH264Decoder*, DecoderError> decoder();
  // Joins the dropped warm-ups that have ended; true when none is left running.
  bool reap_dropped() noexcept;
  // Drops the decoder and any warm-up of it.
  void drop();

  std::unique_ptr<OpenH264Decoder> decoder_;
  std::unique_ptr<Warming> warming_;
  std::vector<std::unique_ptr<Warming>> dropped_;
  // Whether `decoder_` has decoded since it was made, and the size it was warmed (or is being
  // warmed) for.
  bool used_ = false;
  std::pair<std::uint32_t, std::uint32_t> prepared_for_{0, 0};
};

}  // namespace tessel::egfx
