#include "tessel/session/rfx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tessel/graphics/color_conversion.hpp"
#include "tessel/graphics/dwt.hpp"
#include "tessel/graphics/quantization.hpp"
#include "tessel/graphics/rlgr.hpp"
#include "tessel/graphics/worker_pool.hpp"
#include "tessel/session/log.hpp"

namespace tessel::session::rfx {

using pdu::InclusiveRectangle;
using pdu::rfx::Block;
using pdu::rfx::CodecChannel;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = module_logger("tessel_session::rfx");
  return log;
}

SessionError general(const char* text) { return SessionErrorExt::general(text); }

// Reads one block; a failure is a custom error with `context`. Every block holds at least its
// header, so a block that leaves the cursor where it was is refused rather than read forever.
SessionResult<Block> read_block(core::ReadCursor& input, const char* context) {
  const std::size_t before = input.pos();
  auto block = Block::decode(input);
  if (!block) return std::unexpected(SessionErrorExt::custom(context, std::move(block).error()));
  if (input.pos() == before) return std::unexpected(general("RFX block consumed no input"));
  return std::move(block).value();
}

// The same into a block kept from frame to frame, so that its storage is reused.
SessionResult<void> read_block_into(core::ReadCursor& input, const char* context, Block& out) {
  const std::size_t before = input.pos();
  if (auto decoded = Block::decode_into(input, out); !decoded)
    return std::unexpected(SessionErrorExt::custom(context, std::move(decoded).error()));
  if (input.pos() == before) return std::unexpected(general("RFX block consumed no input"));
  return {};
}

const char* block_type_name(const Block& block) {
  struct Names {
    const char* operator()(const pdu::rfx::Tile&) const { return "Tile"; }
    const char* operator()(const pdu::rfx::RfxCaps&) const { return "Capabilities"; }
    const char* operator()(const pdu::rfx::RfxCapset&) const { return "CapabilitySet"; }
    const char* operator()(const pdu::rfx::SyncPdu&) const { return "Sync"; }
    const char* operator()(const pdu::rfx::CodecVersionsPdu&) const { return "CodecVersions"; }
    const char* operator()(const pdu::rfx::ChannelsPdu&) const { return "Channels"; }
    const char* operator()(const CodecChannel& c) const {
      return std::visit(
          [](const auto& v) -> const char* {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, pdu::rfx::ContextPdu>) return "Context";
            if constexpr (std::is_same_v<T, pdu::rfx::FrameBeginPdu>) return "FrameBegin";
            if constexpr (std::is_same_v<T, pdu::rfx::FrameEnd>) return "FrameEnd";
            if constexpr (std::is_same_v<T, pdu::rfx::RegionPdu>) return "Region";
            if constexpr (std::is_same_v<T, pdu::rfx::TileSetPdu>) return "Extension";
            return "Unknown";
          },
          c.value);
    }
  };
  return std::visit(Names{}, block.value);
}

template <class T>
const T* codec_channel(const Block& block) {
  const auto* channel = block.get<CodecChannel>();
  return channel ? channel->get<T>() : nullptr;
}

// Undoes the differential coding of the LL3 band (its 64 values are a running sum).
void integrate_ll3(std::span<std::int16_t, kTileCoefficients> plane) {
  for (std::size_t i = 4033; i < kTileCoefficients; ++i) {
    plane[i] = static_cast<std::int16_t>(plane[i] + plane[i - 1]);
  }
}

SessionResult<void> decode_component(core::Bytes data, const pdu::rfx::Quant& quant,
                                     pdu::rfx::EntropyAlgorithm entropy_algorithm,
                                     std::span<std::int16_t, kTileCoefficients> plane,
                                     std::span<std::int16_t, kTileCoefficients> temp) {
  if (auto r = graphics::rlgr::decode(static_cast<std::uint16_t>(entropy_algorithm), data, plane); !r) {
    return std::unexpected(SessionErrorExt::custom("decode_component", std::move(r).error()));
  }
  integrate_ll3(plane);
  graphics::quantization::decode(plane, quant);
  graphics::dwt::decode(plane, temp);
  return {};
}

// The tiles of one frame and what decoding them needs.
struct TileJob {
  const InclusiveRectangle& destination;
  const std::vector<pdu::rfx::Quant>& quants;
  const std::vector<pdu::rfx::Tile>& tiles;
  pdu::rfx::EntropyAlgorithm entropy_algorithm;
  // The image's own: tiles then reach it by plain copies.
  graphics::PixelFormat tile_format;
};

