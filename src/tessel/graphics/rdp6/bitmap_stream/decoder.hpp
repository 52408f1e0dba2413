// Decoding of RDP 6.0 planar bitmap streams into three-byte pixels red, green, blue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/error.hpp"
#include "tessel/graphics/rdp6/rle.hpp"

namespace tessel::graphics {

struct BitmapDecodeError {
  struct Decode {
    explicit Decode(core::DecodeError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<core::DecodeError> error;
  };
  struct Rle {
    explicit Rle(RleDecodeError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<RleDecodeError> error;
  };
  struct InvalidUncompressedDataSize {};

  std::variant<Decode, Rle, InvalidUncompressedDataSize> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  void write_text(std::string& out, bool alternate = false) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const;
  std::string to_string() const {
    std::string out;
    write_text(out);
    return out;
  }
};

// One decoder per caller; it keeps the scratch buffer of run-length decoded planes between calls.
class BitmapStreamDecoder {
 public:
  // Appends width × height pixels (red, green, blue; rows in the order the planes store them, no
  // padding) to `out`. `input` is the whole stream: the format byte, the planes and, for raw
  // planes, the padding byte. On failure nothing is appended.
  std::expected<void, BitmapDecodeError> decode_bitmap_stream_to_rgb24(std::span<const std::uint8_t> input,
                                                                       std::vector<std::uint8_t>& out,
                                                                       std::size_t width, std::size_t height);

 private:
  std::vector<std::uint8_t> color_planes_;
};

}  // namespace tessel::graphics
