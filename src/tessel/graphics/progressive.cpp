/*
 * Decodes progressive tile messages into 64x64 RGBA tiles, keeping each tile's coefficients so
 * that later passes can refine them. A call parses the message, finds or builds the surface's tile
 * grid, and handles each region in turn: clip, check tiles, run them, then emit the frame's tiles
 * that meet the clip. Checks, memory charges and slot allocation happen in tile order on the
 * calling thread, so the part that may run on workers touches only per-tile data. Grids, states,
 * references and pooled output share one memory budget. Returned tiles live in a buffer that the
 * next call reuses.
 */
#include "tessel/graphics/progressive.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "tessel/graphics/dwt.hpp"
#include "tessel/graphics/dwt_extrapolate.hpp"
#include "tessel/graphics/progressive_bands.hpp"
#include "tessel/graphics/progressive_color.hpp"
#include "tessel/graphics/quantization.hpp"
#include "tessel/graphics/worker_pool.hpp"

namespace tessel::graphics::progressive {

namespace {

using pdu::rfx::ComponentCodecQuant;
using pdu::rfx::ProgressiveRegion;
using pdu::rfx::TileFirst;
using pdu::rfx::TileSimple;
using pdu::rfx::TileUpgrade;

// At 64 pixels a tile this allows 512 tiles a side, so a grid has at most 262144 slots.
constexpr std::uint16_t kMaxGridSurface = 32768;
// Selects bit positions of 0 without a table lookup. Simple tiles, which carry no quality of their
// own, are given this value too.
constexpr std::uint8_t kFullQuality = 0xFF;

// What the decoder is charged for each thing it keeps.
constexpr std::size_t kGridSlotBytes = sizeof(std::unique_ptr<TileState>) + sizeof(std::uint32_t) + 1;
constexpr std::size_t kTileStateBytes = sizeof(TileState);
constexpr std::size_t kReferenceBytes = sizeof(ReferenceCoefficients) + 64;  // with its map node
// Charged once when a tile joins the output pool and refunded when trim_buffers drops it, not for
// each use of a slot.
constexpr std::size_t kOutputTileBytes = kTilePixelBytes + sizeof(DecodedTile);

// Regions with fewer tiles than this decode on the calling thread: handing tiles to workers would
// cost more than it saves.
constexpr std::size_t kParallelTileThreshold = 32;
constexpr std::size_t kMaxDefaultWorkers = 3;

// A limit of 0 workers makes decode_tiles run everything on the calling thread.
std::size_t default_workers() { return default_worker_count(kMaxDefaultWorkers); }

// Used on the sum of two 16-bit values, which fits 32 bits: 30000 + 10000 = 40000 becomes 32767
// instead of wrapping to a negative number.
std::int16_t saturate(std::int32_t v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }

// x sits in the high half, so sorted keys run column by column: (0, 5) is 5 and comes before (1,
// 0), which is 65536. clear_frame_tiles and process_region take keys apart the same way.
std::uint32_t position_key(std::uint16_t x, std::uint16_t y) { return std::uint32_t{x} << 16 | y; }

// The tile's pixel buffer must already have its full size, which output_slot gives it when the
// tile joins the pool.
std::span<std::uint8_t, kTilePixelBytes> pixels_of(DecodedTile& tile) {
  return std::span<std::uint8_t, kTilePixelBytes>(tile.pixels.data(), kTilePixelBytes);
}

// Component quantisation in wire nibble order.
BitPositions nibbles(const ComponentCodecQuant& q) {
  // The order goes from the coarsest level to the finest, and the code that applies these values
  // to bands relies on it.
  return {q.ll3, q.hl3, q.lh3, q.hh3, q.hl2, q.lh2, q.hh2, q.hl1, q.lh1, q.hh1};
}

ProgressiveDecodeError error(auto variant) { return ProgressiveDecodeError{std::move(variant)}; }

// The bit positions that a quality selects: 255 means all 0, anything else an entry of the
// region's progressive quantisation.
ProgressiveResult<std::array<BitPositions, 3>> bit_positions_for(const ProgressiveRegion& region,
                                                                 std::uint8_t quality) {
  // Tested before the table lookup, so 255 works even when the region's table is empty.
  if (quality == kFullQuality) return std::array<BitPositions, 3>{};
  // Valid indices run from 0 to size - 1: quality 3 with a table of 3 entries is refused.
  if (quality >= region.quant_prog_vals.size()) {
    return std::unexpected(error(ProgressiveDecodeError::InvalidQuantIndex{quality, region.quant_prog_vals.size()}));
  }
  const auto& q = region.quant_prog_vals[quality];
  return std::array<BitPositions, 3>{nibbles(q.y), nibbles(q.cb), nibbles(q.cr)};
}

// The sign of each of the 4096 coefficients: the value clamped to -1..1 and narrowed.
void record_signs(const std::int16_t* c, std::int8_t* signs) {
#ifdef __SSE2__
  // Sixteen coefficients go through each round, so the loop needs no scalar tail as long as the
  // count is a multiple of 16.
  static_assert(kTileCoefficients % 16 == 0);
  const __m128i one = _mm_set1_epi16(1), minus_one = _mm_set1_epi16(-1);
  for (std::size_t i = 0; i < kTileCoefficients; i += 16) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 8));
    // The pack narrows with saturation, which would turn 300 into 127. Clamping to -1..1 first is
    // what makes the result a sign.
    const __m128i s = _mm_packs_epi16(_mm_max_epi16(_mm_min_epi16(lo, one), minus_one),
                                      _mm_max_epi16(_mm_min_epi16(hi, one), minus_one));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(signs + i), s);
  }
#else
  // The two comparisons give 1 - 0, 0 - 0 or 0 - 1, so -7 yields -1 and 0 stays 0, matching the
  // vector path.
  for (std::size_t i = 0; i < kTileCoefficients; ++i) signs[i] = static_cast<std::int8_t>((c[i] > 0) - (c[i] < 0));
#endif
}

