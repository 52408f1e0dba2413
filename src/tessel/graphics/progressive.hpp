// Decoding of progressive RemoteFX bitmaps (the graphics pipeline's WireToSurface2 codec).
//
// Tiles arrive first at a coarse quality and are refined by later upgrade passes, so the decoder
// keeps every tile's coefficients per surface and codec context across messages, and the latest
// coefficients of every tile position per surface as the reference of difference tiles (shared by
// all codec contexts of the surface). The pipeline client owns one decoder: `begin_frame` and
// `end_frame` follow its StartFrame and EndFrame, `decode_bitmap` decodes one WireToSurface2
// message, `delete_context` and `delete_surface` follow DeleteEncodingContext and DeleteSurface.
//
// Everything the decoder keeps (tile grids, tile states, reference coefficients, output buffers)
// is charged against a memory budget; a call whose charge is refused fails with
// `MemoryBudgetExceeded` and keeps the effects made before it, as every failure does. A failed
// call's tiles are discarded; the client logs the error and skips the update.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/graphics/rectangle_processing.hpp"
#include "tessel/graphics/rlgr.hpp"
#include "tessel/graphics/srl.hpp"
#include "tessel/pdu/codecs/rfx/progressive.hpp"
#include "tessel/pdu/geometry.hpp"

namespace tessel::graphics::progressive {

inline constexpr std::size_t kTileCoefficients = 4096;
inline constexpr std::size_t kTilePixelBytes = 64 * 64 * 4;

// Four 3840 × 2160 surfaces refined to the last pass hold about 500 MB of tile states and
// reference coefficients; the rest covers one full-surface output and the grids.
inline constexpr std::size_t kDefaultMemoryBudget = std::size_t{640} << 20;

// More clipping steps than this in one call (rectangles united, tile positions intersected, each
// weighted by the clip's rectangle count) fail the call.
inline constexpr std::uint64_t kClippingWorkLimit = 0x100000;

using Coefficients = std::array<std::int16_t, kTileCoefficients>;
using Signs = std::array<std::int8_t, kTileCoefficients>;
using BitPositions = srl::BitPositions;  // also the component quantisation: ten 4-bit values
using ReferenceCoefficients = std::array<Coefficients, 3>;

struct ProgressiveDecodeError {
  // The wrapped errors are boxed so that they can be reported as the cause.
  template <class E>
  using Boxed = std::shared_ptr<const tessel::error::BoxedSource<E>>;

  // The block stream does not decode, or the clipping work limit is exceeded.
  struct Pdu {
    Boxed<core::DecodeError> error;
  };
  struct Rlgr {
    Boxed<rlgr::RlgrError> error;
  };
  struct Srl {
    Boxed<srl::SrlDecodeError> error;
  };
  // No context flag is known for the call; `block` is always "CONTEXT".
  struct MissingBlock {
    const char* block;
  };
  struct TileOutOfBounds {
    std::uint16_t x_idx;
    std::uint16_t y_idx;
  };
  // A quantisation or quality index is not below its table's length.
  struct InvalidQuantIndex {
    std::uint8_t index;
    std::size_t table_len;
  };
  struct MissingTileReference {
    std::uint16_t x_idx;
    std::uint16_t y_idx;
  };
  // A grid would be built for a surface wider or higher than 32768.
  struct SurfaceTooLarge {
    std::uint16_t width;
    std::uint16_t height;
  };
  // Keeping what the call needs would take the decoder's memory to `needed` bytes, above `budget`.
  struct MemoryBudgetExceeded {
    std::size_t needed;
    std::size_t budget;
  };
  std::variant<Pdu, Rlgr, Srl, MissingBlock, TileOutOfBounds, InvalidQuantIndex, MissingTileReference, SurfaceTooLarge,
               MemoryBudgetExceeded>
      value;

