#include "tessel/rdpeudp/testing/sim_link.hpp"

#include <algorithm>

namespace tessel::rdpeudp::testing {

void SimLink::send(Toward toward, core::Bytes datagram, std::uint64_t now_ms) {
  const auto dir = static_cast<std::size_t>(toward);
  LinkStats& stats = stats_[dir];
  ++stats.sent;
  // The line is busy for the datagram's own length whether or not it then arrives.
  std::uint64_t leaves = now_ms;
  if (config_.bytes_per_ms != 0) {
    leaves = std::max(now_ms, line_free_at_[dir]) + (datagram.size() + config_.bytes_per_ms - 1) / config_.bytes_per_ms;
    line_free_at_[dir] = leaves;
  }
  bool lost = false;
  // A burst is an outage: it takes the next datagrams, but ends after a while even when few are
  // sent, as a quiet direction would otherwise lose its rare keep-alives for minutes.
  if (burst_left_[dir] > 0 && now_ms < burst_end_[dir]) {
    --burst_left_[dir];
    lost = true;
  } else if (config_.burst_length > 0 && uniform() < config_.burst_start) {
    burst_left_[dir] = config_.burst_length - 1;
    burst_end_[dir] = now_ms + config_.burst_max_ms;
    lost = true;
  } else if (uniform() < config_.loss) {
    lost = true;
  }
  if (lost) {
    ++stats.lost;
    return;
  }
  const int copies = uniform() < config_.duplicate ? 2 : 1;
  if (copies == 2) ++stats.duplicated;
  for (int i = 0; i < copies; ++i) {
    std::uint64_t arrival = leaves + config_.delay_ms + below(config_.jitter_ms);
    if (uniform() < config_.reorder) {
      arrival += config_.reorder_ms;
      ++stats.reordered;
    }
    queues_[dir].push_back(InFlight{arrival, order_++, std::vector<std::uint8_t>(datagram.begin(), datagram.end())});
  }
}

std::optional<std::vector<std::uint8_t>> SimLink::receive(Toward toward, std::uint64_t now_ms) {
  auto& queue = queues_[static_cast<std::size_t>(toward)];
  auto next = std::min_element(queue.begin(), queue.end(), [](const InFlight& a, const InFlight& b) {
    return a.arrival != b.arrival ? a.arrival < b.arrival : a.order < b.order;
  });
  if (next == queue.end() || next->arrival > now_ms) return std::nullopt;
  std::vector<std::uint8_t> out = std::move(next->bytes);
  *next = std::move(queue.back());
  queue.pop_back();
  return out;
}

std::optional<std::uint64_t> SimLink::next_arrival() const {
  std::optional<std::uint64_t> earliest;
  for (const auto& queue : queues_) {
    for (const InFlight& d : queue) {
      if (!earliest || d.arrival < *earliest) earliest = d.arrival;
    }
  }
  return earliest;
}

}  // namespace tessel::rdpeudp::testing
