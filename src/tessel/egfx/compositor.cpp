/*
 * Keeps a set of pixel surfaces and cached blocks, draws on them by fill, bitmap and copy, and
 * turns the changed areas into updates for the output. Drawing methods clip their input, write
 * into the surface and then call record_dirty; end_frame passes the recorded rectangles to
 * compose, which reads the pixels as they are at that moment, and take_output delivers the result.
 * Surfaces, cache entries, dirty rectangles, pending updates and spare buffers share one counter,
 * allocated_, so a path that charges it needs a matching refund. Delivered buffers come back
 * through take_output and are used again by compose.
 */
#include "tessel/egfx/compositor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "tessel/core/zeroed_bytes.hpp"
#include "tessel/session/log.hpp"

namespace tessel::egfx {

namespace {

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> log = session::module_logger("tessel_egfx::compositor");
  return *log;
}

// Subtraction that stops at 0, so an inverted rectangle or a point past a surface's edge gives an
// empty size instead of wrapping to a huge one: 10 - 30 is 0, not 65516.
std::uint16_t sub16(std::uint16_t a, std::uint16_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }
// Addition that stops at 65535: a left edge of 65000 plus a width of 1000 would otherwise wrap to
// 464 and put the right edge before the left.
std::uint16_t add16(std::uint16_t a, std::uint16_t b) {
  const std::uint32_t sum = std::uint32_t{a} + b;
  return sum > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(sum);
}
// Takes 64-bit operands so that the sum of two 32-bit values is exact before it is capped.
std::uint32_t add32(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(sum);
}

std::size_t pixel_bytes(std::size_t width, std::size_t height) { return width * height * 4; }

// Surfaces from a large page on are warmed; a smaller one's few faults are not worth a thread.
constexpr std::size_t kWarmFrom = 2 * 1024 * 1024;

struct Clipped {
  std::uint16_t width;
  std::uint16_t height;
};

// The part of a rectangle that lies on a W × H surface, as a size from its top-left corner.
Clipped clip(const Rectangle& r, std::uint16_t w, std::uint16_t h) {
  // Each side is the smaller of the rectangle's own size and the room left on the surface. With
  // left 90, right 120 and a surface 100 wide, the width is min(30, 10) = 10. An inverted
  // rectangle, or one that starts past the edge, gets 0.
  return {std::min(sub16(r.right, r.left), sub16(w, r.left)), std::min(sub16(r.bottom, r.top), sub16(h, r.top))};
}

// Copies `height` rows of `row_bytes` from a source with its stride to (x, y) of a surface,
// skipping rows that would fall outside either buffer.
void blit(std::span<const std::uint8_t> source, std::size_t source_stride, std::size_t row_bytes, std::size_t height,
          Surface& target, std::uint16_t x, std::uint16_t y) {
  if (row_bytes == 0) return;
  const std::size_t target_stride = pixel_bytes(target.width, 1);
  for (std::size_t r = 0; r < height; ++r) {
    const std::size_t from = r * source_stride;
    const std::size_t to = (y + r) * target_stride + std::size_t{x} * 4;
    // These checks compare with the ends of the whole buffers, not with the end of a row. Callers
    // must already have cut row_bytes at the target's right edge, or a row would run on into the
    // start of the next one.
    if (from + row_bytes > source.size() || to + row_bytes > target.pixels.size()) continue;
    std::memcpy(target.pixels.data() + to, source.data() + from, row_bytes);
  }
}

}  // namespace

namespace {

// copy_region into a caller's vector, reusing its capacity. A vector already of the region's size
// (a buffer handed back with the last frame's update of the same area) is written over without
// being cleared first.
void copy_region_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> source, std::size_t source_width,
                      std::uint16_t left, std::uint16_t top, std::uint16_t width, std::uint16_t height) {
  const std::size_t row_bytes = pixel_bytes(width, 1);
  // When the size already matches, the old pixels stay in place, so the loop below has to write
  // every row. Otherwise the vector is emptied before it grows, which leaves no old contents to
  // carry over.
  if (out.size() != row_bytes * height) {
    out.clear();
    core::reserve_in_large_pages(out, row_bytes * height);
    out.resize(row_bytes * height);
  }
  if (row_bytes == 0) return;
  const std::size_t stride = source_width * 4;
  std::uint8_t* to = out.data();
  for (std::size_t r = 0; r < height; ++r, to += row_bytes) {
    const std::size_t from = (top + r) * stride + std::size_t{left} * 4;
    if (from + row_bytes <= source.size()) {
      std::memcpy(to, source.data() + from, row_bytes);
    } else {
      // A reused buffer may still hold an earlier picture, so a row the source cannot supply is
      // zeroed here rather than left alone.
      std::memset(to, 0, row_bytes);
    }
  }
}

