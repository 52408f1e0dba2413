/*
 * Holds a 256-entry colour table that begins with the system colours and is replaced whole by a
 * palette update. The update path reads the header fields in wire order, checks them, and writes
 * to the table only after the last check, so an early return leaves the earlier colours in force.
 * Rejections are logged as warnings and not reported to the caller.
 */
#include "tessel/session/palette.hpp"

#include <algorithm>
#include <array>

#include "tessel/core/cursor.hpp"
#include "tessel/session/log.hpp"

namespace tessel::session {

namespace {

constexpr std::uint16_t kUpdateTypePalette = 2;
constexpr std::uint32_t kColorCount = 256;
constexpr std::size_t kEntriesSize = kColorCount * 3;

// The system colours at entries 0-9 and 246-255.
constexpr std::array<std::uint8_t, 30> kLowColors = {
    0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x80, 0x80, 0x00, 0x00, 0x00, 0x80,
    0x80, 0x00, 0x80, 0x00, 0x80, 0x80, 0xC0, 0xC0, 0xC0, 0xC0, 0xDC, 0xC0, 0xA6, 0xCA, 0xF0,
};
constexpr std::array<std::uint8_t, 30> kHighColors = {
    0xFF, 0xFB, 0xF0, 0xA0, 0xA0, 0xA4, 0x80, 0x80, 0x80, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00,
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log = module_logger("tessel_session::palette");
  return log;
}

}  // namespace

Palette::Palette() {
  std::copy(kLowColors.begin(), kLowColors.end(), entries_.begin());
  // Entries 10 to 245 stay black because `entries_` is value-initialised; the high block starts at
  // byte 768 - 30 = 738, which is entry 246.
  std::copy(kHighColors.begin(), kHighColors.end(), entries_.end() - kHighColors.size());
}

void Palette::process_update(std::span<const std::uint8_t> update) {
  if (update.size() < 8) {
    logger()->warn("Palette update too short: {} bytes", update.size());
    return;
  }
  // The size check above covers the 2 + 2 + 4 header bytes read here.
  core::ReadCursor cursor(update);
  const std::uint16_t update_type = cursor.read_u16();
  cursor.advance(2);
  const std::uint32_t number_colors = cursor.read_u32();
  if (update_type != kUpdateTypePalette) {
    logger()->warn("Ignoring palette update with unexpected type update_type={}", update_type);
    return;
  }
  if (number_colors != kColorCount) {
    logger()->warn("Ignoring palette update with unexpected entry count number_colors={}", number_colors);
    return;
  }
  // With the header, a body needs at least 776 bytes; exactly 768 are copied below, so anything
  // after them is ignored.
  if (cursor.remaining() < kEntriesSize) {
    logger()->warn("Palette data truncated: expected {} bytes for {} colors, got {}", kEntriesSize, kColorCount,
                   cursor.remaining());
    return;
  }
  const auto colors = cursor.read_slice(kEntriesSize);
  std::copy(colors.begin(), colors.end(), entries_.begin());
  logger()->debug("Updated palette with {} colors", kColorCount);
}

}  // namespace tessel::session