// Copies a tile's coefficients to its reference. The reference is read only by a later
// difference tile at the same place, if ever: on x86 it is written past the caches, which spares
// reading in the lines it overwrites and keeps the decode's working set in them.
void store_reference(const ReferenceCoefficients& from, ReferenceCoefficients& to) {
#ifdef __SSE2__
  // Streaming stores fault on addresses that are not 16-byte aligned. Testing the first component
  // is enough: the next two follow at multiples of a size that the assertion below keeps divisible
  // by 64. Other addresses fall through to the plain copy.
  if (reinterpret_cast<std::uintptr_t>(to.data()) % alignof(__m128i) == 0) {
    static_assert(sizeof(Coefficients) % (4 * sizeof(__m128i)) == 0);
    constexpr std::size_t kVectors = sizeof(Coefficients) / sizeof(__m128i);
    for (std::size_t c = 0; c < 3; ++c) {
      const auto* in = reinterpret_cast<const __m128i*>(from[c].data());
      auto* out = reinterpret_cast<__m128i*>(to[c].data());
      // Each round moves four vectors, 64 bytes, which is the usual x86 cache line, so the stores
      // can combine into whole lines.
      for (std::size_t i = 0; i < kVectors; i += 4) {
        const __m128i a = _mm_loadu_si128(in + i), b = _mm_loadu_si128(in + i + 1);
        const __m128i d = _mm_loadu_si128(in + i + 2), e = _mm_loadu_si128(in + i + 3);
        _mm_stream_si128(out + i, a);
        _mm_stream_si128(out + i + 1, b);
        _mm_stream_si128(out + i + 2, d);
        _mm_stream_si128(out + i + 3, e);
      }
    }
    // Streaming stores are weakly ordered: fence them before the tile is handed back.
    _mm_sfence();
    return;
  }
#endif
  to = from;
}

// Works in place on c; temp is only working space and its contents on entry do not matter.
void inverse_transform(std::span<std::int16_t, kTileCoefficients> c, std::span<std::int16_t, kTileCoefficients> temp,
                       bool extrapolate) {
  if (!extrapolate) {
    dwt::decode(c, temp);
    return;
  }
  const std::span<std::int16_t> all(c);
  // The levels are undone from the smallest up, because each result is the low band of the next
  // level. 9 + 8 gives a 17x17 block, 17 + 16 gives 33x33, and 33 + 31 gives the 64x64 tile. The
  // offsets count back from the end: 4096 - 17 * 17 = 3807 and 4096 - 33 * 33 = 3007. Running them
  // in another order would feed undecoded data to a level.
  dwt_extrapolate::decode_block(all.subspan(3807), temp, 9, 8);
  dwt_extrapolate::decode_block(all.subspan(3007), temp, 17, 16);
  dwt_extrapolate::decode_block(all, temp, 33, 31);
}

}  // namespace

// ---- errors ----

ProgressiveDecodeError ProgressiveDecodeError::from_pdu(core::DecodeError e) {
  // The cause is held through a shared pointer to const, so copies of the error share one source
  // object.
  return {Pdu{std::make_shared<const tessel::error::BoxedSource<core::DecodeError>>(std::move(e))}};
}
ProgressiveDecodeError ProgressiveDecodeError::from_rlgr(rlgr::RlgrError e) {
  return {Rlgr{std::make_shared<const tessel::error::BoxedSource<rlgr::RlgrError>>(std::move(e))}};
}
ProgressiveDecodeError ProgressiveDecodeError::from_srl(srl::SrlDecodeError e) {
  return {Srl{std::make_shared<const tessel::error::BoxedSource<srl::SrlDecodeError>>(std::move(e))}};
}

// Gives a one-line message without the wrapped cause; callers that want the cause follow source().
// The bool is ignored.
void ProgressiveDecodeError::write_text(std::string& out, bool) const {
  auto pos = [&](std::uint16_t x, std::uint16_t y) { out += '(' + std::to_string(x) + ", " + std::to_string(y) + ')'; };
  if (is<Pdu>()) {
    out += "progressive block stream does not decode";
  } else if (is<Rlgr>()) {
    out += "progressive first pass does not decode";
  } else if (is<Srl>()) {
    out += "progressive upgrade pass does not decode";
  } else if (const auto* m = get<MissingBlock>()) {
    out += "missing progressive ";
    out += m->block;
    out += " block";
  } else if (const auto* t = get<TileOutOfBounds>()) {
    out += "tile ";
    pos(t->x_idx, t->y_idx);
    out += " outside the surface's tile grid";
  } else if (const auto* q = get<InvalidQuantIndex>()) {
    out += "quantisation index " + std::to_string(q->index) + " outside a table of " + std::to_string(q->table_len);
  } else if (const auto* r = get<MissingTileReference>()) {
    out += "difference tile ";
    pos(r->x_idx, r->y_idx);
    out += " has no reference";
  } else if (const auto* s = get<SurfaceTooLarge>()) {
    out += "surface " + std::to_string(s->width) + "x" + std::to_string(s->height) + " too large for a tile grid";
  } else if (const auto* b = get<MemoryBudgetExceeded>()) {
    out += "progressive decoder would hold " + std::to_string(b->needed) + " bytes, its budget is " +
           std::to_string(b->budget);
  }
}

// Prints the variant's name with its fields, such as "TileOutOfBounds { x_idx: 3, y_idx: 7 }". The
// three wrapping variants print the debug form of their cause in parentheses instead.
void ProgressiveDecodeError::write_debug(std::string& out) const {
  auto boxed = [&](const char* name, const tessel::error::Source& e) {
    out += name;
    out += '(';
    e.write_debug(out);
    out += ')';
  };
  auto pair = [&](const char* name, const char* a, std::size_t va, const char* b, std::size_t vb) {
    out += std::string(name) + " { " + a + ": " + std::to_string(va) + ", " + b + ": " + std::to_string(vb) + " }";
  };
  if (const auto* p = get<Pdu>()) {
    boxed("Pdu", *p->error);
  } else if (const auto* r = get<Rlgr>()) {
    boxed("Rlgr", *r->error);
  } else if (const auto* s = get<Srl>()) {
    boxed("Srl", *s->error);
  } else if (const auto* m = get<MissingBlock>()) {
    out += "MissingBlock(\"";
    out += m->block;
    out += "\")";
  } else if (const auto* t = get<TileOutOfBounds>()) {
    pair("TileOutOfBounds", "x_idx", t->x_idx, "y_idx", t->y_idx);
  } else if (const auto* q = get<InvalidQuantIndex>()) {
    pair("InvalidQuantIndex", "index", q->index, "table_len", q->table_len);
  } else if (const auto* r = get<MissingTileReference>()) {
    pair("MissingTileReference", "x_idx", r->x_idx, "y_idx", r->y_idx);
  } else if (const auto* s = get<SurfaceTooLarge>()) {
    pair("SurfaceTooLarge", "width", s->width, "height", s->height);
  } else if (const auto* b = get<MemoryBudgetExceeded>()) {
    pair("MemoryBudgetExceeded", "needed", b->needed, "budget", b->budget);
  }
}

