// OpenH264's encoder for tests and benchmarks: I420 pictures in, Annex-B access units out.
#pragma once

#include <wels/codec_api.h>

#include <cstdint>
#include <vector>

namespace tessel::egfx::testing {

struct I420 {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> y, u, v;  // tightly packed planes
};

// A smooth picture with a few edges, shifted by `phase`.
inline I420 test_picture(int width, int height, int phase = 0) {
  I420 p{width, height, {}, {}, {}};
  // Chroma is halved in both directions and rounded up, so a 5 by 3 picture gets 3 by 2 chroma
  // planes.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  p.y.resize(static_cast<std::size_t>(width) * height);
  p.u.resize(static_cast<std::size_t>(cw) * ch);
  p.v.resize(p.u.size());
  // The ramp stays within 0 to 199 and the 16-pixel checkerboard adds 0 or 40, so for a
  // non-negative phase the sum peaks at 239 and fits a byte. The phase slides the ramp sideways
  // while the checkerboard, which makes the edges, stays in place.
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      p.y[static_cast<std::size_t>(r) * width + c] =
          static_cast<std::uint8_t>(((c + phase) * 2 + r) % 200 + ((c / 16 + r / 16) % 2) * 40);
  // U runs from 90 to 149 and moves with the phase; V runs from 170 down to 101 and depends on the
  // row alone.
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) {
      p.u[static_cast<std::size_t>(r) * cw + c] = static_cast<std::uint8_t>(90 + (c + phase) % 60);
      p.v[static_cast<std::size_t>(r) * cw + c] = static_cast<std::uint8_t>(170 - r % 70);
    }
  return p;
}

// Owns one OpenH264 encoder for its whole life. Successive encode calls share its state, so a
// picture may be coded against earlier ones and the order of calls matters.
class Encoder {
 public:
  Encoder(int width, int height) {
    WelsCreateSVCEncoder(&encoder_);
    SEncParamExt param;
    // The defaults fill the whole structure, so this has to come before the overrides below.
    encoder_->GetDefaultParams(&param);
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.bEnableSceneChangeDetect = false;
    param.bEnableAdaptiveQuant = false;
    param.bEnableBackgroundDetection = false;
    // Zero turns periodic intra pictures off, so later access units generally need the earlier
    // ones to decode.
    param.uiIntraPeriod = 0;
    param.iPicWidth = width;
    param.iPicHeight = height;
    // With rate control off, the fixed quantiser set on the layer below governs quality rather
    // than the bitrates.
    param.iRCMode = RC_OFF_MODE;
    param.fMaxFrameRate = 30;
    param.iTargetBitrate = 20000000;
    param.iSpatialLayerNum = 1;
    param.sSpatialLayers[0].iVideoWidth = width;
    param.sSpatialLayers[0].iVideoHeight = height;
    param.sSpatialLayers[0].fFrameRate = 30;
    param.sSpatialLayers[0].iSpatialBitrate = 20000000;
    param.sSpatialLayers[0].iDLayerQp = 18;
    param.iEntropyCodingModeFlag = 0;
    encoder_->InitializeExt(&param);
  }
  // The encoder is shut down before it is destroyed, since the pointer is unusable afterwards.
  ~Encoder() {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
  // A copy would share the raw pointer and destroy the same encoder twice.
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // One access unit; `parameter_sets` receives the SPS/PPS layer alone when there is one.
  std::vector<std::uint8_t> encode(const I420& p, std::vector<std::uint8_t>* parameter_sets = nullptr) {
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = p.width;
    pic.iPicHeight = p.height;
    pic.iStride[0] = p.width;
    // The strides equal the row widths because the planes have no padding; the chroma stride
    // rounds up just as the plane sizes do.
    pic.iStride[1] = pic.iStride[2] = (p.width + 1) / 2;
    // The library's picture structure takes non-const pointers, hence the casts; the planes are
    // borrowed from the caller, not copied here.
    pic.pData[0] = const_cast<std::uint8_t*>(p.y.data());
    pic.pData[1] = const_cast<std::uint8_t*>(p.u.data());
    pic.pData[2] = const_cast<std::uint8_t*>(p.v.data());
    SFrameBSInfo info{};
    encoder_->EncodeFrame(&pic, &info);
    std::vector<std::uint8_t> out;
    for (int i = 0; i < info.iLayerNum; ++i) {
      const SLayerBSInfo& layer = info.sLayerInfo[i];
      // A layer's NAL units lie back to back in its buffer, so the sum of their lengths is the
      // layer's size: lengths of 10, 5 and 100 copy 115 bytes.
      int size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
      if (parameter_sets && layer.uiLayerType == NON_VIDEO_CODING_LAYER)
        parameter_sets->assign(layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
  }

 private:
  ISVCEncoder* encoder_ = nullptr;
};

}  // namespace tessel::egfx::testing
