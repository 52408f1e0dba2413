/*
 * Reads and writes display control PDUs and builds monitor layouts to send. DisplayControlPdu
 * handles the header, picks the body by its type word and hands the same cursor on to the
 * capabilities or the monitor layout, which passes it to one entry after another. Every step
 * returns its error at once through TESSEL_TRY, so a failed decode yields no partial object. Value
 * limits are tested while decoding and in the builder functions; code that fills the fields by
 * hand must keep to them itself.
 */
#include "tessel/displaycontrol/pdu.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "tessel/core/overloaded.hpp"

namespace tessel::displaycontrol {
namespace {

using core::DecodeError;
using core::EncodeError;

// Values of the header's Type word. DisplayControlPdu::decode chooses the body by them and encode
// writes them, so both directions have to share this pair.
constexpr std::uint32_t kTypeMonitorLayout = 2;
constexpr std::uint32_t kTypeCaps = 5;
// Two 32-bit words. The Length word counts these 8 bytes too, so 8 is the smallest length
// accepted.
constexpr std::size_t kHeaderSize = 8;

// Both ends are allowed: 200 and 8192 pass, 199 and 8193 do not.
bool in_size_range(std::uint32_t v) { return v >= kMinMonitorSize && v <= kMaxMonitorSize; }

// The error type is a parameter so that decoders and encoders share one helper. Decoders pass the
// offset of the bad data; builders have no cursor and leave `at` empty.
template <class E>
E invalid(const char* context, const char* field, const char* reason, core::Offset at = std::nullopt) {
  return core::invalid_field_err<E>(context, field, reason, at);
}

}  // namespace

core::DecodeResult<DisplayControlCapabilities> DisplayControlCapabilities::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "DisplayControlCapabilities::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, 12));
  // Taken before the reads, so every error below points to the start of the body, whichever word
  // was at fault.
  const std::size_t at = cursor.pos();
  DisplayControlCapabilities caps;
  caps.max_num_monitors = cursor.read_u32();
  caps.max_monitor_area_factor_a = cursor.read_u32();
  caps.max_monitor_area_factor_b = cursor.read_u32();
  if (caps.max_num_monitors > kMaxMonitors)
    return std::unexpected(invalid<DecodeError>(kContext, "NumMonitors", "Too many monitors", at));
  if (caps.max_monitor_area_factor_a > kMaxMonitorAreaFactor || caps.max_monitor_area_factor_b > kMaxMonitorAreaFactor)
    return std::unexpected(invalid<DecodeError>(kContext, "MaxMonitorAreaFactor", "Invalid monitor area factor", at));
  // Widened before multiplying, because the limits above allow 1024 * 16384 * 16384 =
  // 274877906944, which does not fit in 32 bits.
  caps.max_monitor_area = std::uint64_t{caps.max_num_monitors} *
                          (std::uint64_t{caps.max_monitor_area_factor_a} * caps.max_monitor_area_factor_b);
  return caps;
}

// Writes the three words only. The derived max_monitor_area is not sent, yet operator== compares
// it, so a hand-filled value equals its decoded copy only if that field was set to the product.
core::EncodeResult<void> DisplayControlCapabilities::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("DisplayControlCapabilities::encode", cursor, 12));
  cursor.write_u32(max_num_monitors);
  cursor.write_u32(max_monitor_area_factor_a);
  cursor.write_u32(max_monitor_area_factor_b);
  return {};
}

std::string DisplayControlCapabilities::debug() const {
  return fmt::format(
      "DisplayControlCapabilities {{ max_num_monitors: {}, max_monitor_area_factor_a: {}, max_monitor_area_factor_b: "
      "{}, max_monitor_area: {} }}",
      max_num_monitors, max_monitor_area_factor_a, max_monitor_area_factor_b, max_monitor_area);
}

