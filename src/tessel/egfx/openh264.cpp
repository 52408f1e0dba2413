#include "tessel/egfx/openh264.hpp"

#include <spdlog/spdlog.h>
#include <wels/codec_api.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "tessel/core/zeroed_bytes.hpp"
#include "tessel/egfx/pdu/avc.hpp"
#include "tessel/session/log.hpp"

namespace tessel::egfx {

namespace {

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> log = session::module_logger("tessel_egfx::openh264");
  return *log;
}

// A decoder with the library's defaults; the library's status code on failure.
std::expected<ISVCDecoder*, long> make_decoder() {
  ISVCDecoder* decoder = nullptr;
  if (const long rc = WelsCreateDecoder(&decoder); rc != 0 || decoder == nullptr) return std::unexpected(rc);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_DEFAULT;
  if (const long rc = decoder->Initialize(&param); rc != 0) {
    WelsDestroyDecoder(decoder);
    return std::unexpected(rc);
  }
  return decoder;
}

void destroy(ISVCDecoder* decoder) {
  if (decoder == nullptr) return;
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
}

std::uint8_t clamp(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// BT.709 at full range, in 16.16 fixed point.
constexpr int kRv = 103206;  // 1.5748
constexpr int kGu = 12276;   // 0.1873
constexpr int kGv = 30679;   // 0.4681
constexpr int kBu = 121609;  // 1.8556

}  // namespace

namespace {

// Pixels [from, to) of one row.
void convert_row_scalar(const std::uint8_t* yr, const std::uint8_t* ur, const std::uint8_t* vr, std::size_t from,
                        std::size_t to, std::uint8_t* o) {
  for (std::size_t x = from; x < to; ++x) {
    const int luma = yr[x] << 16;
    const int cb = ur[x / 2] - 128;
    const int cr = vr[x / 2] - 128;
    o[4 * x] = clamp((luma + kRv * cr + 0x8000) >> 16);
    o[4 * x + 1] = clamp((luma - kGu * cb - kGv * cr + 0x8000) >> 16);
    o[4 * x + 2] = clamp((luma + kBu * cb + 0x8000) >> 16);
    o[4 * x + 3] = 255;
  }
}

#if defined(__x86_64__)
// The same arithmetic eight pixels at a time, in 32-bit lanes, so that it equals the scalar form.
__attribute__((target("avx2"))) void convert_rows_avx2(const std::uint8_t* y, std::size_t y_stride,
                                                       const std::uint8_t* u, const std::uint8_t* v,
                                                       std::size_t uv_stride, std::size_t width, std::size_t height,
                                                       std::uint8_t* out) {
  const __m256i rv = _mm256_set1_epi32(kRv), gu = _mm256_set1_epi32(kGu), gv = _mm256_set1_epi32(kGv),
                bu = _mm256_set1_epi32(kBu), half = _mm256_set1_epi32(0x8000), c128 = _mm256_set1_epi32(128),
                zero = _mm256_setzero_si256(), max = _mm256_set1_epi32(255),
                alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  for (std::size_t row = 0; row < height; ++row) {
    const std::uint8_t* yr = y + row * y_stride;
    const std::uint8_t* ur = u + (row / 2) * uv_stride;
    const std::uint8_t* vr = v + (row / 2) * uv_stride;
    std::uint8_t* o = out + row * width * 4;
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
      std::uint32_t u4, v4;
      std::memcpy(&u4, ur + x / 2, 4);
      std::memcpy(&v4, vr + x / 2, 4);
      const __m128i u8 = _mm_cvtsi32_si128(static_cast<int>(u4)), v8 = _mm_cvtsi32_si128(static_cast<int>(v4));
      const __m256i cb = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_unpacklo_epi8(u8, u8)), c128);
      const __m256i cr = _mm256_sub_epi32(_mm256_cvtepu8_epi32(_mm_unpacklo_epi8(v8, v8)), c128);
      const __m256i luma = _mm256_add_epi32(
          _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(yr + x))), 16), half);
