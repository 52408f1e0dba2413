/*
 * Writes and reads single monitor definitions and writes the client monitor block, which is a
 * header followed by one definition for each monitor in vector order.
 */
#include "tessel/pdu/gcc/monitor_data.hpp"

namespace tessel::pdu {

core::EncodeResult<void> Monitor::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::monitor_data::Monitor::encode", c, size()));
  c.write_i32(left);
  c.write_i32(top);
  c.write_i32(right);
  c.write_i32(bottom);
  c.write_u32(flags.bits);
  return {};
}

core::DecodeResult<Monitor> Monitor::decode(core::ReadCursor& c) {
  // One check covers all five 4-byte reads below.
  TESSEL_TRY(core::require_remaining("tessel_pdu::gcc::monitor_data::Monitor::decode", c, 20));
  Monitor m;
  m.left = c.read_i32();
  m.top = c.read_i32();
  m.right = c.read_i32();
  m.bottom = c.read_i32();
  m.flags = MonitorFlags(c.read_u32());
  return m;
}

core::EncodeResult<void> ClientMonitorData::encode(core::WriteCursor& c) const {
  static constexpr const char* kCtx = "tessel_pdu::gcc::monitor_data::ClientMonitorData::encode";
  // Covers only the two header words, as each Monitor::encode checks its own 20 bytes. A buffer
  // that runs out partway therefore fails with the header and the earlier monitors already
  // written.
  TESSEL_TRY(core::require_remaining(kCtx, c, 8));
  if (monitors.size() > kMaxMonitors)
    return core::fail(core::invalid_field_err<core::EncodeError>(kCtx, "nMonitors", "too many monitors", std::nullopt));
  c.write_u32(0);  // flags
  c.write_u32(static_cast<std::uint32_t>(monitors.size()));
  for (const Monitor& m : monitors) TESSEL_TRY(m.encode(c));
  return {};
}

}  // namespace tessel::pdu
