#include "tessel/session/rfx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "tessel/graphics/color_conversion.hpp"
#include "tessel/graphics/dwt.hpp"
#include "tessel/graphics/quantization.hpp"
#include "tessel/graphics/rlgr.hpp"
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

constexpr auto kTileFormat = graphics::PixelFormat::RgbA32;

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

}  // namespace

struct DecodingContext::Scratch {
  std::array<std::uint8_t, kTilePixelBytes> pixels{};
  CoefficientBuffers buffers;
};

SessionResult<void> decode_tile(const TileRecord& tile, pdu::rfx::EntropyAlgorithm entropy_algorithm,
                                std::span<std::uint8_t, kTilePixelBytes> pixels, CoefficientBuffers& buffers) {
  TESSEL_TRY(decode_component(tile.y_data, *tile.y_quant, entropy_algorithm, buffers.y, buffers.temp));
  TESSEL_TRY(decode_component(tile.cb_data, *tile.cb_quant, entropy_algorithm, buffers.cb, buffers.temp));
  TESSEL_TRY(decode_component(tile.cr_data, *tile.cr_quant, entropy_algorithm, buffers.cr, buffers.temp));
  if (auto r = graphics::color_conversion::ycbcr_to_rgba(buffers.y, buffers.cb, buffers.cr, pixels); !r) {
    return std::unexpected(SessionErrorExt::custom("decode_tile", std::move(r).error()));
  }
  return {};
}

graphics::Region clipping_rectangles(std::span<const pdu::rfx::RfxRectangle> rectangles, std::uint16_t left,
                                     std::uint16_t top, std::uint16_t width, std::uint16_t height) {
  const auto max_x = static_cast<std::uint16_t>(width - 1);
  const auto max_y = static_cast<std::uint16_t>(height - 1);
  auto u16 = [](unsigned v) { return static_cast<std::uint16_t>(v); };
  graphics::Region region;
  for (const pdu::rfx::RfxRectangle& r : rectangles) {
    region.union_rectangle(InclusiveRectangle{{
        std::min(u16(left + r.x), max_x),
        std::min(u16(top + r.y), max_y),
        std::min(u16(left + r.x + r.width - 1u), max_x),
        std::min(u16(top + r.y + r.height - 1u), max_y),
    }});
  }
  return region;
}

DecodingContext::DecodingContext() : scratch_(std::make_unique<Scratch>()) {
  context_.entropy_algorithm = pdu::rfx::EntropyAlgorithm::Rlgr1;
}
DecodingContext::DecodingContext(DecodingContext&&) noexcept = default;
DecodingContext& DecodingContext::operator=(DecodingContext&&) noexcept = default;
DecodingContext::~DecodingContext() = default;

SessionResult<std::pair<std::uint32_t, InclusiveRectangle>> DecodingContext::decode(
    DecodedImage& image, const InclusiveRectangle& destination, core::ReadCursor& input) {
  Block block = TESSEL_TRY(read_block(input, "decode block"));
  for (;;) {
    if (block.is<pdu::rfx::SyncPdu>()) {
      const pdu::rfx::ChannelsPdu* channels = nullptr;
      const pdu::rfx::ContextPdu* context = nullptr;
      std::array<Block, 3> headers;
      for (Block& header : headers) {
        header = TESSEL_TRY(read_block(input, "decode headers"));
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

  const Block region_block = TESSEL_TRY(read_block(input, "decode region"));
  const auto* region = codec_channel<pdu::rfx::RegionPdu>(region_block);
  if (region == nullptr) return std::unexpected(general("unexpected block type"));
  const Block tile_set_block = TESSEL_TRY(read_block(input, "decode tile_set"));
  const auto* tile_set = codec_channel<pdu::rfx::TileSetPdu>(tile_set_block);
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
  const graphics::Region clip = clipping_rectangles(rectangles, destination.left, destination.top, width, height);
  if (trace) logger()->trace("Clipping rectangles: {}", clip.debug());

  InclusiveRectangle updated = clip.extents;
  const auto& quants = tile_set->quants;
  for (const pdu::rfx::Tile& tile : tile_set->tiles) {
    if (tile.y_quant_index >= quants.size() || tile.cb_quant_index >= quants.size() ||
        tile.cr_quant_index >= quants.size()) {
      return std::unexpected(general("RFX tile quantization index out of range"));
    }
    const TileRecord record{tile.y_data,
                            tile.cb_data,
                            tile.cr_data,
                            &quants[tile.y_quant_index],
                            &quants[tile.cb_quant_index],
                            &quants[tile.cr_quant_index]};
    const auto left = static_cast<std::uint16_t>(destination.left + 64u * tile.x);
    const auto top = static_cast<std::uint16_t>(destination.top + 64u * tile.y);
    const InclusiveRectangle tile_rectangle{
        {left, top, static_cast<std::uint16_t>(left + 63u), static_cast<std::uint16_t>(top + 63u)}};
    TESSEL_TRY(decode_tile(record, entropy_algorithm, scratch_->pixels, scratch_->buffers));
    const InclusiveRectangle changed =
        TESSEL_TRY(image.apply_tile(scratch_->pixels, kTileFormat, clip, tile_rectangle));
    updated = updated.union_with(changed);
  }
  return std::pair{frame_index, updated};
}

}  // namespace tessel::session::rfx