// Checks the tile's quantisation indices (the tile set does not) and decodes it.
SessionResult<void> decode_job_tile(const TileJob& job, std::size_t index,
                                    std::span<std::uint8_t, kTilePixelBytes> pixels, CoefficientBuffers& buffers) {
  const pdu::rfx::Tile& tile = job.tiles[index];
  const std::size_t count = job.quants.size();
  if (tile.y_quant_index >= count || tile.cb_quant_index >= count || tile.cr_quant_index >= count) {
    return std::unexpected(general("RFX tile quantization index out of range"));
  }
  const TileRecord record{tile.y_data,
                          tile.cb_data,
                          tile.cr_data,
                          &job.quants[tile.y_quant_index],
                          &job.quants[tile.cb_quant_index],
                          &job.quants[tile.cr_quant_index]};
  return decode_tile(record, job.entropy_algorithm, pixels, buffers, job.tile_format);
}

InclusiveRectangle tile_rectangle(const TileJob& job, std::size_t index) {
  const pdu::rfx::Tile& tile = job.tiles[index];
  const auto left = static_cast<std::uint16_t>(job.destination.left + 64u * tile.x_index);
  const auto top = static_cast<std::uint16_t>(job.destination.top + 64u * tile.y_index);
  return InclusiveRectangle{{left, top, static_cast<std::uint16_t>(left + 63u), static_cast<std::uint16_t>(top + 63u)}};
}

// Frames with fewer tiles than this decode on the calling thread: handing tiles to workers would
// cost more than it saves.
constexpr std::size_t kParallelTileThreshold = 32;
constexpr std::size_t kMaxWorkers = 3;
// Tiles decoded together before they are copied into the image (4 MiB of pixels).
constexpr std::size_t kBatchTiles = 256;

std::size_t default_workers() { return graphics::default_worker_count(kMaxWorkers); }

