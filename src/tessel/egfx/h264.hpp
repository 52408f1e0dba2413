// The H.264 decoder behind AVC420 bitmaps: one call per bitmap, each returning the picture of its
// own input as RGBA.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/error/error.hpp"

namespace tessel::egfx {

// A decoded picture: width × height pixels, bytes R, G, B, A (A = 255), rows top to bottom.
struct DecodedFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// "decoder error: <message>[: <source>]".
struct DecoderError {
  std::string message;
  std::optional<std::string> source_text;  // the underlying library's or conversion's own text

  static DecoderError make(std::string message, std::optional<std::string> source = std::nullopt) {
    return DecoderError{std::move(message), std::move(source)};
  }
  void write_text(std::string& out, bool alternate = false) const {
    (void)alternate;
    out += "decoder error: ";
    out += message;
    if (source_text) {
      out += ": ";
      out += *source_text;
    }
  }
  void write_debug(std::string& out) const {
    out += "DecoderError { message: \"";
    out += message;
    out += "\" }";
  }
  const error::Source* source() const { return nullptr; }
  std::string to_string() const {
    std::string out;
    write_text(out);
    return out;
  }
};

class H264Decoder {
 public:
  virtual ~H264Decoder() = default;
  // Decodes a length-prefixed (AVC) or start-code (Annex B) bitstream to the picture it carries.
  virtual std::expected<DecodedFrame, DecoderError> decode(core::Bytes bitstream) = 0;
  // Forgets every reference picture: the next picture must be an intra picture.
  virtual void reset() = 0;
};

}  // namespace tessel::egfx