#define TESSEL_FIT(t) _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(t, 16), zero), max)
      const __m256i r = TESSEL_FIT(_mm256_add_epi32(luma, _mm256_mullo_epi32(rv, cr)));
      const __m256i g =
          TESSEL_FIT(_mm256_sub_epi32(_mm256_sub_epi32(luma, _mm256_mullo_epi32(gu, cb)), _mm256_mullo_epi32(gv, cr)));
      const __m256i b = TESSEL_FIT(_mm256_add_epi32(luma, _mm256_mullo_epi32(bu, cb)));
      const __m256i px = _mm256_or_si256(_mm256_or_si256(r, _mm256_slli_epi32(g, 8)),
                                         _mm256_or_si256(_mm256_slli_epi32(b, 16), alpha));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 4 * x), px);
#undef TESSEL_FIT
    }
    convert_row_scalar(yr, ur, vr, x, width, o);
  }
}

// Two 16-bit factors whose pair product with (4c, c) is k × c exactly, for a chroma value c: SSE2
// multiplies 16-bit pairs into 32-bit sums (pmaddwd), and k × c fits 32 bits but k not 16.
constexpr int pair16(int low, int high) {
  return static_cast<int>((static_cast<unsigned>(low) & 0xFFFFu) | (static_cast<unsigned>(high) << 16));
}
constexpr int split_pair(int k) { return pair16(k / 4, k % 4); }
static_assert(kRv / 4 <= 32767 && kBu / 4 <= 32767 && kGu <= 32767 && kGv <= 32767);

// The same results with SSE2 alone, sixteen pixels of two rows at a time. Since
// (y << 16) + t + 0x8000 >> 16 equals y + (t + 0x8000 >> 16) for any t, each chroma sample's three
// terms are worked out once in 32-bit lanes (products from pmaddwd), narrowed to 16 bits and added
// to the four luma samples they cover; the saturating pack does the clamping to 0..255.
void convert_rows_sse2(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                       std::size_t uv_stride, std::size_t width, std::size_t height, std::uint8_t* out) {
  const __m128i rv = _mm_set1_epi32(split_pair(kRv)), bu = _mm_set1_epi32(split_pair(kBu)),
                g_uv = _mm_set1_epi32(pair16(-kGu, -kGv)), half = _mm_set1_epi32(0x8000), c128 = _mm_set1_epi16(128),
                zero = _mm_setzero_si128(), alpha = _mm_set1_epi8(static_cast<char>(0xFF));
  // The term k · (a, b) for chroma samples 0..7, as 16-bit values.
  const auto term = [&](__m128i a, __m128i b, __m128i k) {
    const __m128i low = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k), half), 16);
    const __m128i high = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), k), half), 16);
    return _mm_packs_epi32(low, high);
  };
  // Sixteen pixels of one row from their luma and the terms of their eight chroma samples.
  const auto pixels = [&](const std::uint8_t* luma_at, __m128i tr, __m128i tg, __m128i tb, std::uint8_t* to) {
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma_at));
    const __m128i y_low = _mm_unpacklo_epi8(luma, zero), y_high = _mm_unpackhi_epi8(luma, zero);
    // Each term to its two pixels, added to their luma, clamped.
    const auto channel = [&](__m128i t) {
      return _mm_packus_epi16(_mm_add_epi16(y_low, _mm_unpacklo_epi16(t, t)),
                              _mm_add_epi16(y_high, _mm_unpackhi_epi16(t, t)));
    };
    const __m128i r = channel(tr), g = channel(tg), b = channel(tb);
    const __m128i rg_low = _mm_unpacklo_epi8(r, g), rg_high = _mm_unpackhi_epi8(r, g);
    const __m128i ba_low = _mm_unpacklo_epi8(b, alpha), ba_high = _mm_unpackhi_epi8(b, alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_unpacklo_epi16(rg_low, ba_low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), _mm_unpackhi_epi16(rg_low, ba_low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), _mm_unpacklo_epi16(rg_high, ba_high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 48), _mm_unpackhi_epi16(rg_high, ba_high));
  };
  for (std::size_t row = 0; row < height; row += 2) {
    const bool pair = row + 1 < height;
    const std::uint8_t* y0 = y + row * y_stride;
    const std::uint8_t* y1 = y0 + y_stride;
    const std::uint8_t* ur = u + (row / 2) * uv_stride;
    const std::uint8_t* vr = v + (row / 2) * uv_stride;
    std::uint8_t* o0 = out + row * width * 4;
    std::uint8_t* o1 = o0 + width * 4;
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
      const __m128i cb =
          _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ur + x / 2)), zero), c128);
      const __m128i cr =
          _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(vr + x / 2)), zero), c128);
      const __m128i tr = term(_mm_slli_epi16(cr, 2), cr, rv);
      const __m128i tg = term(cb, cr, g_uv);
      const __m128i tb = term(_mm_slli_epi16(cb, 2), cb, bu);
      pixels(y0 + x, tr, tg, tb, o0 + 4 * x);
      if (pair) pixels(y1 + x, tr, tg, tb, o1 + 4 * x);
    }
    convert_row_scalar(y0, ur, vr, x, width, o0);
    if (pair) convert_row_scalar(y1, ur, vr, x, width, o1);
  }
}
#endif

}  // namespace