  static ProgressiveDecodeError from_pdu(core::DecodeError e);
  static ProgressiveDecodeError from_rlgr(rlgr::RlgrError e);
  static ProgressiveDecodeError from_srl(srl::SrlDecodeError e);

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  void write_text(std::string& out, bool alternate) const;
  void write_debug(std::string& out) const;
  // The wrapped error of `Pdu`, `Rlgr` and `Srl`.
  const tessel::error::Source* source() const;
  std::string to_string() const;
  std::string debug() const;
};

template <class T>
using ProgressiveResult = std::expected<T, ProgressiveDecodeError>;

// What a first pass (simple or first tile) brings for the three components Y, Cb, Cr.
struct FirstPass {
  std::array<core::Bytes, 3> data{};              // RLGR1
  std::array<BitPositions, 3> component_quant{};  // the region's entries chosen by the indices
  std::array<BitPositions, 3> bit_positions{};    // all 0 for a simple tile
  std::array<std::uint8_t, 3> quant_indices{};
  std::uint8_t quality = 0xFF;
  bool extrapolate = false;
};

// What an upgrade pass brings for Y, Cb, Cr.
struct UpgradePass {
  std::array<core::Bytes, 3> srl{};
  std::array<core::Bytes, 3> raw{};
  std::array<BitPositions, 3> bit_positions{};  // the new ones
  std::uint8_t quality = 0xFF;
};

// RLGR1-decodes one component of a first pass into `coefficients` (standard or reduce-extrapolate
// layout), integrates the LL3 band, shifts every sub-band left by its bit position (saturating)
// and records the sign of every coefficient. Fails with the RLGR error.
std::expected<void, rlgr::RlgrError> decode_first_pass_to_dwtq(core::Bytes data, const BitPositions& bit_positions,
                                                               bool extrapolate,
                                                               std::span<std::int16_t, 4096> coefficients,
                                                               std::span<std::int8_t, 4096> signs);

// One 64 × 64 tile's coefficients between passes.
struct TileState {
  std::array<Coefficients, 3> coefficients{};
  std::array<Signs, 3> signs{};
  std::array<BitPositions, 3> bit_positions{};
  std::array<BitPositions, 3> component_quant{
      {{6, 6, 6, 6, 6, 6, 6, 6, 6, 6}, {6, 6, 6, 6, 6, 6, 6, 6, 6, 6}, {6, 6, 6, 6, 6, 6, 6, 6, 6, 6}}};
  std::uint16_t pass_count = 0;  // 0: no first pass yet
  std::array<std::uint8_t, 3> quant_indices{};
  std::uint8_t quality = 0;
  std::uint8_t difference = 0;
  std::uint8_t extrapolate = 0;

  // A first pass, added to `reference` when it is given (a difference tile; saturating, the signs
  // stay those of the pass). Fails with `Rlgr`; the state may then be partly written.
  ProgressiveResult<void> decode_first_with_difference(const FirstPass& pass, const ReferenceCoefficients* reference);

  // An upgrade pass for all three components; the state changes only when all three succeed.
  // Returns the new pass count.
  std::expected<std::uint16_t, srl::SrlDecodeError> decode_upgrade(const UpgradePass& pass);

  // The tile's pixels (bytes R, G, B, A, rows of 256 bytes); the state is left untouched.
  void reconstruct_to_rgba(std::span<std::uint8_t, kTilePixelBytes> out) const;
};

// One tile to draw: its pixels and the parts of the surface they cover.
struct DecodedTile {
  std::vector<std::uint8_t> pixels;  // kTilePixelBytes: 64 × 64, bytes R, G, B, A, rows of 256 bytes
  // Surface rectangles with exclusive right and bottom.
  std::vector<pdu::ExclusiveRectangle> update_rects;
  std::uint16_t x_idx = 0;  // the tile's top-left pixel is (64·x_idx, 64·y_idx)
  std::uint16_t y_idx = 0;
};

// A surface that a call draws its tiles on, each from the thread that decoded it: as wide and high
// as the call's surface, 4 bytes a pixel (R, G, B, A), rows `stride` bytes apart from `pixels`.
struct DrawSurface {
  std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
};

// The tile states of one (surface, codec context), and the tiles decoded since the frame began.
struct ProgressiveContext {
  std::vector<std::unique_ptr<TileState>> grid;  // row-major, grid_width × y + x
  std::uint16_t grid_width = 0;
  std::uint16_t grid_height = 0;
  std::uint8_t extrapolate = 0;

  // Positions (x << 16 | y) decoded since the frame began, and a mark per grid slot.
  std::vector<std::uint32_t> frame_tiles;
  std::vector<std::uint8_t> in_frame;
  bool frame_tiles_sorted = true;

  void clear_frame_tiles();
};

class ProgressiveDecoder {
 public:
  explicit ProgressiveDecoder(std::size_t memory_budget = kDefaultMemoryBudget);
  ProgressiveDecoder(ProgressiveDecoder&&) noexcept;
  ProgressiveDecoder& operator=(ProgressiveDecoder&&) noexcept;
  ~ProgressiveDecoder();