// The pointer is borrowed from the error's shared pointer, so it stays valid only while this error
// or a copy of it lives. Variants that wrap nothing return null.
const tessel::error::Source* ProgressiveDecodeError::source() const {
  if (const auto* p = get<Pdu>()) return p->error.get();
  if (const auto* r = get<Rlgr>()) return r->error.get();
  if (const auto* s = get<Srl>()) return s->error.get();
  return nullptr;
}

std::string ProgressiveDecodeError::to_string() const {
  std::string out;
  write_text(out, false);
  return out;
}

std::string ProgressiveDecodeError::debug() const {
  std::string out;
  write_debug(out);
  return out;
}

// ---- tiles ----

std::expected<void, rlgr::RlgrError> decode_first_pass_to_dwtq(core::Bytes data, const BitPositions& bit_positions,
                                                               bool extrapolate,
                                                               std::span<std::int16_t, 4096> coefficients,
                                                               std::span<std::int8_t, 4096> signs) {
  // A stream that does not decode returns here, before the signs are touched.
  if (auto r = rlgr::decode(rlgr::kRlgr1, data, coefficients); !r) return r;
  const auto& bands = progressive_bands::layout(extrapolate);
  const auto& ll3 = bands[progressive_bands::kLl3];
  // LL3 arrives as differences from the previous coefficient, so a running sum restores it: 5, 2,
  // -1 becomes 5, 7, 6. The first value is absolute, hence the start at the second. This must
  // precede the shift, as the differences were taken on unshifted values.
  for (std::size_t i = ll3.first + 1; i < ll3.first + ll3.count; ++i) {
    coefficients[i] = static_cast<std::int16_t>(coefficients[i] + coefficients[i - 1]);
  }
  quantization::shift_bands_saturated(detected_simd_level(), coefficients, bit_positions, extrapolate);
  // Signs are taken from this pass's own values, before the caller adds any reference. Upgrade
  // passes read them to interpret their streams, so they must not reflect the sum.
  record_signs(coefficients.data(), signs.data());
  return {};
}

// Starts a tile's progression, or restarts it when the tile already had passes. A null reference
// means the coefficients stand alone; otherwise they are added to the reference component by
// component.
ProgressiveResult<void> TileState::decode_first_with_difference(const FirstPass& pass,
                                                                const ReferenceCoefficients* reference) {
  for (std::size_t c = 0; c < 3; ++c) {
    if (auto r =
            decode_first_pass_to_dwtq(pass.data[c], pass.bit_positions[c], pass.extrapolate, coefficients[c], signs[c]);
        !r) {
      return std::unexpected(ProgressiveDecodeError::from_rlgr(std::move(r).error()));
    }
    if (reference != nullptr) {
      const Coefficients& ref = (*reference)[c];
      // The sum saturates rather than wraps, since both operands can span the full 16-bit range.
      for (std::size_t i = 0; i < kTileCoefficients; ++i) coefficients[c][i] = saturate(coefficients[c][i] + ref[i]);
    }
  }
  // Setting the count to 1 rather than adding to it discards the earlier progression, and it is
  // what lets prepare_tile accept upgrades for this tile.
  pass_count = 1;
  quant_indices = pass.quant_indices;
  quality = pass.quality;
  bit_positions = pass.bit_positions;
  component_quant = pass.component_quant;
  difference = reference != nullptr ? 1 : 0;
  extrapolate = pass.extrapolate ? 1 : 0;
  return {};
}

