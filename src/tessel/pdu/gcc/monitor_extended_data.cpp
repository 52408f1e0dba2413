/*
 * Writes the client monitor extended data: a header of three words, then one entry of five words
 * for each monitor in vector order.
 */
#include "tessel/pdu/gcc/monitor_extended_data.hpp"

namespace tessel::pdu {

core::EncodeResult<void> ExtendedMonitorInfo::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::monitor_extended_data::ExtendedMonitorInfo::encode", c, size()));
  c.write_u32(physical_width);
  c.write_u32(physical_height);
  c.write_u32(static_cast<std::uint32_t>(orientation));
  c.write_u32(desktop_scale_factor);
  c.write_u32(device_scale_factor);
  return {};
}

core::EncodeResult<void> ClientMonitorExtendedData::encode(core::WriteCursor& c) const {
  static constexpr const char* kCtx = "tessel_pdu::gcc::monitor_extended_data::ClientMonitorExtendedData::encode";
  // Checks header and entries together, so a short buffer fails before anything is written.
  TESSEL_TRY(core::require_remaining(kCtx, c, size()));
  // The count field and the block length state every entry, so all of them must be written.
  if (extended_monitors_info.size() > kMaxMonitors)
    return core::fail(core::invalid_field_err<core::EncodeError>(kCtx, "nMonitors", "too many monitors", c.pos()));
  c.write_u32(0);   // flags
  // Tells the reader how far apart the entries are, so it must equal the five 4-byte fields that
  // ExtendedMonitorInfo::encode writes and change with them.
  c.write_u32(20);  // monitorAttributeSize
  c.write_u32(static_cast<std::uint32_t>(extended_monitors_info.size()));
  for (const ExtendedMonitorInfo& info : extended_monitors_info) TESSEL_TRY(info.encode(c));
  return {};
}

}  // namespace tessel::pdu
