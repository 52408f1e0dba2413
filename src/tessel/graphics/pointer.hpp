// Pointer shapes of the pointer updates turned into 32-bit bitmaps, for the host's own cursor or
// for the software pointer that the desktop image draws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/error.hpp"
#include "tessel/pdu/basic_output/pointer.hpp"

namespace tessel::graphics {

// 256 palette entries of red, green, blue.
using PaletteEntries = std::array<std::uint8_t, 768>;

enum class PointerRenderTarget {
  Software,  // blended into the desktop image by its software pointer layer
  Host,      // handed to the host as a cursor image
};

struct PointerError {
  struct InvalidXorMaskSize {
    std::size_t expected;
    std::size_t actual;
  };
  struct InvalidAndMaskSize {
    std::size_t expected;
    std::size_t actual;
  };
  struct NotSupportedBpp {
    std::uint16_t bpp;
  };
  // Wider or taller than kMaxPointerSize.
  struct TooLarge {
    std::uint16_t width;
    std::uint16_t height;
  };
  struct Pdu {
    explicit Pdu(core::DecodeError e) : error(std::move(e)) {}
    tessel::error::BoxedSource<core::DecodeError> error;
  };
  std::variant<InvalidXorMaskSize, InvalidAndMaskSize, NotSupportedBpp, TooLarge, Pdu> value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  // The variant's name: "InvalidXorMaskSize", "InvalidAndMaskSize", "NotSupportedBpp", "TooLarge"
  // or "Pdu".
  const char* kind_name() const;

  void write_text(std::string& out, bool alternate) const;
  void write_debug(std::string& out) const;
  const tessel::error::Source* source() const;
  std::string to_string() const {
    std::string out;
    write_text(out, false);
    return out;
  }
};

template <class T>
using PointerResult = std::expected<T, PointerError>;

// The largest pointer side the protocol knows (large pointers of up to 384 × 384 pixels).
inline constexpr std::uint16_t kMaxPointerSize = 384;

// The pointer shape as the pointer updates carry it (masks borrowed from the update).
struct PointerInput {
  std::span<const std::uint8_t> xor_mask;
  std::span<const std::uint8_t> and_mask;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t xor_bpp = 0;
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
};

// A decoded pointer: width × height pixels of red, green, blue, alpha, rows top-down. Decoded for
// `Software`, colours come weighted by their alpha, and alpha 0 with white stands for inverting
// the pixel below.
struct DecodedPointer {
  std::vector<std::uint8_t> bitmap_data;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
  bool operator==(const DecodedPointer&) const = default;

  // A colour pointer: 24-bit XOR mask, no palette.
  static PointerResult<DecodedPointer> decode_color_pointer_attribute(const pdu::ColorPointerAttribute& attribute,
                                                                      PointerRenderTarget target);
  // A new pointer of any XOR depth; 4- and 8-bit shapes take their colours from the palette.
  static PointerResult<DecodedPointer> decode_pointer_attribute_with_palette(const pdu::PointerAttribute& attribute,
                                                                             PointerRenderTarget target,
                                                                             const PaletteEntries* palette);
  static PointerResult<DecodedPointer> decode_large_pointer_attribute_with_palette(
      const pdu::LargePointerAttribute& attribute, PointerRenderTarget target, const PaletteEntries* palette);

  // The body of every pointer decoder. The palette is needed for 4- and 8-bit shapes.
  static PointerResult<DecodedPointer> decode_pointer(const PointerInput& input, PointerRenderTarget target,
                                                      const PaletteEntries* palette);
};

}  // namespace tessel::graphics