// Refines the coefficients from the bit positions reached so far to those of the pass and returns
// the new pass count. The tile must have had a first pass, which prepare_tile checks.
std::expected<std::uint16_t, srl::SrlDecodeError> TileState::decode_upgrade(const UpgradePass& pass) {
  // Only the SRL streams can fail, and they read nothing but the signs: decoding all three first
  // leaves the state untouched on failure, as a pass on a copy would, without copying it.
  std::array<srl::SrlValues, 3> values;
  // The layout comes from the tile's state and not from the pass, because the bands must be split
  // as they were in the first pass.
  const bool extrapolated = extrapolate != 0;
  for (std::size_t c = 0; c < 3; ++c) {
    if (auto r = srl::decode_srl_phase(pass.srl[c], bit_positions[c], pass.bit_positions[c], extrapolated, signs[c],
                                       values[c]);
        !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  // From here on nothing can fail. The refinement needs both the old and the new bit positions, so
  // the state's copy may be replaced only after all three components are done.
  for (std::size_t c = 0; c < 3; ++c) {
    srl::refine(pass.raw[c], bit_positions[c], pass.bit_positions[c], extrapolated, coefficients[c], signs[c],
                values[c]);
  }
  bit_positions = pass.bit_positions;
  quality = pass.quality;
  // The count stops at 65535. Wrapping to 0 would make prepare_tile treat the tile as having no
  // first pass and skip its upgrades.
  if (pass_count < 0xFFFF) ++pass_count;
  return pass_count;
}

// Leaves the state unchanged, so a tile can be rebuilt as often as needed and still take further
// upgrades.
void TileState::reconstruct_to_rgba(std::span<std::uint8_t, kTilePixelBytes> out) const {
  // Every value of the planes is written by the dequantisation, straight from the state.
  std::array<Coefficients, 3> planes;
  Coefficients temp;
  const SimdLevel level = detected_simd_level();
  for (std::size_t c = 0; c < 3; ++c) {
    // Dequantising into separate planes matters because the inverse transform overwrites its
    // input, while the state's coefficients must survive for the next pass.
    quantization::dequantize_component_ccq(level, coefficients[c], planes[c], component_quant[c], extrapolate != 0);
    inverse_transform(planes[c], temp, extrapolate != 0);
  }
  color_conversion::progressive_ycbcr_to_rgba(planes[0], planes[1], planes[2], out);
}

void ProgressiveContext::clear_frame_tiles() {
  // Only the listed positions are reset, so the cost follows the tiles used and not the size of
  // the grid. The keys are turned back into row-major slots with the current width, so the list
  // must be emptied whenever the grid changes shape, as drop_grid does.
  for (std::uint32_t key : frame_tiles) in_frame[std::size_t{grid_width} * (key & 0xFFFF) + (key >> 16)] = 0;
  frame_tiles.clear();
  // An empty list counts as sorted; decode_tiles clears the flag when a key arrives out of order.
  frame_tiles_sorted = true;
}

// ---- decoder ----

// Buffers reused by every call. The output tiles of a call are the first `emitted` entries of
// `output`. A region decodes its tiles into the slots after them, reconstructs earlier tiles of
// the frame into further slots, and then puts the slots it emits in order right after the
// earlier output (`order`, with `slot_at` and `pos_of` tracking the swaps). The pool shrinks back
// to what the previous call used.
struct ProgressiveDecoder::Scratch {
  std::vector<DecodedTile> output;
  std::size_t emitted = 0;
  std::size_t next = 0;                                                 // first free slot
  std::size_t used = 0;                                                 // most slots taken at once in this call
  std::vector<std::pair<std::uint32_t, std::uint32_t>> region_entries;  // position key, slot
  // Jobs refer to output tiles by slot index, because a pointer would dangle when `output` grows.
  std::vector<TileJob> jobs;
  // Sorted position keys of one region, used only to detect a repeated position.
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> order;
  // slot_at[i] is the original slot whose tile now sits at place i, and pos_of is its inverse.
  // Both count from the region's first slot and must be updated together on each swap.
  std::vector<std::uint32_t> slot_at;
  std::vector<std::uint32_t> pos_of;
  std::vector<pdu::rfx::ProgressiveBlock> blocks;  // the message's blocks come first
  // The region's rectangles cut to the surface and merged. Workers read it while drawing, so it
  // must not change while tiles run.
  Region clip;
  std::vector<pdu::InclusiveRectangle> clip_scratch;
  // The part of the clip inside the tile being emitted, overwritten for each tile.
  Region tile_clip;
  std::optional<DrawSurface> surface;  // the call's
  // Made on the first region decoded in parallel, and kept.
  std::unique_ptr<WorkerPool> pool;
};

ProgressiveDecoder::ProgressiveDecoder(std::size_t memory_budget)
    : memory_budget_(memory_budget), worker_limit_(default_workers()), scratch_(std::make_unique<Scratch>()) {}
// The move operations and the destructor are defined here because they need the complete Scratch
// type. A moved-from decoder has no scratch and must not decode.
ProgressiveDecoder::ProgressiveDecoder(ProgressiveDecoder&&) noexcept = default;
ProgressiveDecoder& ProgressiveDecoder::operator=(ProgressiveDecoder&&) noexcept = default;
ProgressiveDecoder::~ProgressiveDecoder() = default;

ProgressiveResult<void> ProgressiveDecoder::charge(std::size_t bytes) {
  // Comparing with what is left avoids overflow in the sum and relies on the use staying within
  // the budget. With a budget of 100 and 90 in use, asking for 20 fails, reports 110 needed and
  // leaves the count at 90.
  if (bytes > memory_budget_ - memory_in_use_) {
    return std::unexpected(error(ProgressiveDecodeError::MemoryBudgetExceeded{memory_in_use_ + bytes, memory_budget_}));
  }
  memory_in_use_ += bytes;
  return {};
}

// The count stops at 0 instead of wrapping to a huge value, which would break the subtraction in
// charge.
void ProgressiveDecoder::refund(std::size_t bytes) { memory_in_use_ -= std::min(bytes, memory_in_use_); }

// Until end_frame, positions decoded by one decode_bitmap call stay listed for the next, so a
// later call's regions can emit them again.
void ProgressiveDecoder::begin_frame() {
  for (auto& [key, context] : contexts_) context.clear_frame_tiles();
  in_frame_ = true;
}

void ProgressiveDecoder::end_frame() {
  for (auto& [key, context] : contexts_) context.clear_frame_tiles();
  in_frame_ = false;
}

void ProgressiveDecoder::drop_grid(ProgressiveContext& context) {
  std::size_t states = 0;
  // Refunds what context_for charged for the slots and what prepare_tile charged for each state,
  // so it has to count the states before the grid is emptied.
  for (const auto& slot : context.grid) states += slot != nullptr;
  refund(states * kTileStateBytes + context.grid.size() * kGridSlotBytes);
  // Swapping with an empty container gives the memory back; clear() would keep the capacity
  // although its charge has been refunded.
  decltype(context.grid)().swap(context.grid);
  decltype(context.in_frame)().swap(context.in_frame);
  decltype(context.frame_tiles)().swap(context.frame_tiles);
  context.frame_tiles_sorted = true;
  context.grid_width = context.grid_height = 0;
}

void ProgressiveDecoder::delete_context(std::uint16_t surface_id, std::uint32_t codec_context_id) {
  // References are keyed by surface and not by codec context, so they stay. An unknown context is
  // ignored.
  const auto it = contexts_.find({surface_id, codec_context_id});
  if (it == contexts_.end()) return;
  drop_grid(it->second);
  contexts_.erase(it);
}

void ProgressiveDecoder::delete_surface(std::uint16_t surface_id) {
  // Keys sort by surface first, so the surface's contexts form one run starting at codec context
  // 0. The references below are walked the same way.
  for (auto it = contexts_.lower_bound({surface_id, 0}); it != contexts_.end() && it->first.first == surface_id;) {
    drop_grid(it->second);
    it = contexts_.erase(it);
  }
  for (auto it = references_.lower_bound({surface_id, 0, 0});
       it != references_.end() && std::get<0>(it->first) == surface_id;) {
    refund(kReferenceBytes);
    it = references_.erase(it);
  }
  // With the contexts and this flag gone, the next message for the surface must bring its own
  // context block.
  surface_flags_.erase(surface_id);
}

ProgressiveResult<ProgressiveContext*> ProgressiveDecoder::context_for(const ContextKey& key, std::uint16_t width,
                                                                       std::uint16_t height, std::uint8_t extrapolate) {
  // Rounds up to whole tiles: a width of 1920 gives 30 and a height of 1080 gives 17, the last row
  // being partly used.
  const auto gw = static_cast<std::uint16_t>((std::uint32_t{width} + 63) / 64);
  const auto gh = static_cast<std::uint16_t>((std::uint32_t{height} + 63) / 64);
  auto it = contexts_.find(key);
  // The comparison is in tiles, not pixels. Going from 1900 to 1920 wide keeps 30 columns and all
  // tile states, while a change in the tile count rebuilds the grid and loses them.
  if (it == contexts_.end() || it->second.grid_width != gw || it->second.grid_height != gh) {
    if (width > kMaxGridSurface || height > kMaxGridSurface) {
      return std::unexpected(error(ProgressiveDecodeError::SurfaceTooLarge{width, height}));
    }
    // The old grid goes before the new one is charged, so its bytes count towards the new one. If
    // that charge still fails, the emptied context is removed as well.
    if (it != contexts_.end()) drop_grid(it->second);
    const std::size_t slots = std::size_t{gw} * gh;
    if (auto r = charge(slots * kGridSlotBytes); !r) {
      if (it != contexts_.end()) contexts_.erase(it);
      return std::unexpected(std::move(r).error());
    }
    if (it == contexts_.end()) it = contexts_.emplace(key, ProgressiveContext{}).first;
    ProgressiveContext& context = it->second;
    context.grid.resize(slots);
    context.in_frame.assign(slots, 0);
    // in_frame lets each position into the list once, so it cannot outgrow this reservation.
    // kGridSlotBytes already includes one key and one flag per slot.
    context.frame_tiles.reserve(slots);
    context.grid_width = gw;
    context.grid_height = gh;
  }
  // Applies to first passes from now on. Tiles already decoded keep the layout stored in their own
  // state.
  it->second.extrapolate = extrapolate;
  return &it->second;
}

// Runs at the start of a call and ends the life of the tiles returned by the previous one. If the
// pool holds 100 tiles and that call took at most 40 at once, 60 are dropped and refunded.
void ProgressiveDecoder::trim_buffers() {
  Scratch& s = *scratch_;
  if (s.output.size() > s.used) {
    refund((s.output.size() - s.used) * kOutputTileBytes);
    s.output.resize(s.used);
  }
  s.emitted = s.next = s.used = 0;
}

// Hands out the next free slot, growing the pool only when none is left. Growth can move the whole
// vector, so take references into `output` only after the last slot is taken; decode_tiles does
// this by preparing all its jobs before it runs them.
ProgressiveResult<std::size_t> ProgressiveDecoder::output_slot() {
  Scratch& s = *scratch_;
  if (s.next == s.output.size()) {
    TESSEL_TRY(charge(kOutputTileBytes));
    s.output.emplace_back().pixels.resize(kTilePixelBytes);
  }
  // Tracks the peak rather than the final count, since slots that a region does not emit are
  // handed out again to the next one.
  s.used = std::max(s.used, s.next + 1);
  return s.next++;
}

// Checks a tile and takes what it needs (its state, its reference's room, an output slot) in
// tile order; nullopt for an upgrade of a tile without a first pass.
ProgressiveResult<std::optional<ProgressiveDecoder::TileJob>> ProgressiveDecoder::prepare_tile(
    std::uint16_t surface_id, ProgressiveContext& context, const ProgressiveRegion& region,
    const pdu::rfx::ProgressiveTile& tile) {
  const auto [x, y] = std::visit([](const auto& t) { return std::pair{t.x_index, t.y_index}; }, tile.value);
  if (x >= context.grid_width || y >= context.grid_height) {
    return std::unexpected(error(ProgressiveDecodeError::TileOutOfBounds{x, y}));
  }
  const TileUpgrade* upgrade = tile.get<TileUpgrade>();
  // Upgrades carry no flags and count as 0, so the difference test below does not apply to them.
  const std::uint8_t flags = std::visit(
      [](const auto& t) -> std::uint8_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(t)>, TileUpgrade>) {
          return 0;
        } else {
          return t.flags;
        }
      },
      tile.value);
  auto reference = references_.find({surface_id, x, y});
  // Bit 0 marks a difference tile. Without a reference it is refused before any memory is charged
  // for it.
  if ((flags & 1) != 0 && reference == references_.end()) {
    return std::unexpected(error(ProgressiveDecodeError::MissingTileReference{x, y}));
  }
  const std::size_t grid_slot = std::size_t{context.grid_width} * y + x;
  // A state made here stays in the grid even if the tile is refused or skipped further down;
  // drop_grid refunds it later.
  if (context.grid[grid_slot] == nullptr) {
    TESSEL_TRY(charge(kTileStateBytes));
    context.grid[grid_slot] = std::make_unique<TileState>();
    context.grid[grid_slot]->extrapolate = context.extrapolate;
  }
  TileJob job;
  job.state = context.grid[grid_slot].get();
  job.x = x;
  job.y = y;
  job.grid_slot = grid_slot;

  if (upgrade != nullptr) {
    const auto bits = TESSEL_TRY(bit_positions_for(region, upgrade->quality));
    // The quality index has been checked by now, so an invalid one fails the call even for an
    // upgrade that would be skipped.
    if (job.state->pass_count == 0) return std::nullopt;
    job.pass = UpgradePass{{upgrade->y_srl_data, upgrade->cb_srl_data, upgrade->cr_srl_data},
                           {upgrade->y_raw_data, upgrade->cb_raw_data, upgrade->cr_raw_data},
                           bits,
                           upgrade->quality};
  } else {
    FirstPass pass;
    pass.extrapolate = context.extrapolate != 0;
    const auto read_first = [&](const auto& t) {
      pass.data = {t.y_data, t.cb_data, t.cr_data};
      pass.quant_indices = {t.y_quant_index, t.cb_quant_index, t.cr_quant_index};
    };
    std::uint8_t quality = kFullQuality;
    if (const auto* simple = tile.get<TileSimple>()) {
      read_first(*simple);
    } else {
      const auto& first = *tile.get<TileFirst>();
      read_first(first);
      quality = first.quality;
    }
    // Checking the largest index covers all three components: indices 0, 2, 1 with a table of 2
    // entries fail and report 2.
    const std::uint8_t largest = *std::max_element(pass.quant_indices.begin(), pass.quant_indices.end());
    if (largest >= region.quant_vals.size()) {
      return std::unexpected(error(ProgressiveDecodeError::InvalidQuantIndex{largest, region.quant_vals.size()}));
    }
    pass.bit_positions = TESSEL_TRY(bit_positions_for(region, quality));
    pass.quality = quality;
    // The table entries are copied into the pass and from there into the state, because later
    // upgrades and rebuilds no longer see this region's tables.
    for (std::size_t c = 0; c < 3; ++c) pass.component_quant[c] = nibbles(region.quant_vals[pass.quant_indices[c]]);
    if ((flags & 1) != 0) job.reference_in = reference->second.get();
    job.pass = pass;
  }

  // The slot first: a slot left unused stays in the pool, a reference's charge must not be lost.
  job.slot = TESSEL_TRY(output_slot());
  // The reference is written once the pass succeeds; a new one is published only then.
  if (reference != references_.end()) {
    // For a difference tile this is the same buffer as reference_in. That works because run_tile
    // finishes the pass, which reads it, before it stores the new coefficients.
    job.reference_out = reference->second.get();
  } else {
    TESSEL_TRY(charge(kReferenceBytes));
    // Not cleared: the tile's coefficients are copied over it before it is published.
    job.new_reference = std::make_unique_for_overwrite<ReferenceCoefficients>();
    job.reference_out = job.new_reference.get();
  }
  return job;
}

