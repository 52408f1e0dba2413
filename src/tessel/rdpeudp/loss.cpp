#include "tessel/rdpeudp/loss.hpp"

#include <chrono>

namespace tessel::rdpeudp {

void LossDetector::detect(const SendWindow& window, std::optional<std::uint64_t> largest_acked, Nanos rto,
                          std::uint64_t now_ms, std::vector<std::uint64_t>& lost) const {
  lost.clear();
  const auto& entries = window.pending_entries();
  // Compared in nanoseconds: 5/4 of the time-out need not be a whole millisecond.
  const Nanos threshold = rto * 5 / 4;
  std::optional<std::uint64_t> largest_lost;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SendEntry& e = entries[i];
    if (e.acknowledged) continue;
    bool by_count = largest_acked && *largest_acked >= e.data_seq && *largest_acked - e.data_seq >= kPacketThreshold;
    bool by_time = now_ms > e.send_time_ms && Nanos(std::chrono::milliseconds(now_ms - e.send_time_ms)) > threshold;
    if (by_count || by_time) largest_lost = e.data_seq;
  }
  if (!largest_lost) return;
  // Data numbers rise through the window, so the list comes out sorted and without duplicates.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SendEntry& e = entries[i];
    if (e.data_seq > *largest_lost) break;
    if (!e.acknowledged) lost.push_back(e.data_seq);
  }
}

}  // namespace tessel::rdpeudp