void yuv420_to_rgba_sse2(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                         std::size_t uv_stride, std::size_t width, std::size_t height, std::uint8_t* out) {
#if defined(__x86_64__)
  convert_rows_sse2(y, y_stride, u, v, uv_stride, width, height, out);
#else
  yuv420_to_rgba_scalar(y, y_stride, u, v, uv_stride, width, height, out);
#endif
}

void yuv420_to_rgba_scalar(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                           std::size_t uv_stride, std::size_t width, std::size_t height, std::uint8_t* out) {
  for (std::size_t row = 0; row < height; ++row)
    convert_row_scalar(y + row * y_stride, u + (row / 2) * uv_stride, v + (row / 2) * uv_stride, 0, width,
                       out + row * width * 4);
}

void yuv420_to_rgba(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                    std::size_t uv_stride, std::size_t width, std::size_t height, std::uint8_t* out) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return convert_rows_avx2(y, y_stride, u, v, uv_stride, width, height, out);
  // Every x86-64 processor has SSE2.
  return convert_rows_sse2(y, y_stride, u, v, uv_stride, width, height, out);
#endif
  yuv420_to_rgba_scalar(y, y_stride, u, v, uv_stride, width, height, out);
}

namespace {

// Converts `part` of a 4:2:0 picture to rows of its own width. Chroma samples cover pixel pairs
// from even coordinates, so an odd first row or column is converted apart from the rest.
void convert_part(unsigned char* const planes[3], std::size_t y_stride, std::size_t uv_stride, const PicturePart& part,
                  std::uint8_t* out) {
  const auto convert = [&](std::size_t x, std::size_t y, std::size_t width, std::size_t height, std::uint8_t* to) {
    const std::size_t chroma = (y / 2) * uv_stride + x / 2;
    yuv420_to_rgba(planes[0] + y * y_stride + x, y_stride, planes[1] + chroma, planes[2] + chroma, uv_stride, width,
                   height, to);
  };
  const std::size_t out_stride = std::size_t{part.width} * 4;
  std::size_t row = part.top;
  const std::size_t end = std::size_t{part.top} + part.height;
  if (part.left % 2 == 1) {
    for (; row < end; ++row, out += out_stride) {
      convert(part.left, row, 1, 1, out);
      if (part.width > 1) convert(part.left + 1, row, part.width - 1, 1, out + 4);
    }
    return;
  }
  if (row % 2 == 1 && row < end) {
    convert(part.left, row, part.width, 1, out);
    ++row;
    out += out_stride;
  }
  if (row < end) convert(part.left, row, part.width, end - row, out);
}

// A bit writer for the grey picture below, with exp-Golomb codes.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = static_cast<std::uint8_t>((byte_ << 1) | ((value >> i) & 1));
      if (++filled_ == 8) {
        out_.push_back(byte_);
        byte_ = 0;
        filled_ = 0;
      }
    }
  }
  void ue(std::uint32_t value) {
    const std::uint64_t code = std::uint64_t{value} + 1;
    int length = 0;
    while ((code >> (length + 1)) != 0) ++length;
    bits(0, length);
    bits(static_cast<std::uint32_t>(code), length + 1);
  }
  // The stop bit and zeros to the byte's end.
  std::vector<std::uint8_t> finish() {
    bits(1, 1);
    while (filled_ != 0) bits(0, 1);
    return std::move(out_);
  }

 private:
  std::vector<std::uint8_t> out_;
  std::uint8_t byte_ = 0;
  int filled_ = 0;
};

