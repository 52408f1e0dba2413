// The RC4 stream cipher of the licensing exchange. Every use starts from a fresh key schedule.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"

namespace tessel::pdu {

class Rc4 {
 public:
  // An empty key is never used by the protocol; it leaves the state unmixed.
  explicit Rc4(core::Bytes key);
  ~Rc4();
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;

  // XORs the next keystream bytes into `data` in place.
  void apply(core::MutBytes data);
  std::vector<std::uint8_t> process(core::Bytes data);

 private:
  std::array<std::uint8_t, 256> state_{};
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
};

// One-shot RC4 with a fresh key schedule.
std::vector<std::uint8_t> rc4(core::Bytes key, core::Bytes data);

}  // namespace tessel::pdu
