/*
 * Converts the small messages that end the RDP connection sequence, along with display-update
 * requests, between wire bytes and structs. Each decoder checks that the fixed part is there,
 * reads fields in wire order, and refuses values outside the accepted range before storing them.
 * Encoders write the same layout back, and the two variable lists carry a count in front of their
 * items. Errors are returned through TESSEL_TRY or core::fail, so a failed encode may leave the
 * cursor partly advanced.
 */
#include "tessel/pdu/rdp/finalization_messages.hpp"

#include <algorithm>

#include "tessel/core/int.hpp"

namespace tessel::pdu {
namespace {

using core::DecodeError;
using core::EncodeError;

// Builds the error context as one string literal at compile time: CTX(FontPdu, decode) ends in
// "finalization_messages::FontPdu::decode".
#define CTX(record, op) "tessel_pdu::rdp::finalization_messages::" #record "::" #op

}  // namespace

core::DecodeResult<SynchronizePdu> SynchronizePdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(CTX(SynchronizePdu, decode), c, kSize));
  // The message type must be 1 and is not stored; only the 16-bit value after it is kept.
  if (c.read_u16() != 1)
    return core::fail(
        core::invalid_field_err<DecodeError>(CTX(SynchronizePdu, decode), "messageType", "invalid message type", c.pos()));
  return SynchronizePdu{c.read_u16()};
}

core::DecodeResult<ControlPdu> ControlPdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(CTX(ControlPdu, decode), c, kSize));
  std::uint16_t action = c.read_u16();
  // Actions 1 to 4 pass, while 0 and 5 are refused. The test must precede the cast, which would
  // accept any number.
  if (action == 0 || action > 4)
    return core::fail(
        core::invalid_field_err<DecodeError>(CTX(ControlPdu, decode), "action", "invalid control action", c.pos()));
  ControlPdu out;
  out.action = static_cast<ControlAction>(action);
  out.grant_id = c.read_u16();
  out.control_id = c.read_u32();
  return out;
}

core::EncodeResult<void> ControlPdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(CTX(ControlPdu, encode), c, kSize));
  c.write_u16(static_cast<std::uint16_t>(action));
  c.write_u16(grant_id);
  c.write_u32(control_id);
  return {};
}

core::DecodeResult<FontPdu> FontPdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(CTX(FontPdu, decode), c, kSize));
  FontPdu out;
  out.number = c.read_u16();
  out.total_number = c.read_u16();
  std::uint16_t flags = c.read_u16();
  // Only the two lowest bits may be set, so 3 (both flags) passes and 4 fails. The other three
  // fields are taken as they come.
  if (flags > 3)
    return core::fail(
        core::invalid_field_err<DecodeError>(CTX(FontPdu, decode), "flags", "invalid sequence flags", c.pos()));
  out.flags = SequenceFlags(flags);
  out.entry_size = c.read_u16();
  return out;
}

core::EncodeResult<void> FontPdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(CTX(FontPdu, encode), c, kSize));
  c.write_u16(number);
  c.write_u16(total_number);
  c.write_u16(flags.bits);
  c.write_u16(entry_size);
  return {};
}

core::DecodeResult<MonitorLayoutPdu> MonitorLayoutPdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(CTX(MonitorLayoutPdu, decode), c, 4));
  std::uint32_t count = c.read_u32();
  // Limits the loop below, since the count comes from the peer.
  if (count > kMaxMonitors)
    return core::fail(core::invalid_field_err<DecodeError>(CTX(MonitorLayoutPdu, decode), "nMonitors",
                                                           "invalid monitor count", c.pos()));
  MonitorLayoutPdu out;
  // The reservation is also capped by the bytes really left, at 20 per monitor: a count of 4 with
  // 40 bytes remaining reserves 2. It affects only memory, as the loop still asks for all 4.
  out.monitors.reserve(std::min<std::size_t>(count, c.remaining() / 20));
  for (std::uint32_t i = 0; i < count; ++i) out.monitors.push_back(TESSEL_TRY(Monitor::decode(c)));
  return out;
}

core::EncodeResult<void> MonitorLayoutPdu::encode(core::WriteCursor& c) const {
  // Covers just the 4-byte count; a failure in a later Monitor::encode is passed on after the
  // count and earlier monitors were written.
  TESSEL_TRY(core::require_remaining(CTX(MonitorLayoutPdu, encode), c, 4));
  auto count = core::try_narrow<std::uint32_t>(monitors.size());
  if (!count)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(CTX(MonitorLayoutPdu, encode), "nMonitors",
                                                                       "too many elements", c.pos(), count.error()));
  c.write_u32(*count);
  for (const Monitor& m : monitors) TESSEL_TRY(m.encode(c));
  return {};
}

core::DecodeResult<SuppressOutputPdu> SuppressOutputPdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(CTX(SuppressOutputPdu, decode), c, 4));
  std::uint8_t allow = c.read_u8();
  if (allow > 1)
    return core::fail(core::invalid_field_err<DecodeError>(CTX(SuppressOutputPdu, decode), "allowDisplayUpdates",
                                                           "invalid display update type", c.pos()));
  // Skips three padding bytes without checking their value, which completes the 4 bytes tested
  // above.
  c.advance(3);
  SuppressOutputPdu out;
  // The rectangle follows only when updates are allowed, so an empty desktop_rect means that
  // output is suppressed.
  if (allow == 1) out.desktop_rect = TESSEL_TRY(InclusiveRectangle::decode(c));
  return out;
}

core::EncodeResult<void> SuppressOutputPdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(CTX(SuppressOutputPdu, encode), c, size()));
  // The flag is derived from desktop_rect, so flag and rectangle cannot disagree.
  c.write_u8(desktop_rect ? 1 : 0);
  c.write_zeros(3);
  if (desktop_rect) TESSEL_TRY(desktop_rect->encode(c));
  return {};
}

core::DecodeResult<RefreshRectanglePdu> RefreshRectanglePdu::decode(core::ReadCursor& c) {
  TESSEL_TRY(core::require_remaining(CTX(RefreshRectanglePdu, decode), c, 4));
  std::uint8_t count = c.read_u8();
  c.advance(3);
  RefreshRectanglePdu out;
  // Same cap as for monitors, at 8 bytes per rectangle: a count of 10 with 24 bytes left reserves
  // 3.
  out.areas_to_refresh.reserve(std::min<std::size_t>(count, c.remaining() / 8));
  // The 8-bit index is enough: with the largest count, 255, the loop stops when i reaches 255,
  // before it could wrap.
  for (std::uint8_t i = 0; i < count; ++i) out.areas_to_refresh.push_back(TESSEL_TRY(InclusiveRectangle::decode(c)));
  return out;
}

core::EncodeResult<void> RefreshRectanglePdu::encode(core::WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining(CTX(RefreshRectanglePdu, encode), c, size()));
  // The count is a single byte, so 255 areas fit and 256 fail, before anything is written.
  auto count = core::try_narrow<std::uint8_t>(areas_to_refresh.size());
  if (!count)
    return core::fail(core::invalid_field_err_with_source<EncodeError>(CTX(RefreshRectanglePdu, encode), "nAreas",
                                                                       "too many elements", c.pos(), count.error()));
  c.write_u8(*count);
  c.write_zeros(3);
  for (const InclusiveRectangle& r : areas_to_refresh) TESSEL_TRY(r.encode(c));
  return {};
}

#undef CTX

}  // namespace tessel::pdu
