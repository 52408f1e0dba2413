// The unused slow-path input event (TS_UNUSED_EVENT): six bytes, ignored on reading.
#pragma once

#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu::input {

struct UnusedPdu {
  static constexpr std::size_t ENCODED_SIZE = 6;

  bool operator==(const UnusedPdu&) const = default;
  static core::DecodeResult<UnusedPdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_UNUSED_EVENT"; }
  std::size_t size() const { return ENCODED_SIZE; }
};

}  // namespace tessel::pdu::input
