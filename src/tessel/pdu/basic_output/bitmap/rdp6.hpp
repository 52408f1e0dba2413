// The header of an RDP 6.0 bitmap stream (the planar codec's stream): the format byte and the
// plane bytes after it, borrowed from the rectangle's data.
#pragma once

#include <cstdint>
#include <variant>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

struct ColorPlaneFormat {
  struct Argb {
    bool operator==(const Argb&) const = default;
  };
  struct YCoCg {
    std::uint8_t color_loss_level = 1;  // 1 to 7
    bool chroma_subsampling = false;
    bool operator==(const YCoCg&) const = default;
  };
  std::variant<Argb, YCoCg> value;

  bool is_argb() const { return std::holds_alternative<Argb>(value); }
  const YCoCg* ycocg() const { return std::get_if<YCoCg>(&value); }
  bool operator==(const ColorPlaneFormat&) const = default;
};

// RDP6_BITMAP_STREAM; `planes` points into the decoded input.
struct BitmapStream {
  ColorPlaneFormat plane_format;
  bool rle_compressed = false;
  bool has_alpha = false;
  core::Bytes planes;

  static core::DecodeResult<BitmapStream> decode(core::ReadCursor& c);
};

}  // namespace tessel::pdu
