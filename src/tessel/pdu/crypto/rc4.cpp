/*
 * Permutes a 256-byte state with the key, then XORs a keystream drawn from it into the data. i_
 * and j_ persist between calls, so data split over several apply calls comes out the same as in
 * one.
 */
#include "tessel/pdu/crypto/rc4.hpp"

#include <openssl/crypto.h>

#include <utility>

namespace tessel::pdu {

Rc4::Rc4(core::Bytes key) {
  for (std::size_t k = 0; k < state_.size(); ++k) state_[k] = static_cast<std::uint8_t>(k);
  if (key.empty()) return;
  std::uint8_t j = 0;
  for (std::size_t k = 0; k < state_.size(); ++k) {
    j = static_cast<std::uint8_t>(j + state_[k] + key[k % key.size()]);
    std::swap(state_[k], state_[j]);
  }
}

Rc4::~Rc4() {
  // Unlike a plain memset, this wipe is not dropped as a dead store just before destruction.
  OPENSSL_cleanse(state_.data(), state_.size());
  i_ = j_ = 0;
}

void Rc4::apply(core::MutBytes data) {
  for (std::uint8_t& byte : data) {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + state_[i_]);
    std::swap(state_[i_], state_[j_]);
    // The cast wraps the sum modulo 256: 200 + 100 picks entry 44.
    byte ^= state_[static_cast<std::uint8_t>(state_[i_] + state_[j_])];
  }
}

std::vector<std::uint8_t> Rc4::process(core::Bytes data) {
  std::vector<std::uint8_t> out(data.begin(), data.end());
  apply(out);
  return out;
}

std::vector<std::uint8_t> rc4(core::Bytes key, core::Bytes data) { return Rc4(key).process(data); }

}  // namespace tessel::pdu
