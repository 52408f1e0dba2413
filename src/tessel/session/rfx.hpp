// Decoding of RemoteFX surface bits into the desktop image.
//
// The session owns one context. Header messages (channels and context) persist between calls, so
// later payloads may carry frames only. Each call decodes up to the end of one frame and leaves
// the bytes after it in the cursor for the next call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/graphics/rectangle_processing.hpp"
#include "tessel/pdu/codecs/rfx.hpp"
#include "tessel/pdu/geometry.hpp"
#include "tessel/session/error.hpp"
#include "tessel/session/image.hpp"

namespace tessel::session::rfx {

inline constexpr std::size_t kTileCoefficients = 4096;
inline constexpr std::size_t kTilePixelBytes = 64 * 64 * 4;

// The component data of one tile and the quantisation record each component uses.
struct TileRecord {
  core::Bytes y_data;
  core::Bytes cb_data;
  core::Bytes cr_data;
  const pdu::rfx::Quant* y_quant;
  const pdu::rfx::Quant* cb_quant;
  const pdu::rfx::Quant* cr_quant;
};

// Per-tile scratch: the three coefficient planes and the transform's temporary buffer.
struct CoefficientBuffers {
  std::array<std::int16_t, kTileCoefficients> y{};
  std::array<std::int16_t, kTileCoefficients> cb{};
  std::array<std::int16_t, kTileCoefficients> cr{};
  std::array<std::int16_t, kTileCoefficients> temp{};
};

// Decodes one tile into `pixels` (64 × 64 pixels of `format`, by default bytes R, G, B, A; rows of
// 256 bytes).
SessionResult<void> decode_tile(const TileRecord& tile, pdu::rfx::EntropyAlgorithm entropy_algorithm,
                                std::span<std::uint8_t, kTilePixelBytes> pixels, CoefficientBuffers& buffers,
                                graphics::PixelFormat format = graphics::PixelFormat::RgbA32);

// The frame's region rectangles, placed at the destination and clamped to the channel size
// (16-bit arithmetic with wrap-around, as the protocol's own clients compute it).
graphics::Region clipping_rectangles(std::span<const pdu::rfx::RfxRectangle> rectangles, std::uint16_t left,
                                     std::uint16_t top, std::uint16_t width, std::uint16_t height);
// The same into `region` (replacing what it held), reusing its storage and that of `scratch`.
void clipping_rectangles(std::span<const pdu::rfx::RfxRectangle> rectangles, std::uint16_t left, std::uint16_t top,
                         std::uint16_t width, std::uint16_t height, graphics::Region& region,
                         std::vector<pdu::InclusiveRectangle>& scratch);

class DecodingContext {
 public:
  DecodingContext();
  DecodingContext(DecodingContext&&) noexcept;
  DecodingContext& operator=(DecodingContext&&) noexcept;
  ~DecodingContext();

  // Decodes header groups and one frame from `input` into `image`. Yields the frame index and the
  // rectangle of the image that changed.
  SessionResult<std::pair<std::uint32_t, pdu::InclusiveRectangle>> decode(DecodedImage& image,
                                                                          const pdu::InclusiveRectangle& destination,
                                                                          core::ReadCursor& input);

  // Frames with many tiles are decoded by a pool of worker threads, made once and kept, as well
  // as by the calling thread; this caps their number (0: the calling thread alone). The default
  // follows the CPUs the process may run on.
  void set_worker_limit(std::size_t limit) { worker_limit_ = limit; }

  // Makes now what the first frame decoded by workers would otherwise make on its way: the
  // workers and the tile store. Yields the store's bytes, whose pages the caller may bring in
  // ahead of time (empty when nothing is made: no workers allowed, no memory, or made before).
  // Decoding gives the same pixels whether or not this ran.
  std::span<const std::uint8_t> prepare();
  // Whether the workers exist (made by `prepare` or by a frame decoded in parallel).
  bool workers_made() const;

 private:
  struct Scratch;

  SessionResult<std::pair<std::uint32_t, pdu::InclusiveRectangle>> process_frame(
      DecodedImage& image, const pdu::InclusiveRectangle& destination, core::ReadCursor& input,
      std::uint32_t frame_index);

  std::vector<pdu::rfx::RfxChannel> channels_;
  pdu::rfx::ContextPdu context_;
  std::unique_ptr<Scratch> scratch_;
  std::size_t worker_limit_;
};

}  // namespace tessel::session::rfx
