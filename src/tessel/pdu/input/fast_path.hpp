// Fast-path input: the events of one client input PDU, 1 to 255 of them, with the header derived
// from the events when the PDU is encoded.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/pdu/input/mouse.hpp"
#include "tessel/pdu/input/mouse_rel.hpp"
#include "tessel/pdu/input/mouse_x.hpp"

namespace tessel::pdu::input {

namespace fast_path {
// Event flags of the fast-path keyboard events (five bits of the event header).
struct KeyboardFlags : core::Flags<KeyboardFlags, std::uint8_t> {
  using Flags::Flags;
  static const KeyboardFlags RELEASE, EXTENDED, EXTENDED1;
};
inline constexpr KeyboardFlags KeyboardFlags::RELEASE{0x01};
inline constexpr KeyboardFlags KeyboardFlags::EXTENDED{0x02};
inline constexpr KeyboardFlags KeyboardFlags::EXTENDED1{0x04};

// Event flags of the fast-path synchronize event (five bits of the event header).
struct SynchronizeFlags : core::Flags<SynchronizeFlags, std::uint8_t> {
  using Flags::Flags;
  static const SynchronizeFlags SCROLL_LOCK, NUM_LOCK, CAPS_LOCK, KANA_LOCK;
};
inline constexpr SynchronizeFlags SynchronizeFlags::SCROLL_LOCK{0x01};
inline constexpr SynchronizeFlags SynchronizeFlags::NUM_LOCK{0x02};
inline constexpr SynchronizeFlags SynchronizeFlags::CAPS_LOCK{0x04};
inline constexpr SynchronizeFlags SynchronizeFlags::KANA_LOCK{0x08};
}  // namespace fast_path

// One fast-path input event (TS_FP_*_EVENT). Flag bits beyond the five of the event header are
// not sent.
struct FastPathInputEvent {
  struct KeyboardEvent {
    fast_path::KeyboardFlags flags;
    std::uint8_t scancode = 0;
    bool operator==(const KeyboardEvent&) const = default;
  };
  struct UnicodeKeyboardEvent {
    fast_path::KeyboardFlags flags;
    std::uint16_t code_unit = 0;
    bool operator==(const UnicodeKeyboardEvent&) const = default;
  };
  struct QoeEvent {
    std::uint32_t timestamp = 0;
    bool operator==(const QoeEvent&) const = default;
  };
  struct SyncEvent {
    fast_path::SynchronizeFlags flags;
    bool operator==(const SyncEvent&) const = default;
  };

  // Keyboard, Unicode keyboard, mouse, extended mouse, relative mouse, QoE timestamp, synchronize.
  std::variant<KeyboardEvent, UnicodeKeyboardEvent, MousePdu, MouseXPdu, MouseRelPdu, QoeEvent, SyncEvent> value;

  bool operator==(const FastPathInputEvent&) const = default;
  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_FP_INPUT_EVENT"; }
  std::size_t size() const;
};

// The header of a fast-path input PDU: the event count in the first byte (up to 15) or in a byte
// of its own, and the whole PDU length in one or two bytes.
struct FastPathInputHeader {
  std::size_t data_length = 0;  // the bytes of all events
  std::uint8_t flags = 0;       // the two security flag bits
  std::uint8_t num_events = 0;

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_FP_INPUT_PDU header"; }
  std::size_t size() const;
  // The whole PDU: this header and the events.
  std::size_t pdu_size() const { return size() + data_length; }
};

// TS_FP_INPUT_PDU. Holds 1 to 255 events; only `create` makes one.
class FastPathInput {
 public:
  static constexpr std::size_t MAX_EVENTS = 255;

  // Refuses an empty list and one of more than MAX_EVENTS events. The list is taken over, not copied.
  static core::DecodeResult<FastPathInput> create(std::vector<FastPathInputEvent> events);

  const std::vector<FastPathInputEvent>& events() const { return events_; }

  core::EncodeResult<void> encode(core::WriteCursor& c) const;
  const char* name() const { return "TS_FP_INPUT_PDU"; }
  std::size_t size() const;

 private:
  explicit FastPathInput(std::vector<FastPathInputEvent> events) : events_(std::move(events)) {}
  FastPathInputHeader header() const;

  std::vector<FastPathInputEvent> events_;
};

}  // namespace tessel::pdu::input
