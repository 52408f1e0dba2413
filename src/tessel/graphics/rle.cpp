/*
 * Decodes an interleaved run-length stream into a caller's vector. The entry points choose a pixel
 * depth, check the dimensions and size the output, then a decoder templated on that depth loops
 * over the stream: header byte, run length, then the order's own operands and pixels. The
 * foreground colour, the first-line flag and the pending-pixel flag carry over from one order to
 * the next. The pixel writers do no bounds checks, so space must be checked before each of them is
 * called.
 */
#include "tessel/graphics/rle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tessel::graphics::rle {

// Appends to `out` without clearing it. What `first` and `second` mean depends on the kind, so a
// new kind needs its own wording here and in write_debug.
void RleError::write_text(std::string& out, bool) const {
  switch (kind) {
    case Kind::InvalidBpp:
      out += fmt::format("invalid bytes per pixel: {}", first);
      break;
    case Kind::BadOrderCode:
      out += "bad RLE order code";
      break;
    case Kind::NotEnoughBytes:
      out += fmt::format("not enough bytes: expected {} bytes, but got {}", first, second);
      break;
    case Kind::InvalidImageSize:
      out += fmt::format(
          "invalid image size advertised: output buffer can only receive at most {} additional bytes, but {} bytes are "
          "required",
          first, second);
      break;
    case Kind::EmptyImage:
      out += "height or width is zero";
      break;
    case Kind::UnexpectedZeroLength:
      out += "unexpected zero-length";
      break;
    case Kind::ImageTooLarge:
      out += fmt::format("image of {}x{} pixels exceeds the limit of {} pixels", first, second, kMaxPixels);
      break;
  }
}

void RleError::write_debug(std::string& out) const {
  switch (kind) {
    case Kind::InvalidBpp:
      out += fmt::format("InvalidBpp {{ bpp: {} }}", first);
      break;
    case Kind::BadOrderCode:
      out += "BadOrderCode";
      break;
    case Kind::NotEnoughBytes:
      out += fmt::format("NotEnoughBytes {{ expected: {}, actual: {} }}", first, second);
      break;
    case Kind::InvalidImageSize:
      out += fmt::format("InvalidImageSize {{ maximum_additional: {}, required_additional: {} }}", first, second);
      break;
    case Kind::EmptyImage:
      out += "EmptyImage";
      break;
    case Kind::UnexpectedZeroLength:
      out += "UnexpectedZeroLength";
      break;
    case Kind::ImageTooLarge:
      out += fmt::format("ImageTooLarge {{ width: {}, height: {} }}", first, second);
      break;
  }
}

