// The graphics pipeline's drawing state on the client: the server's offscreen surfaces, its cache
// of pixel blocks, and the screen deltas made from them at each end of frame.
//
// Pixels are 4 bytes, red, green, blue, alpha, rows top to bottom without padding. Every byte the
// compositor keeps (surfaces, cache entries, 10 per recorded dirty rectangle, pending updates, the
// buffers of delivered updates kept for reuse) is charged against a 256 MiB budget before it is
// taken; work whose charge is refused is skipped.
//
// In a steady stream of frames nothing is allocated: cache slots keep their buffers when refilled
// with a region of the same size, and the buffers of the updates a caller hands back through
// `take_output` carry the next frame's updates, in the same order.
// No operation fails: rectangles and points are clipped, unknown surfaces and empty slots skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tessel/core/page_warmer.hpp"
#include "tessel/core/zeroed_bytes.hpp"
#include "tessel/egfx/pdu/cmd.hpp"
#include "tessel/egfx/pdu/common.hpp"
#include "tessel/session/graphics_pipeline.hpp"

namespace tessel::egfx {

// One composed screen delta, exactly the record the active stage copies into its image.
using OutputUpdate = session::OutputUpdate;

// Where a surface lands on the output; the target size equals the surface's for an unscaled one.
struct OutputMapping {
  std::uint32_t origin_x = 0;
  std::uint32_t origin_y = 0;
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  bool operator==(const OutputMapping&) const = default;
};

struct Surface {
  // Zeros until drawn on; a large surface's memory comes from the system in large pages.
  core::ZeroedBytes pixels;
  std::optional<OutputMapping> mapping;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

struct CacheEntry {
  std::vector<std::uint8_t> pixels;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// A changed part of a surface: surface coordinates, right and bottom exclusive, never empty.
struct DirtyRect {
  std::uint16_t left = 0;
  std::uint16_t top = 0;
  std::uint16_t right = 0;
  std::uint16_t bottom = 0;
  std::uint16_t surface_id = 0;
  bool operator==(const DirtyRect&) const = default;
};

// Where a decoder may draw a bitmap on a surface itself: its first pixel and the surface's stride.
struct DrawTarget {
  std::uint8_t* first = nullptr;
  std::size_t stride = 0;
};

// `width` × `height` pixels from (left, top) of a source `source_width` pixels wide. Rows not
// wholly inside the source come out zero; the result is always width × height × 4 bytes.
std::vector<std::uint8_t> copy_region(std::span<const std::uint8_t> source, std::size_t source_width,
                                      std::uint16_t left, std::uint16_t top, std::uint16_t width, std::uint16_t height);

class Compositor {
 public:
  static constexpr std::size_t kBudget = 0x10000000;
  static constexpr std::uint16_t kMaxSurfaceSide = 16384;
  static constexpr std::size_t kDirtyRectCharge = 10;