// Writes the pixel over the clipped rectangle: the first row pixel by pixel, the others copied
// from it.
void fill(Surface& s, const Rectangle& r, const std::uint8_t (&pixel)[4]) {
  const Clipped size = clip(r, s.width, s.height);
  // The writes below have no bounds checks of their own. Two non-zero sides prove that the
  // top-left corner is on the surface and that the clipped rows and columns fit.
  if (size.width == 0 || size.height == 0) return;
  const std::size_t row_bytes = pixel_bytes(size.width, 1);
  const std::size_t stride = pixel_bytes(s.width, 1);
  std::uint8_t* first = s.pixels.data() + r.top * stride + std::size_t{r.left} * 4;
  for (std::size_t x = 0; x < row_bytes; x += 4) std::memcpy(first + x, pixel, 4);
  // The clipped row is never longer than the stride, so the first row and the one being written do
  // not overlap and memcpy is enough.
  for (std::size_t row = 1; row < size.height; ++row) std::memcpy(first + row * stride, first, row_bytes);
}

}  // namespace

std::vector<std::uint8_t> copy_region(std::span<const std::uint8_t> source, std::size_t source_width,
                                      std::uint16_t left, std::uint16_t top, std::uint16_t width,
                                      std::uint16_t height) {
  std::vector<std::uint8_t> out;
  copy_region_into(out, source, source_width, left, top, width, height);
  return out;
}

bool Compositor::charge(std::size_t n) {
  // The first test keeps kBudget - n from wrapping, and the second avoids a sum that could
  // overflow. With 200 MiB allocated, a request for 100 MiB is refused because 200 is more than
  // 256 - 100. A refusal changes nothing, so the caller must not refund it.
  if (n > kBudget || allocated_ > kBudget - n) {
    if (logger().should_log(spdlog::level::debug))
      logger().debug("compositor allocation refused: budget exhausted len={} allocated={} budget={}", n, allocated_,
                     kBudget);
    return false;
  }
  allocated_ += n;
  return true;
}

// Returns null for an unknown id. Map nodes do not move, so the pointer outlives the creation or
// deletion of other surfaces, but not the erasing of this one.
const Surface* Compositor::surface(std::uint16_t id) const {
  const auto it = surfaces_.find(id);
  return it == surfaces_.end() ? nullptr : &it->second;
}

const CacheEntry* Compositor::cache_entry(std::uint16_t slot) const {
  const auto it = cache_.find(slot);
  return it == cache_.end() ? nullptr : &it->second;
}

void Compositor::record_dirty(std::uint16_t id, std::uint16_t left, std::uint16_t top, std::uint16_t width,
                              std::uint16_t height) {
  const Surface* s = surface(id);
  if (s == nullptr) return;
  // Callers may pass unclipped sizes, since the edges are cut to the surface here. On a surface
  // 100 wide, left 90 and width 30 become 90..100; a start at 150 becomes 100..100 and is dropped
  // as empty.
  const DirtyRect rect{std::min(left, s->width), std::min(top, s->height), std::min(s->width, add16(left, width)),
                       std::min(s->height, add16(top, height)), id};
  if (rect.left >= rect.right || rect.top >= rect.bottom) return;
  // Pixels are read at end of frame, so a rectangle inside the last recorded one needs no entry:
  // the earlier one will pick up the new drawing too. Only the last entry is compared, which keeps
  // the cost constant however long the list is.
  if (!dirty_.empty()) {
    const DirtyRect& last = dirty_.back();
    if (last.surface_id == id && last.left <= rect.left && last.top <= rect.top && last.right >= rect.right &&
        last.bottom >= rect.bottom)
      return;
  }
  if (!charge(kDirtyRectCharge)) return;
  dirty_.push_back(rect);
}