// Appends a NAL unit with its start code, escaping what would read as one.
void append_nal(std::vector<std::uint8_t>& out, std::uint8_t header, const std::vector<std::uint8_t>& payload) {
  out.insert(out.end(), {0, 0, 0, 1, header});
  int zeros = 0;
  for (const std::uint8_t byte : payload) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
}

// The most macroblocks in a picture the library decodes (level 5.2).
constexpr std::uint64_t kMaxWarmMacroblocks = 36864;
constexpr std::uint32_t kWarmSps = 31, kWarmPps = 255;
// Reference frames the grey stream asks buffers for: the library grows its buffers for a stream
// that asks more and keeps them for one that asks fewer.
constexpr std::uint32_t kWarmReferenceFrames = 1;

// One grey intra picture: baseline profile, every macroblock 16×16 DC-predicted without residual
// (8 bits each), no deblocking. Cropped to the size rounded up to even, as 4:2:0 crops.
std::vector<std::uint8_t> grey_picture(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t mb_width = (width + 15) / 16, mb_height = (height + 15) / 16;
  const std::uint32_t crop_right = (mb_width * 16 - (width + 1) / 2 * 2) / 2;
  const std::uint32_t crop_bottom = (mb_height * 16 - (height + 1) / 2 * 2) / 2;
  std::vector<std::uint8_t> out;
  BitWriter sps;
  sps.bits(66, 8);    // baseline
  sps.bits(0xC0, 8);  // constrained baseline
  sps.bits(40, 8);    // level 4
  sps.ue(kWarmSps);
  sps.ue(0);  // frame numbers of 4 bits
  sps.ue(2);  // picture order from frame numbers
  sps.ue(kWarmReferenceFrames);
  sps.bits(0, 1);
  sps.ue(mb_width - 1);
  sps.ue(mb_height - 1);
  sps.bits(1, 1);  // frames only
  sps.bits(1, 1);
  sps.bits(crop_right != 0 || crop_bottom != 0 ? 1 : 0, 1);
  if (crop_right != 0 || crop_bottom != 0) {
    sps.ue(0);
    sps.ue(crop_right);
    sps.ue(0);
    sps.ue(crop_bottom);
  }
  sps.bits(0, 1);  // no VUI
  append_nal(out, 0x67, sps.finish());
  BitWriter pps;
  pps.ue(kWarmPps);
  pps.ue(kWarmSps);
  pps.bits(0, 2);  // CAVLC, no field order
  pps.ue(0);       // one slice group
  pps.ue(0);
  pps.ue(0);
  pps.bits(0, 3);  // no weighted prediction
  pps.ue(0);       // quantiser offsets (signed zero codes as unsigned zero)
  pps.ue(0);
  pps.ue(0);
  pps.bits(1, 1);  // deblocking controlled per slice
  pps.bits(0, 2);
  append_nal(out, 0x68, pps.finish());
  BitWriter slice;
  slice.ue(0);  // first macroblock
  slice.ue(7);  // I slice, as every slice of the picture
  slice.ue(kWarmPps);
  slice.bits(0, 4);  // frame number
  slice.ue(0);       // IDR picture number
  slice.bits(0, 2);  // reference marking: keep prior pictures' output, short term
  slice.ue(0);       // quantiser delta
  slice.ue(1);       // deblocking off
  for (std::uint64_t mb = 0; mb < std::uint64_t{mb_width} * mb_height; ++mb) {
    slice.ue(3);       // I_16x16, DC prediction, no coded blocks
    slice.ue(0);       // chroma DC prediction
    slice.ue(0);       // quantiser delta
    slice.bits(1, 1);  // no DC coefficients
  }
  append_nal(out, 0x65, slice.finish());
  return out;
}

}  // namespace

std::expected<void, DecoderError> check_rgba_size(std::uint64_t width, std::uint64_t height) {
  if (width > OpenH264Decoder::kMaxPixels || height > OpenH264Decoder::kMaxPixels ||
      width * height > OpenH264Decoder::kMaxPixels)
    return std::unexpected(DecoderError::make("frame dimensions too large for RGBA allocation"));
  return {};
}