// The pass, the reference copy and the pixels of one prepared tile, drawn on the surface when the
// job says so; touches nothing shared but the tile's own part of the surface.
void ProgressiveDecoder::run_tile(TileJob& job) {
  TileState& state = *job.state;
  if (const auto* upgrade = std::get_if<UpgradePass>(&job.pass)) {
    // On failure the job keeps the error and returns early, so the reference stays as it was and
    // nothing is drawn.
    if (auto r = state.decode_upgrade(*upgrade); !r) {
      job.error = ProgressiveDecodeError::from_srl(std::move(r).error());
      return;
    }
  } else if (auto r = state.decode_first_with_difference(std::get<FirstPass>(job.pass), job.reference_in); !r) {
    job.error = std::move(r).error();
    return;
  }
  // The reference receives the coefficients before dequantisation, the same form in which a later
  // difference tile adds them.
  store_reference(state.coefficients, *job.reference_out);
  // The pool does not grow while jobs run and each job has its own slot, so workers can write
  // their tiles side by side.
  DecodedTile& tile = scratch_->output[job.slot];
  state.reconstruct_to_rgba(pixels_of(tile));
  if (job.draw) draw_tile(tile, job.x, job.y);
}

// Copies the tile at (x, y) onto the call's surface where it meets the region's clip: the same
// pixels as its update rectangles, since the clip's rectangles do not overlap.
void ProgressiveDecoder::draw_tile(const DecodedTile& tile, std::uint16_t x, std::uint16_t y) const {
  const DrawSurface& surface = *scratch_->surface;
  const std::uint32_t left = 64u * x, top = 64u * y;
  for (const pdu::InclusiveRectangle& r : scratch_->clip.rectangles) {
    const std::uint32_t from_x = std::max<std::uint32_t>(left, r.left), from_y = std::max<std::uint32_t>(top, r.top);
    // Clip edges are inclusive, so adding 1 makes them exclusive. For x = 1 the tile covers 64 to
    // 128; a rectangle from 100 to 199 leaves 100 to 128, which is 28 pixels or 112 bytes a row.
    const std::uint32_t to_x = std::min<std::uint32_t>(left + 64, std::uint32_t{r.right} + 1);
    const std::uint32_t to_y = std::min<std::uint32_t>(top + 64, std::uint32_t{r.bottom} + 1);
    if (from_x >= to_x || from_y >= to_y) continue;
    const std::size_t bytes = std::size_t{to_x - from_x} * 4;
    // Tile rows are 64 pixels of 4 bytes, hence 256 bytes apart.
    const std::uint8_t* in = tile.pixels.data() + std::size_t{from_y - top} * 256 + std::size_t{from_x - left} * 4;
    // The clip is bounded by the width and height passed to decode_bitmap, so the caller's buffer
    // must cover that area at the given stride, counted in bytes.
    std::uint8_t* out = surface.pixels + std::size_t{from_y} * surface.stride + std::size_t{from_x} * 4;
    for (std::uint32_t row = from_y; row < to_y; ++row, in += 256, out += surface.stride) std::memcpy(out, in, bytes);
  }
}