void Compositor::create_surface(std::uint16_t id, std::uint16_t width, std::uint16_t height) {
  // Tested before the old surface is deleted, so a size out of range leaves the existing one
  // untouched.
  if (width == 0 || height == 0 || width > kMaxSurfaceSide || height > kMaxSurfaceSide) return;
  // Deleting first refunds the old pixels, so a replacement is not charged on top of the surface
  // it replaces.
  delete_surface(id);
  const std::size_t bytes = pixel_bytes(width, height);
  if (!charge(bytes)) return;
  // Fresh pages read as zeros: nothing is cleared here. A large surface's pages come in on the
  // warming thread (`warm_new_surfaces`), in large pages where the system has them.
  core::ZeroedBytes pixels = core::ZeroedBytes::try_allocate(bytes, core::PageSize::Large);
  // A failed allocation shows as a size other than the one asked for. The charge is given back,
  // and no map entry has been made yet.
  if (pixels.size() != bytes) {
    refund(bytes);
    return;
  }
  Surface& s = surfaces_[id];
  s.pixels = std::move(pixels);
  s.width = width;
  s.height = height;
  if (bytes < kWarmFrom) return;
  unwarmed_.push_back(s.pixels);
  // The first picture over the whole surface is composed into a buffer of its size: made now, it
  // is warmed with the surface instead of taking its page faults in that picture.
  std::vector<std::uint8_t> update;
  // The buffer is an optional extra: if memory runs out here, the surface above is already
  // complete and stays queued for warming.
  try {
    core::reserve_in_large_pages(update, bytes);
  } catch (const std::bad_alloc&) {
    return;
  }
  // Taken before the move, which hands over the same allocation and so leaves the span valid. It
  // covers the capacity because the vector's size is still 0.
  const std::span<const std::uint8_t> storage{update.data(), update.capacity()};
  const std::size_t kept = spare_.size();
  keep_spare(std::move(update));
  // keep_spare reports nothing, so a longer list is the sign that it took the buffer. If the
  // charge was refused, the buffer is freed on return from here and must not be queued.
  if (spare_.size() != kept) unwarmed_.push_back(storage);
}

void Compositor::warm_new_surfaces() {
  if (unwarmed_.empty()) return;
  // A surface deleted meanwhile is harmless to the warmer (see PageWarmer).
  warmer_.stop();
  if (!warmer_.start(std::move(unwarmed_))) logger().debug("Surface warm-up not started");
  // A moved-from vector has no promised contents, so it is emptied explicitly before new spans are
  // added.
  unwarmed_.clear();
}

void Compositor::delete_surface(std::uint16_t id) {
  const auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return;
  refund(it->second.pixels.size());
  surfaces_.erase(it);
}

void Compositor::map_surface(std::uint16_t id, const OutputMapping& mapping) {
  const auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return;
  it->second.mapping = mapping;
  // Anything drawn while the surface had no mapping was dropped by compose, so the whole surface
  // has to be sent once it gets one. A new mapping also moves or rescales what was sent before.
  record_dirty(id, 0, 0, it->second.width, it->second.height);
}

void Compositor::solid_fill(std::uint16_t id, const Color& color, std::span<const Rectangle> rectangles) {
  const std::uint8_t pixel[4] = {color.r, color.g, color.b, 0xFF};
  const auto it = surfaces_.find(id);
  for (const Rectangle& r : rectangles) {
    // fill clips for itself and record_dirty clips again, so the raw rectangle can go to both.
    if (it != surfaces_.end()) fill(it->second, r, pixel);
    record_dirty(id, r.left, r.top, sub16(r.right, r.left), sub16(r.bottom, r.top));
  }
}

void Compositor::apply_bitmap(std::uint16_t id, const Rectangle& rectangle, std::span<const std::uint8_t> pixels,
                              std::size_t stride) {
  const std::uint16_t w = sub16(rectangle.right, rectangle.left);
  const std::uint16_t h = sub16(rectangle.bottom, rectangle.top);
  if (const auto it = surfaces_.find(id); it != surfaces_.end()) {
    const Clipped size = clip(rectangle, it->second.width, it->second.height);
    // The packed stride comes from the unclipped width, since that is how the source rows are laid
    // out, while the clipped width limits what is copied. A rectangle 64 wide with 40 columns left
    // on the surface steps 256 bytes per source row and copies 160.
    blit(pixels, stride == 0 ? pixel_bytes(w, 1) : stride, pixel_bytes(size.width, 1), size.height, it->second,
         rectangle.left, rectangle.top);
  }
  record_dirty(id, rectangle.left, rectangle.top, w, h);
}

