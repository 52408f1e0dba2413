// Loss detection over the send window: a packet is lost once three later packets have been
// acknowledged, or once it has waited more than 5/4 of the retransmission time-out; and once any
// packet is lost, every unacknowledged packet sent before the latest lost one is lost with it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tessel/rdpeudp/rtt.hpp"
#include "tessel/rdpeudp/send_window.hpp"

namespace tessel::rdpeudp {

class LossDetector {
 public:
  static constexpr std::uint64_t kPacketThreshold = 3;

  // Writes the lost data sequence numbers into `lost` (cleared first), in ascending order.
  // `largest_acked` is the largest acknowledged number still in the window, if any.
  void detect(const SendWindow& window, std::optional<std::uint64_t> largest_acked, Nanos rto, std::uint64_t now_ms,
              std::vector<std::uint64_t>& lost) const;

  // The same as a fresh list, for callers off the hot path.
  std::vector<std::uint64_t> detect(const SendWindow& window, std::optional<std::uint64_t> largest_acked, Nanos rto,
                                    std::uint64_t now_ms) const {
    std::vector<std::uint64_t> lost;
    detect(window, largest_acked, rto, now_ms, lost);
    return lost;
  }
};

}  // namespace tessel::rdpeudp