// Whether two of the tiles land on the same place (their order then decides the pixels).
bool tiles_overlap(const TileJob& job, std::size_t start, std::size_t count, std::vector<std::uint32_t>& keys) {
  keys.clear();
  for (std::size_t k = 0; k < count; ++k) {
    const pdu::rfx::Tile& tile = job.tiles[start + k];
    keys.push_back(std::uint32_t{tile.x_index} << 16 | tile.y_index);
  }
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

// Buffers and workers reused by every frame, so that a frame in steady state allocates nothing
// and starts no thread. Tiles are decoded either one by one on the calling thread, or in batches
// by the pool (its workers and the calling thread). When no two tiles of a batch overlap, a tile
// goes into the image in the same pass, as soon as it and every tile before it have decoded, by
// whichever thread finds it so: while its pixels are still in that thread's cache, and with no
// second pass to wake the workers for. Otherwise the batch is copied after it in tile-set order.
// Every tile before a failing one is written, none after it, as one by one. A tile with the same
// content as the one before it is not decoded again: it takes that tile's pixels (a desktop's
// background or a window's face comes as runs of such tiles).
struct DecodingContext::Scratch {
  std::array<std::uint8_t, kTilePixelBytes> pixels{};
  CoefficientBuffers buffers;
  graphics::Region clip;
  std::vector<InclusiveRectangle> clip_scratch;
  graphics::Region parts;
  // The header messages, the frame's region and its tile set, kept for their storage.
  std::array<Block, 3> header_blocks;
  Block region_block;
  Block tile_set_block;

  // Made on the first frame decoded in parallel.
  std::unique_ptr<graphics::WorkerPool> pool;
  // Left unfilled: every tile is written whole before it is read, and a first frame need not wait
  // for megabytes of zeros.
  std::unique_ptr<std::array<std::uint8_t, kTilePixelBytes>[]> batch;
  std::vector<std::optional<SessionError>> batch_errors;
  // Per tile of the batch: kPending, kDecoded or kFailed; and the first tile not yet handed to a
  // thread for copying.
  static constexpr std::uint8_t kPending = 0, kDecoded = 1, kFailed = 2;
  std::unique_ptr<std::atomic<std::uint8_t>[]> tile_states;
  std::atomic<std::size_t> next_to_copy{0};
  std::vector<CoefficientBuffers> slot_buffers;
  std::vector<graphics::Region> slot_parts;
  std::vector<std::uint32_t> keys;
  // Per tile of the batch the first of its run of equal tiles, whose pixels it takes; and the
  // tiles that start a run, which are the ones decoded.
  std::vector<std::uint16_t> sources;
  std::vector<std::uint16_t> decoded_tiles;

  SessionResult<void> decode_in_order(const TileJob& job, DecodedImage& image, const graphics::Region& clip,
                                      InclusiveRectangle& updated) {
    DecodedImage::TileBatch tiles;
    const bool inside = image.begin_tiles(clip, tiles);
    SessionResult<void> result;
    std::size_t written = 0;
    for (std::size_t i = 0; i < job.tiles.size() && result; ++i) {
      // `pixels` still hold the tile before when it decoded (else the loop has ended).
      if (i == 0 || !job.tiles[i].same_content(job.tiles[i - 1])) result = decode_job_tile(job, i, pixels, buffers);
      if (result && inside) result = image.write_tile(pixels, job.tile_format, clip, tile_rectangle(job, i), parts);
      if (result) ++written;
    }
    if (inside) {
      const InclusiveRectangle changed = image.end_tiles(tiles);
      if (written > 0) updated = updated.union_with(changed);
    } else if (written > 0) {
      updated = updated.union_with(InclusiveRectangle{});
    }
    return result;
  }

  // Makes the workers (when their number changed) and the storage a parallel decode uses.
  void make_parallel(std::size_t workers) {
    if (!pool || pool->workers() != workers) {
      pool.reset();
      pool = std::make_unique<graphics::WorkerPool>(workers);
    }
    const std::size_t slots = pool->workers() + 1;
    if (!batch) batch = std::make_unique_for_overwrite<std::array<std::uint8_t, kTilePixelBytes>[]>(kBatchTiles);
    batch_errors.resize(kBatchTiles);
    if (!tile_states) tile_states = std::make_unique<std::atomic<std::uint8_t>[]>(kBatchTiles);
    if (slot_buffers.size() < slots) slot_buffers.resize(slots);
    if (slot_parts.size() < slots) slot_parts.resize(slots);
    keys.reserve(kBatchTiles);
    sources.reserve(kBatchTiles);
    decoded_tiles.reserve(kBatchTiles);
  }

  SessionResult<void> decode_in_parallel(const TileJob& job, std::size_t workers, DecodedImage& image,
                                         const graphics::Region& clip, InclusiveRectangle& updated);
};

SessionResult<void> DecodingContext::Scratch::decode_in_parallel(const TileJob& job, std::size_t workers,
                                                                 DecodedImage& image, const graphics::Region& clip,
                                                                 InclusiveRectangle& updated) {
  make_parallel(workers);

  DecodedImage::TileBatch tiles;
  const bool inside = image.begin_tiles(clip, tiles);
  SessionResult<void> result;
  std::size_t written = 0;
  for (std::size_t start = 0; start < job.tiles.size() && result; start += kBatchTiles) {
    const std::size_t count = std::min(kBatchTiles, job.tiles.size() - start);
    const bool copy_as_decoded = inside && !tiles_overlap(job, start, count, keys);
    sources.clear();
    decoded_tiles.clear();
    for (std::size_t k = 0; k < count; ++k) {
      tile_states[k].store(kPending, std::memory_order_relaxed);
      if (k > 0 && job.tiles[start + k].same_content(job.tiles[start + k - 1])) {
        sources.push_back(sources.back());
        batch_errors[k].reset();
      } else {
        sources.push_back(static_cast<std::uint16_t>(k));
        decoded_tiles.push_back(static_cast<std::uint16_t>(k));
      }
    }
    next_to_copy.store(0, std::memory_order_relaxed);
    // A tile's decoding failed, or (later) its copy into the image.
    auto error_of = [&](std::size_t k) -> std::optional<SessionError>& {
      return batch_errors[sources[k]] ? batch_errors[sources[k]] : batch_errors[k];
    };
    auto copy = [&](std::size_t slot, std::size_t k) {
      if (auto w = image.write_tile(batch[sources[k]], job.tile_format, clip, tile_rectangle(job, start + k),
                                    slot_parts[slot]);
          !w)
        batch_errors[k].emplace(std::move(w).error());
    };
    auto decode = [&](std::size_t slot, std::size_t d) {
      const std::size_t k = decoded_tiles[d];
      auto decoded = decode_job_tile(job, start + k, batch[k], slot_buffers[slot]);
      if (decoded) {
        batch_errors[k].reset();
      } else {
        batch_errors[k].emplace(std::move(decoded).error());
      }
      if (!copy_as_decoded) return;
      // The state is published before the next tile to copy is read, and every other thread
      // does the same (all sequentially consistent): of two threads finishing neighbouring
      // tiles, at least one sees both decoded and takes the copying on. A tile that takes the
      // pixels of one before it is ready once that one is.
      tile_states[k].store(decoded ? kDecoded : kFailed);
      for (;;) {
        std::size_t next = next_to_copy.load();
        if (next >= count || tile_states[sources[next]].load() != kDecoded) return;
        if (next_to_copy.compare_exchange_strong(next, next + 1)) copy(slot, next);
      }
    };
    pool->run(decoded_tiles.size(), decode);

    if (inside && !copy_as_decoded) {
      for (std::size_t k = 0; k < count && !batch_errors[sources[k]]; ++k) copy(0, k);
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (std::optional<SessionError>& error = error_of(k)) {
        result = std::unexpected(std::move(*error));
        break;
      }
      ++written;
    }
  }
  if (inside) {
    const InclusiveRectangle changed = image.end_tiles(tiles);
    if (written > 0) updated = updated.union_with(changed);
  } else if (written > 0) {
    updated = updated.union_with(InclusiveRectangle{});
  }
  return result;
}

SessionResult<void> decode_tile(const TileRecord& tile, pdu::rfx::EntropyAlgorithm entropy_algorithm,
                                std::span<std::uint8_t, kTilePixelBytes> pixels, CoefficientBuffers& buffers,
                                graphics::PixelFormat format) {
  TESSEL_TRY(decode_component(tile.y_data, *tile.y_quant, entropy_algorithm, buffers.y, buffers.temp));
  TESSEL_TRY(decode_component(tile.cb_data, *tile.cb_quant, entropy_algorithm, buffers.cb, buffers.temp));
  TESSEL_TRY(decode_component(tile.cr_data, *tile.cr_quant, entropy_algorithm, buffers.cr, buffers.temp));
  if (auto r = graphics::color_conversion::ycbcr_to_pixels(graphics::detected_simd_level(), format, buffers.y,
                                                           buffers.cb, buffers.cr, pixels);
      !r) {
    return std::unexpected(SessionErrorExt::custom("decode_tile", std::move(r).error()));
  }
  return {};
}

void clipping_rectangles(std::span<const pdu::rfx::RfxRectangle> rectangles, std::uint16_t left, std::uint16_t top,
                         std::uint16_t width, std::uint16_t height, graphics::Region& region,
                         std::vector<InclusiveRectangle>& scratch) {
  const auto max_x = static_cast<std::uint16_t>(width - 1);
  const auto max_y = static_cast<std::uint16_t>(height - 1);
  auto u16 = [](unsigned v) { return static_cast<std::uint16_t>(v); };
  region.rectangles.clear();
  region.extents = {};
  for (const pdu::rfx::RfxRectangle& r : rectangles) {
    region.union_rectangle(InclusiveRectangle{{
                               std::min(u16(left + r.x), max_x),
                               std::min(u16(top + r.y), max_y),
                               std::min(u16(left + r.x + r.width - 1u), max_x),
                               std::min(u16(top + r.y + r.height - 1u), max_y),
                           }},
                           scratch);
  }
}

graphics::Region clipping_rectangles(std::span<const pdu::rfx::RfxRectangle> rectangles, std::uint16_t left,
                                     std::uint16_t top, std::uint16_t width, std::uint16_t height) {
  graphics::Region region;
  std::vector<InclusiveRectangle> scratch;
  clipping_rectangles(rectangles, left, top, width, height, region, scratch);
  return region;
}

DecodingContext::DecodingContext() : scratch_(std::make_unique<Scratch>()), worker_limit_(default_workers()) {
  context_.entropy_algorithm = pdu::rfx::EntropyAlgorithm::Rlgr1;
}
DecodingContext::DecodingContext(DecodingContext&&) noexcept = default;
DecodingContext& DecodingContext::operator=(DecodingContext&&) noexcept = default;
DecodingContext::~DecodingContext() = default;

std::span<const std::uint8_t> DecodingContext::prepare() {
  if (worker_limit_ == 0 || scratch_->pool) return {};
  try {
    scratch_->make_parallel(worker_limit_);
  } catch (const std::bad_alloc&) {
    // Made by the first frame that needs it, as without this call.
    return {};
  }
  return {reinterpret_cast<const std::uint8_t*>(scratch_->batch.get()), kBatchTiles * kTilePixelBytes};
}

bool DecodingContext::workers_made() const { return scratch_->pool != nullptr; }

SessionResult<std::pair<std::uint32_t, InclusiveRectangle>> DecodingContext::decode(
    DecodedImage& image, const InclusiveRectangle& destination, core::ReadCursor& input) {
  Block block = TESSEL_TRY(read_block(input, "decode block"));
  for (;;) {
    if (block.is<pdu::rfx::SyncPdu>()) {
      const pdu::rfx::ChannelsPdu* channels = nullptr;
      const pdu::rfx::ContextPdu* context = nullptr;
      for (Block& header : scratch_->header_blocks) {
        TESSEL_TRY(read_block_into(input, "decode headers", header));
        if (header.is<pdu::rfx::CodecVersionsPdu>()) continue;
        if (const auto* c = header.get<pdu::rfx::ChannelsPdu>()) {
          channels = c;
        } else if (const auto* c = codec_channel<pdu::rfx::ContextPdu>(header)) {
          context = c;
        } else {
          return std::unexpected(general("unexpected RFX block type"));
        }
      }
      if (context == nullptr) return std::unexpected(general("context header is missing"));
      if (channels == nullptr) return std::unexpected(general("channels header is missing"));
      if (channels->channels.empty()) return std::unexpected(general("no RFX channel announced"));
      context_ = *context;
      channels_ = channels->channels;
      block = TESSEL_TRY(read_block(input, "decode block"));
      continue;
    }
    if (const auto* begin = codec_channel<pdu::rfx::FrameBeginPdu>(block)) {
      return process_frame(image, destination, input, begin->index);
    }
    return std::unexpected(
        SessionError("rfx::DecodingContext",
                     {SessionErrorKind::Reason{fmt::format("unexpected RFX block type: {}", block_type_name(block))}}));
  }
}

SessionResult<std::pair<std::uint32_t, InclusiveRectangle>> DecodingContext::process_frame(
    DecodedImage& image, const InclusiveRectangle& destination, core::ReadCursor& input, std::uint32_t frame_index) {
  if (channels_.empty()) return std::unexpected(general("no RFX channel found"));
  const pdu::rfx::RfxChannel channel = channels_.front();
  if (channel.width < 0) return std::unexpected(general("invalid width"));
  if (channel.height < 0) return std::unexpected(general("invalid height"));
  const auto width = static_cast<std::uint16_t>(channel.width);
  const auto height = static_cast<std::uint16_t>(channel.height);
  const pdu::rfx::EntropyAlgorithm entropy_algorithm = context_.entropy_algorithm;

  TESSEL_TRY(read_block_into(input, "decode region", scratch_->region_block));
  const auto* region = codec_channel<pdu::rfx::RegionPdu>(scratch_->region_block);
  if (region == nullptr) return std::unexpected(general("unexpected block type"));
  TESSEL_TRY(read_block_into(input, "decode tile_set", scratch_->tile_set_block));
  const auto* tile_set = codec_channel<pdu::rfx::TileSetPdu>(scratch_->tile_set_block);
  if (tile_set == nullptr) return std::unexpected(general("unexpected block type"));
  const Block frame_end = TESSEL_TRY(read_block(input, "decode frame_end"));
  if (codec_channel<pdu::rfx::FrameEnd>(frame_end) == nullptr) return std::unexpected(general("unexpected block type"));

  std::span<const pdu::rfx::RfxRectangle> rectangles = region->rectangles;
  const pdu::rfx::RfxRectangle whole_channel{0, 0, width, height};
  if (rectangles.empty()) rectangles = std::span(&whole_channel, 1);

  const bool trace = logger()->should_log(spdlog::level::trace);
  if (trace) {
    logger()->trace("process_frame: frame_index={} destination_rectangle={} context=entropy {} flags {:#x} channels={}",
                    frame_index, destination.debug(), static_cast<int>(context_.entropy_algorithm), context_.flags.bits,
                    channels_.size());
  }
  graphics::Region& clip = scratch_->clip;
  clipping_rectangles(rectangles, destination.left, destination.top, width, height, clip, scratch_->clip_scratch);
  if (trace) logger()->trace("Clipping rectangles: {}", clip.debug());

  InclusiveRectangle updated = clip.extents;
  const TileJob job{destination, tile_set->quants, tile_set->tiles, entropy_algorithm, image.pixel_format()};
  const std::size_t workers = job.tiles.size() < kParallelTileThreshold ? 0 : worker_limit_;
  if (workers > 0)
    TESSEL_TRY(scratch_->decode_in_parallel(job, workers, image, clip, updated));
  else
    TESSEL_TRY(scratch_->decode_in_order(job, image, clip, updated));
  return std::pair{frame_index, updated};
}

}  // namespace tessel::session::rfx