  void begin_frame();
  void end_frame();

  // Decodes one WireToSurface2 bitmap of the progressive codec for a surface of the given size.
  // The tiles are valid until the next call on this decoder. Given a surface, the call also draws
  // every tile it returns there, each tile's update rectangles as its pixels hold them, in the
  // order the tiles come; a call that fails may have drawn tiles decoded before the failure.
  // Errors:
  // - `Pdu`: the block stream does not decode, or the clipping work limit is exceeded;
  // - `MissingBlock` "CONTEXT": no context block in this message and none seen before for the
  //   surface;
  // - `SurfaceTooLarge`: a grid is needed for a surface wider or higher than 32768;
  // - `TileOutOfBounds`, `MissingTileReference`, `InvalidQuantIndex`: a tile outside the grid, a
  //   difference tile without reference coefficients, a quantisation or quality index outside its
  //   table;
  // - `Rlgr`, `Srl`: a first or upgrade pass fails to decode;
  // - `MemoryBudgetExceeded`: keeping a grid, a tile state, a reference or the output would exceed
  //   the budget.
  ProgressiveResult<std::span<const DecodedTile>> decode_bitmap(std::uint16_t surface_id,
                                                                std::uint32_t codec_context_id,
                                                                std::uint16_t surface_width,
                                                                std::uint16_t surface_height, core::Bytes bitmap,
                                                                std::optional<DrawSurface> surface = std::nullopt);

  // Forgets the context's tile states and frame tiles (references and the surface's flag stay).
  void delete_context(std::uint16_t surface_id, std::uint32_t codec_context_id);
  // Forgets every context, reference and frame tile of the surface, and its flag.
  void delete_surface(std::uint16_t surface_id);

  // Regions with many tiles are decoded by a pool of worker threads, made once and kept, as well
  // as by the calling thread, with the same results; this caps their number (0: the calling
  // thread alone). The default follows the CPUs the process may run on.
  void set_worker_limit(std::size_t limit) { worker_limit_ = limit; }

  std::size_t memory_in_use() const { return memory_in_use_; }
  std::size_t memory_budget() const { return memory_budget_; }

 private:
  using ContextKey = std::pair<std::uint16_t, std::uint32_t>;
  using ReferenceKey = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>;
  struct Scratch;
  struct TileJob {
    TileState* state = nullptr;
    std::variant<FirstPass, UpgradePass> pass;
    const ReferenceCoefficients* reference_in = nullptr;  // a difference tile's
    ReferenceCoefficients* reference_out = nullptr;
    std::unique_ptr<ReferenceCoefficients> new_reference;  // published once the pass succeeds
    std::size_t slot = 0;                                  // in the output pool
    std::size_t grid_slot = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool draw = false;  // on the call's surface, once decoded
    std::optional<ProgressiveDecodeError> error;
  };

  ProgressiveResult<void> charge(std::size_t bytes);
  void refund(std::size_t bytes);
  ProgressiveResult<ProgressiveContext*> context_for(const ContextKey& key, std::uint16_t width, std::uint16_t height,
                                                     std::uint8_t extrapolate);
  void drop_grid(ProgressiveContext& context);
  ProgressiveResult<void> process_region(std::uint16_t surface_id, ProgressiveContext& context,
                                         const pdu::rfx::ProgressiveRegion& region, std::uint16_t width,
                                         std::uint16_t height, std::uint64_t& work);
  ProgressiveResult<std::optional<TileJob>> prepare_tile(std::uint16_t surface_id, ProgressiveContext& context,
                                                         const pdu::rfx::ProgressiveRegion& region,
                                                         const pdu::rfx::ProgressiveTile& tile);
  void run_tile(TileJob& job);
  void draw_tile(const DecodedTile& tile, std::uint16_t x, std::uint16_t y) const;
  ProgressiveResult<void> decode_tiles(std::uint16_t surface_id, ProgressiveContext& context,
                                       const pdu::rfx::ProgressiveRegion& region, bool draw);
  ProgressiveResult<std::size_t> output_slot();
  void trim_buffers();

  std::map<ContextKey, ProgressiveContext> contexts_;
  std::map<ReferenceKey, std::unique_ptr<ReferenceCoefficients>> references_;
  std::map<std::uint16_t, std::uint8_t> surface_flags_;
  bool in_frame_ = false;

  std::size_t memory_budget_;
  std::size_t memory_in_use_ = 0;
  std::size_t worker_limit_;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace tessel::graphics::progressive
