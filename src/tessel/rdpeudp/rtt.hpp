// Round-trip time estimation after RFC 6298: smoothed RTT, its variation and the retransmission
// time-out derived from them, kept within 300 ms .. 16 s.
#pragma once

#include <chrono>
#include <optional>

namespace tessel::rdpeudp {

using Nanos = std::chrono::nanoseconds;

inline constexpr Nanos kMinRto = std::chrono::milliseconds(300);
inline constexpr Nanos kMaxRto = std::chrono::seconds(16);
inline constexpr Nanos kInitialRto = std::chrono::seconds(1);

class RttEstimator {
 public:
  void update(Nanos sample);
  // Doubles the time-out after a retransmission time-out, up to the maximum; the next sample
  // recomputes it.
  void back_off();

  std::optional<Nanos> srtt() const { return srtt_; }
  Nanos rttvar() const { return rttvar_; }
  Nanos rto() const { return rto_; }

 private:
  std::optional<Nanos> srtt_;
  Nanos rttvar_{0};
  Nanos rto_ = kInitialRto;
};

}  // namespace tessel::rdpeudp