// Works in three steps: check and prepare every tile, run the jobs, then record the results in
// tile order. Only the middle step may use workers, so the maps, the budget and the frame list
// need no locks.
ProgressiveResult<void> ProgressiveDecoder::decode_tiles(std::uint16_t surface_id, ProgressiveContext& context,
                                                         const ProgressiveRegion& region, bool draw) {
  Scratch& s = *scratch_;
  s.jobs.clear();
  std::optional<ProgressiveDecodeError> check_error;
  for (const auto& tile : region.tiles) {
    auto job = prepare_tile(surface_id, context, region, tile);
    if (!job) {
      // Tiles ahead of the refused one are still decoded and recorded; the error is returned at
      // the end.
      check_error = std::move(job).error();
      break;
    }
    if (*job) s.jobs.push_back(std::move(**job));
  }
  // A call that already failed draws nothing more.
  if (draw && !check_error) {
    for (TileJob& job : s.jobs) job.draw = true;
  }

  // Tiles run in parallel only when no position repeats, so that no two share a state or a
  // reference; the results are the same as one by one.
  std::size_t workers = s.jobs.size() < kParallelTileThreshold ? 0 : worker_limit_;
  if (workers > 0) {
    s.keys.clear();
    for (const TileJob& job : s.jobs) s.keys.push_back(position_key(job.x, job.y));
    std::sort(s.keys.begin(), s.keys.end());
    if (std::adjacent_find(s.keys.begin(), s.keys.end()) != s.keys.end()) workers = 0;
  }
  if (workers == 0) {
    // Running in order lets a repeated position build on its earlier pass, such as a first pass
    // followed by an upgrade in the same region.
    for (TileJob& job : s.jobs) {
      run_tile(job);
      if (job.error) break;
    }
  } else {
    // The pool is kept between calls and replaced only when the worker count changes. The old one
    // is destroyed first, so two pools never exist together.
    if (!s.pool || s.pool->workers() != workers) {
      s.pool.reset();
      s.pool = std::make_unique<WorkerPool>(workers);
    }
    auto work = [&](std::size_t, std::size_t k) { run_tile(s.jobs[k]); };
    s.pool->run(s.jobs.size(), work);
  }

  // In tile order: publish new references and list the decoded tiles, up to the first failure.
  for (std::size_t k = 0; k < s.jobs.size(); ++k) {
    TileJob& job = s.jobs[k];
    if (job.error) {
      // The references of this tile and the later ones are not kept.
      for (std::size_t later = k; later < s.jobs.size(); ++later) {
        if (s.jobs[later].new_reference) refund(kReferenceBytes);
      }
      return std::unexpected(std::move(*job.error));
    }
    if (job.new_reference) references_.emplace(ReferenceKey{surface_id, job.x, job.y}, std::move(job.new_reference));
    s.region_entries.emplace_back(position_key(job.x, job.y), static_cast<std::uint32_t>(job.slot));
    // A position enters the frame list once, however many of its passes arrive during the frame.
    if (context.in_frame[job.grid_slot] == 0) {
      context.in_frame[job.grid_slot] = 1;
      // Comparing with the last key is enough to notice broken order: (1, 0) followed by (0, 1)
      // clears the flag, and process_region then sorts the list.
      if (!context.frame_tiles.empty() && context.frame_tiles.back() > position_key(job.x, job.y)) {
        context.frame_tiles_sorted = false;
      }
      context.frame_tiles.push_back(position_key(job.x, job.y));
    }
  }
  // A failure while running comes from an earlier tile than the one that failed its check, so it
  // has already been returned above.
  if (check_error) return std::unexpected(std::move(*check_error));
  return {};
}

