// The bands layer of a ClearCodec payload: horizontal bands of vertical bars, each bar either a
// reference into the decoder's bar caches or a short run of new pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::clearcodec {

inline constexpr std::uint32_t kMaxBandHeight = 52;

// One vertical bar of a band.
struct VBar {
  // VBAR_CACHE_HIT
  struct CacheHit {
    std::uint16_t index = 0;  // 15 bits
    bool operator==(const CacheHit&) const = default;
  };
  // SHORT_VBAR_CACHE_HIT
  struct ShortCacheHit {
    std::uint16_t index = 0;  // 14 bits
    std::uint8_t y_on = 0;
    bool operator==(const ShortCacheHit&) const = default;
  };
  // SHORT_VBAR_CACHE_MISS; the pixels (blue, green, red each) are borrowed from the input.
  struct ShortCacheMiss {
    std::uint8_t y_on = 0;
    std::uint8_t pixel_count = 0;  // shortVBarYOff - shortVBarYOn
    core::Bytes pixels;
    bool operator==(const ShortCacheMiss& o) const {
      return y_on == o.y_on && pixel_count == o.pixel_count &&
             std::equal(pixels.begin(), pixels.end(), o.pixels.begin(), o.pixels.end());
    }
  };

  std::variant<CacheHit, ShortCacheHit, ShortCacheMiss> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const VBar&) const = default;
};

// CLEARCODEC_BAND: one bar per column from x_start to x_end inclusive.
struct Band {
  static constexpr std::size_t kHeaderSize = 11;

  std::uint16_t x_start = 0;
  std::uint16_t x_end = 0;
  std::uint16_t y_start = 0;
  std::uint16_t y_end = 0;
  std::uint8_t blue_bkg = 0;
  std::uint8_t green_bkg = 0;
  std::uint8_t red_bkg = 0;
  std::vector<VBar> vbars;
};

// Every band of the layer, in order. Fewer than 11 trailing bytes end the layer.
core::DecodeResult<std::vector<Band>> decode_bands_layer(core::Bytes data);

}  // namespace tessel::pdu::clearcodec