std::optional<DrawTarget> Compositor::draw_target(std::uint16_t id, const Rectangle& rectangle) {
  const auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return std::nullopt;
  Surface& s = it->second;
  // Such a rectangle is refused rather than clipped, because the caller writes through a bare
  // pointer with no further bounds check here. Nothing is marked dirty either; that is left to
  // mark_drawn.
  if (rectangle.left >= rectangle.right || rectangle.top >= rectangle.bottom || rectangle.right > s.width ||
      rectangle.bottom > s.height)
    return std::nullopt;
  const std::size_t stride = pixel_bytes(s.width, 1);
  return DrawTarget{s.pixels.data() + rectangle.top * stride + std::size_t{rectangle.left} * 4, stride};
}

void Compositor::surface_to_surface(std::uint16_t source_id, std::uint16_t destination_id, const Rectangle& rectangle,
                                    std::span<const Point> points) {
  const auto src_it = surfaces_.find(source_id);
  if (src_it == surfaces_.end()) return;
  const Surface& source = src_it->second;
  const Clipped size = clip(rectangle, source.width, source.height);
  const std::size_t source_stride = pixel_bytes(source.width, 1);

  if (const auto dst_it = surfaces_.find(destination_id); dst_it != surfaces_.end()) {
    Surface& target = dst_it->second;
    const bool same = source_id == destination_id;
    if (same && points.size() == 1) {
      // One copy within a surface: rows in the order that reads each before it is overwritten,
      // memmove for overlap within a row. Same result as through a snapshot.
      const Point p = points.front();
      const std::size_t row_bytes = pixel_bytes(std::min(size.width, sub16(target.width, p.x)), 1);
      const std::size_t rows = std::min(size.height, sub16(target.height, p.y));
      for (std::size_t i = 0; i < rows; ++i) {
        // Moving down, rows go from last to first. Copying 5 rows from row 10 to row 12 starts
        // with 14 to 16; starting with 10 to 12 would overwrite row 12 before it had been read.
        // Moving up or sideways, first to last is right.
        const std::size_t r = p.y > rectangle.top ? rows - 1 - i : i;
        const std::size_t from = (rectangle.top + r) * source_stride + std::size_t{rectangle.left} * 4;
        const std::size_t to = (p.y + r) * source_stride + std::size_t{p.x} * 4;
        if (row_bytes == 0 || from + row_bytes > target.pixels.size() || to + row_bytes > target.pixels.size())
          continue;
        std::memmove(target.pixels.data() + to, target.pixels.data() + from, row_bytes);
      }
    } else {
      // Several copies within one surface read a snapshot; between surfaces the source is not
      // written, so it serves directly.
      std::span<const std::uint8_t> from;
      std::size_t from_stride = source_stride;
      if (same) {
        copy_region_into(snapshot_, source.pixels, source.width, rectangle.left, rectangle.top, size.width,
                         size.height);
        from = snapshot_;
        // The snapshot holds just the clipped region, packed, so its rows are closer together than
        // the surface's.
        from_stride = pixel_bytes(size.width, 1);
      } else {
        const std::size_t offset = rectangle.top * source_stride + std::size_t{rectangle.left} * 4;
        // subspan requires an offset within the span. A rectangle that starts past the surface can
        // exceed that, so the offset is capped; the clipped size is then empty and nothing is
        // copied.
        from = std::span<const std::uint8_t>(source.pixels).subspan(std::min(offset, source.pixels.size()));
      }
      for (const Point& p : points) {
        const std::uint16_t width = std::min(size.width, sub16(target.width, p.x));
        const std::uint16_t height = std::min(size.height, sub16(target.height, p.y));
        blit(from, from_stride, pixel_bytes(width, 1), height, target, p.x, p.y);
      }
    }
  }
  for (const Point& p : points) record_dirty(destination_id, p.x, p.y, size.width, size.height);
}

void Compositor::surface_to_cache(std::uint16_t id, std::uint16_t slot, const Rectangle& rectangle) {
  const auto it = surfaces_.find(id);
  if (it == surfaces_.end()) return;
  const Surface& s = it->second;
  const Clipped size = clip(rectangle, s.width, s.height);
  const std::size_t bytes = pixel_bytes(size.width, size.height);
  auto entry = cache_.find(slot);
  if (entry != cache_.end()) {
    // The old bytes are refunded before the new ones are charged, so refilling a slot at the same
    // size needs no extra budget.
    refund(entry->second.pixels.size());
    // Only a buffer no larger than the charge is kept, so that what the slot holds stays charged.
    if (entry->second.pixels.capacity() > bytes) std::vector<std::uint8_t>().swap(entry->second.pixels);
  }
  if (!charge(bytes)) {
    // The old contents are no longer charged at this point, so the entry goes instead of staying
    // on uncounted.
    if (entry != cache_.end()) cache_.erase(entry);
    return;
  }
  if (entry == cache_.end()) entry = cache_.try_emplace(slot).first;
  copy_region_into(entry->second.pixels, s.pixels, s.width, rectangle.left, rectangle.top, size.width, size.height);
  entry->second.width = size.width;
  entry->second.height = size.height;
}

