// Helpers shared by the codec message tests: hex fixtures, error matching, and decoding every
// prefix or mutation of an input from a buffer of exactly its size, so that the sanitizers see any
// read past the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/core/error.hpp"

namespace tessel::pdu::test {

using ByteVec = std::vector<std::uint8_t>;

// "0A 0b0C" → {0x0A, 0x0B, 0x0C}; spaces, newlines and '|' are separators.
inline ByteVec from_hex(std::string_view text) {
  ByteVec out;
  int high = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9') {
      v = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      v = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      v = ch - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  EXPECT_EQ(high, -1) << "odd number of hex digits";
  return out;
}

inline ByteVec concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline ByteVec read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return ByteVec(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ExpectedError {
  const char* context;
  core::DecodeErrorKind kind;
};

inline ExpectedError not_enough(const char* context, std::size_t received, std::size_t expected, core::Offset offset) {
  return {context, {core::NotEnoughBytes{received, expected, offset}}};
}

inline ExpectedError invalid(const char* context, const char* field, const char* reason, core::Offset offset) {
  return {context, {core::InvalidField{field, reason, offset}}};
}

inline std::string kind_debug(const core::DecodeErrorKind& kind) {
  std::string out;
  kind.write_debug(out);
  return out;
}

template <class T>
void expect_error(const core::DecodeResult<T>& result, const ExpectedError& expected) {
  ASSERT_FALSE(result.has_value()) << "decoded where " << expected.context << " should fail";
  EXPECT_STREQ(result.error().context(), expected.context);
  EXPECT_EQ(kind_debug(result.error().kind()), kind_debug(expected.kind));
}

// Calls `decode` on every strict prefix of `full`, each copied into a buffer of its own size.
template <class F>
void for_each_prefix(const ByteVec& full, F decode) {
  for (std::size_t n = 0; n < full.size(); ++n) {
    const ByteVec prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    decode(std::span<const std::uint8_t>(prefix));
  }
}

// Calls `decode` on `rounds` copies of `full` with a few random bytes changed and a random cut.
template <class F>
void for_each_mutation(const ByteVec& full, int rounds, F decode) {
  std::mt19937 rng(0x5EED);
  for (int round = 0; round < rounds && !full.empty(); ++round) {
    ByteVec copy = full;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) copy[rng() % copy.size()] = static_cast<std::uint8_t>(rng());
    const std::size_t keep = copy.size() - rng() % (copy.size() / 4 + 1);
    const ByteVec cut(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(keep));
    decode(std::span<const std::uint8_t>(cut));
  }
}

}  // namespace tessel::pdu::test
