// Windowing orders of a RemoteApp session (window, notification icon and desktop orders), found
// in an orders update. Each order is checked strictly and handed on as its raw bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"

namespace tessel::pdu {

// One checked order; `data` points into the decoded input and holds the whole order, from its
// controlFlags byte to its last byte.
struct WindowingOrder {
  core::Bytes data;
  std::uint32_t fields_present = 0;

  static core::DecodeResult<WindowingOrder> decode(core::ReadCursor& c);
  // Carries fields that only the extended window support level defines (overlay description,
  // taskbar button, server z-order, app bar state and edge of a window order).
  bool uses_extended_fields() const;
};

struct DecodedWindowingOrders {
  std::vector<WindowingOrder> orders;
  // Fewer orders than announced were read: the data ended or the next byte starts an order of
  // another kind, which this decoder does not read.
  bool stopped_early = false;
};

// The body of a fast-path orders update.
core::DecodeResult<DecodedWindowingOrders> try_decode_fast_path_windowing_orders(core::ReadCursor& c);
// A slow-path orders update, after its updateType.
core::DecodeResult<DecodedWindowingOrders> try_decode_slow_path_windowing_orders(core::ReadCursor& c);
// Up to `number_orders` windowing orders; once all are read the input must be used up.
core::DecodeResult<DecodedWindowingOrders> decode_orders(core::ReadCursor& c, std::uint16_t number_orders);

}  // namespace tessel::pdu
