#include "tessel/egfx/openh264.hpp"

#include <spdlog/spdlog.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <new>
#include <string>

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

void yuv420_to_rgba(const std::uint8_t* y, std::size_t y_stride, const std::uint8_t* u, const std::uint8_t* v,
                    std::size_t uv_stride, std::size_t width, std::size_t height, std::uint8_t* out) {
  for (std::size_t row = 0; row < height; ++row) {
    const std::uint8_t* yr = y + row * y_stride;
    const std::uint8_t* ur = u + (row / 2) * uv_stride;
    const std::uint8_t* vr = v + (row / 2) * uv_stride;
    std::uint8_t* o = out + row * width * 4;
    for (std::size_t x = 0; x < width; ++x) {
      const int luma = yr[x] << 16;
      const int cb = ur[x / 2] - 128;
      const int cr = vr[x / 2] - 128;
      o[4 * x] = clamp((luma + kRv * cr + 0x8000) >> 16);
      o[4 * x + 1] = clamp((luma - kGu * cb - kGv * cr + 0x8000) >> 16);
      o[4 * x + 2] = clamp((luma + kBu * cb + 0x8000) >> 16);
      o[4 * x + 3] = 255;
    }
  }
}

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
  if (info.iBufferStatus != 1 || planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr)
    return std::unexpected(DecoderError::make("OpenH264 returned no picture"));

  const SSysMEMBuffer& picture = info.UsrData.sSystemBuffer;
  if (picture.iWidth <= 0 || picture.iHeight <= 0 || picture.iStride[0] < picture.iWidth ||
      picture.iStride[1] < (picture.iWidth + 1) / 2)
    return std::unexpected(DecoderError::make("failed to convert YUV420 to RGBA", "invalid picture layout"));
  const auto width = static_cast<std::uint32_t>(picture.iWidth);
  const auto height = static_cast<std::uint32_t>(picture.iHeight);
  if (auto ok = check_rgba_size(width, height); !ok) return std::unexpected(std::move(ok.error()));

  DecodedFrame frame;
  try {
    frame.data.resize(std::size_t{width} * height * 4);
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecoderError::make("frame dimensions too large for RGBA allocation"));
  }
  frame.width = width;
  frame.height = height;
  yuv420_to_rgba(planes[0], static_cast<std::size_t>(picture.iStride[0]), planes[1], planes[2],
                 static_cast<std::size_t>(picture.iStride[1]), width, height, frame.data.data());
  return frame;
}

}  // namespace tessel::egfx
