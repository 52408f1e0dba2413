// Helpers of the audio channels' record tests: joining byte fixtures and a short text for the two
// error kinds the decoders produce.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/core/error.hpp"

namespace tessel::rdpsnd::test {

using V = std::vector<std::uint8_t>;

inline V cat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "field: reason" or "short R/E".
template <class E>
std::string what(const E& e) {
  if (const auto* f = e.kind().template get<core::InvalidField>()) return std::string(f->field) + ": " + f->reason;
  if (const auto* n = e.kind().template get<core::NotEnoughBytes>())
    return "short " + std::to_string(n->received) + "/" + std::to_string(n->expected);
  return e.to_string();
}

}  // namespace tessel::rdpsnd::test