void Compositor::cache_to_surface(std::uint16_t slot, std::uint16_t id, std::span<const Point> points) {
  const auto entry_it = cache_.find(slot);
  if (entry_it == cache_.end()) {
    if (logger().should_log(spdlog::level::debug))
      logger().debug("CacheToSurface for an empty cache slot cache_slot={} surface_id={}", slot, id);
    return;
  }
  const CacheEntry& entry = entry_it->second;
  if (const auto it = surfaces_.find(id); it != surfaces_.end()) {
    Surface& target = it->second;
    for (const Point& p : points) {
      const std::uint16_t width = std::min(entry.width, sub16(target.width, p.x));
      const std::uint16_t height = std::min(entry.height, sub16(target.height, p.y));
      // Rows step by the entry's full width even when the target's right edge cuts what is copied,
      // or each row after the first would start at the wrong pixel.
      blit(entry.pixels, pixel_bytes(entry.width, 1), pixel_bytes(width, 1), height, target, p.x, p.y);
    }
  }
  for (const Point& p : points) record_dirty(id, p.x, p.y, entry.width, entry.height);
}

void Compositor::evict_cache_entry(std::uint16_t slot) {
  const auto it = cache_.find(slot);
  if (it == cache_.end()) return;
  refund(it->second.pixels.size());
  cache_.erase(it);
}

void Compositor::reset(std::uint32_t width, std::uint32_t height) {
  // Capped to 16 bits because the edges of an update are stored in that width; compose clips
  // against these values.
  output_width_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 0xFFFF));
  output_height_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 0xFFFF));
  surfaces_.clear();
  dirty_.clear();
  pending_.clear();
  // Surfaces, dirty rectangles and pending updates were dropped without single refunds, so the
  // total is rebuilt from what survives: the spare buffers and the cache entries.
  allocated_ = spare_bytes_;
  for (const auto& [slot, entry] : cache_) allocated_ += entry.pixels.size();
}

void Compositor::keep_spare(std::vector<std::uint8_t>&& buffer) {
  const std::size_t bytes = buffer.capacity();
  // On refusal the buffer is not moved from and stays with the caller, to be freed there.
  if (bytes == 0 || !charge(bytes)) return;
  spare_bytes_ += bytes;
  spare_.push_back(std::move(buffer));
}

// The next kept buffer, if it is not more than twice the size asked for; else a new one.
std::vector<std::uint8_t> Compositor::take_spare(std::size_t bytes) {
  if (next_spare_ == spare_.size()) return {};
  std::vector<std::uint8_t> buffer = std::move(spare_[next_spare_++]);
  // Read after the move, when the capacity belongs to the local buffer. The charge as a spare ends
  // here, since compose has already charged the update that will use it.
  spare_bytes_ -= buffer.capacity();
  refund(buffer.capacity());
  // Bounds the memory an update can hold beyond its charge. For 4000 bytes, a capacity of 8000 is
  // reused and one of 10000 is freed. A buffer that is too small is still returned, and grows when
  // it is filled.
  if (buffer.capacity() / 2 > bytes) return {};
  return buffer;
}