core::EncodeResult<MonitorLayoutEntry> MonitorLayoutEntry::new_impl(std::uint32_t width, std::uint32_t height) {
  constexpr const char* kContext = "MonitorLayoutEntry::new";
  // Rounding comes before the range test, so 8193 becomes 8192 and is accepted, while 199 becomes
  // 198 and fails. An odd width is at least 1, so the subtraction cannot wrap.
  if (width % 2 != 0) {
    spdlog::warn("Monitor width cannot be odd, adjusting from [{}] to [{}]", width, width - 1);
    width -= 1;
  }
  if (!in_size_range(width))
    return std::unexpected(invalid<EncodeError>(kContext, "Width", "Monitor width is out of range"));
  if (!in_size_range(height))
    return std::unexpected(invalid<EncodeError>(kContext, "Height", "Monitor height is out of range"));
  // The position, physical size, orientation, scale factors and primary flag keep their zero
  // defaults; the caller sets what it needs.
  MonitorLayoutEntry entry;
  entry.width = width;
  entry.height = height;
  return entry;
}

// Clearing the low bit first is enough to keep the width even, since both clamp limits are even.
// For example, 1367 x 100 gives 1366 x 200, and a width of 9001 gives 8192.
std::pair<std::uint32_t, std::uint32_t> MonitorLayoutEntry::adjust_display_size(std::uint32_t width,
                                                                                std::uint32_t height) {
  return {std::clamp(width & ~1u, kMinMonitorSize, kMaxMonitorSize),
          std::clamp(height, kMinMonitorSize, kMaxMonitorSize)};
}

core::DecodeResult<MonitorLayoutEntry> MonitorLayoutEntry::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "MonitorLayoutEntry::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  const std::size_t at = cursor.pos();
  MonitorLayoutEntry e;
  // Only bit 0 is kept. Other bits of the word are dropped, so encoding a decoded entry writes
  // plain 0 or 1 here.
  e.is_primary = (cursor.read_u32() & 1) != 0;
  e.left = cursor.read_i32();
  e.top = cursor.read_i32();
  e.width = cursor.read_u32();
  e.height = cursor.read_u32();
  e.physical_width = cursor.read_u32();
  e.physical_height = cursor.read_u32();
  e.orientation = cursor.read_u32();
  e.desktop_scale_factor = cursor.read_u32();
  e.device_scale_factor = cursor.read_u32();
  // The width follows three 4-byte words, hence offset 12, and the height comes next at 16. All 40
  // bytes have been read by now, so the cursor stands past the entry even when a test fails.
  if (!in_size_range(e.width))
    return std::unexpected(invalid<DecodeError>(kContext, "Width", "Monitor width is out of range", at + 12));
  // A received odd width is refused, whereas new_impl rounds down a width that is about to be
  // sent.
  if (e.width % 2 != 0)
    return std::unexpected(invalid<DecodeError>(kContext, "Width", "Monitor width cannot be odd", at + 12));
  if (!in_size_range(e.height))
    return std::unexpected(invalid<DecodeError>(kContext, "Height", "Monitor height is out of range", at + 16));
  return e;
}

core::EncodeResult<void> MonitorLayoutEntry::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("MonitorLayoutEntry::encode", cursor, kSize));
  cursor.write_u32(is_primary ? 1 : 0);
  // Monitors left of or above the origin have negative coordinates. The cast keeps the bit
  // pattern: -1920 goes out as 0xFFFFF880, and decode reads the word back as signed.
  cursor.write_u32(static_cast<std::uint32_t>(left));
  cursor.write_u32(static_cast<std::uint32_t>(top));
  // The order of this list is the wire order and must match the reads in decode.
  for (std::uint32_t v :
       {width, height, physical_width, physical_height, orientation, desktop_scale_factor, device_scale_factor})
    cursor.write_u32(v);
  return {};
}

