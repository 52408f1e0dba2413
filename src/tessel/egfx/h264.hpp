// The H.264 decoder behind AVC420 bitmaps: one call per bitmap, each returning the picture of its
// own input as RGBA.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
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

// The part of a picture to keep: `width` × `height` pixels from (`left`, `top`).
struct PicturePart {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Picks the part to keep from the whole picture's width and height; none keeps the whole picture.
using ChoosePart = std::function<std::optional<PicturePart>(std::uint32_t width, std::uint32_t height)>;

class H264Decoder {
 public:
  virtual ~H264Decoder() = default;
  // Decodes a length-prefixed (AVC) or start-code (Annex B) bitstream to the picture it carries.
  virtual std::expected<DecodedFrame, DecoderError> decode(core::Bytes bitstream) = 0;

  // Decodes like `decode` and keeps only the part `choose` picks once the picture's size is known:
  // the frame is then that part alone. A part not inside the picture keeps the whole picture. This
  // form cuts the part out of the whole picture, in place; a decoder that can convert only the part
  // does that instead.
  virtual std::expected<DecodedFrame, DecoderError> decode_part(core::Bytes bitstream, const ChoosePart& choose) {
    auto frame = decode(bitstream);
    if (!frame) return frame;
    const std::optional<PicturePart> part = choose(frame->width, frame->height);
    if (!part || !inside(*part, frame->width, frame->height) ||
        frame->data.size() < std::size_t{frame->width} * frame->height * 4)
      return frame;
    // Each row moves towards the front, so copying in row order never overwrites one still to come.
    // Whole rows are one block, already in place from the top.
    const std::size_t row_bytes = std::size_t{part->width} * 4;
    if (part->width == frame->width) {
      if (part->top > 0)
        std::memmove(frame->data.data(), frame->data.data() + part->top * row_bytes, row_bytes * part->height);
    } else {
      for (std::size_t row = 0; row < part->height; ++row)
        std::memmove(frame->data.data() + row * row_bytes,
                     frame->data.data() + ((part->top + row) * std::size_t{frame->width} + part->left) * 4, row_bytes);
    }
    frame->data.resize(row_bytes * part->height);
    frame->width = part->width;
    frame->height = part->height;
    return frame;
  }

  // Decodes like `decode_part` into `frame`, whose buffer keeps its capacity from call to call: a
  // steady stream of pictures of one size allocates nothing here. On failure `frame` may hold
  // anything.
  virtual std::expected<void, DecoderError> decode_part_into(core::Bytes bitstream, const ChoosePart& choose,
                                                             DecodedFrame& frame) {
    auto decoded = decode_part(bitstream, choose);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    frame = std::move(*decoded);
    return {};
  }

  // Pictures of about `width` × `height` are to come: a decoder may get ready for them ahead of the
  // first one, off the caller's thread. Nothing by default.
  virtual void prepare(std::uint32_t /*width*/, std::uint32_t /*height*/) {}

  // Forgets every reference picture: the next picture must be an intra picture.
  virtual void reset() = 0;

 protected:
  static bool inside(const PicturePart& part, std::uint32_t width, std::uint32_t height) {
    return part.width > 0 && part.height > 0 && part.left <= width && part.width <= width - part.left &&
           part.top <= height && part.height <= height - part.top;
  }
};

}  // namespace tessel::egfx