std::optional<OutputUpdate> Compositor::compose(const DirtyRect& d) {
  const auto it = surfaces_.find(d.surface_id);
  if (it == surfaces_.end() || !it->second.mapping) return std::nullopt;
  const Surface& s = it->second;
  const OutputMapping& m = *s.mapping;
  if (m.target_width == 0 || m.target_height == 0) return std::nullopt;

  // Edges scaled to the target size, rounding up, then moved to the output and clipped there.
  auto scale = [](std::uint64_t edge, std::uint64_t target, std::uint64_t size) {
    // Rounding up matches the lookup below, which rounds down. For a surface 100 wide shown at
    // 150, edge 33 becomes 50: output column 50 reads source column 33, and column 49 reads 32.
    // Neighbouring rectangles share an edge and so meet without gap or overlap. The divisor is not
    // 0, as create_surface refuses empty sides.
    return std::min<std::uint64_t>((edge * target + size - 1) / size, 0xFFFFFFFF);
  };
  const std::uint64_t l = scale(d.left, m.target_width, s.width);
  const std::uint64_t r = scale(d.right, m.target_width, s.width);
  const std::uint64_t t = scale(d.top, m.target_height, s.height);
  const std::uint64_t b = scale(d.bottom, m.target_height, s.height);
  const std::uint32_t left = add32(l, m.origin_x);
  const std::uint32_t top = add32(t, m.origin_y);
  const std::uint32_t right = std::min<std::uint32_t>(add32(r, m.origin_x), output_width_);
  const std::uint32_t bottom = std::min<std::uint32_t>(add32(b, m.origin_y), output_height_);
  // Past this test all four edges are at most 65535, because right and bottom are capped by the
  // output size, so the 16-bit casts below lose nothing.
  if (left >= right || top >= bottom) return std::nullopt;
  const auto ow = static_cast<std::uint16_t>(right - left);
  const auto oh = static_cast<std::uint16_t>(bottom - top);
  if (!charge(pixel_bytes(ow, oh))) return std::nullopt;

  OutputUpdate update;
  update.left = static_cast<std::uint16_t>(left);
  update.top = static_cast<std::uint16_t>(top);
  update.right = static_cast<std::uint16_t>(right);
  update.bottom = static_cast<std::uint16_t>(bottom);
  update.data = take_spare(pixel_bytes(ow, oh));
  if (m.target_width == s.width && m.target_height == s.height) {
    // Clipping to the output cuts only the right and bottom, so the rectangle's own top-left
    // corner is still the first source pixel.
    copy_region_into(update.data, s.pixels, s.width, d.left, d.top, ow, oh);
    return update;
  }

  // Nearest neighbour: each output pixel takes the source pixel its position scales down to.
  update.data.assign(pixel_bytes(ow, oh), 0);
  const std::uint64_t x_offset = left > m.origin_x ? left - m.origin_x : 0;
  const std::uint64_t y_offset = top > m.origin_y ? top - m.origin_y : 0;
  // The source columns are the same for each row, so their divisions are done once. With a width
  // of 100 shown at 150 and an offset of 50, the first three columns read 33, 34 and 34.
  scaled_columns_.resize(ow);
  for (std::size_t c = 0; c < ow; ++c)
    scaled_columns_[c] =
        static_cast<std::uint32_t>(std::min<std::uint64_t>((c + x_offset) * s.width / m.target_width, 0xFFFF));
  const std::size_t stride = pixel_bytes(s.width, 1);
  for (std::size_t y = 0; y < oh; ++y) {
    const std::size_t source_row = std::min<std::uint64_t>((y + y_offset) * s.height / m.target_height, 0xFFFF);
    std::uint8_t* out = update.data.data() + y * pixel_bytes(ow, 1);
    for (std::size_t c = 0; c < ow; ++c) {
      const std::size_t at = source_row * stride + std::size_t{scaled_columns_[c]} * 4;
      if (at + 4 <= s.pixels.size()) std::memcpy(out + c * 4, s.pixels.data() + at, 4);
    }
  }
  return update;
}

void Compositor::end_frame() {
  // frame_ is empty between calls, so the swap leaves dirty_ empty and both lists keep their
  // capacity.
  frame_.swap(dirty_);
  // Refunded before composing, which leaves that room for the updates' own charges.
  refund(kDirtyRectCharge * frame_.size());
  for (const DirtyRect& rect : frame_)
    if (auto update = compose(rect)) pending_.push_back(std::move(*update));
  frame_.clear();
}

void Compositor::take_output(std::vector<OutputUpdate>& updates) {
  std::size_t bytes = 0;
  for (const OutputUpdate& u : pending_) bytes += u.data.size();
  // Matches what compose charged, the data size and not the capacity. It comes before the returned
  // buffers are charged below, so that they can use the room.
  refund(bytes);
  // Buffers not taken since the last delivery stay first, then come the ones handed back.
  spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(next_spare_));
  next_spare_ = 0;
  for (OutputUpdate& u : updates) keep_spare(std::move(u.data));
  // Must follow the loop above, which saves the buffers; those refused by the budget are freed
  // here. After the swap, pending_ has the caller's emptied list and its capacity.
  updates.clear();
  updates.swap(pending_);
}

}  // namespace tessel::egfx