core::EncodeResult<DisplayControlMonitorLayout> DisplayControlMonitorLayout::new_(
    std::span<const MonitorLayoutEntry> entries) {
  constexpr const char* kContext = "DisplayControlMonitorLayout::new";
  if (entries.size() > kMaxMonitors)
    return std::unexpected(invalid<EncodeError>(kContext, "NumMonitors", "Too many monitors"));
  // An empty span fails here as well, since it holds no primary.
  if (std::ranges::count_if(entries, &MonitorLayoutEntry::is_primary) != 1)
    return std::unexpected(
        invalid<EncodeError>(kContext, "PrimaryMonitor", "There must be exactly one primary monitor"));
  return DisplayControlMonitorLayout{{entries.begin(), entries.end()}};
}

core::EncodeResult<DisplayControlMonitorLayout> DisplayControlMonitorLayout::new_single_primary_monitor(
    std::uint32_t width, std::uint32_t height, std::optional<std::uint32_t> desktop_scale_factor,
    std::optional<std::pair<std::uint32_t, std::uint32_t>> physical_dims) {
  constexpr const char* kContext = "DisplayControlMonitorLayout::new_single_primary_monitor";
  MonitorLayoutEntry entry = TESSEL_TRY(MonitorLayoutEntry::new_impl(width, height));
  // Compares the size as given, not the rounded one: 801 x 800 gets 0 although the stored width is
  // 800. A square size gets 90.
  entry.orientation = width > height ? 0 : 90;
  // The two scale factors are set together; without a desktop factor both stay 0.
  if (desktop_scale_factor) {
    if (*desktop_scale_factor < 100 || *desktop_scale_factor > 500)
      return std::unexpected(
          invalid<EncodeError>(kContext, "DesktopScaleFactor", "Desktop scale factor is out of range"));
    entry.desktop_scale_factor = *desktop_scale_factor;
    entry.device_scale_factor = 100;
  }
  if (physical_dims) {
    const auto [pw, ph] = *physical_dims;
    if (pw < 10 || pw > 10000)
      return std::unexpected(invalid<EncodeError>(kContext, "PhysicalWidth", "Physical width is out of range"));
    if (ph < 10 || ph > 10000)
      return std::unexpected(invalid<EncodeError>(kContext, "PhysicalHeight", "Physical height is out of range"));
    entry.physical_width = pw;
    entry.physical_height = ph;
  }
  entry.is_primary = true;
  // With the single entry marked primary, both tests in new_ pass. The layout copies the entry, so
  // the span over this local need not outlive the call.
  return new_(std::span(&entry, 1));
}

core::DecodeResult<DisplayControlMonitorLayout> DisplayControlMonitorLayout::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "DisplayControlMonitorLayout::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, 8));
  const std::size_t at = cursor.pos();
  // Entries have a fixed size here, so any other announced size is refused instead of being
  // skipped over.
  if (cursor.read_u32() != MonitorLayoutEntry::kSize)
    return std::unexpected(invalid<DecodeError>(kContext, "MonitorLayoutSize", "Monitor layout size is invalid", at));
  const std::uint32_t count = cursor.read_u32();
  if (count > kMaxMonitors)
    return std::unexpected(invalid<DecodeError>(kContext, "NumMonitors", "Too many monitors", at + 4));
  DisplayControlMonitorLayout layout;
  // The count comes from the sender, so the reservation is bounded by the bytes present. A count
  // of 1000 with 80 bytes left reserves 2 entries, and decoding the third fails for lack of bytes.
  layout.monitors.reserve(std::min<std::size_t>(count, cursor.remaining() / MonitorLayoutEntry::kSize));
  for (std::uint32_t i = 0; i < count; ++i) layout.monitors.push_back(TESSEL_TRY(MonitorLayoutEntry::decode(cursor)));
  return layout;
}

