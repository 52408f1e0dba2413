// The slow-path synchronize event body (TS_SYNC_EVENT): the toggle-key states.
#pragma once

#include <cstdint>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::pdu::input {

namespace sync {
// The four lock bits have the same values as in the fast-path flags, but the word is 32 bits wide.
// Bits without a name are kept and written back, while the fast-path form sends no more than five
// bits.
struct SynchronizeFlags : core::Flags<SynchronizeFlags, std::uint32_t> {
  using Flags::Flags;
  static const SynchronizeFlags SCROLL_LOCK, NUM_LOCK, CAPS_LOCK, KANA_LOCK;
};
inline constexpr SynchronizeFlags SynchronizeFlags::SCROLL_LOCK{0x01};
inline constexpr SynchronizeFlags SynchronizeFlags::NUM_LOCK{0x02};
inline constexpr SynchronizeFlags SynchronizeFlags::CAPS_LOCK{0x04};
inline constexpr SynchronizeFlags SynchronizeFlags::KANA_LOCK{0x08};
}  // namespace sync

struct SyncPdu {
  // Two bytes of padding and four of flags, the same total as the other slow-path event bodies.
  static constexpr std::size_t ENCODED_SIZE = 6;

  sync::SynchronizeFlags flags;

  bool operator==(const SyncPdu&) const = default;
  static core::DecodeResult<SyncPdu> decode(core::ReadCursor& c);
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_SYNC_EVENT"; }
  std::size_t size() const { return ENCODED_SIZE; }
};

}  // namespace tessel::pdu::input