namespace {

// The unexpected value converts to an RleResult of whatever type the caller returns, so one helper
// serves them all.
std::unexpected<RleError> fail(RleError::Kind kind, std::size_t first = 0, std::size_t second = 0) {
  return std::unexpected(RleError{kind, first, second});
}

// 0xF5 is left out, so no length is read for it and the decoder then refuses it as a bad order
// code.
bool is_mega_mega_run(std::uint8_t code) { return code >= 0xF0 && code <= 0xF8 && code != 0xF5; }

// Run length from the header's low bits, or from the next byte plus `extra` when they are 0.
RleResult<std::size_t> short_run(std::uint8_t bits, std::size_t multiplier, std::size_t extra,
                                 core::ReadCursor& source) {
  // Only the header form is scaled: with a multiplier of 8, bits of 3 give 24, while bits of 0
  // followed by a byte of 5 give 5 + 1 = 6.
  if (bits != 0) return std::size_t{bits} * multiplier;
  if (source.remaining() < 1) return fail(RleError::Kind::NotEnoughBytes, 1, 0);
  return std::size_t{source.read_u8()} + extra;
}

// The depth types are compile-time parameters of the decoder. kWhite is both the pixel of the
// White order and the foreground colour before the stream sets one.
struct Depth8 {
  static constexpr std::size_t kBytes = 1;
  static constexpr std::uint32_t kWhite = 0xFF;
  static constexpr RlePixelFormat kFormat = RlePixelFormat::Rgb8;
};
// Takes two bytes like 16-bit pixels, but white leaves the top bit clear and is stored as 0xFF
// 0x7F.
struct Depth15 {
  static constexpr std::size_t kBytes = 2;
  static constexpr std::uint32_t kWhite = 0x7FFF;
  static constexpr RlePixelFormat kFormat = RlePixelFormat::Rgb15;
};
struct Depth16 {
  static constexpr std::size_t kBytes = 2;
  static constexpr std::uint32_t kWhite = 0xFFFF;
  static constexpr RlePixelFormat kFormat = RlePixelFormat::Rgb16;
};
struct Depth24 {
  static constexpr std::size_t kBytes = 3;
  static constexpr std::uint32_t kWhite = 0xFFFFFF;
  static constexpr RlePixelFormat kFormat = RlePixelFormat::Bgr24;
};

// Puts the pixel together byte by byte, low byte first, so `p` needs no alignment: 0x34 0x12 gives
// 0x1234. N bytes must be readable.
template <std::size_t N>
std::uint32_t load(const std::uint8_t* p) {
  if constexpr (N == 1) return p[0];
  if constexpr (N == 2) return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
  if constexpr (N == 3) return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// The inverse of load: writes the low N bytes of `v` and drops the rest.
template <std::size_t N>
void store(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  if constexpr (N >= 2) p[1] = static_cast<std::uint8_t>(v >> 8);
  if constexpr (N == 3) p[2] = static_cast<std::uint8_t>(v >> 16);
}

// One call's decoding state over the sized output.
template <class D>
class Decoder {
  static constexpr std::size_t N = D::kBytes;

 public:
  // Keeps a raw pointer into `out`, which must therefore have its final size already and not be
  // resized while the decoder is in use.
  Decoder(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out, std::size_t width)
      : source_(source), out_(out.data()), capacity_(out.size()), row_delta_(width * N) {}

  RleResult<void> run() {
    while (!source_.is_empty()) {
      // Tested between orders only, so an order that starts on the first line keeps first-line
      // rules to its end: in a 4-pixel row, a background run of 6 from the start writes six zeros.
      // From here on a full row lies behind `pos_`, which above() depends on.
      if (first_line_ && pos_ >= row_delta_) {
        first_line_ = false;
        insert_fg_pel_ = false;
      }
      const std::uint8_t header = source_.read_u8();
      const std::uint8_t code = code_of(header);
      // The length comes before any colour or mask bytes in the stream, so it has to be read
      // first.
      const std::size_t run = TESSEL_TRY(extract_run_length(code, header, source_));
      TESSEL_TRY(order(code, run));
    }
    // The end of the stream ends decoding, not a full output; pixels not reached by then are left
    // as they were.
    return {};
  }

 private:
  RleResult<void> order(std::uint8_t code, std::size_t run) {
    switch (static_cast<Code>(code)) {
      case Code::RegularBgRun:
      case Code::MegaMegaBgRun:
        TESSEL_TRY(room(run));
        background_run(run);
        // A background run directly after this one starts with a foreground pixel. The early
        // return skips the reset at the end of this function, which would lose the flag.
        insert_fg_pel_ = true;
        return {};
      case Code::LiteSetFgFgRun:
      case Code::MegaMegaSetFgRun:
        // The new foreground stays in force for later orders, not just this run.
        fg_ = TESSEL_TRY(read_pixel());
        [[fallthrough]];
      case Code::RegularFgRun:
      case Code::MegaMegaFgRun:
        TESSEL_TRY(room(run));
        foreground_run(run);
        break;
      case Code::LiteDitheredRun:
      case Code::MegaMegaDitheredRun: {
        if (source_.remaining() < 2 * N) return fail(RleError::Kind::NotEnoughBytes, 2 * N, source_.remaining());
        const std::uint32_t a = load<N>(source_.read_slice(N).data());
        const std::uint32_t b = load<N>(source_.read_slice(N).data());
        // The run counts pairs: 0xE2 has a length of 2 and writes four pixels.
        TESSEL_TRY(room(2 * run));
        for (std::size_t i = 0; i < run; ++i) {
          put(a);
          put(b);
        }
        break;
      }
      case Code::RegularColorRun:
      case Code::MegaMegaColorRun: {
        // This colour is for the one run; `fg_` is left alone.
        const std::uint32_t color = TESSEL_TRY(read_pixel());
        TESSEL_TRY(room(run));
        fill(color, run);
        break;
      }
      case Code::RegularColorImage:
      case Code::MegaMegaColorImage: {
        // A run is at most 65535 pixels, so the product cannot overflow.
        const std::size_t bytes = run * N;
        if (source_.remaining() < bytes) return fail(RleError::Kind::NotEnoughBytes, bytes, source_.remaining());
        TESSEL_TRY(room(run));
        std::memcpy(out_ + pos_, source_.read_slice(bytes).data(), bytes);
        pos_ += bytes;
        break;
      }
      case Code::LiteSetFgFgBgImage:
      case Code::MegaMegaSetFgBgImage:
        fg_ = TESSEL_TRY(read_pixel());
        [[fallthrough]];
      case Code::RegularFgBgImage:
      case Code::MegaMegaFgBgImage:
        // One mask byte serves up to eight pixels: a run of 10 reads two, and uses just the low
        // two bits of the second. Space is checked per chunk, so chunks already written stay when
        // a later one fails.
        for (std::size_t left = run; left != 0;) {
          const std::size_t count = std::min<std::size_t>(left, 8);
          if (source_.remaining() < 1) return fail(RleError::Kind::NotEnoughBytes, 1, 0);
          const std::uint8_t mask = source_.read_u8();
          TESSEL_TRY(room(count));
          fg_bg_chunk(mask, count);
          left -= count;
        }
        break;
      case Code::SpecialFgBg1:
      case Code::SpecialFgBg2:
        TESSEL_TRY(room(8));
        // These two orders carry their mask in the code: 0x03 marks the first two pixels, 0x05 the
        // first and third.
        fg_bg_chunk(static_cast<Code>(code) == Code::SpecialFgBg1 ? 0x03 : 0x05, 8);
        break;
      case Code::White:
        TESSEL_TRY(room(1));
        put(D::kWhite);
        break;
      case Code::Black:
        TESSEL_TRY(room(1));
        put(0);
        break;
      default:
        // Codes without a case end here, such as 5 from header 0xA0; extract_run_length gave them
        // length 0 without an error.
        return fail(RleError::Kind::BadOrderCode);
    }
    insert_fg_pel_ = false;
    return {};
  }

  RleResult<std::uint32_t> read_pixel() {
    if (source_.remaining() < N) return fail(RleError::Kind::NotEnoughBytes, N, source_.remaining());
    return load<N>(source_.read_slice(N).data());
  }

  // Compares in pixels by dividing, but reports bytes: with 12 bytes free at 24 bits, 8 pixels
  // exceed 4 and the error holds 12 and 24. `pos_` never passes `capacity_`, so the subtraction
  // cannot wrap.
  RleResult<void> room(std::size_t pixels) const {
    const std::size_t free = capacity_ - pos_;
    if (pixels > free / N) return fail(RleError::Kind::InvalidImageSize, free, pixels * N);
    return {};
  }

  void put(std::uint32_t px) {
    store<N>(out_ + pos_, px);
    pos_ += N;
  }
  // Valid only once `first_line_` is false; before that the address could lie ahead of the buffer.
  std::uint32_t above() const { return load<N>(out_ + pos_ - row_delta_); }

  void fill(std::uint32_t px, std::size_t n) {
    // memset repeats a single byte, so it suits one-byte pixels only.
    if constexpr (N == 1) {
      std::memset(out_ + pos_, static_cast<int>(px), n);
      pos_ += n;
    } else {
      for (std::size_t i = 0; i < n; ++i) put(px);
    }
  }

  // Copies n pixels from the row above; the source never overlaps what one memcpy writes.
  void copy_above(std::size_t n) {
    std::size_t bytes = n * N;
    // A run longer than a row goes row by row, each chunk reading what the previous one wrote:
    // with 4-byte rows, 10 bytes are copied as 4, 4 and 2.
    while (bytes != 0) {
      const std::size_t chunk = std::min(bytes, row_delta_);
      std::memcpy(out_ + pos_, out_ + pos_ - row_delta_, chunk);
      pos_ += chunk;
      bytes -= chunk;
    }
  }

  // The inserted pixel counts towards the run, so the total written stays `run`. Background
  // lengths are at least 1, which keeps the decrement from wrapping.
  void background_run(std::size_t run) {
    if (first_line_) {
      if (insert_fg_pel_) {
        put(fg_);
        --run;
      }
      fill(0, run);
    } else {
      if (insert_fg_pel_) {
        put(above() ^ fg_);
        --run;
      }
      copy_above(run);
    }
  }

  void foreground_run(std::size_t run) {
    if (first_line_) {
      fill(fg_, run);
    } else {
      // Past one row this reads pixels the same run wrote, and the second XOR restores the
      // original value.
      for (std::size_t i = 0; i < run; ++i) put(above() ^ fg_);
    }
  }

  void fg_bg_chunk(std::uint8_t mask, std::size_t count) {
    if (first_line_) {
      write_first_line_fg_bg_image(mask, count);
    } else {
      write_fg_bg_image(mask, count);
    }
  }

  // Bit 0 belongs to the first pixel. With 0xF0 above, a foreground of 0xFF and mask 0x05, three
  // pixels become 0x0F, 0xF0, 0x0F.
  void write_fg_bg_image(std::uint8_t mask, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t up = above();
      put((mask >> i) & 1 ? up ^ fg_ : up);
    }
  }

  // With no row above, the background is 0 and a set bit gives the plain foreground.
  void write_first_line_fg_bg_image(std::uint8_t mask, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) put((mask >> i) & 1 ? fg_ : 0);
  }

