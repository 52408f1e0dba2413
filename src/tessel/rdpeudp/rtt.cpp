/*
 * Turns round-trip samples into a smoothed time, its variation and a clamped time-out, which
 * `back_off` doubles between samples.
 */
#include "tessel/rdpeudp/rtt.hpp"

#include <algorithm>
#include <cmath>

namespace tessel::rdpeudp {

namespace {

Nanos scaled(Nanos d, double factor) {
  double seconds = std::chrono::duration<double>(d).count() * factor;
  return Nanos(std::llround(seconds * 1e9));
}

}  // namespace

void RttEstimator::update(Nanos sample) {
  if (!srtt_) {
    srtt_ = sample;
    rttvar_ = sample / 2;
  } else {
    Nanos diff = *srtt_ > sample ? *srtt_ - sample : sample - *srtt_;
    rttvar_ = scaled(rttvar_, 0.75) + diff / 4;
    srtt_ = scaled(*srtt_, 0.875) + sample / 8;
  }
  // A first sample of 200 ms has variation 100 ms and gives 200 + 4 * 100 = 600 ms.
  Nanos rto = *srtt_ + std::max<Nanos>(std::chrono::milliseconds(1), 4 * rttvar_);
  rto_ = std::clamp(rto, kMinRto, kMaxRto);
}

void RttEstimator::back_off() { rto_ = std::min(rto_ * 2, kMaxRto); }

}  // namespace tessel::rdpeudp
