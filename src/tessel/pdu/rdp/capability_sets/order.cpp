/*
 * Converts the order capability set between its 84-byte wire form and Order. Only five fields are
 * kept: decode steps over the others without checking them, and encode fills them with constants,
 * so a decoded set may be sent again with different bytes. The skips in decode and the writes in
 * encode describe the same layout and must change together.
 */
#include "tessel/pdu/rdp/capability_sets/order.hpp"

#include <fmt/format.h>

namespace tessel::pdu::capability_sets {

core::DecodeResult<Order> Order::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::order::Order::decode", c, kSize));
  Order o;
  // terminalDescriptor, pad4octetsA, desktopSave{X,Y}Granularity, pad2octetsA, maximumOrderLevel,
  // numberFonts
  c.advance(16 + 4 + 2 + 2 + 2 + 2 + 2);
  // The skip above covers 30 bytes, so the flags sit at offset 30 and the support array at 32.
  o.order_flags = OrderFlags(c.read_u16());
  // Copied byte for byte; values other than 0 and 1, such as 0xFF, are kept.
  o.order_support = c.read_array<32>();
  c.advance(2);  // textFlags
  o.order_support_ex_flags = OrderSupportExFlags(c.read_u16());
  c.advance(4);  // pad4octetsB
  o.desktop_save_size = c.read_u32();
  c.advance(4);  // pad2octetsC, pad2octetsD
  o.text_ansi_code_page = c.read_u16();
  c.advance(2);  // pad2octetsE
  return o;
}

core::EncodeResult<void> Order::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::rdp::capability_sets::order::Order::encode", c, kSize));
  c.write_zeros(16);  // terminalDescriptor
  c.write_u32(0);     // pad4octetsA
  // This and the other constants replace whatever was received: a numberFonts of 47, for instance,
  // goes out as 0.
  c.write_u16(1);     // desktopSaveXGranularity
  c.write_u16(20);    // desktopSaveYGranularity
  c.write_u16(0);     // pad2octetsA
  c.write_u16(1);     // maximumOrderLevel
  c.write_u16(0);     // numberFonts
  c.write_u16(order_flags.bits);
  c.write_array(order_support);
  c.write_u16(0);  // textFlags
  c.write_u16(order_support_ex_flags.bits);
  c.write_u32(0);  // pad4octetsB
  c.write_u32(desktop_save_size);
  c.write_u16(0);  // pad2octetsC
  c.write_u16(0);  // pad2octetsD
  c.write_u16(text_ansi_code_page);
  c.write_u16(0);  // pad2octetsE
  return {};
}

std::string Order::debug() const {
  std::string support;
  // Two digits per byte without separators, so the array prints as 64 digits and byte i starts at
  // digit 2 * i.
  for (std::uint8_t b : order_support) support += fmt::format("{:02x}", b);
  return fmt::format(
      "Order {{ order_flags: {:#06x}, order_support: {}, order_support_ex_flags: {:#06x}, desktop_save_size: {}, "
      "text_ansi_code_page: {} }}",
      order_flags.bits, support, order_support_ex_flags.bits, desktop_save_size, text_ansi_code_page);
}

}  // namespace tessel::pdu::capability_sets
