// Small checks shared by the update and input record tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tessel/core/error.hpp"

namespace tessel::pdu::testing {

using Bytes = std::vector<std::uint8_t>;

// Passes only for an InvalidField error whose field and reason both match. Success and other error
// kinds fail with a message that shows what came instead.
template <class R>
::testing::AssertionResult fails_invalid(const R& result, std::string_view field, std::string_view reason) {
  if (result) return ::testing::AssertionFailure() << "decoded or encoded without error";
  // The `template` keyword is needed because the type of kind() depends on R. A null here means
  // another error kind, so it must be tested before `f` is read.
  const auto* f = result.error().kind().template get<core::InvalidField>();
  if (f == nullptr) return ::testing::AssertionFailure() << "other kind: " << result.error().debug();
  if (field != f->field || reason != f->reason)
    return ::testing::AssertionFailure() << "got \"" << f->field << "\", \"" << f->reason << "\"";
  return ::testing::AssertionSuccess();
}

// Compares both byte counts, which also pins down the read at which the input ran out: a different
// read would usually report other numbers.
template <class R>
::testing::AssertionResult fails_short(const R& result, std::size_t received, std::size_t expected) {
  if (result) return ::testing::AssertionFailure() << "decoded or encoded without error";
  const auto* n = result.error().kind().template get<core::NotEnoughBytes>();
  if (n == nullptr) return ::testing::AssertionFailure() << "other kind: " << result.error().debug();
  if (n->received != received || n->expected != expected)
    return ::testing::AssertionFailure() << "got received " << n->received << ", expected " << n->expected;
  return ::testing::AssertionSuccess();
}

inline Bytes to_vec(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Joins the parts in the order given; empty parts add nothing.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tessel::pdu::testing
