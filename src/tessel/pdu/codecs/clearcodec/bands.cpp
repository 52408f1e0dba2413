/*
 * Turns the bytes of a bands layer into bands, each an 11-byte header followed by one
 * variable-sized bar per column. Nothing marks where a band ends, so the next one is found only by
 * decoding every bar before it, and one bad bar fails the whole layer. Pixels of new bars are
 * views into the input, which has to outlive the result.
 */
#include "tessel/pdu/codecs/clearcodec/bands.hpp"

#include <algorithm>

namespace tessel::pdu::clearcodec {
namespace {

constexpr const char* kBandContext = "tessel_pdu::codecs::clearcodec::bands::decode_single_band";
constexpr const char* kVBarContext = "tessel_pdu::codecs::clearcodec::bands::decode_vbar";

// The top bits of the header choose the form: 1 is a cache hit, 01 a short cache hit with an extra
// byte, 00 a miss with pixels.
core::DecodeResult<VBar> decode_vbar(core::ReadCursor& cursor, std::uint32_t band_height) {
  TESSEL_TRY(core::require_remaining("VBar", cursor, 2));
  const std::uint16_t header = cursor.read_u16();
  if ((header & 0x8000) != 0) return VBar{VBar::CacheHit{static_cast<std::uint16_t>(header & 0x7FFF)}};
  if ((header & 0x4000) != 0) {
    TESSEL_TRY(core::require_remaining("ShortVBarCacheHit", cursor, 1));
    return VBar{VBar::ShortCacheHit{static_cast<std::uint16_t>(header & 0x3FFF), cursor.read_u8()}};
  }
  // Header 0x0502 gives `y_on` 2 and `y_off` 5, so three pixels of three bytes follow. Equal
  // values mean no pixels.
  const std::uint8_t y_on = header & 0xFF;
  const std::uint8_t y_off = (header >> 8) & 0x3F;
  if (y_off < y_on) {
    return core::fail(core::invalid_field_err<core::DecodeError>(kVBarContext, "shortVBarCacheMiss",
                                                                 "shortVBarYOff < shortVBarYOn", cursor.pos()));
  }
  // `y_off` is an exclusive end, so it may equal the band height.
  if (y_off > band_height) {
    return core::fail(core::invalid_field_err<core::DecodeError>(kVBarContext, "shortVBarCacheMiss",
                                                                 "shortVBarYOff exceeds band height", cursor.pos()));
  }
  const auto count = static_cast<std::uint8_t>(y_off - y_on);
  TESSEL_TRY(core::require_remaining("ShortVBarCacheMiss", cursor, std::size_t{3} * count));
  return VBar{VBar::ShortCacheMiss{y_on, count, cursor.read_slice(std::size_t{3} * count)}};
}

// Reads the header unchecked: the caller must have made sure that `Band::kHeaderSize` bytes
// remain.
core::DecodeResult<Band> decode_single_band(core::ReadCursor& cursor) {
  Band band;
  band.x_start = cursor.read_u16();
  band.x_end = cursor.read_u16();
  band.y_start = cursor.read_u16();
  band.y_end = cursor.read_u16();
  band.blue_bkg = cursor.read_u8();
  band.green_bkg = cursor.read_u8();
  band.red_bkg = cursor.read_u8();

  // A height of 65536 (yStart 0, yEnd 65535) does not fit the 16 bits a height has.
  const std::uint32_t height = band.y_end >= band.y_start ? std::uint32_t{band.y_end} - band.y_start + 1 : 0;
  if (height == 0 || height > 0xFFFF) {
    return core::fail(core::invalid_field_err<core::DecodeError>(kBandContext, "yEnd", "yEnd < yStart", cursor.pos()));
  }
  if (height > kMaxBandHeight) {
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kBandContext, "bandHeight", "band height exceeds 52", cursor.pos()));
  }
  if (band.x_end < band.x_start) {
    return core::fail(core::invalid_field_err<core::DecodeError>(kBandContext, "xEnd", "xEnd < xStart", cursor.pos()));
  }

  // Widened first, because columns 0 to 65535 make 65536 bars.
  const std::size_t count = std::size_t{band.x_end} - band.x_start + 1;
  // Every bar takes at least its 2-byte header.
  band.vbars.reserve(std::min(count, cursor.remaining() / 2));
  for (std::size_t i = 0; i < count; ++i) band.vbars.push_back(TESSEL_TRY(decode_vbar(cursor, height)));
  return band;
}

}  // namespace

core::DecodeResult<std::vector<Band>> decode_bands_layer(core::Bytes data) {
  core::ReadCursor cursor(data);
  std::vector<Band> bands;
  while (cursor.remaining() >= Band::kHeaderSize) bands.push_back(TESSEL_TRY(decode_single_band(cursor)));
  return bands;
}

}  // namespace tessel::pdu::clearcodec