// Emits every tile of the current frame that meets the region's clip, not only those the region
// carries. Tiles it did not decode are rebuilt from their states. The work count is shared by all
// regions of a message, so many small regions cannot add up past the limit.
ProgressiveResult<void> ProgressiveDecoder::process_region(std::uint16_t surface_id, ProgressiveContext& context,
                                                           const ProgressiveRegion& region, std::uint16_t width,
                                                           std::uint16_t height, std::uint64_t& work) {
  Scratch& s = *scratch_;
  auto spend = [&](std::uint64_t steps) -> ProgressiveResult<void> {
    work += steps;
    if (work > kClippingWorkLimit) {
      return std::unexpected(ProgressiveDecodeError::from_pdu(core::invalid_field_err<core::DecodeError>(
          "tessel_graphics::progressive::charge_region_clipping_work::f", "rects",
          "progressive REGION clipping work limit exceeded", std::nullopt)));
    }
    return {};
  };

  const std::size_t base = s.emitted;
  s.next = base;
  s.region_entries.clear();

  // The clip is made first, so that the tiles can be drawn as they are decoded; a clip over the
  // work limit fails the call once the tiles are decoded, whose own errors come first.
  s.clip.rectangles.clear();
  s.clip.extents = {};
  std::optional<ProgressiveDecodeError> clip_error;
  for (const auto& r : region.rectangles) {
    const auto left = std::min(r.x, width), top = std::min(r.y, height);
    // Added in 32 bits, since x = 65000 with a width of 1000 makes 66000, which would wrap to 464
    // in 16 bits.
    const auto right = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{r.x} + r.width, width));
    const auto bottom = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{r.y} + r.height, height));
    if (left >= right || top >= bottom) continue;
    // The cost grows with the clip, because each new rectangle is merged with those already there.
    // If three rectangles each add one, they cost 1 + 2 + 3 = 6. It is spent before the merge, so
    // the limit stops the work itself.
    if (auto spent = spend(1 + s.clip.rectangles.size()); !spent) {
      clip_error = std::move(spent).error();
      break;
    }
    s.clip.union_rectangle(pdu::InclusiveRectangle{{left, top, static_cast<std::uint16_t>(right - 1),
                                                    static_cast<std::uint16_t>(bottom - 1)}},
                           s.clip_scratch);
  }
  // After a clip error the clip is incomplete, so nothing may be drawn with it.
  TESSEL_TRY(decode_tiles(surface_id, context, region, s.surface.has_value() && !clip_error));
  if (clip_error) return std::unexpected(std::move(*clip_error));

  if (!context.frame_tiles_sorted) {
    std::sort(context.frame_tiles.begin(), context.frame_tiles.end());
    context.frame_tiles_sorted = true;
  }
  // The latest decode of each position wins. Slots grow in decoding order, so ordering by
  // position, then slot, keeps a position's decodes in their order without the buffer a stable
  // sort takes.
  std::sort(s.region_entries.begin(), s.region_entries.end());
  // Both lists are sorted by the same key, so one forward pass matches them.
  auto entry = s.region_entries.begin();

  s.order.clear();
  for (const std::uint32_t key : context.frame_tiles) {
    // At least one step is spent per tile even when the clip is empty, so the walk itself counts
    // towards the limit.
    TESSEL_TRY(spend(std::max<std::size_t>(1, s.clip.rectangles.size())));
    const auto x = static_cast<std::uint16_t>(key >> 16), y = static_cast<std::uint16_t>(key & 0xFFFF);
    std::optional<std::size_t> decoded;
    // Runs through all entries of the position, so the last one is kept: slots 2 and 7 for the
    // same key leave 7.
    while (entry != s.region_entries.end() && entry->first <= key) {
      if (entry->first == key) decoded = entry->second;
      ++entry;
    }
    // 64 * 1023 = 65472 still fits 16 bits, but 64 * 1024 does not. Such tiles are pinned to
    // 65535, which makes left >= right or top >= bottom below and skips them.
    const std::uint32_t left = x >= 1024 ? 0xFFFF : 64u * x, top = y >= 1024 ? 0xFFFF : 64u * y;
    const std::uint32_t right = std::min<std::uint32_t>(std::min<std::uint32_t>(left + 64, 0xFFFF), width);
    // Cuts partial tiles at the surface edge: with a height of 1080, row 16 runs from 1024 to 1080
    // and not to 1088.
    const std::uint32_t bottom = std::min<std::uint32_t>(std::min<std::uint32_t>(top + 64, 0xFFFF), height);
    if (left >= right || top >= bottom) continue;
    s.clip.intersect_rectangle(
        pdu::InclusiveRectangle{{static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(top),
                                 static_cast<std::uint16_t>(right - 1), static_cast<std::uint16_t>(bottom - 1)}},
        s.tile_clip);
    if (s.tile_clip.is_empty()) continue;
    std::size_t slot;
    if (decoded) {
      slot = *decoded;
    } else {
      const TileState* state = context.grid[std::size_t{context.grid_width} * y + x].get();
      if (state == nullptr) continue;
      // This may move the pool, so the tile is looked up by index afterwards.
      slot = TESSEL_TRY(output_slot());
      state->reconstruct_to_rgba(pixels_of(s.output[slot]));
      if (s.surface) draw_tile(s.output[slot], x, y);
    }
    DecodedTile& out = s.output[slot];
    out.x_idx = x;
    out.y_idx = y;
    out.update_rects.clear();
    for (const auto& r : s.tile_clip.rectangles) {
      // Back to exclusive edges, so an inclusive 127 becomes 128. The sum cannot wrap, as the clip
      // ends at most at the surface width or height minus 1.
      out.update_rects.push_back(pdu::ExclusiveRectangle{
          {r.left, r.top, static_cast<std::uint16_t>(r.right + 1), static_cast<std::uint16_t>(r.bottom + 1)}});
    }
    s.order.push_back(static_cast<std::uint32_t>(slot - base));
  }

  // Move the emitted slots, in order, right after the earlier output.
  const std::size_t taken = s.next - base;
  s.slot_at.resize(taken);
  s.pos_of.resize(taken);
  for (std::size_t i = 0; i < taken; ++i) s.slot_at[i] = s.pos_of[i] = static_cast<std::uint32_t>(i);
  // Places the wanted tiles one after another by swapping. With three slots and the order 2, 0,
  // the first swap gives 2, 1, 0 and the second 2, 0, 1. Tracking the positions is needed because
  // the first swap has already moved slot 0 to the end.
  for (std::size_t i = 0; i < s.order.size(); ++i) {
    const std::uint32_t wanted = s.order[i];
    const std::uint32_t from = s.pos_of[wanted];
    if (from == i) continue;
    std::swap(s.output[base + i], s.output[base + from]);
    const std::uint32_t displaced = s.slot_at[i];
    s.slot_at[i] = wanted;
    s.slot_at[from] = displaced;
    s.pos_of[wanted] = static_cast<std::uint32_t>(i);
    s.pos_of[displaced] = from;
  }
  // Slots behind the emitted tiles are free again, and the next region starts there.
  s.emitted = base + s.order.size();
  s.next = s.emitted;
  return {};
}

