// The encoding interface: a record that can be sent writes itself at a cursor, names itself and
// knows its exact encoded size. Records are plain values checked by the `Encode` concept; records
// held through an interface (channel messages) derive from `DynEncode`, which satisfies the same
// concept.
#pragma once

#include <concepts>
#include <cstddef>
#include <string_view>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::core {

template <class T>
concept Encode = requires(const T& t, WriteCursor& cursor) {
  { t.encode(cursor) } -> std::same_as<EncodeResult<void>>;
  { t.name() } -> std::convertible_to<std::string_view>;
  { t.size() } -> std::convertible_to<std::size_t>;
};

class DynEncode {
 public:
  virtual ~DynEncode() = default;
  virtual EncodeResult<void> encode(WriteCursor& cursor) const = 0;
  virtual const char* name() const = 0;
  virtual std::size_t size() const = 0;
};

// An owned byte vector sent verbatim.
struct LegacyBytes {
  std::vector<std::uint8_t> bytes;

  EncodeResult<void> encode(WriteCursor& cursor) const {
    TESSEL_TRY(require_remaining("tessel_core::encode::legacy::encode", cursor, bytes.size()));
    cursor.write_slice(bytes);
    return {};
  }
  const char* name() const { return "legacy-pdu-encode"; }
  std::size_t size() const { return bytes.size(); }
};

// Encodes a record into a new vector of exactly `size()` bytes.
template <Encode T>
EncodeResult<std::vector<std::uint8_t>> encode_vec(const T& record) {
  std::vector<std::uint8_t> out(record.size());
  WriteCursor cursor(out);
  TESSEL_TRY(record.encode(cursor));
  return out;
}

// Encodes a record into a caller-owned span; returns the bytes written.
template <Encode T>
EncodeResult<std::size_t> encode_into(const T& record, MutBytes out) {
  WriteCursor cursor(out);
  TESSEL_TRY(record.encode(cursor));
  return cursor.pos();
}

}  // namespace tessel::core