core::EncodeResult<void> DisplayControlMonitorLayout::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "DisplayControlMonitorLayout::encode";
  // Covers the two leading words only. Each entry checks its own 40 bytes, so when space runs out
  // the earlier entries have already been written.
  TESSEL_TRY(core::require_remaining(kContext, cursor, 8));
  if (monitors.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(invalid<EncodeError>(kContext, "NumMonitors", "Number of monitors is too big"));
  cursor.write_u32(MonitorLayoutEntry::kSize);
  cursor.write_u32(static_cast<std::uint32_t>(monitors.size()));
  for (const MonitorLayoutEntry& entry : monitors) TESSEL_TRY(entry.encode(cursor));
  return {};
}

std::string DisplayControlMonitorLayout::debug() const {
  // Single braces here, since this text does not pass through fmt::format; the format string below
  // has to double them.
  std::string out = "DisplayControlMonitorLayout { monitors: [";
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const MonitorLayoutEntry& m = monitors[i];
    out += fmt::format(
        "{}MonitorLayoutEntry {{ is_primary: {}, left: {}, top: {}, width: {}, height: {}, physical_width: {}, "
        "physical_height: {}, orientation: {}, desktop_scale_factor: {}, device_scale_factor: {} }}",
        i == 0 ? "" : ", ", m.is_primary, m.left, m.top, m.width, m.height, m.physical_width, m.physical_height,
        m.orientation, m.desktop_scale_factor, m.device_scale_factor);
  }
  return out + "] }";
}

core::DecodeResult<DisplayControlPdu> DisplayControlPdu::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "DisplayControlPdu::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kHeaderSize));
  const std::size_t at = cursor.pos();
  const std::uint32_t type = cursor.read_u32();
  const std::uint32_t length = cursor.read_u32();
  // Must come before the subtraction below, which would wrap for a shorter length: 4 - 8 would
  // become a huge unsigned value.
  if (length < kHeaderSize)
    return std::unexpected(invalid<DecodeError>(kContext, "Length", "Display control PDU length is too small", at + 4));
  // The PDU has to fill the cursor exactly. A capabilities PDU has length 20, so 12 bytes must be
  // left after the header.
  if (cursor.remaining() != length - kHeaderSize)
    return std::unexpected(
        invalid<DecodeError>(kContext, "Length", "Display control PDU length does not match the payload size", at + 4));
  DisplayControlPdu pdu;
  if (type == kTypeMonitorLayout)
    pdu.value = TESSEL_TRY(DisplayControlMonitorLayout::decode(cursor));
  else if (type == kTypeCaps)
    pdu.value = TESSEL_TRY(DisplayControlCapabilities::decode(cursor));
  else
    return std::unexpected(invalid<DecodeError>(kContext, "Type", "Unknown display control PDU type", at));
  // The length can match the payload and still exceed the body: a capabilities PDU with length 24
  // passes the test above, and 4 bytes are left here.
  if (!cursor.is_empty())
    return std::unexpected(
        invalid<DecodeError>(kContext, "Length", "trailing bytes after display control PDU body", cursor.pos()));
  return pdu;
}

// A layout of two monitors takes 8 + 8 + 2 * 40 = 96 bytes.
std::size_t DisplayControlPdu::size() const {
  return kHeaderSize + std::visit([](const auto& body) { return body.size(); }, value);
}

core::EncodeResult<void> DisplayControlPdu::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "DisplayControlPdu::encode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kHeaderSize));
  // The length precedes the body on the wire, so it is computed from size() first. Each body's
  // size() must therefore equal what its encode writes, or decode will reject the result.
  const std::size_t n = size();
  if (n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(core::invalid_field_err_with_source<EncodeError>(kContext, "pdu size", "too many elements",
                                                                            cursor.pos(), error::IntConversionError{}));
  // Follows the alternative held. is_caps() tests for index 0, so reordering the variant would
  // swap the types.
  cursor.write_u32(is_caps() ? kTypeCaps : kTypeMonitorLayout);
  cursor.write_u32(static_cast<std::uint32_t>(n));
  return std::visit([&](const auto& body) { return body.encode(cursor); }, value);
}

}  // namespace tessel::displaycontrol
