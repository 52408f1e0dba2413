// The order capability set: which drawing orders the client accepts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::capability_sets {

struct OrderFlags : core::Flags<OrderFlags, std::uint16_t> {
  using Flags::Flags;
  static const OrderFlags NEGOTIATE_ORDER_SUPPORT, ZERO_BOUNDS_DELTAS_SUPPORT, COLOR_INDEX_SUPPORT,
      SOLID_PATTERN_BRUSH_ONLY, ORDER_FLAGS_EXTRA_FLAGS;
};
inline constexpr OrderFlags OrderFlags::NEGOTIATE_ORDER_SUPPORT{0x0002};
inline constexpr OrderFlags OrderFlags::ZERO_BOUNDS_DELTAS_SUPPORT{0x0008};
inline constexpr OrderFlags OrderFlags::COLOR_INDEX_SUPPORT{0x0020};
inline constexpr OrderFlags OrderFlags::SOLID_PATTERN_BRUSH_ONLY{0x0040};
inline constexpr OrderFlags OrderFlags::ORDER_FLAGS_EXTRA_FLAGS{0x0080};

struct OrderSupportExFlags : core::Flags<OrderSupportExFlags, std::uint16_t> {
  using Flags::Flags;
  static const OrderSupportExFlags CACHE_BITMAP_REV3_SUPPORT, ALTSEC_FRAME_MARKER_SUPPORT;
};
inline constexpr OrderSupportExFlags OrderSupportExFlags::CACHE_BITMAP_REV3_SUPPORT{0x0002};
inline constexpr OrderSupportExFlags OrderSupportExFlags::ALTSEC_FRAME_MARKER_SUPPORT{0x0004};

// TS_ORDER_CAPABILITYSET. `order_support` byte i is the support of the order with negotiation
// index i; the granularities and the maximum order level are sent as fixed values.
struct Order {
  static constexpr std::size_t kSize = 84;

  OrderFlags order_flags;
  std::array<std::uint8_t, 32> order_support{};
  OrderSupportExFlags order_support_ex_flags;
  std::uint32_t desktop_save_size = 0;
  std::uint16_t text_ansi_code_page = 0;

  static core::DecodeResult<Order> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "Order"; }
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const Order&) const = default;
};

}  // namespace tessel::pdu::capability_sets
