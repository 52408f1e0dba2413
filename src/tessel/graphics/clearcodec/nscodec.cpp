/*
 * Turns an NSCodec stream into four-byte pixels: a header with four plane lengths and two chroma
 * settings, then luma, orange chroma, green chroma and optional alpha planes. Each plane is either
 * used straight from the input or run-length decoded into its own scratch buffer, and the length
 * alone tells which. Only when all planes are resolved does the colour conversion write to the
 * output, so a failed decode leaves the caller's pixels untouched. The plane functions can also be
 * called on their own, for a single plane with a known decoded size.
 */
#include "tessel/graphics/clearcodec/nscodec.hpp"

#include <cstring>

#include "tessel/graphics/ycocg.hpp"

namespace tessel::graphics::clearcodec::nscodec {
namespace {

constexpr const char* kDecodeContext = "tessel_graphics::clearcodec::nscodec::decode";
constexpr const char* kPlaneContext = "tessel_graphics::clearcodec::nscodec::decode_plane";

core::DecodeError header_error(const char* field, const char* reason) {
  return core::invalid_field_err<core::DecodeError>(kDecodeContext, field, reason, std::nullopt);
}

core::DecodeError plane_error(const char* field, const char* reason) {
  return core::invalid_field_err<core::DecodeError>(kPlaneContext, field, reason, std::nullopt);
}

// Run-length decodes `plane` into `out` (which holds `decoded_size` bytes). The caller has checked
// that the plane is shorter than its raw size.
core::DecodeResult<void> decode_rle(core::Bytes plane, std::size_t decoded_size, const char* field, std::uint8_t* out) {
  // Keeps the subtraction below from wrapping. It also means a plane whose raw size is under four
  // bytes can only be stored raw.
  if (plane.size() < 4) return core::fail(plane_error(field, "RLE plane is missing its four-byte EndData"));
  const std::uint8_t* body = plane.data();
  const std::size_t body_size = plane.size() - 4;
  std::size_t pos = 0;
  std::size_t i = 0;
  while (i < body_size) {
    const std::uint8_t value = body[i++];
    std::uint64_t run = 1;
    // Two equal bytes in a row always announce a run, so even a plain pair needs a factor byte, of
    // 0. For example, 0A 0A 0A is a run of 10 + 2 = 12 bytes of 0A.
    if (i < body_size && body[i] == value) {
      ++i;
      if (i >= body_size) return core::fail(plane_error(field, "RLE run is missing its length factor"));
      const std::uint8_t factor = body[i++];
      if (factor < 0xFF) {
        run = std::uint64_t{factor} + 2;
      } else {
        if (body_size - i < 4) return core::fail(plane_error(field, "long RLE run is missing its length factor"));
        // The long form is a little-endian 32-bit count of the whole run, without the 2 added in
        // the short form.
        run = std::uint32_t{body[i]} | std::uint32_t{body[i + 1]} << 8 | std::uint32_t{body[i + 2]} << 16 |
              std::uint32_t{body[i + 3]} << 24;
        i += 4;
      }
    }
    // pos never passes decoded_size, so the subtraction cannot wrap, and a run of up to 4 G is
    // refused before anything is written.
    if (run > decoded_size - pos) return core::fail(plane_error(field, "RLE output exceeds plane size"));
    std::memset(out + pos, value, static_cast<std::size_t>(run));
    pos += static_cast<std::size_t>(run);
  }
  // EndData: the plane's last four bytes, raw.
  if (decoded_size - pos != 4) return core::fail(plane_error(field, "RLE output does not fill plane size"));
  std::memcpy(out + pos, body + body_size, 4);
  return {};
}

// The decoded plane: the input itself when it is stored raw, else `scratch` filled by the RLE.
core::DecodeResult<const std::uint8_t*> resolve_plane(core::Bytes plane, std::size_t decoded_size, const char* field,
                                                      std::vector<std::uint8_t>& scratch) {
  // Equal length means raw and shorter means run-length coded. The result points into the input or
  // into scratch, so both must stay alive and unchanged while it is used.
  if (plane.size() > decoded_size) {
    return core::fail(plane_error(field, "compressed plane is larger than its raw size"));
  }
  if (plane.size() == decoded_size) return plane.data();
  scratch.resize(decoded_size);
  TESSEL_TRY(decode_rle(plane, decoded_size, field, scratch.data()));
  return static_cast<const std::uint8_t*>(scratch.data());
}

}  // namespace

core::DecodeResult<void> decode_plane_into(core::Bytes plane, std::size_t decoded_size, const char* field,
                                           std::vector<std::uint8_t>& out) {
  const std::uint8_t* decoded = TESSEL_TRY(resolve_plane(plane, decoded_size, field, out));
  // A raw plane was not copied by resolve_plane, so it is copied here; otherwise out already holds
  // the decoded bytes.
  if (decoded == plane.data()) out.assign(plane.begin(), plane.end());
  return {};
}

core::DecodeResult<std::vector<std::uint8_t>> decode_plane(core::Bytes plane, std::size_t decoded_size,
                                                           const char* field) {
  std::vector<std::uint8_t> out;
  TESSEL_TRY(decode_plane_into(plane, decoded_size, field, out));
  return out;
}

core::DecodeResult<void> decode_into(core::Bytes data, std::uint16_t width, std::uint16_t height, Scratch& scratch,
                                     std::span<std::uint8_t> out, std::size_t out_stride, PixelFormat format) {
  if (data.size() < kHeaderSize) {
    return core::fail(header_error("bitmapData", "NSCodec stream is shorter than its header"));
  }
  core::ReadCursor cursor(data);
  std::uint32_t counts[4];
  for (std::uint32_t& count : counts) count = cursor.read_u32();
  const std::uint8_t color_loss_level = cursor.read_u8();
  const std::uint8_t chroma_subsampling_level = cursor.read_u8();
  cursor.advance(2);  // reserved
  if (color_loss_level < 1 || color_loss_level > 7) {
    return core::fail(header_error("colorLossLevel", "must be in the range 1-7"));
  }
  if (chroma_subsampling_level > 1) return core::fail(header_error("chromaSubsamplingLevel", "must be 0 or 1"));
  if (counts[0] == 0 || counts[1] == 0 || counts[2] == 0) {
    return core::fail(header_error("planeByteCount", "luma and chroma planes must be present"));
  }
  // Summed in 64 bits because four 32-bit lengths could wrap. The exact match guarantees that the
  // slices read below lie within the stream.
  const std::uint64_t total = std::uint64_t{kHeaderSize} + counts[0] + counts[1] + counts[2] + counts[3];
  if (total != data.size()) return core::fail(header_error("bitmapData", "plane lengths do not match stream length"));

  const bool subsampled = chroma_subsampling_level != 0;
  const std::size_t w = width;
  const std::size_t h = height;
  // With subsampling, luma rows are padded to a multiple of 8 and chroma is halved both ways. A 5
  // × 5 region has 8 × 5 = 40 luma bytes, 4 × 3 = 12 per chroma plane and 25 for alpha, which is
  // never padded.
  const std::size_t luma_stride = subsampled ? (w + 7) & ~std::size_t{7} : w;
  const std::size_t chroma_stride = subsampled ? luma_stride / 2 : w;
  const std::size_t chroma_rows = subsampled ? (h + 1) / 2 : h;
  const std::size_t decoded_sizes[4] = {luma_stride * h, chroma_stride * chroma_rows, chroma_stride * chroma_rows,
                                        w * h};
  static constexpr const char* kFields[4] = {"lumaPlaneByteCount", "orangeChromaPlaneByteCount",
                                             "greenChromaPlaneByteCount", "alphaPlaneByteCount"};

  // The last row needs only its own 4 * w bytes, so a region may end where a larger image ends.
  // The test of h keeps h - 1 from wrapping.
  if (h > 0 && (out.size() < (h - 1) * out_stride + 4 * w || out_stride < 4 * w)) {
    return core::fail(core::other_err<core::DecodeError>(kDecodeContext, "output buffer does not hold the region"));
  }

  const std::uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < 4; ++i) {
    const core::Bytes plane = cursor.read_slice(counts[i]);
    // A missing alpha plane stays null instead of failing as a run-length plane without its last
    // four bytes.
    if (i == 3 && counts[i] == 0) break;
    // Each plane has its own scratch buffer because all the pointers must remain valid until the
    // conversion.
    planes[i] = TESSEL_TRY(resolve_plane(plane, decoded_sizes[i], kFields[i], scratch.planes[i]));
  }

  YCoCgPlanes ycocg;
  ycocg.luma = planes[0];
  ycocg.luma_stride = luma_stride;
  ycocg.orange = planes[1];
  ycocg.green = planes[2];
  ycocg.chroma_stride = chroma_stride;
  ycocg.subsampled = subsampled;
  ycocg.alpha = planes[3];
  ycocg.alpha_stride = w;
  ycocg.color_loss_level = color_loss_level;
  ycocg_to_pixels(ycocg, w, h, out.data(), static_cast<std::ptrdiff_t>(out_stride), format);
  return {};
}

core::DecodeResult<std::vector<std::uint8_t>> decode(core::Bytes data, std::uint16_t width, std::uint16_t height) {
  Scratch scratch;
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  TESSEL_TRY(decode_into(data, width, height, scratch, out, std::size_t{width} * 4));
  return out;
}

}  // namespace tessel::graphics::clearcodec::nscodec