std::expected<std::unique_ptr<OpenH264Decoder>, DecoderError> OpenH264Decoder::create() {
  auto decoder = make_decoder();
  if (!decoder)
    return std::unexpected(
        DecoderError::make("failed to create OpenH264 decoder", "OpenH264 status " + std::to_string(decoder.error())));
  return std::unique_ptr<OpenH264Decoder>(new OpenH264Decoder(*decoder));
}

OpenH264Decoder::~OpenH264Decoder() { destroy(decoder_); }

void OpenH264Decoder::reset() {
  auto fresh = make_decoder();
  if (!fresh) {
    logger().warn("Failed to reset OpenH264 decoder, reusing existing state: OpenH264 status {}", fresh.error());
    return;
  }
  destroy(decoder_);
  decoder_ = *fresh;
}

std::expected<DecodedFrame, DecoderError> OpenH264Decoder::decode(core::Bytes bitstream) {
  return decode_part(bitstream, [](std::uint32_t, std::uint32_t) { return std::optional<PicturePart>(); });
}

std::expected<DecodedFrame, DecoderError> OpenH264Decoder::decode_part(core::Bytes bitstream,
                                                                       const ChoosePart& choose) {
  DecodedFrame frame;
  if (auto done = decode_part_into(bitstream, choose, frame); !done) return std::unexpected(std::move(done.error()));
  return frame;
}

std::expected<void, DecoderError> OpenH264Decoder::decode_part_into(core::Bytes bitstream, const ChoosePart& choose,
                                                                    DecodedFrame& frame) {
  const bool annex_b =
      (bitstream.size() >= 3 && bitstream[0] == 0 && bitstream[1] == 0 && bitstream[2] == 1) ||
      (bitstream.size() >= 4 && bitstream[0] == 0 && bitstream[1] == 0 && bitstream[2] == 0 && bitstream[3] == 1);
  if (!annex_b) {
    avc_to_annex_b_into(bitstream, scratch_);
    bitstream = scratch_;
  }
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state = decoder_->DecodeFrameNoDelay(
      bitstream.data(), static_cast<int>(std::min<std::size_t>(bitstream.size(), 0x7FFFFFFF)), planes, &info);
  if (state != dsErrorFree)
    return std::unexpected(
        DecoderError::make("OpenH264 decode failed", "OpenH264 state " + std::to_string(static_cast<int>(state))));
  // Beyond the baseline profile the library holds a finished picture back for reordering, even
  // without delay asked for. Each bitmap is a whole picture to show now: take it out.
  if (info.iBufferStatus != 1) {
    int held = 0;
    decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &held);
    if (held > 0) {
      info = SBufferInfo{};
      if (const DECODING_STATE flushed = decoder_->FlushFrame(planes, &info); flushed != dsErrorFree)
        return std::unexpected(DecoderError::make("OpenH264 decode failed",
                                                  "OpenH264 state " + std::to_string(static_cast<int>(flushed))));
    }
  }
  if (info.iBufferStatus != 1 || planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr)
    return std::unexpected(DecoderError::make("OpenH264 returned no picture"));

  const SSysMEMBuffer& picture = info.UsrData.sSystemBuffer;
  if (picture.iWidth <= 0 || picture.iHeight <= 0 || picture.iStride[0] < picture.iWidth ||
      picture.iStride[1] < (picture.iWidth + 1) / 2)
    return std::unexpected(DecoderError::make("failed to convert YUV420 to RGBA", "invalid picture layout"));
  const auto width = static_cast<std::uint32_t>(picture.iWidth);
  const auto height = static_cast<std::uint32_t>(picture.iHeight);
  if (auto ok = check_rgba_size(width, height); !ok) return std::unexpected(std::move(ok.error()));

  PicturePart part{0, 0, width, height};
  if (const std::optional<PicturePart> chosen = choose(width, height); chosen && inside(*chosen, width, height))
    part = *chosen;

  // Every byte is written by the conversion: a buffer already of the size is not cleared.
  try {
    core::reserve_in_large_pages(frame.data, std::size_t{part.width} * part.height * 4);
    frame.data.resize(std::size_t{part.width} * part.height * 4);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecoderError::make("frame dimensions too large for RGBA allocation"));
  }
  frame.width = part.width;
  frame.height = part.height;
  convert_part(planes, static_cast<std::size_t>(picture.iStride[0]), static_cast<std::size_t>(picture.iStride[1]), part,
               frame.data.data());
  return {};
}