  core::ReadCursor source_;
  std::uint8_t* out_;
  std::size_t capacity_;
  std::size_t row_delta_;
  // A byte offset, advanced by whole pixels.
  std::size_t pos_ = 0;
  std::uint32_t fg_ = D::kWhite;
  bool first_line_ = true;
  bool insert_fg_pel_ = false;
};

template <class D>
RleResult<RlePixelFormat> decompress_depth(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out,
                                           std::size_t width, std::size_t height) {
  // Must come before the size check, which divides by the width.
  if (width == 0 || height == 0) return fail(RleError::Kind::EmptyImage);
  // Bounded before the output is sized: a few bytes of runs can ask for any size.
  if (width > kMaxPixels || height > kMaxPixels / width) return fail(RleError::Kind::ImageTooLarge, width, height);
  // The bound keeps this product small. Sizing comes before the empty-stream return, so an empty
  // stream still yields a full-sized output.
  out.resize(width * height * D::kBytes);
  if (source.empty()) return D::kFormat;
  TESSEL_TRY(Decoder<D>(source, out, width).run());
  return D::kFormat;
}

}  // namespace

// The 16-bit lengths are plain pixel counts, even for the fg/bg images whose short form counts in
// eights.
RleResult<std::size_t> extract_run_length(std::uint8_t code, std::uint8_t header, core::ReadCursor& source) {
  if (is_mega_mega_run(code)) {
    if (source.remaining() < 2) return fail(RleError::Kind::NotEnoughBytes, 2, source.remaining());
    const std::uint16_t run = source.read_u16();
    if (run == 0) return fail(RleError::Kind::UnexpectedZeroLength);
    return run;
  }
  switch (code) {
    case 0x0:
    case 0x1:
    case 0x3:
    case 0x4:
      // Five header bits reach 31, so the extra byte starts at 32; the codes with four bits go on
      // from 16 in the same way.
      return short_run(header & 0x1F, 1, 32, source);
    case 0x2:
      // The extra byte gives 1 to 256 pixels, which also allows lengths that are not multiples of
      // 8.
      return short_run(header & 0x1F, 8, 1, source);
    case 0xC:
    case 0xE:
      return short_run(header & 0x0F, 1, 16, source);
    case 0xD:
      return short_run(header & 0x0F, 8, 1, source);
    default:
      return 0;
  }
}