  // A zeroed surface of that size, unmapped, replacing any surface of the id. Sizes outside
  // 1..16384 do nothing; a refused charge leaves the id without a surface.
  void create_surface(std::uint16_t id, std::uint16_t width, std::uint16_t height);
  // Brings in the pages of the large surfaces created since the last call, and of the buffer each
  // one's first whole update is composed into, on a thread of its own, ending a warm-up of earlier
  // ones after its current piece: called once a message's surfaces are made, while the server
  // encodes the pictures that will fill them.
  void warm_new_surfaces();
  // Adds storage about to be written whole (a decoder's first picture) to the next warm-up.
  void warm_with_new_surfaces(std::span<const std::uint8_t> buffer) { unwarmed_.push_back(buffer); }
  void delete_surface(std::uint16_t id);
  // Maps the surface and marks all of it dirty; an unknown id does nothing.
  void map_surface(std::uint16_t id, const OutputMapping& mapping);
  void solid_fill(std::uint16_t id, const Color& color, std::span<const Rectangle> rectangles);
  // `pixels` holds rows of the rectangle's (unclipped) width, each `stride` bytes on from the last
  // (0: packed); rows not backed by data are skipped.
  void apply_bitmap(std::uint16_t id, const Rectangle& rectangle, std::span<const std::uint8_t> pixels,
                    std::size_t stride = 0);
  // The surface's pixels under a non-empty rectangle that lies wholly on it, for a decoder to draw
  // into in place of `apply_bitmap`, followed by `mark_drawn`; none for an unknown surface or a
  // rectangle that is empty or reaches past the surface. Valid until the surface is replaced.
  std::optional<DrawTarget> draw_target(std::uint16_t id, const Rectangle& rectangle);
  // Records a rectangle drawn through `draw_target` as changed.
  void mark_drawn(std::uint16_t id, const Rectangle& rectangle) {
    record_dirty(id, rectangle.left, rectangle.top, static_cast<std::uint16_t>(rectangle.right - rectangle.left),
                 static_cast<std::uint16_t>(rectangle.bottom - rectangle.top));
  }
  // Copies as if through a snapshot of the source area taken first, so source and destination may
  // be one surface and overlap.
  void surface_to_surface(std::uint16_t source_id, std::uint16_t destination_id, const Rectangle& rectangle,
                          std::span<const Point> points);
  void surface_to_cache(std::uint16_t id, std::uint16_t slot, const Rectangle& rectangle);
  void cache_to_surface(std::uint16_t slot, std::uint16_t id, std::span<const Point> points);
  void evict_cache_entry(std::uint16_t slot);
  // A new output of that size: surfaces and undelivered work go, cache entries stay.
  void reset(std::uint32_t width, std::uint32_t height);
  // Turns the dirty parts of mapped surfaces into pending output updates.
  void end_frame();
  // Replaces `updates` with the pending updates in production order; their bytes are refunded.
  // The buffers of the updates `updates` held are kept for the next updates.
  void take_output(std::vector<OutputUpdate>& updates);
  std::vector<OutputUpdate> take_output() {
    std::vector<OutputUpdate> updates;
    take_output(updates);
    return updates;
  }

  std::size_t allocated() const { return allocated_; }
  // Bytes of delivered updates' buffers kept for later updates.
  std::size_t kept_for_reuse() const { return spare_bytes_; }
  std::uint16_t output_width() const { return output_width_; }
  std::uint16_t output_height() const { return output_height_; }
  const Surface* surface(std::uint16_t id) const;
  const CacheEntry* cache_entry(std::uint16_t slot) const;
  const std::map<std::uint16_t, Surface>& surfaces() const { return surfaces_; }
  const std::map<std::uint16_t, CacheEntry>& cache() const { return cache_; }
  std::span<const DirtyRect> dirty() const { return dirty_; }
  std::span<const OutputUpdate> pending() const { return pending_; }

 private:
  bool charge(std::size_t n);
  void refund(std::size_t n) { allocated_ -= n < allocated_ ? n : allocated_; }
  void record_dirty(std::uint16_t id, std::uint16_t left, std::uint16_t top, std::uint16_t width, std::uint16_t height);
  std::optional<OutputUpdate> compose(const DirtyRect& rect);
  void keep_spare(std::vector<std::uint8_t>&& buffer);
  std::vector<std::uint8_t> take_spare(std::size_t bytes);

  std::vector<DirtyRect> dirty_;
  std::vector<DirtyRect> frame_;  // end_frame's working list, kept for its capacity
  std::vector<OutputUpdate> pending_;
  std::map<std::uint16_t, Surface> surfaces_;
  std::map<std::uint16_t, CacheEntry> cache_;
  std::size_t allocated_ = 0;
  std::uint16_t output_width_ = 0;
  std::uint16_t output_height_ = 0;
  std::vector<std::uint8_t> snapshot_;         // surface-to-surface copies within one surface
  std::vector<std::uint32_t> scaled_columns_;  // source column of each output column
  // Buffers of delivered updates, in delivery order, charged by capacity; those before
  // `next_spare_` have been taken.
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t next_spare_ = 0;
  std::size_t spare_bytes_ = 0;
  std::vector<std::span<const std::uint8_t>> unwarmed_;
  // Last, so that it ends (and stops reading the surfaces) before they go.
  core::PageWarmer warmer_;
};

}  // namespace tessel::egfx
