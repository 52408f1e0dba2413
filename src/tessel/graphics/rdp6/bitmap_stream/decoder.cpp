#include "tessel/graphics/rdp6/bitmap_stream/decoder.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tessel/graphics/ycocg.hpp"
#include "tessel/pdu/basic_output/bitmap/rdp6.hpp"

namespace tessel::graphics {

void BitmapDecodeError::write_text(std::string& out, bool) const {
  if (get<Decode>()) {
    out += "failed to decode RDP6 bitmap stream PDU";
  } else if (get<Rle>()) {
    out += "failed to perform RLE decompression of RDP6 bitmap stream";
  } else {
    out += "color plane data size provided in PDU is not sufficient to reconstruct the bitmap";
  }
}

void BitmapDecodeError::write_debug(std::string& out) const {
  if (const auto* d = get<Decode>()) {
    out += "Decode(";
    d->error.write_debug(out);
    out += ')';
  } else if (const auto* r = get<Rle>()) {
    out += "Rle(";
    r->error.write_debug(out);
    out += ')';
  } else {
    out += "InvalidUncompressedDataSize";
  }
}

const tessel::error::Source* BitmapDecodeError::source() const {
  if (const auto* d = get<Decode>()) return &d->error;
  if (const auto* r = get<Rle>()) return &r->error;
  return nullptr;
}

namespace {

constexpr std::size_t kSaturated = std::numeric_limits<std::size_t>::max();

std::size_t mul(std::size_t a, std::size_t b) {
  std::size_t out;
  return __builtin_mul_overflow(a, b, &out) ? kSaturated : out;
}
std::size_t add(std::size_t a, std::size_t b) {
  std::size_t out;
  return __builtin_add_overflow(a, b, &out) ? kSaturated : out;
}

}  // namespace

std::expected<PlanarPicture, BitmapDecodeError> BitmapStreamDecoder::decode_planes(std::span<const std::uint8_t> input,
                                                                                   std::size_t width,
                                                                                   std::size_t height) {
  using Error = BitmapDecodeError;
  core::ReadCursor cursor(input);
  auto stream = pdu::BitmapStream::decode(cursor);
  if (!stream) return std::unexpected(Error{Error::Decode(std::move(stream).error())});

  const pdu::ColorPlaneFormat::YCoCg* ycocg = stream->plane_format.ycocg();
  const bool subsampled = ycocg != nullptr && ycocg->chroma_subsampling;
  const std::size_t chroma_width = subsampled ? width - width / 2 : width;
  const std::size_t chroma_height = subsampled ? height - height / 2 : height;
  const std::size_t luma_size = mul(width, height);
  const std::size_t chroma_size = mul(chroma_width, chroma_height);
  const std::size_t planes_total = add(luma_size, mul(2, chroma_size));
  const std::span<const std::uint8_t> planes = stream->planes;

  // Every size check comes before memory is taken for the planes or the output.
  std::span<const std::uint8_t> p1, p2, p3;
  if (!stream->rle_compressed) {
    const std::size_t alpha_size = stream->has_alpha ? luma_size : 0;
    if (planes.size() < add(alpha_size, planes_total))
      return std::unexpected(Error{Error::InvalidUncompressedDataSize{}});
    p1 = planes.subspan(alpha_size, luma_size);
    p2 = planes.subspan(alpha_size + luma_size, chroma_size);
    p3 = planes.subspan(alpha_size + luma_size + chroma_size, chroma_size);
  } else {
    std::size_t needed = add(mul(2, min_plane_input(chroma_width, chroma_height)), min_plane_input(width, height));
    if (stream->has_alpha) needed = add(needed, min_plane_input(width, height));
    if (planes.size() < needed)
      return std::unexpected(Error{Error::Rle(RleDecodeError(RleDecodeError::Kind::ReadCompressedData))});

    color_planes_.resize(planes_total);
    const std::span<std::uint8_t> scratch(color_planes_);
    std::size_t consumed = 0;
    auto plane = [&](std::size_t offset, std::size_t w, std::size_t h) -> std::expected<void, Error> {
      auto used = decompress_8bpp_plane(planes.subspan(consumed), scratch.subspan(offset), w, h);
      if (!used) return std::unexpected(Error{Error::Rle(std::move(used).error())});
      consumed += *used;
      return {};
    };
    // The alpha plane only has to decode; the first colour plane overwrites it.
    if (stream->has_alpha) TESSEL_TRY(plane(0, width, height));
    TESSEL_TRY(plane(0, width, height));
    TESSEL_TRY(plane(luma_size, chroma_width, chroma_height));
    TESSEL_TRY(plane(luma_size + chroma_size, chroma_width, chroma_height));
    p1 = scratch.subspan(0, luma_size);
    p2 = scratch.subspan(luma_size, chroma_size);
    p3 = scratch.subspan(luma_size + chroma_size, chroma_size);
  }

  PlanarPicture picture;
  picture.width = width;
  picture.height = height;
  picture.planes[0] = p1.data();
  picture.planes[1] = p2.data();
  picture.planes[2] = p3.data();
  if (ycocg != nullptr) {
    picture.ycocg = true;
    picture.subsampled = subsampled;
    picture.color_loss_level = ycocg->color_loss_level;
  }
  return picture;
}

void write_planar_rows(const PlanarPicture& picture, const PixelRows& out, std::size_t columns, SimdLevel level) {
  columns = std::min(columns, picture.width);
  if (!picture.ycocg) {
    for (std::size_t y = 0; y < picture.height; ++y) {
      const std::size_t at = y * picture.width;
      rgb_planes_to_row(picture.planes[0] + at, picture.planes[1] + at, picture.planes[2] + at, columns, out.row(y),
                        out.format, level);
    }
    return;
  }
  YCoCgPlanes planes;
  planes.luma = picture.planes[0];
  planes.luma_stride = picture.width;
  planes.orange = picture.planes[1];
  planes.green = picture.planes[2];
  planes.chroma_stride = picture.subsampled ? picture.width - picture.width / 2 : picture.width;
  planes.subsampled = picture.subsampled;
  planes.color_loss_level = picture.color_loss_level;
  ycocg_to_pixels(planes, columns, picture.height, out.first, out.stride, out.format, level);
}

std::expected<void, BitmapDecodeError> BitmapStreamDecoder::decode_bitmap_stream_to_rgb24(
    std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out, std::size_t width, std::size_t height) {
  const PlanarPicture picture = TESSEL_TRY(decode_planes(input, width, height));
  const std::size_t start = out.size();
  out.resize(start + 3 * width * height);
  std::uint8_t* dst = out.data() + start;
  if (!picture.ycocg) {
    const std::size_t pixels = width * height;
    for (std::size_t i = 0; i < pixels; ++i, dst += 3) {
      dst[0] = picture.planes[0][i];
      dst[1] = picture.planes[1][i];
      dst[2] = picture.planes[2][i];
    }
    return {};
  }
  // Row by row through the 32-bit writer, then packed to three bytes.
  row_.resize(4 * width);
  for (std::size_t y = 0; y < height; ++y) {
    PlanarPicture one_row = picture;
    one_row.height = 1;
    one_row.planes[0] += y * width;
    const std::size_t chroma_row = picture.subsampled ? y / 2 : y;
    const std::size_t chroma_width = picture.subsampled ? width - width / 2 : width;
    one_row.planes[1] += chroma_row * chroma_width;
    one_row.planes[2] += chroma_row * chroma_width;
    write_planar_rows(one_row, PixelRows{row_.data(), 0, PixelFormat::RgbA32}, width);
    for (std::size_t x = 0; x < width; ++x, dst += 3) std::memcpy(dst, row_.data() + 4 * x, 3);
  }
  return {};
}

}  // namespace tessel::graphics
