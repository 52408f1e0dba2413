// How close a session's frame is to a capture of the server's display.
#pragma once

#include <cmath>
#include <cstdint>

#include "tessel/client/rdp_client.hpp"
#include "x_display.hpp"

namespace tessel::live {

// The frame against a capture of the same size, in dB over the three colour channels (the shadow
// server's graphics pipeline sends H.264, which is lossy).
inline double psnr(const client::RdpOutputEvent::Frame& frame, const Picture& capture) {
  double squared = 0;
  for (std::uint32_t y = 0; y < capture.height; ++y)
    for (std::uint32_t x = 0; x < capture.width; ++x) {
      const std::uint32_t a = frame.pixels[std::size_t{y} * frame.width + x], b = capture.at(x, y);
      for (int shift : {0, 8, 16}) {
        const double e = double((a >> shift) & 0xff) - double((b >> shift) & 0xff);
        squared += e * e;
      }
    }
  const double mse = squared / (3.0 * capture.width * capture.height);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace tessel::live