// An unsupported depth is refused before `out` is touched.
RleResult<RlePixelFormat> decompress(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out,
                                     std::size_t width, std::size_t height, std::size_t bpp) {
  switch (bpp) {
    case 8:
      return decompress_8_bpp(source, out, width, height);
    case 15:
      return decompress_15_bpp(source, out, width, height);
    case 16:
      return decompress_16_bpp(source, out, width, height);
    case 24:
      return decompress_24_bpp(source, out, width, height);
    default:
      return fail(RleError::Kind::InvalidBpp, bpp);
  }
}

RleResult<RlePixelFormat> decompress_8_bpp(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out,
                                           std::size_t width, std::size_t height) {
  return decompress_depth<Depth8>(source, out, width, height);
}
RleResult<RlePixelFormat> decompress_15_bpp(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out,
                                            std::size_t width, std::size_t height) {
  return decompress_depth<Depth15>(source, out, width, height);
}
RleResult<RlePixelFormat> decompress_16_bpp(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out,
                                            std::size_t width, std::size_t height) {
  return decompress_depth<Depth16>(source, out, width, height);
}
RleResult<RlePixelFormat> decompress_24_bpp(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out,
                                            std::size_t width, std::size_t height) {
  return decompress_depth<Depth24>(source, out, width, height);
}

}  // namespace tessel::graphics::rle
