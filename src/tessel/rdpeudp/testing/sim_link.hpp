// A simulated datagram link between the client engine and the test server, on a virtual
// millisecond clock: loss (uniform and in bursts), delay with jitter, reordering, duplication and
// a bandwidth cap, all drawn from one seeded generator so that a run can be repeated exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "tessel/core/cursor.hpp"

namespace tessel::rdpeudp::testing {

struct LinkConfig {
  std::uint64_t seed = 1;
  // Probability that a datagram is lost on its own.
  double loss = 0.0;
  // Probability that a datagram starts a burst in which it and the next `burst_length - 1` are lost.
  double burst_start = 0.0;
  std::size_t burst_length = 0;
  // A burst ends after this long, however few datagrams it has taken.
  std::uint64_t burst_max_ms = 100;
  // One-way delay, plus a uniform jitter of 0..jitter_ms.
  std::uint64_t delay_ms = 10;
  std::uint64_t jitter_ms = 0;
  // Probability that a datagram is held back by `reorder_ms` more, so that later ones overtake it.
  double reorder = 0.0;
  std::uint64_t reorder_ms = 15;
  // Probability that a datagram arrives twice.
  double duplicate = 0.0;
  // Bytes per millisecond one direction carries; 0 for no cap.
  std::uint64_t bytes_per_ms = 0;
};

enum class Toward : std::uint8_t { Server = 0, Client = 1 };

struct LinkStats {
  std::size_t sent = 0;
  std::size_t lost = 0;
  std::size_t duplicated = 0;
  std::size_t reordered = 0;
};

class SimLink {
 public:
  explicit SimLink(const LinkConfig& config) : config_(config), rng_(config.seed) {}

  // Puts a datagram on the link at `now_ms`.
  void send(Toward toward, core::Bytes datagram, std::uint64_t now_ms);
  // The next datagram toward `toward` that has arrived by `now_ms`, earliest first.
  std::optional<std::vector<std::uint8_t>> receive(Toward toward, std::uint64_t now_ms);
  // When the next datagram arrives, in either direction.
  std::optional<std::uint64_t> next_arrival() const;

  const LinkStats& stats(Toward toward) const { return stats_[static_cast<std::size_t>(toward)]; }

 private:
  struct InFlight {
    std::uint64_t arrival;
    std::uint64_t order;
    std::vector<std::uint8_t> bytes;
  };
  double uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % (n + 1); }

  LinkConfig config_;
  std::mt19937_64 rng_;
  std::vector<InFlight> queues_[2];
  std::uint64_t line_free_at_[2] = {0, 0};
  std::size_t burst_left_[2] = {0, 0};
  std::uint64_t burst_end_[2] = {0, 0};
  std::uint64_t order_ = 0;
  LinkStats stats_[2];
};

}  // namespace tessel::rdpeudp::testing