ProgressiveResult<std::span<const DecodedTile>> ProgressiveDecoder::decode_bitmap(
    std::uint16_t surface_id, std::uint32_t codec_context_id, std::uint16_t surface_width, std::uint16_t surface_height,
    core::Bytes bitmap, std::optional<DrawSurface> surface) {
  // Must come first: it resets the slot counters and invalidates the tiles returned by the
  // previous call.
  trim_buffers();
  scratch_->surface = surface;
  auto blocks = pdu::rfx::decode_progressive_stream(bitmap, scratch_->blocks);
  if (!blocks) return std::unexpected(ProgressiveDecodeError::from_pdu(std::move(blocks).error()));

  const ContextKey key{surface_id, codec_context_id};
  std::uint8_t extrapolate = 0;
  const auto context_block = std::find_if(
      blocks->begin(), blocks->end(), [](const auto& b) { return b.template is<pdu::rfx::ProgressiveContextPdu>(); });
  if (context_block != blocks->end()) {
    extrapolate = context_block->template get<pdu::rfx::ProgressiveContextPdu>()->flags & 1;
    // Remembered per surface, so a message for another codec context of the same surface can do
    // without a context block. The lookup order is this message's block, then the existing
    // context, then this flag.
    surface_flags_[surface_id] = extrapolate;
  } else if (const auto it = contexts_.find(key); it != contexts_.end()) {
    extrapolate = it->second.extrapolate;
  } else if (const auto flag = surface_flags_.find(surface_id); flag != surface_flags_.end()) {
    extrapolate = flag->second;
  } else {
    return std::unexpected(error(ProgressiveDecodeError::MissingBlock{"CONTEXT"}));
  }

  // Outside begin_frame and end_frame each call counts as a frame of its own, so tiles from
  // earlier calls are not emitted again.
  if (!in_frame_) {
    for (auto& [k, context] : contexts_) context.clear_frame_tiles();
  }
  ProgressiveContext* context = TESSEL_TRY(context_for(key, surface_width, surface_height, extrapolate));

  std::uint64_t work = 0;
  bool open = false, ended = false;
  for (const auto& block : *blocks) {
    if (block.is<pdu::rfx::ProgressiveFrameBeginPdu>()) {
      // Regions count only between a frame begin and the first frame end. A begin that follows an
      // end does not reopen the frame, and regions outside it are ignored.
      open = !ended;
    } else if (block.is<pdu::rfx::ProgressiveBlock::FrameEnd>()) {
      ended = true;
      open = false;
    } else if (const auto* region = block.get<ProgressiveRegion>(); region != nullptr && open) {
      // An error ends the call without returning tiles, but states already updated and pixels
      // already drawn by earlier regions remain.
      TESSEL_TRY(process_region(surface_id, *context, *region, surface_width, surface_height, work));
    }
  }
  // The span points into the pool and stays valid only until the next decode_bitmap call or the
  // end of the decoder.
  return std::span<const DecodedTile>(scratch_->output.data(), scratch_->emitted);
}

}  // namespace tessel::graphics::progressive