std::expected<void, DecoderError> OpenH264Decoder::warm(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 ||
      (std::uint64_t{width} + 15) / 16 * ((std::uint64_t{height} + 15) / 16) > kMaxWarmMacroblocks)
    return {};
  const std::vector<std::uint8_t> picture = grey_picture(width, height);
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state =
      decoder_->DecodeFrameNoDelay(picture.data(), static_cast<int>(picture.size()), planes, &info);
  if (state != dsErrorFree || info.iBufferStatus != 1)
    return std::unexpected(
        DecoderError::make("OpenH264 warm-up failed", "OpenH264 state " + std::to_string(static_cast<int>(state))));
  return {};
}

// A warm-up's thread and what it made; `made` is read once the thread has been joined.
struct DeferredOpenH264Decoder::Warming {
  std::thread thread;
  std::atomic<bool> ended{false};
  std::unique_ptr<OpenH264Decoder> made;
  ~Warming() {
    if (thread.joinable()) thread.join();
  }
};

DeferredOpenH264Decoder::DeferredOpenH264Decoder() = default;
DeferredOpenH264Decoder::~DeferredOpenH264Decoder() = default;

std::expected<DecodedFrame, DecoderError> DeferredOpenH264Decoder::decode(core::Bytes bitstream) {
  auto made = decoder();
  if (!made) return std::unexpected(std::move(made).error());
  return (*made)->decode(bitstream);
}

std::expected<DecodedFrame, DecoderError> DeferredOpenH264Decoder::decode_part(core::Bytes bitstream,
                                                                               const ChoosePart& choose) {
  auto made = decoder();
  if (!made) return std::unexpected(std::move(made).error());
  return (*made)->decode_part(bitstream, choose);
}

std::expected<void, DecoderError> DeferredOpenH264Decoder::decode_part_into(core::Bytes bitstream,
                                                                            const ChoosePart& choose,
                                                                            DecodedFrame& frame) {
  auto made = decoder();
  if (!made) return std::unexpected(std::move(made).error());
  return (*made)->decode_part_into(bitstream, choose, frame);
}

void DeferredOpenH264Decoder::prepare(std::uint32_t width, std::uint32_t height) {
  if (used_) return;
  if (holds_decoder()) {
    if (prepared_for_ == std::pair{width, height}) return;
    drop();
  }
  if (!reap_dropped()) return;
  auto warming = std::make_unique<Warming>();
  Warming& w = *warming;
  try {
    w.thread = std::thread([&w, width, height] {
      if (auto made = OpenH264Decoder::create(); made) {
        if (auto warmed = (*made)->warm(width, height); warmed)
          w.made = std::move(*made);
        else  // not used: the first picture makes a fresh one
          logger().debug("OpenH264 warm-up failed ({})", warmed.error().to_string());
      }  // else the first picture makes one again and reports the error
      w.ended.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return;  // no thread: the first picture makes the decoder
  }
  warming_ = std::move(warming);
  prepared_for_ = {width, height};
}

void DeferredOpenH264Decoder::reset() {
  if (used_) drop();
  reap_dropped();
}

void DeferredOpenH264Decoder::drop() {
  if (warming_) dropped_.push_back(std::move(warming_));
  decoder_.reset();
  used_ = false;
  prepared_for_ = {0, 0};
}

bool DeferredOpenH264Decoder::reap_dropped() noexcept {
  std::erase_if(dropped_, [](const std::unique_ptr<Warming>& w) { return w->ended.load(std::memory_order_acquire); });
  return dropped_.empty();
}

std::expected<OpenH264Decoder*, DecoderError> DeferredOpenH264Decoder::decoder() {
  if (warming_) {
    warming_->thread.join();
    decoder_ = std::move(warming_->made);
    warming_.reset();
  }
  if (!decoder_) {
    auto made = OpenH264Decoder::create();
    if (!made) return std::unexpected(std::move(made).error());
    decoder_ = std::move(*made);
  }
  used_ = true;
  return decoder_.get();
}

}  // namespace tessel::egfx
