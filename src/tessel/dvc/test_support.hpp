// Helpers of the dynamic channel tests: byte vectors, error summaries and encoded messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/core/core.hpp"
#include "tessel/dvc/dvc.hpp"
#include "tessel/pdu/test_support.hpp"

namespace tessel::dvc::testing {

using V = std::vector<std::uint8_t>;

inline V pattern(std::size_t n, std::uint8_t seed = 1) {
  V v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return v;
}

inline V cat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "field: reason", "not enough bytes (received R, expected E)", "name = value" or the other text.
template <class Kind>
std::string what(const error::Error<Kind>& e) {
  if (const auto* f = e.kind().template get<core::InvalidField>()) return std::string(f->field) + ": " + f->reason;
  if (const auto* n = e.kind().template get<core::NotEnoughBytes>())
    return "not enough bytes (received " + std::to_string(n->received) + ", expected " + std::to_string(n->expected) +
           ")";
  if (const auto* v = e.kind().template get<core::UnsupportedValue>()) return std::string(v->name) + " = " + v->value;
  return e.to_string();
}

// The description of a `PduError` of kind Other, else its text.
inline std::string other_of(const pdu::PduError& e) {
  if (const auto* o = std::get_if<pdu::PduErrorKind::Other>(&e.kind().value)) return o->description;
  return e.to_string();
}

// The bytes of each message, as they go on the wire.
inline std::vector<V> wire(const std::vector<svc::SvcMessage>& messages) {
  std::vector<V> out;
  for (const auto& m : messages) out.push_back(m.encode_unframed_pdu().value());
  return out;
}

inline V encode_bytes(const auto& record) { return core::encode_vec(record).value(); }

}  // namespace tessel::dvc::testing
